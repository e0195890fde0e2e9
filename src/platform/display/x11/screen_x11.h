// The screen of the X server named by $DISPLAY (screen_x11.cc), for the X11
// window system that owns its connection (window/x11/window_system_x11.cc).
#pragma once

#include <memory>

#include "platform/display/display.h"

namespace Vartel::Platform::Display {

// The one connection over which the screens of a window system grab (while
// any is open),
// connected on first use and again after it broke, timed out (kReconnectDelay
// later) or $DISPLAY named another server. It keeps the root window's size,
// told by the server whenever it changes, so that a grab's plan costs no
// question. Calls may come from any thread; one exchange at a time.
class X11ScreenConnection;

std::shared_ptr<X11ScreenConnection> NewX11ScreenConnection();

// A screen that grabs over connection, with a shared-memory segment of its
// own, so that its pixels stay valid until its own next grab whatever other
// screens grab meanwhile. Null when no server answers in time.
std::unique_ptr<Screen> OpenX11Screen(const std::shared_ptr<X11ScreenConnection>& connection);

}  // namespace Vartel::Platform::Display
