// The window system: the screen and its windows, as a window recording's
// capture cycle sees them.
//
// CreateDCW's screen, GetWindowRect, IsZoomed, GetSystemMetrics' screen sizes,
// DwmGetWindowAttribute's frame bounds and whether the window manager's
// module can be loaded are all asked of the window system that the Env in
// force hands out (Env::Windows). The real one is the X server of $DISPLAY
// behind the screen casts (<vartel/platform/screencast.h>), whose handles the
// cast table answers; tests put a scripted screen in its place.
//
// Calls may come from any thread. No call waits for the window system longer
// than about 2 s (X11: kServerTimeout in platform/x11/connection.h),
// connecting included, so a server that is alive but has stopped answering
// holds no caller. A call that runs out of time answers as with no server;
// for about 2 s more (kReconnectDelay) every call does so at once without
// connecting, and the next one after that connects again. A server that
// refuses connections (none is running) is tried again on every call.
#pragma once

#include <cstdint>
#include <memory>

#include <vartel/platform/types.h>

#include "platform/display/display.h"

#define VARTEL_WINDOW_API __attribute__((visibility("default")))

namespace Vartel::Platform::Window {

enum class Status {
  Ok,
  NoServer,  // no window system is reachable, or it did not answer in time
  NoWindow,  // the window does not exist (or no longer does)
  Failed,    // the window system refused the question for another reason
};

// What a grab asks about its window, answered together (WindowSystem::Placement).
struct Placement {
  RECT rect{};             // the visible bounds, or the outer rectangle (see Placement)
  bool maximized = false;  // false too where the question failed
  int screenWidth = 0;     // the virtual screen; 0 where the question failed
  int screenHeight = 0;
};

// The window questions return Status::NoWindow for a window that does not (or
// no longer does) exist and NoServer when no window system answers; what they
// fill in is only set on Ok. A window is named by its X11 id or a cast's handle.
class VARTEL_WINDOW_API WindowSystem {
 public:
  virtual ~WindowSystem();

  // A new connection to the screen, or null when none can be had.
  virtual std::unique_ptr<Display::Screen> OpenScreen() = 0;
  // Whether a window system answers (the window manager's module needs one).
  virtual bool Reachable() = 0;
  // The window's outer rectangle in screen coordinates, its frame included:
  // for a window that a window manager manages (and may have put in a frame),
  // the rectangle of its top-level ancestor; otherwise the window's own.
  virtual Status WindowRect(uint64_t window, RECT* rect) = 0;
  // The window's visible bounds (DWMWA_EXTENDED_FRAME_BOUNDS): its own
  // rectangle less the shadows it draws inside, or with the window manager's
  // frame around it.
  virtual Status WindowFrameBounds(uint64_t window, RECT* bounds) = 0;
  // Whether the window is maximised both ways.
  virtual Status WindowMaximized(uint64_t window, bool* maximized) = 0;
  // The screen's size in pixels (SM_CXSCREEN), asked afresh each time, since
  // it changes when monitors come and go; with virtualScreen, that of the
  // rectangle at (0, 0) that holds the screen and every running screen cast
  // (SM_CXVIRTUALSCREEN).
  virtual Status ScreenSize(bool virtualScreen, int* width, int* height) = 0;

  // The questions of one grab of the window, as WindowFrameBounds (with
  // frameBounds) or WindowRect, WindowMaximized and the virtual screen's
  // ScreenSize answer them: the rectangle is the visible bounds, or where
  // those fail or frameBounds is false, the outer rectangle. Returns the
  // status of the rectangle's question; *placement is only set on Ok. The
  // X11 window system asks them in one exchange with the server and keeps
  // the screen's size until the server says it changed. This one asks them
  // one after another.
  virtual Status AskPlacement(uint64_t window, bool frameBounds, Placement* placement);
};

// The real window system: the screen casts over the X server's. Process-wide
// and never destroyed, since questions may run during exit.
VARTEL_WINDOW_API WindowSystem* DefaultWindowSystem();

}  // namespace Vartel::Platform::Window
