// A recording in progress: the files it writes, the watch on every write the
// AVI library makes, and the loop that hands in pattern frames, reads keys,
// shows the status line and watches the window until something stops it.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <vartel/multimedia/video/Avi.h>
#include <vartel/platform/avi_writes.h>

#include "Options.h"
#include "Record.h"
#include "Source.h"
#include "Status.h"
#include "Terminal.h"

namespace Avirec {

// The recording's files in the folder now, by name, with their modification times.
using Snapshot = std::map<std::string, timespec>;

// The files of the folder that belong to the recording (the given name and
// its numbered rollovers, or the timestamped names), regular files only.
Snapshot Scan(const OutputTarget& target);

// The names of the files the recording wrote: new, or changed since before, in the order they were written.
std::vector<std::string> Written(const OutputTarget& target, const Snapshot& before);

class WriteWatch;

// Written, without the files of other recordings into the same folder: only
// those that this process's writes went to, when the watch could see them.
std::vector<std::string> OwnWritten(const OutputTarget& target, const Snapshot& before, const WriteWatch& watch);

// The size of the file at path, 0 when it cannot be read.
uint64_t FileBytes(const std::string& path);

// What the recording's writes did, as the AVI library reports them from
// whichever thread wrote (the recorder's capture thread included). The
// callback only counts and keeps the first failure: it may run under the
// recorder's lock, so it calls nothing back.
class WriteWatch {
 public:
  WriteWatch();
  ~WriteWatch();
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;

  bool active() const { return m_cookie != 0; }
  int64_t pictures() const { return m_pictures.load(); }
  uint64_t repeated() const { return m_repeated.load(); }
  uint64_t failures() const { return m_failures.load(); }
  bool failed() const { return m_failures.load() > 0; }
  // The last position a sample was written at, -1 before the first.
  int64_t lastPosition() const { return m_lastPosition.load(); }

  // The first failure: the file's name (UTF-8), the code and what was being written.
  void FirstFailure(std::string* file, HRESULT* hr, DWORD* kind) const;

  // The names (without their folder, UTF-8) of the files that samples were
  // written to so far.
  std::set<std::string> Files() const;

 private:
  static void OnWrite(const VARTEL_AVI_WRITE* w, void* context);

  DWORD m_cookie = 0;
  std::atomic<int64_t> m_pictures{0};
  std::atomic<uint64_t> m_repeated{0};
  std::atomic<uint64_t> m_failures{0};
  std::atomic<int64_t> m_lastPosition{-1};  // written by the callback only; callbacks never overlap
  mutable std::mutex m_mutex;
  std::string m_failedFile;  // guarded by m_mutex, as are the three below
  HRESULT m_failedCode = AVIERR_OK;
  DWORD m_failedKind = 0;
  std::set<std::string> m_files;
};

// The first failed write in words: which file, and why, with what the disk
// holding it has left.
std::string DescribeWriteFailure(const WriteWatch& watch, const std::string& folder);

// The loop of a recording that has started, on the calling thread. It borrows
// everything it is given for its lifetime.
class Session {
 public:
  Session(Vartel::Multimedia::Video::Avi* recorder, const RecordRequest& request, const Source& source,
          const OutputTarget& target, const Snapshot& before, const WriteWatch& watch);

  // Waits request.delay seconds before the recording starts, counting down on
  // the status line. False when q or a stop signal cancelled the wait.
  bool Countdown();

  // Runs until the end; returns the code of a frame that failed, or AVIERR_OK.
  HRESULT Run();

  // Removes the status line before the files are listed.
  void ClearStatus() { m_status.Clear(); }

  // True when the recording stopped because the X server went away.
  bool DisplayGone() const { return m_displayGone; }

  // Prints the closing summary where the status line was, on a terminal
  // (not with --quiet), or on standard error with --verbose.
  void PrintSummary();

 private:
  using Clock = std::chrono::steady_clock;

  static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  double Due(uint64_t position) const;
  void StopFor(const std::string& failure, double elapsed);
  HRESULT HandInPattern(int stride, double elapsed);
  bool WindowStillThere(Clock::time_point now);
  bool DisplayWentAway();
  bool AnswerKeys(Clock::time_point now, double elapsed);
  void WaitForFirstGrab() const;
  void TogglePause();
  void ShowStatus(double elapsed);
  StatusInfo Info(double elapsed) const;

  Vartel::Multimedia::Video::Avi* m_recorder;
  const RecordRequest& m_request;
  const Source& m_source;
  const OutputTarget& m_target;
  const Snapshot& m_before;
  const WriteWatch& m_watch;
  std::string m_failure;  // what stopped the recording, when something failed
  bool m_displayGone = false;
  KeyInput m_keys;
  StatusLine m_status;
  std::vector<uint8_t> m_frame;
  Clock::time_point m_start;
  Clock::time_point m_nextStatus;
  Clock::time_point m_nextWindowCheck;
  uint64_t m_nextPosition = 0;  // of the next pattern frame
  double m_nextDue = 0;         // seconds after the start at which it is due
  bool m_paused = false;
  Clock::time_point m_pausedAt;
  Clock::duration m_pausedFor{};
  int64_t m_framesIn = 0;
};

}  // namespace Avirec
