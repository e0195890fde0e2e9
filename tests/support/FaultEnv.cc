#include "support/FaultEnv.h"

#include <thread>

namespace Vartel::Testing {

FaultEnv::FaultEnv() : EnvWrapper(Vartel::Platform::Env::Default()) {}

void FaultEnv::ResetCounts() {
  for (auto& c : m_calls) c = 0;
  std::lock_guard lock(m_mutex);
  m_log.clear();
}

std::vector<Op> FaultEnv::Log() const {
  std::lock_guard lock(m_mutex);
  return m_log;
}

void FaultEnv::FailNth(Op op, int n, HRESULT code) {
  std::lock_guard lock(m_mutex);
  m_faults[op] = Fault{n, code};
}

void FaultEnv::FailAlways(Op op, HRESULT code) {
  std::lock_guard lock(m_mutex);
  m_faults[op] = Fault{-1, code};
}

void FaultEnv::ClearFaults() {
  std::lock_guard lock(m_mutex);
  m_faults.clear();
}

void FaultEnv::UseManualClocks(uint32_t counterMs, int32_t pacingMs, int64_t calendarSeconds) {
  m_counter = counterMs;
  m_pacing = pacingMs;
  m_calendar = calendarSeconds;
  m_manual = true;
}

void FaultEnv::AdvanceMs(uint32_t ms) {
  m_counter.fetch_add(ms);
  // The pacing clock is a signed 32-bit count that wraps like the real one.
  int32_t current = m_pacing.load();
  while (!m_pacing.compare_exchange_weak(current, static_cast<int32_t>(static_cast<uint32_t>(current) + ms))) {
  }
}

void FaultEnv::ScriptFileSize(const std::string& path, uint64_t size) {
  std::lock_guard lock(m_mutex);
  m_sizes[path] = size;
}

void FaultEnv::ClearScriptedSizes() {
  std::lock_guard lock(m_mutex);
  m_sizes.clear();
}

uint32_t FaultEnv::MillisecondCounter() { return m_manual ? m_counter.load() : EnvWrapper::MillisecondCounter(); }
int32_t FaultEnv::PacingClock() { return m_manual ? m_pacing.load() : EnvWrapper::PacingClock(); }
int64_t FaultEnv::CalendarTime() { return m_manual ? m_calendar.load() : EnvWrapper::CalendarTime(); }

void FaultEnv::SleepFor(uint32_t ms) {
  ++m_sleeps;
  if (m_manual && m_sleepAdvances) {
    std::this_thread::yield();
    AdvanceMs(ms);
    return;
  }
  EnvWrapper::SleepFor(ms);
}

int FaultEnv::GetFileSize(const std::string& path, uint64_t* size, bool* isFolder) {
  {
    std::lock_guard lock(m_mutex);
    auto it = m_sizes.find(path);
    if (it != m_sizes.end()) {
      *size = it->second;
      *isFolder = false;
      return 0;
    }
  }
  return EnvWrapper::GetFileSize(path, size, isFolder);
}

HRESULT FaultEnv::OnCall(Op op) {
  ++m_calls[static_cast<int>(op)];
  std::lock_guard lock(m_mutex);
  m_log.push_back(op);
  auto it = m_faults.find(op);
  if (it == m_faults.end()) return 0;
  Fault& f = it->second;
  if (f.countdown < 0) return f.code;
  if (--f.countdown == 0) {
    HRESULT code = f.code;
    m_faults.erase(it);
    return code;
  }
  return 0;
}

}  // namespace Vartel::Testing
