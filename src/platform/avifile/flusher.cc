/*
 * Merges flush requests into one flag, which a worker thread started on demand clears before each
 * Sync.
 */
#include "platform/avifile/flusher.h"

#include <system_error>

namespace Vartel::Platform::AviFile {

void Flusher::Request() {
  MutexLock lock(m_mutex);
  if (!m_inline && !m_thread.joinable()) {
    try {
      m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      m_inline = true;
    }
  }
  if (m_inline) {
    if (const int err = m_file->Sync(); err != 0 && m_error == 0) m_error = err;
    return;
  }
  m_pending = true;
  m_wake.notify_one();
}

void Flusher::Run() {
  MutexLock lock(m_mutex);
  for (;;) {
    while (!m_pending && !m_stop) lock.Wait(m_wake);
    // A stop still flushes what is pending first.
    if (!m_pending) return;
    // Cleared before unlocking, so a request made during Sync survives for another pass.
    m_pending = false;
    lock.Unlock();
    const int err = m_file->Sync();
    lock.Lock();
    if (err != 0 && m_error == 0) m_error = err;
  }
}

int Flusher::Stop() {
  {
    MutexLock lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_one();
  if (m_thread.joinable()) m_thread.join();
  MutexLock lock(m_mutex);
  // Cleared after the join, so a later Request can start a new thread that keeps running.
  m_stop = false;
  return m_error;
}

}  // namespace Vartel::Platform::AviFile
