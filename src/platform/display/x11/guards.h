// Process-wide guards around XCB, shared by the screen and the window queries.
//
// SigpipeGuard keeps a write to a server that went away from ending the
// process. libxcb writes to its socket without MSG_NOSIGNAL, so a write after
// the server closed the connection raises SIGPIPE, whose default action ends
// the process. While a guard lives, SIGPIPE is blocked on the calling thread;
// one raised meanwhile is taken off the thread's pending set before the old
// mask returns, and the write itself fails with EPIPE, which XCB turns into a
// broken connection. Used around every exchange with the X server.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <ctime>
#include <mutex>

namespace Vartel::Platform::X11 {

class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
    sigset_t pending;
    sigemptyset(&pending);
    m_wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!m_wasPending) {
      sigset_t pending;
      sigemptyset(&pending);
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        sigtimedwait(&m_pipe, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t m_pipe;
  sigset_t m_old;
  bool m_wasPending = false;
};

// Held around every xcb_connect that leaves the authority lookup to libxcb:
// that lookup goes through libXau, whose XauFileName keeps its answer in a
// static buffer, so two connections made at once on different threads race
// on it. Taken with a deadline (see connection.cc): a connection whose setup
// stalls while holding it makes the others that need it fail in time, not wait.
inline std::timed_mutex& ConnectMutex() {
  static std::timed_mutex mutex;
  return mutex;
}

}  // namespace Vartel::Platform::X11
