#include "support/XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/x11/xcb_util.h"

namespace Vartel::Testing {
namespace {

using Clock = std::chrono::steady_clock;

// How long a server may take to come up on a loaded machine before the test
// gives up on it. Only a bound on waiting: nothing is measured against it.
constexpr auto kStartDeadline = std::chrono::seconds(60);

}  // namespace

bool XvfbServer::Installed() { return HaveProgram("Xvfb"); }

XvfbServer::XvfbServer(const std::string& screen, const std::vector<std::string>& extraArgs,
                       const std::vector<std::string>& wrapper)
    : m_screen(screen), m_extraArgs(extraArgs), m_wrapper(wrapper) {
  if (const char* d = std::getenv("DISPLAY")) {
    m_hadDisplay = true;
    m_previousDisplay = d;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    m_error = std::string("pipe failed: ") + std::strerror(errno);
    return;
  }
  // -noreset: the server keeps its state when the last client leaves, as
  // tests connect and disconnect all the time.
  std::vector<std::string> argv = wrapper;
  const std::vector<std::string> xvfb = {
      "Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  argv.insert(argv.end(), xvfb.begin(), xvfb.end());
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  const bool started = m_process.Start(argv, fds[1]);
  ::close(fds[1]);
  if (!started) {
    ::close(fds[0]);
    m_error = m_process.error();
    return;
  }

  std::string number;
  const auto deadline = Clock::now() + kStartDeadline;
  while (number.find('\n') == std::string::npos) {
    if (Clock::now() > deadline || !m_process.Running()) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    m_error = "Xvfb did not report a display number; the log says:\n" + m_process.Log();
    m_process.Stop();
    return;
  }
  m_display = ":" + number.substr(0, number.find('\n'));

  // The number comes once the server listens; a connection proves it.
  while (true) {
    if (Vartel::Platform::X11::ConnectToScreen(m_display.c_str()) != nullptr) break;
    if (Clock::now() > deadline || !m_process.Running()) {
      m_error = "Xvfb on " + m_display + " accepts no connection; it printed:\n" + m_process.Log();
      m_process.Stop();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::setenv("DISPLAY", m_display.c_str(), 1);
  m_ok = true;
}

bool XvfbServer::Pause() { return m_ok && m_process.Suspend(); }

void XvfbServer::Resume() { m_process.Resume(); }

bool XvfbServer::Kill() {
  m_process.Kill(SIGKILL);
  if (!m_ok) return false;
  // A server started with -displayfd takes the first number whose abstract
  // socket it can bind, and clients try that socket first. Binding it here
  // (without listening) keeps the number from other servers and makes
  // connections to it fail, as they do to a crashed server.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X" + m_display.substr(1);
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // leading NUL: the abstract namespace
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return false;
  }
  m_heldSocket = fd;
  return true;
}

XvfbServer::~XvfbServer() {
  m_process.Stop();
  if (m_heldSocket >= 0) {
    // The killed server left its socket file; while the number is held it
    // can be no other server's.
    ::unlink(("/tmp/.X11-unix/X" + m_display.substr(1)).c_str());
    ::close(m_heldSocket);
  }
  if (m_hadDisplay) {
    ::setenv("DISPLAY", m_previousDisplay.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

XvfbServer& SharedXvfb(const std::string& screen, const std::vector<std::string>& extraArgs,
                       const std::vector<std::string>& wrapper) {
  static std::unique_ptr<XvfbServer> server;
  if (server == nullptr || server->screen() != screen || server->extraArgs() != extraArgs ||
      server->wrapper() != wrapper || !server->ok()) {
    server.reset();  // restores DISPLAY before the next one sets it
    server = std::make_unique<XvfbServer>(screen, extraArgs, wrapper);
  }
  return *server;
}

}  // namespace Vartel::Testing
