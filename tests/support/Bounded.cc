/*
 * Forks a child to run the call, then polls its wait status every 20 ms until it exits, dies by a
 * signal or passes the limit.
 */
#include "support/Bounded.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace Vartel::Testing {

BoundedResult RunBounded(const std::function<int()>& call, int limitSeconds) {
  BoundedResult out;
  const pid_t pid = ::fork();
  if (pid < 0) {
    out.failure = "fork failed";
    return out;
  }
  // _exit skips the atexit handlers and stdio buffers inherited from the test process. Only the
  // low eight bits survive, so a call returning -1 gives 255.
  if (pid == 0) ::_exit(call() & 0xFF);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      out.failure = "waitpid failed";
      return out;
    }
    // SIGKILL cannot be caught, and the wait after it reaps the child.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      out.failure = "still running after " + std::to_string(limitSeconds) + " s";
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) {
    out.finished = true;
    out.result = WEXITSTATUS(status);
  } else {
    out.failure = "killed by signal " + std::to_string(WTERMSIG(status));
  }
  return out;
}

}  // namespace Vartel::Testing
