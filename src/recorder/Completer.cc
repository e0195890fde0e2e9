#include "recorder/Completer.h"

#include <new>
#include <utility>

namespace Vartel::Multimedia::Video {

using Vartel::Platform::MutexLock;

Completer::~Completer() {
  if (m_thread == nullptr) return;
  {
    MutexLock lock(m_mutex);
    m_quit = true;
  }
  m_changed.notify_all();
  WaitForSingleObject(m_thread, INFINITE);
  CloseHandle(m_thread);
  m_thread = nullptr;
}

void Completer::Start() {
  MutexLock lock(m_mutex);
  if (m_thread == nullptr) m_thread = CreateThread(nullptr, 0, &Completer::ThreadProc, this, 0, nullptr);
}

bool Completer::Post(std::function<void()> job) {
  {
    MutexLock lock(m_mutex);
    if (m_thread == nullptr) {
      m_thread = CreateThread(nullptr, 0, &Completer::ThreadProc, this, 0, nullptr);
      if (m_thread == nullptr) return false;
    }
    // A thread that has not begun (just made, or one that never runs) would
    // leave the job waiting: the caller completes the file itself.
    if (!m_running) return false;
    try {
      m_jobs.push_back(std::move(job));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  m_changed.notify_all();
  return true;
}

void Completer::Wait() {
  MutexLock lock(m_mutex);
  while (!m_jobs.empty() || m_busy) lock.Wait(m_changed);
}

DWORD WINAPI Completer::ThreadProc(void* pParam) {
  static_cast<Completer*>(pParam)->Run();
  return 0;
}

void Completer::Run() {
  // The thread that made the files may be in no apartment or in another one;
  // this thread releases them from the multithreaded one.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  MutexLock lock(m_mutex);
  m_running = true;
  for (;;) {
    while (m_jobs.empty() && !m_quit) lock.Wait(m_changed);
    if (m_jobs.empty()) break;
    std::function<void()> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    m_busy = true;
    lock.Unlock();
    // A job reports to no one: one that fails (out of memory) is dropped.
    try {
      job();
    } catch (...) {
    }
    job = nullptr;
    lock.Lock();
    m_busy = false;
    m_changed.notify_all();
  }
  lock.Unlock();
  if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace Vartel::Multimedia::Video
