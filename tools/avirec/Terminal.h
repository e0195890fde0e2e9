// What a recording does with the terminal: keys read one at a time from
// standard input, the status line, and the signals that end a recording.
#pragma once

#include <string>

namespace Avirec {

// Makes SIGINT, SIGTERM and SIGHUP set a flag instead of ending the process,
// so that the recording can be completed; SIGPIPE is ignored.
void InstallStopSignals();

// The signal that asked the recording to stop, or 0.
int StopSignal();

// Standard input without line buffering or echo, while it is the foreground
// process's terminal; the modes are put back when the object goes, and
// around a stop (Ctrl-Z), and set again when the process is continued in the
// foreground. Does nothing when standard input is not a terminal.
class KeyInput {
 public:
  KeyInput();
  ~KeyInput();
  KeyInput(const KeyInput&) = delete;
  KeyInput& operator=(const KeyInput&) = delete;

  // True when keys can be read.
  bool active() const { return m_active; }
  // Waits up to timeoutMs for a key and returns it, or -1 for none (or when
  // the process is in the background).
  int Read(int timeoutMs);

 private:
  bool m_active = false;
};

// The status line, on standard error when that is a terminal, else on
// standard output when that is one, else nowhere (and nowhere when not wanted).
class StatusLine {
 public:
  explicit StatusLine(bool wanted = true);
  bool active() const { return m_fd >= 0; }
  // The terminal's width in columns, or 0 when unknown.
  int Width() const;
  // Replaces the line shown.
  void Show(const std::string& line);
  // Removes the line, so that what follows starts on a clean line.
  void Clear();
  // Writes a line of its own (with its line end) where the status line goes.
  void Print(const std::string& line);

 private:
  void Write(const std::string& text);
  int m_fd = -1;
  bool m_shown = false;
};

}  // namespace Avirec
