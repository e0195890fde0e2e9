#include "Terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace Avirec {
namespace {

std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the flag is set from a signal handler");

// The terminal modes of standard input, for the signal handlers of Ctrl-Z
// and of continuing: set once before the handlers are installed.
termios g_cooked{};
termios g_raw{};
std::atomic<bool> g_rawWanted{false};

bool InForeground() { return ::tcgetpgrp(STDIN_FILENO) == ::getpgrp(); }

void OnStopSignal(int signal) { g_stopSignal.store(signal); }

void OnSuspend(int) {
  const int saved = errno;
  if (g_rawWanted.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_cooked);
  // Stop as the default action would, then come back here once continued.
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  ::sigaction(SIGTSTP, &deflt, nullptr);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGTSTP);
  struct sigaction again {};
  again.sa_handler = OnSuspend;
  ::sigemptyset(&again.sa_mask);
  ::sigaction(SIGTSTP, &again, nullptr);
  errno = saved;
}

void OnContinue(int) {
  const int saved = errno;
  // Continued in the background the modes wait: setting them would stop the process again.
  if (g_rawWanted.load() && InForeground()) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_raw);
  errno = saved;
}

void Handle(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

void InstallStopSignals() {
  Handle(SIGINT, OnStopSignal);
  Handle(SIGTERM, OnStopSignal);
  Handle(SIGHUP, OnStopSignal);
  Handle(SIGPIPE, SIG_IGN);
}

int StopSignal() { return g_stopSignal.load(); }

KeyInput::KeyInput() {
  if (::isatty(STDIN_FILENO) == 0 || !InForeground()) return;
  if (::tcgetattr(STDIN_FILENO, &g_cooked) != 0) return;
  g_raw = g_cooked;
  // Keys one at a time without echo; Ctrl-C still sends SIGINT, which stops
  // the recording through its flag.
  g_raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  g_raw.c_cc[VMIN] = 0;
  g_raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &g_raw) != 0) return;
  g_rawWanted.store(true);
  Handle(SIGTSTP, OnSuspend);
  Handle(SIGCONT, OnContinue);
  m_active = true;
}

KeyInput::~KeyInput() {
  if (!m_active) return;
  Handle(SIGTSTP, SIG_DFL);
  Handle(SIGCONT, SIG_DFL);
  g_rawWanted.store(false);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_cooked);
}

int KeyInput::Read(int timeoutMs) {
  if (!m_active || !InForeground()) {
    if (timeoutMs > 0) ::poll(nullptr, 0, timeoutMs);
    return -1;
  }
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0 || (p.revents & POLLIN) == 0) {
    // A hung-up terminal stays readable with nothing to read: wait out the time instead of spinning.
    if ((p.revents & (POLLHUP | POLLERR)) != 0 && timeoutMs > 0) ::poll(nullptr, 0, timeoutMs);
    return -1;
  }
  unsigned char c = 0;
  if (::read(STDIN_FILENO, &c, 1) != 1) {
    if (timeoutMs > 0) ::poll(nullptr, 0, timeoutMs);
    return -1;
  }
  return c;
}

StatusLine::StatusLine(bool wanted) {
  if (!wanted) return;
  if (::isatty(STDERR_FILENO) != 0) {
    m_fd = STDERR_FILENO;
  } else if (::isatty(STDOUT_FILENO) != 0) {
    m_fd = STDOUT_FILENO;
  }
}

int StatusLine::Width() const {
  winsize size{};
  if (m_fd < 0 || ::ioctl(m_fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void StatusLine::Show(const std::string& line) {
  if (m_fd < 0) return;
  // Carriage return, the line, then erase whatever an older, longer line left.
  Write("\r" + line + "\x1b[K");
  m_shown = true;
}

void StatusLine::Clear() {
  if (m_fd < 0 || !m_shown) return;
  Write("\r\x1b[K");
  m_shown = false;
}

void StatusLine::Print(const std::string& line) {
  if (m_fd < 0) return;
  Clear();
  Write(line + "\n");
}

void StatusLine::Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace Avirec
