// Small pieces every XCB client in this tree needs: an owner for replies,
// events and errors, an owner for a connection, and finding the screen a
// display names. Header-only, for the platform layer's X11 backends and for
// the tool, tests and benchmarks that talk to an X server of their own.
//
// Include only from .cc files: it brings in <xcb/xcb.h>.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <type_traits>

namespace Vartel::Platform::X11 {

// Frees what libxcb hands out with malloc: replies, events and errors.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;
using Error = Reply<xcb_generic_error_t>;

// Ends a connection. xcb_disconnect never waits for the server.
struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// Waits for the reply of cookie with fetch (one of libxcb's xcb_*_reply
// functions). Returns the reply, or null when the server answered with an
// error or the connection broke. The error is handed to *error when error is
// not null, and freed otherwise, so that it never queues as an event.
template <typename Fetch, typename Cookie>
auto TakeReply(xcb_connection_t* c, Fetch fetch, Cookie cookie, Error* error = nullptr) {
  using R = std::remove_pointer_t<decltype(fetch(c, cookie, nullptr))>;
  xcb_generic_error_t* e = nullptr;
  Reply<R> reply(fetch(c, cookie, &e));
  Error owned(e);
  if (error != nullptr) *error = std::move(owned);
  return reply;
}

// The screen numbered screenNumber in c's setup, or null when the server has
// no such screen.
inline const xcb_screen_t* FindScreen(xcb_connection_t* c, int screenNumber) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  return it.rem > 0 ? it.data : nullptr;
}

// Connects to display (null: $DISPLAY) with libxcb's own connect, which
// waits as long as the server takes, and finds the screen the display names.
// Returns the connection and sets *screen (when screen is not null); or
// returns null when the server cannot be reached or has no such screen. For
// programs and tests of their own: the library's backends connect through
// Connect() in connection.h, whose waits are bounded.
inline Connection ConnectToScreen(const char* display, const xcb_screen_t** screen = nullptr) {
  int screenNumber = 0;
  Connection c(xcb_connect(display, &screenNumber));
  if (xcb_connection_has_error(c.get()) != 0) return nullptr;
  const xcb_screen_t* found = FindScreen(c.get(), screenNumber);
  if (found == nullptr) return nullptr;
  if (screen != nullptr) *screen = found;
  return c;
}

}  // namespace Vartel::Platform::X11
