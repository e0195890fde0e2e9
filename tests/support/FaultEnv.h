// A test Env: counts the platform's operations, fails any of them on its Nth
// call with a chosen code, runs the clocks by hand and scripts file sizes.
// Everything else goes to the real Env.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace Vartel::Testing {

using Vartel::Platform::Op;

class FaultEnv : public Vartel::Platform::EnvWrapper {
 public:
  FaultEnv();

  // Calls of op since construction (or the last ResetCounts).
  int Calls(Op op) const { return m_calls[static_cast<int>(op)].load(); }
  // Every counted call in order, since construction (or the last ResetCounts).
  std::vector<Op> Log() const;
  void ResetCounts();

  // The nth call of op from now on (1 = the next one) fails with code.
  void FailNth(Op op, int n, HRESULT code);
  // Every call of op fails with code until ClearFaults.
  void FailAlways(Op op, HRESULT code);
  void ClearFaults();

  // Hand-run clocks. Until this is called the real clocks run.
  void UseManualClocks(uint32_t counterMs = 0, int32_t pacingMs = 0, int64_t calendarSeconds = 1767225600);
  void SetMillisecondCounter(uint32_t ms) { m_counter = ms; }
  void SetPacingClock(int32_t ms) { m_pacing = ms; }
  void SetCalendarTime(int64_t seconds) { m_calendar = seconds; }
  // Moves both millisecond clocks on.
  void AdvanceMs(uint32_t ms);
  // With manual clocks, makes Sleep advance both clocks by its duration (after
  // a real yield) instead of waiting, so that a capture thread runs on test time.
  void SetSleepAdvancesClocks(bool on) { m_sleepAdvances = on; }
  // Sleeps seen (their count), so a test can wait for the capture thread to pass.
  int Sleeps() const { return m_sleeps.load(); }

  // The size GetFileAttributesExW reports for the file at path (UTF-8, '/' separators).
  void ScriptFileSize(const std::string& path, uint64_t size);
  void ClearScriptedSizes();

  uint32_t MillisecondCounter() override;
  int32_t PacingClock() override;
  int64_t CalendarTime() override;
  void SleepFor(uint32_t ms) override;
  int GetFileSize(const std::string& path, uint64_t* size, bool* isFolder) override;
  HRESULT OnCall(Op op) override;

 private:
  struct Fault {
    int countdown = 0;  // fails when it reaches 0; -1 = always
    HRESULT code = 0;
  };
  std::array<std::atomic<int>, static_cast<size_t>(Op::Count)> m_calls{};
  mutable std::mutex m_mutex;
  std::map<Op, Fault> m_faults;             // guarded by m_mutex
  std::map<std::string, uint64_t> m_sizes;  // guarded by m_mutex
  std::vector<Op> m_log;                    // guarded by m_mutex
  std::atomic<bool> m_manual{false};
  std::atomic<bool> m_sleepAdvances{false};
  std::atomic<uint32_t> m_counter{0};
  std::atomic<int32_t> m_pacing{0};
  std::atomic<int64_t> m_calendar{0};
  std::atomic<int> m_sleeps{0};
};

// Installs a FaultEnv for the scope of a test.
class ScopedFaultEnv {
 public:
  ScopedFaultEnv() : m_guard(&m_env) {}
  FaultEnv* operator->() { return &m_env; }
  FaultEnv& env() { return m_env; }

 private:
  FaultEnv m_env;
  Vartel::Platform::ScopedEnv m_guard;
};

}  // namespace Vartel::Testing
