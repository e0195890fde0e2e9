// Keeps a write to an X server that went away from ending the process.
//
// libxcb writes to its socket without MSG_NOSIGNAL, so a write after the
// server closed the connection raises SIGPIPE, whose default action ends the
// process. While a guard lives, SIGPIPE is blocked on the calling thread; one
// raised meanwhile is taken off the thread's pending set before the old mask
// returns, and the write itself fails with EPIPE, which XCB turns into a
// broken connection. The platform layer's X11 backends hold one around every
// exchange with the server, since the host's handling of SIGPIPE is not theirs
// to change.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <ctime>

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

}  // namespace Vartel::Platform::X11
