// Questions about windows and the screen, asked of the window system.
//
// Every call goes over one process-wide connection to the X server named by
// $DISPLAY, opened on first use behind a lock and opened again when it broke
// or $DISPLAY names another server. Calls may come from any thread; they are
// answered one at a time. A window is named by its X11 id.
//
// No call waits for the server longer than about 2 s (kServerTimeout in
// platform/x11/connection.h), connecting included, so a server that is
// alive but has stopped answering holds no caller. A call that runs out of
// time returns NoServer and drops the connection; for about 2 s more
// (kReconnectDelay) every call returns NoServer at once without connecting,
// and the next one after that connects again. A call that meanwhile waited
// for the lock waited for the call ahead of it, itself bounded, and then
// fails at once. A server that refuses connections (none is running) is tried
// again on every call.
#pragma once

#include <cstdint>
#include <optional>

#include <vartel/platform/types.h>

namespace Vartel::Platform::Window {

enum class Status {
  Ok,
  NoServer,  // no X server is reachable, or it did not answer in time
  NoWindow,  // the window does not exist (or no longer does)
  Failed,    // the server refused the question for another reason
};

// Widths added around a window, in the order the window system lists them.
struct Extents {
  int64_t left = 0;
  int64_t right = 0;
  int64_t top = 0;
  int64_t bottom = 0;
};

// A window's own rectangle and the frame extents it carries.
struct ClientGeometry {
  RECT rect{};                   // in root coordinates, its border included
  std::optional<Extents> gtk;    // _GTK_FRAME_EXTENTS: shadows drawn inside the window
  std::optional<Extents> frame;  // _NET_FRAME_EXTENTS: the window manager's frame around it
};

// True when an X server answers (at once, while a connection is open).
bool ServerReachable();

// The window's outer rectangle in root coordinates: for a window that a
// window manager manages (and may have put in a frame), the rectangle of its
// top-level ancestor, the frame; otherwise the window's own.
Status OuterRect(uint64_t window, RECT* rect);

// The window's own rectangle and frame extents.
Status QueryClient(uint64_t window, ClientGeometry* geometry);

// Whether the window's _NET_WM_STATE holds both maximised states.
Status QueryMaximized(uint64_t window, bool* maximized);

// The root window's current size.
Status RootSize(int* width, int* height);

}  // namespace Vartel::Platform::Window
