// The window system of the X server named by $DISPLAY (window_system_x11.cc).
#pragma once

#include "platform/window/window_system.h"

namespace Vartel::Platform::Window {

// A new X11 window system, which answers every handle as an X11 window id and
// opens the X server's screen. The caller owns it.
WindowSystem* NewX11WindowSystem();

}  // namespace Vartel::Platform::Window
