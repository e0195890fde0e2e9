// Programs that tests run: one runner for a command to completion (ffprobe,
// ffmpeg, the built avirec), and a child process kept in the background (an X
// server, a window manager). Children die with the test process, even when it
// crashes, and start with no controlling terminal and default signal
// handling, as from a shell. Every wait has a deadline that only a hung
// process reaches; no test measures time against it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Vartel::Testing {

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct CommandResult {
  int exitCode = -1;  // -1 when the program could not be run or did not exit normally
  int signal = 0;     // the signal that ended it, if any
  bool hung = false;  // killed at the deadline
  long maxRssKb = 0;  // the most memory the process held at once
  std::string out;
  std::string err;
};

struct RunOptions {
  EnvChanges env;
  // Killed (and reported hung) when still running after this long; none: waits as long as it takes.
  std::optional<std::chrono::steady_clock::duration> deadline;
};

// The path a program name runs as: a name with a slash as it is, else the
// first executable of that name on PATH; empty when there is none.
std::string FindProgram(const std::string& name);

// True when the program can be found on PATH.
bool HaveProgram(const std::string& name);

// Runs argv[0] (looked up on PATH) with the arguments, stdin from /dev/null,
// and collects its output and exit.
CommandResult RunCommand(const std::vector<std::string>& argv, const RunOptions& options = {});

// argv and envp prepared before a fork, so that the child calls only what is
// safe between fork and exec. argv[0] is looked up on PATH here.
struct ExecImage {
  ExecImage(const std::vector<std::string>& args, const EnvChanges& env = {});
  std::vector<std::string> argStrings, envStrings;
  std::vector<char*> argv, envp;
};

// In a forked child of parent: arranges to receive deathSignal when the parent
// dies, restores default signal handling and runs the image; exits with 127
// when it cannot.
[[noreturn]] void ExecInChild(ExecImage& image, pid_t parent, int deathSignal);

// Waits for pid, killing it (SIGKILL) once deadline passes (*hung then set);
// *maxRssKb, when given, receives the most memory it held. Returns its status.
int WaitChild(pid_t pid, std::chrono::steady_clock::time_point deadline, bool* hung, long* maxRssKb = nullptr);

// Sets exitCode and signal from a wait status.
void FillResult(int status, CommandResult* result);

// A child process, ended (SIGTERM, then SIGKILL) and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs argv[0] (looked up on PATH) with its output going to a log file.
  // keepFd, when not -1, stays open in the child under the same number.
  // Returns false (see error()) when the program cannot be started.
  bool Start(const std::vector<std::string>& argv, int keepFd = -1);

  // Ends the process and waits for it, continuing it first if it was
  // suspended. Safe to call more than once; the log stays readable until the
  // object is destroyed.
  void Stop();
  // Stops the process with SIGSTOP and waits until it is stopped; false when
  // it is not running or did not stop. Resume() continues it.
  bool Suspend();
  void Resume();
  // Sends signal and waits for the process to end.
  void Kill(int signal);

  // True while the process has not exited.
  bool Running();

  pid_t pid() const { return m_pid; }
  // What the process wrote to stdout and stderr so far.
  std::string Log() const;
  const std::string& error() const { return m_error; }

 private:
  pid_t m_pid = -1;
  bool m_suspended = false;
  std::string m_logPath;
  std::string m_error;
};

}  // namespace Vartel::Testing
