// Runs the built avirec as a user would: to completion with its output
// collected, in the background to be signalled, or on a pseudo-terminal to be
// typed at. Every wait has a deadline that only a hung process reaches; no
// test measures time against it.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/Process.h"

namespace Vartel::Testing::Cli {

// How long a run may take before it counts as hung and is killed.
inline constexpr auto kHangDeadline = std::chrono::seconds(120);

using Vartel::Testing::EnvChanges;
// The name the avirec suites have always used for a run's outcome
// (maxRssKb is filled by RunAvirec only).
using Result = Vartel::Testing::CommandResult;

// The avirec under test, as built.
const std::string& AvirecPath();

// Runs avirec with args, stdin from /dev/null (RunCommand with the hang deadline).
Result RunAvirec(const std::vector<std::string>& args, const EnvChanges& env = {});

// Waits, polling, until done() holds or the hang deadline passes; returns done().
bool WaitFor(const std::function<bool()>& done);

// avirec running in the background, its output going to files.
class Background {
 public:
  Background() = default;
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool Start(const std::vector<std::string>& args, const EnvChanges& env = {});
  void Signal(int signal);
  bool Running();
  // Waits for the end (killing it at the hang deadline) and collects the output.
  Result Wait();

 private:
  pid_t m_pid = -1;
  int m_status = 0;
  bool m_exited = false;
  std::string m_outPath, m_errPath;
};

// avirec on a pseudo-terminal that is its controlling terminal and its
// standard input, output and error.
class PtyRun {
 public:
  PtyRun() = default;
  ~PtyRun();
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  bool Start(const std::vector<std::string>& args, const EnvChanges& env = {}, int columns = 200);
  // Types text at the terminal.
  void Send(const std::string& text);
  void Signal(int signal);
  // Reads what the terminal shows until done(everything shown so far) holds;
  // false at the hang deadline or when the process ends first.
  bool ReadUntil(const std::function<bool(const std::string&)>& done);
  // Everything shown so far.
  const std::string& shown() const { return m_shown; }
  // Waits for the end, reading the rest of the output.
  Result Wait();
  // The terminal's modes now (they outlive the process: the test keeps the
  // terminal's other side open).
  termios Modes() const;

 private:
  void Drain(int timeoutMs);
  pid_t m_pid = -1;
  int m_master = -1;
  int m_slave = -1;
  std::string m_shown;
};

// The names in a folder, sorted; "." and ".." left out.
std::vector<std::string> ListFolder(const std::string& path);

// The size of a file, or -1.
long long FileSize(const std::string& path);

// True when `avirec codecs` lists the four-character code as installed. The
// list is asked once per process.
bool CodecInstalled(const std::string& fourcc);

// The lines of text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace Vartel::Testing::Cli
