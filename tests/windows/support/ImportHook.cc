/*
 * Redirects five system calls of the recorder DLL to functions that answer from one shared
 * RecorderTime, so a test decides the time and when the capture thread runs. The hook functions
 * are static and find the object through s_current, because the system's signatures have no room
 * for it. One mutex guards the clock values and the counters, and one condition variable carries
 * news both ways: the thread reports a pause, the test grants a pass.
 */
#include "support/ImportHook.h"

#include <chrono>

namespace Vartel::Testing {
namespace {

// How long a test waits for the capture thread before it gives up: a bound
// against a hang, not a measure of anything.
constexpr auto kThreadDeadline = std::chrono::seconds(60);

const wchar_t kRecorderDll[] = L"vartel-avi.dll";

template <typename T>
T At(HMODULE base, DWORD rva) {
  return reinterpret_cast<T>(reinterpret_cast<BYTE*>(base) + rva);
}

}  // namespace

ImportHook::ImportHook(const wchar_t* module, const char* importedDll, const char* function, void* replacement) {
  HMODULE base = GetModuleHandleW(module);
  if (base == nullptr) return;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = At<const IMAGE_NT_HEADERS*>(base, static_cast<DWORD>(dos->e_lfanew));
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return;
  for (auto* desc = At<const IMAGE_IMPORT_DESCRIPTOR*>(base, imports.VirtualAddress); desc->Name != 0; ++desc) {
    if (lstrcmpiA(At<const char*>(base, desc->Name), importedDll) != 0) continue;
    // The names of the imports, and beside them the entries the loader filled.
    const auto* names = At<const IMAGE_THUNK_DATA*>(base, desc->OriginalFirstThunk);
    auto* entries = At<IMAGE_THUNK_DATA*>(base, desc->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++entries) {
      // An import by ordinal has no name to compare; the loop still advances both arrays, which
      // keeps name and entry paired.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName = At<const IMAGE_IMPORT_BY_NAME*>(base, static_cast<DWORD>(names->u1.AddressOfData));
      if (lstrcmpA(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
      auto** slot = reinterpret_cast<void**>(&entries->u1.Function);
      DWORD protection = 0;
      // The page holding the entry may be read-only, so it is opened for the write and its old
      // protection put back.
      if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection)) return;
      m_original = *slot;
      *slot = replacement;
      VirtualProtect(slot, sizeof *slot, protection, &protection);
      // Set last, so ok() and the destructor see only an entry that was really replaced.
      m_slot = slot;
      return;
    }
  }
}

ImportHook::~ImportHook() {
  if (m_slot == nullptr) return;
  DWORD protection = 0;
  if (!VirtualProtect(m_slot, sizeof *m_slot, PAGE_READWRITE, &protection)) return;
  *m_slot = m_original;
  VirtualProtect(m_slot, sizeof *m_slot, protection, &protection);
}

RecorderTime* RecorderTime::s_current = nullptr;

RecorderTime::RecorderTime(DWORD startMs, std::time_t calendar) : m_ms(startMs), m_calendar(calendar) {
  // Must come before the hooks: a replaced entry can be called at once, and the hook functions use
  // s_current unchecked.
  s_current = this;
  // Through void (*)() as the generic function type.
  auto fn = [](auto* f) { return reinterpret_cast<void*>(reinterpret_cast<void (*)()>(f)); };
  m_timeHook.emplace(kRecorderDll, "winmm.dll", "timeGetTime", fn(&RecorderTime::TimeGetTime));
  m_calendarHook.emplace(kRecorderDll, "msvcrt.dll", "_time64", fn(&RecorderTime::Time64));
  m_threadHook.emplace(kRecorderDll, "kernel32.dll", "CreateThread", fn(&RecorderTime::CreateThreadHook));
  m_sleepHook.emplace(kRecorderDll, "kernel32.dll", "Sleep", fn(&RecorderTime::SleepHook));
  m_waitHook.emplace(kRecorderDll, "kernel32.dll", "WaitForSingleObject", fn(&RecorderTime::WaitHook));
}

RecorderTime::~RecorderTime() {
  // The entries go back first, as a hook function called after s_current is cleared would
  // dereference null.
  m_waitHook.reset();
  m_sleepHook.reset();
  m_threadHook.reset();
  m_calendarHook.reset();
  m_timeHook.reset();
  s_current = nullptr;
}

bool RecorderTime::ok() const {
  return m_timeHook->ok() && m_calendarHook->ok() && m_threadHook->ok() && m_sleepHook->ok() && m_waitHook->ok();
}

void RecorderTime::SetMs(DWORD ms) {
  std::lock_guard lock(m_mutex);
  m_ms = ms;
}

void RecorderTime::SetCalendar(std::time_t t) {
  std::lock_guard lock(m_mutex);
  m_calendar = t;
}

bool RecorderTime::WaitForPauses(uint64_t count) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, kThreadDeadline, [&] { return m_pauses >= count; });
}

bool RecorderTime::WaitForPause() {
  uint64_t permits;
  {
    std::lock_guard lock(m_mutex);
    permits = m_permits;
  }
  // The thread stops once for its first pass and once more for each pass allowed.
  return WaitForPauses(permits + 1);
}

// Waits for a stop first, so permits do not pile up on a running thread. After the first pass
// there are 1 pause and 0 permits; the step makes permits 1, which frees pause 1, and then waits
// for pause 2.
bool RecorderTime::Step() {
  if (!WaitForPause()) return false;
  uint64_t target;
  {
    std::lock_guard lock(m_mutex);
    ++m_permits;
    target = m_permits + 1;
  }
  m_changed.notify_all();
  return WaitForPauses(target);
}

DWORD RecorderTime::LastSleep() {
  std::lock_guard lock(m_mutex);
  return m_lastSleep;
}

DWORD WINAPI RecorderTime::TimeGetTime() {
  std::lock_guard lock(s_current->m_mutex);
  return s_current->m_ms;
}

__time64_t __cdecl RecorderTime::Time64(__time64_t* out) {
  std::lock_guard lock(s_current->m_mutex);
  const auto t = static_cast<__time64_t>(s_current->m_calendar);
  if (out != nullptr) *out = t;
  return t;
}

HANDLE WINAPI RecorderTime::CreateThreadHook(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack,
                                             LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags, LPDWORD id) {
  RecorderTime* self = s_current;
  auto real = reinterpret_cast<decltype(&CreateThread)>(self->m_threadHook->original());
  HANDLE thread = real(attributes, stack, start, parameter, flags, id);
  // The thread is still suspended and the caller has no handle yet, so its id and counters are in
  // place before it can run. Counts left at 4 pauses and 3 permits would make WaitForPause return
  // at once for the new thread.
  if (thread != nullptr && (flags & CREATE_SUSPENDED) != 0) {
    // A new recorder's thread: the one before it has ended.
    std::lock_guard lock(self->m_mutex);
    self->m_thread = thread;
    self->m_threadId = GetThreadId(thread);
    self->m_pauses = 0;
    self->m_permits = 0;
    self->m_freeRun = false;
  }
  return thread;
}

void WINAPI RecorderTime::SleepHook(DWORD ms) {
  RecorderTime* self = s_current;
  {
    std::unique_lock lock(self->m_mutex);
    // Other threads, and the capture thread once it runs freely, fall through to the real Sleep,
    // called after the lock is released.
    if (!self->m_freeRun && GetCurrentThreadId() == self->m_threadId) {
      self->m_lastSleep = ms;
      const uint64_t pause = ++self->m_pauses;
      self->m_changed.notify_all();
      // Pass n + 1 may start once the test has allowed n passes.
      self->m_changed.wait(lock, [&] { return self->m_freeRun || self->m_permits >= pause; });
      return;
    }
  }
  reinterpret_cast<decltype(&Sleep)>(self->m_sleepHook->original())(ms);
}

DWORD WINAPI RecorderTime::WaitHook(HANDLE handle, DWORD ms) {
  RecorderTime* self = s_current;
  {
    std::lock_guard lock(self->m_mutex);
    // A wait on the capture thread's handle frees it before the real wait begins; otherwise the
    // thread would stay parked in SleepHook and never end. The null check matters because m_thread
    // is null until a thread is made.
    if (handle != nullptr && handle == self->m_thread) self->m_freeRun = true;
  }
  self->m_changed.notify_all();
  return reinterpret_cast<decltype(&WaitForSingleObject)>(self->m_waitHook->original())(handle, ms);
}

}  // namespace Vartel::Testing
