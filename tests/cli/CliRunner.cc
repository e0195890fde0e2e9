/*
 * Starts the avirec binary with fork and exec and turns how it ended and what it printed into a
 * Result. Background sends the child's output to temporary files that are read back once it has
 * ended, while PtyRun gathers it piece by piece in m_shown, through Drain. In both, Start comes
 * first and records the pid that the later calls rely on. A child can be reaped once only, so
 * m_exited in Background and a pid of -1 in PtyRun mark one that must not be signalled or waited
 * for again.
 */
#include "cli/CliRunner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace Vartel::Testing::Cli {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> WithAvirec(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {AvirecPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

const std::string& AvirecPath() {
  static const std::string path = AVIREC_PATH;
  return path;
}

Result RunAvirec(const std::vector<std::string>& args, const EnvChanges& env) {
  RunOptions options;
  options.env = env;
  options.deadline = kHangDeadline;
  return RunCommand(WithAvirec(args), options);
}

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kHangDeadline;
  // done() is tested before the clock, so a condition met during the last sleep still counts, even
  // when the deadline passed meanwhile.
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Background::~Background() {
  // Once reaped, the pid may belong to another process, so only a child not yet waited for is
  // killed.
  if (m_pid > 0 && !m_exited) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &m_status, 0);
  }
  if (!m_outPath.empty()) ::unlink(m_outPath.c_str());
  if (!m_errPath.empty()) ::unlink(m_errPath.c_str());
}

bool Background::Start(const std::vector<std::string>& args, const EnvChanges& env) {
  char outName[] = "/tmp/avirec-test-out-XXXXXX";
  char errName[] = "/tmp/avirec-test-err-XXXXXX";
  const int out = ::mkstemp(outName);
  const int err = ::mkstemp(errName);
  if (out < 0 || err < 0) return false;
  m_outPath = outName;
  m_errPath = errName;
  // Built before the fork: if the parent has other threads, the child may not safely allocate
  // memory until it execs.
  ExecImage exec(WithAvirec(args), env);
  // Taken before the fork, since getppid in the child would name another process if the parent had
  // already ended.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ExecInChild(exec, parent, SIGKILL);
  }
  ::close(out);
  ::close(err);
  // m_pid stays -1 here, which turns the other methods into no-ops; the destructor still removes
  // both output files.
  if (pid < 0) return false;
  m_pid = pid;
  return true;
}

void Background::Signal(int signal) {
  if (m_pid > 0 && !m_exited) ::kill(m_pid, signal);
}

bool Background::Running() {
  if (m_pid <= 0 || m_exited) return false;
  // This call reaps the child when it has ended, so the status kept in m_status is the only copy,
  // and Wait takes it from there.
  if (::waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_exited = true;
  return !m_exited;
}

Result Background::Wait() {
  Result result;
  if (m_pid <= 0) return result;
  if (!m_exited) {
    m_status = WaitChild(m_pid, Clock::now() + kHangDeadline, &result.hung);
    m_exited = true;
  }
  FillResult(m_status, &result);
  result.out = ReadAll(m_outPath);
  result.err = ReadAll(m_errPath);
  return result;
}

PtyRun::~PtyRun() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  if (m_master >= 0) ::close(m_master);
  if (m_slave >= 0) ::close(m_slave);
}

bool PtyRun::Start(const std::vector<std::string>& args, const EnvChanges& env, int columns) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  if (::openpty(&m_master, &m_slave, nullptr, nullptr, &size) != 0) return false;
  ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
  ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
  EnvChanges withTerm = env;
  // Only a missing entry is filled in: a caller's own TERM, even one given as nullopt, stands.
  if (withTerm.find("TERM") == withTerm.end()) withTerm["TERM"] = "xterm";
  ExecImage exec(WithAvirec(args), withTerm);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  // setsid has to come before TIOCSCTTY, because only a session leader without a controlling
  // terminal can acquire one.
  if (pid == 0) {
    // The terminal becomes the child's controlling terminal and standard streams.
    ::setsid();
    ::ioctl(m_slave, TIOCSCTTY, 0);
    ::dup2(m_slave, 0);
    ::dup2(m_slave, 1);
    ::dup2(m_slave, 2);
    ExecInChild(exec, parent, SIGKILL);
  }
  if (pid < 0) return false;
  m_pid = pid;
  return true;
}

void PtyRun::Send(const std::string& text) {
  size_t done = 0;
  // A write may take only part of the text, so the loop goes on from what was accepted; on an
  // error other than EINTR the rest is dropped.
  while (done < text.size()) {
    const ssize_t n = ::write(m_master, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void PtyRun::Signal(int signal) {
  if (m_pid > 0) ::kill(m_pid, signal);
}

// Makes at most one read of up to 4096 bytes, so longer output takes several calls. As m_slave
// stays open here, the master does not report a hangup when the child ends; poll just times out.
void PtyRun::Drain(int timeoutMs) {
  pollfd p{m_master, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return;
  char buf[4096];
  const ssize_t n = ::read(m_master, buf, sizeof buf);
  if (n > 0) m_shown.append(buf, static_cast<size_t>(n));
}

bool PtyRun::ReadUntil(const std::function<bool(const std::string&)>& done) {
  const auto deadline = Clock::now() + kHangDeadline;
  // The test sees everything gathered since Start, so text shown before this call can satisfy it
  // at once.
  while (!done(m_shown)) {
    if (Clock::now() > deadline || m_pid <= 0) return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      // Ended: whatever it wrote last is still in the terminal.
      m_pid = -1;
      Drain(100);
      return done(m_shown);
    }
    Drain(20);
  }
  return true;
}

Result PtyRun::Wait() {
  Result result;
  const auto deadline = Clock::now() + kHangDeadline;
  int status = 0;
  while (m_pid > 0) {
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_pid = -1;
      break;
    }
    if (Clock::now() > deadline) {
      result.hung = true;
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
      m_pid = -1;
      break;
    }
    // Reading while waiting is needed: the terminal's buffer is finite, and a child blocked
    // writing to a full one would never end.
    Drain(20);
  }
  Drain(50);
  FillResult(status, &result);
  result.out = m_shown;
  return result;
}

termios PtyRun::Modes() const {
  termios modes{};
  ::tcgetattr(m_slave, &modes);
  return modes;
}

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  // A folder that cannot be opened looks the same as an empty one.
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

long long FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool CodecInstalled(const std::string& fourcc) {
  static const std::string list = RunAvirec({"codecs"}).out;
  for (const std::string& line : Lines(list)) {
    std::stringstream fields(line);
    std::string code, status;
    fields >> code >> status;
    // The first line with this code decides. Fields are split at white space, so a line starting
    // "MJPG installed" gives true for MJPG, while a code with a space in it never matches.
    if (code == fourcc) return status == "installed";
  }
  return false;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) {
    // A terminal usually turns "\n" into "\r\n", so "a\r\nb\r\n" gives "a" and "b", with no empty
    // line after the last line end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace Vartel::Testing::Cli
