// Connections to X servers whose every wait has a deadline, shared by the
// screen and the window queries.
//
// libxcb waits without limit: for a connection's setup reply, for a request's
// reply, for the rest of a reply it has begun to read, and for room to write.
// A server that is alive but does not answer (stopped with SIGSTOP, or
// swapped out for good) would hold the calling thread forever, and with it
// whatever lock the caller holds (the recorder calls in from its capture
// thread under its own lock). Everything here bounds those waits:
//
//  - Connect() runs the connection's setup on a helper thread and waits for it
//    until the deadline. A helper that misses it is abandoned: it disconnects
//    by itself when the server answers or goes away, and until then further
//    connects to the same display fail at once instead of starting more.
//  - ExchangeGuard bounds every libxcb call made while it lives: once its
//    deadline passes, the connection's socket is shut down, so that whatever
//    libxcb is waiting in returns and the connection reports an error. (Polling
//    for replies is not enough: once libxcb has read the start of a reply it
//    reads the rest with a blocking wait, so a server stopped halfway through
//    sending a large image would still hold the caller.)
//
// The screen and the window queries each keep their own connection, made
// here and held in a Connection (xcb_util.h).
#pragma once

#include <chrono>
#include <string>

#include "platform/x11/xcb_util.h"

namespace Vartel::Platform::X11 {

using Clock = std::chrono::steady_clock;

// The longest one call into the X11 backend waits for its server, connecting
// included. Far above what a working server takes (well under 10 ms for a
// screen grab), so only a server that has stopped answering reaches it.
inline constexpr std::chrono::milliseconds kServerTimeout{2000};

// After a wait for the server ran out, the connection's owner makes no new
// connection for this long and fails its calls at once meanwhile, so that a
// server that stays stopped costs one bounded wait per period rather than one
// per call.
inline constexpr std::chrono::milliseconds kReconnectDelay{2000};

enum class ConnectResult {
  Ok,
  Refused,   // no server there, or it turned the connection down: try again whenever
  TimedOut,  // the server did not answer in time: back off
};

// Connects to the X server of display (the value of $DISPLAY), waiting until
// deadline at most. Returns the connection and sets *screen to the screen
// display names; or returns null, with *result saying why (a server without
// that screen counts as Refused). May be called from any thread.
Connection Connect(const std::string& display, const xcb_screen_t** screen, Clock::time_point deadline,
                   ConnectResult* result);

// Bounds the exchange with the server on c from construction until
// TimedOut() (or destruction): once deadline passes, the connection's socket
// is shut down and every libxcb call on c fails from then on. The guard keeps
// a duplicate of the socket, so c may be disconnected while it lives.
// REQUIRES: c is a live connection (not null), used by one thread at a time.
class ExchangeGuard {
 public:
  ExchangeGuard(xcb_connection_t* c, Clock::time_point deadline);
  ~ExchangeGuard();
  ExchangeGuard(const ExchangeGuard&) = delete;
  ExchangeGuard& operator=(const ExchangeGuard&) = delete;

  // Ends the watch. True when the deadline passed (or the watch could not be
  // set up) and the connection was cut: the caller drops it and backs off.
  bool TimedOut();

 private:
  unsigned long long m_ticket = 0;  // 0: no watch is running
  bool m_timedOut = false;
};

}  // namespace Vartel::Platform::X11
