/*
 * Runs programs by fork and exec, either to completion with both output streams captured, or in
 * the background with output going to a log file. Both ways build argv and envp before the fork,
 * after which the child only rearranges descriptors and enters the shared ExecInChild. RunCommand
 * drains its pipes until they close or the deadline passes, then leaves reaping to WaitChild.
 * ChildProcess keeps its state in m_pid, which is positive from a successful Start until Running,
 * Stop or Kill has reaped the process; it then goes back to -1, since the kernel may reuse the
 * number.
 */
#include "support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace Vartel::Testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry, as in "/bin::/usr/bin", is skipped and does not stand for the current
    // folder.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool HaveProgram(const std::string& name) { return !FindProgram(name).empty(); }

ExecImage::ExecImage(const std::vector<std::string>& args, const EnvChanges& env) : argStrings(args) {
  if (!argStrings.empty()) {
    // Not found: the name as it is, which exec then fails on.
    const std::string found = FindProgram(argStrings[0]);
    if (!found.empty()) argStrings[0] = found;
  }
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Splits at the first '=', so "A=b=c" sets A to "b=c".
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  for (const auto& [name, value] : vars) envStrings.push_back(name + "=" + value);
  // The pointers are taken only now that both string vectors are complete: a later push_back could
  // reallocate and move the strings. They hold as long as those strings are neither changed nor
  // moved.
  for (std::string& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
}

void ExecInChild(ExecImage& image, pid_t parent, int deathSignal) {
  ::prctl(PR_SET_PDEATHSIG, deathSignal);
  // If the parent died between fork and prctl, its death signal was missed and would not come
  // again; the changed parent pid reveals that.
  if (::getppid() != parent) ::_exit(127);
  // The test may have blocked or ignored signals; the program starts as from a shell.
  sigset_t none;
  // The signal mask and ignored signals survive exec, so both are reset here.
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
  // execve returns only on failure, which then falls through to the exit with 127.
  if (image.argv[0] != nullptr) ::execve(image.argv[0], image.argv.data(), image.envp.data());
  ::_exit(127);
}

// Polls every 5 ms with WNOHANG so that the deadline can be checked between tries. The caller must
// pass a valid hung, which is written once the deadline passes; Clock::time_point::max() waits
// without limit.
int WaitChild(pid_t pid, Clock::time_point deadline, bool* hung, long* maxRssKb) {
  int status = 0;
  while (true) {
    rusage usage{};
    const pid_t r = ::wait4(pid, &status, WNOHANG, &usage);
    if (r == pid) {
      if (maxRssKb != nullptr) *maxRssKb = usage.ru_maxrss;
      return status;
    }
    if (r < 0 && errno != EINTR) return 0;
    if (Clock::now() > deadline) {
      *hung = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A process ends either by exiting or by a signal, so one field keeps its default: after SIGKILL,
// signal is 9 and exitCode stays -1.
void FillResult(int status, CommandResult* result) {
  if (WIFEXITED(status)) result->exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result->signal = WTERMSIG(status);
}

CommandResult RunCommand(const std::vector<std::string>& argv, const RunOptions& options) {
  CommandResult result;
  // Looking the program up before forking lets a missing one keep exitCode -1, distinct from a
  // child that exits with 127.
  if (argv.empty() || FindProgram(argv[0]).empty()) return result;
  int outPipe[2], errPipe[2];
  // With O_CLOEXEC the pipe's own descriptors vanish at exec, while the dup2 copies on 1 and 2 do
  // not inherit the flag and stay open.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  ExecImage image(argv, options.env);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A new session: no controlling terminal, so nothing can open /dev/tty.
    ::setsid();
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ExecInChild(image, parent, SIGKILL);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent has closed its write ends by now; while it held them, the reads below could not
  // reach end of file.
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return result;
  }
  // One deadline covers both the reading and the wait for the exit.
  const auto deadline = options.deadline ? Clock::now() + *options.deadline : Clock::time_point::max();
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[65536];
  while (open > 0 && Clock::now() < deadline) {
    // The 100 ms limit brings a silent child back to the deadline check. Both pipes are polled
    // together, since draining one first could leave the child blocked on the other when it is
    // full.
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the closed pipe drops out while the other is still
        // read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  FillResult(WaitChild(pid, deadline, &result.hung, &result.maxRssKb), &result);
  return result;
}

bool ChildProcess::Start(const std::vector<std::string>& argv, int keepFd) {
  if (argv.empty()) {
    m_error = "no program to run";
    return false;
  }
  char logTemplate[] = "/tmp/vartel-child-XXXXXX";
  const int log = ::mkstemp(logTemplate);
  if (log < 0) {
    m_error = std::string("cannot make a log file: ") + std::strerror(errno);
    return false;
  }
  // Recorded before the fork, so the destructor removes the log even if the fork fails.
  m_logPath = logTemplate;
  ExecImage image(argv);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    m_error = std::string("fork failed: ") + std::strerror(errno);
    ::close(log);
    return false;
  }
  if (pid == 0) {
    // In the child: only calls that are safe after fork.
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);  // keep it open across exec
    ExecInChild(image, parent, SIGTERM);
  }
  ::close(log);
  m_pid = pid;
  return true;
}

// Checking also reaps: once waitpid has returned the pid, the exit status is gone and m_pid must
// be dropped.
bool ChildProcess::Running() {
  if (m_pid <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
  if (r == m_pid) {
    m_pid = -1;
    return false;
  }
  return true;
}

bool ChildProcess::Suspend() {
  if (!Running()) return false;
  if (::kill(m_pid, SIGSTOP) != 0) return false;
  // Set before the wait, so that Resume still sends SIGCONT if the stop is not seen in time.
  m_suspended = true;
  // The third field of /proc/<pid>/stat is the state, T once stopped.
  const std::string stat = "/proc/" + std::to_string(m_pid) + "/stat";
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses and may itself hold spaces or ')', so
    // the last ')' is sought: in "12 (a) b) T 1" the state is two places after it.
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
    // A stopped process would not act on SIGTERM until continued.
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

// Waits without a deadline, so signal must be one that ends the process.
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
  // Ends the writer before its log is unlinked.
  Stop();
  if (!m_logPath.empty()) ::unlink(m_logPath.c_str());
}

std::string ChildProcess::Log() const {
  std::ifstream in(m_logPath);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace Vartel::Testing
