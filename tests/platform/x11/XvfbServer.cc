#include "platform/x11/XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/x11/xcb_util.h"

namespace Vartel::Testing {
namespace {

using Clock = std::chrono::steady_clock;

// How long a server may take to come up on a loaded machine before the test
// gives up on it. Only a bound on waiting: nothing is measured against it.
constexpr auto kStartDeadline = std::chrono::seconds(60);

}  // namespace

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool ChildProcess::Start(const std::vector<std::string>& argv, int keepFd) {
  char logTemplate[] = "/tmp/vartel-child-XXXXXX";
  int log = ::mkstemp(logTemplate);
  if (log < 0) {
    m_error = std::string("cannot make a log file: ") + std::strerror(errno);
    return false;
  }
  m_logPath = logTemplate;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    m_error = std::string("fork failed: ") + std::strerror(errno);
    ::close(log);
    return false;
  }
  if (pid == 0) {
    // In the child: only calls that are safe after fork.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);  // keep it open across exec
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(log);
  m_pid = pid;
  return true;
}

bool ChildProcess::Running() {
  if (m_pid <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(m_pid, &status, WNOHANG);
  if (r == m_pid) {
    m_pid = -1;
    return false;
  }
  return true;
}

bool ChildProcess::Suspend() {
  if (!Running()) return false;
  if (::kill(m_pid, SIGSTOP) != 0) return false;
  m_suspended = true;
  // The third field of /proc/<pid>/stat is the state, T once stopped.
  const std::string stat = "/proc/" + std::to_string(m_pid) + "/stat";
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void ChildProcess::Resume() {
  if (m_pid > 0 && m_suspended) ::kill(m_pid, SIGCONT);
  m_suspended = false;
}

void ChildProcess::Stop() {
  if (m_pid > 0) {
    Resume();
    ::kill(m_pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_pid = -1;
  }
}

void ChildProcess::Kill(int signal) {
  if (m_pid <= 0) return;
  Resume();
  ::kill(m_pid, signal);
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
}

ChildProcess::~ChildProcess() {
  Stop();
  if (!m_logPath.empty()) ::unlink(m_logPath.c_str());
}

std::string ChildProcess::Log() const {
  std::ifstream in(m_logPath);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool XvfbServer::Installed() { return OnPath("Xvfb"); }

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
