// Test seams on the real platform: a DLL's calls into the system are
// redirected by pointing entries of its import table elsewhere. Nothing in
// the recorder changes; the test only replaces what the recorder imports.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>

namespace Vartel::Testing {

// Points the import of function (from importedDll) in the loaded module at
// replacement while the object lives; the original entry comes back on
// destruction. Check ok(): false when the module is not loaded or does not
// import the function.
class ImportHook {
 public:
  ImportHook(const wchar_t* module, const char* importedDll, const char* function, void* replacement);
  ~ImportHook();
  ImportHook(const ImportHook&) = delete;
  ImportHook& operator=(const ImportHook&) = delete;

  bool ok() const { return m_slot != nullptr; }
  // The function the entry pointed at before.
  void* original() const { return m_original; }

 private:
  void** m_slot = nullptr;
  void* m_original = nullptr;
};

// Runs vartel-avi.dll on the test's time, so that where frames land does not
// depend on how fast the machine is:
//   - its millisecond counter (timeGetTime) reads a clock the test sets;
//   - its calendar time (the C library's _time64) reads a time the test sets;
//   - its capture thread (the thread it makes suspended), once made, stops in
//     every pause between passes (Sleep) until the test lets it run one more
//     pass (Step). While it is stopped it holds no lock, so every operation of
//     the recorder runs as if there were no capture thread. Other threads it
//     makes (the one that completes the files a rollover leaves behind) run
//     freely.
//   - when the recorder waits for its capture thread to end (its destructor),
//     the thread runs freely again and ends.
// One instance at a time, and one recorder at a time that starts a capture
// thread. REQUIRES: the recorders end before this object does.
class RecorderTime {
 public:
  explicit RecorderTime(DWORD startMs = 5000, std::time_t calendar = 1767225600);  // 2026-01-01 00:00 UTC
  ~RecorderTime();
  RecorderTime(const RecorderTime&) = delete;
  RecorderTime& operator=(const RecorderTime&) = delete;

  // False when one of the imports could not be replaced.
  bool ok() const;

  // The millisecond counter and the calendar time the recorder reads from now on.
  void SetMs(DWORD ms);
  void SetCalendar(std::time_t t);

  // Waits until the capture thread has finished its pass and stopped
  // (StartRec makes the thread, which runs one pass at once). False when no
  // thread stops within a generous bound (no thread, or it hangs).
  bool WaitForPause();
  // Lets the stopped capture thread run one pass and waits until it stops
  // again. False as WaitForPause.
  bool Step();
  // How long the capture thread asked to sleep at its last pause.
  DWORD LastSleep();

 private:
  static DWORD WINAPI TimeGetTime();
  static __time64_t __cdecl Time64(__time64_t* out);
  static HANDLE WINAPI CreateThreadHook(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                                        LPVOID parameter, DWORD flags, LPDWORD id);
  static void WINAPI SleepHook(DWORD ms);
  static DWORD WINAPI WaitHook(HANDLE handle, DWORD ms);

  bool WaitForPauses(uint64_t count);

  static RecorderTime* s_current;

  std::mutex m_mutex;
  std::condition_variable m_changed;
  DWORD m_ms;
  std::time_t m_calendar;
  HANDLE m_thread = nullptr;  // the capture thread, once made
  DWORD m_threadId = 0;
  uint64_t m_pauses = 0;   // pauses the thread has come to
  uint64_t m_permits = 0;  // passes the test has allowed
  DWORD m_lastSleep = 0;   // what the thread asked to sleep at its last pause
  bool m_freeRun = false;
  std::optional<ImportHook> m_timeHook;
  std::optional<ImportHook> m_calendarHook;
  std::optional<ImportHook> m_threadHook;
  std::optional<ImportHook> m_sleepHook;
  std::optional<ImportHook> m_waitHook;
};

}  // namespace Vartel::Testing
