// Flushes a file to the disk on a thread of its own, so that whoever writes
// the file never waits for the disk.
#pragma once

#include <condition_variable>
#include <thread>

#include "platform/env.h"
#include "platform/system/mutex.h"

namespace Vartel::Platform::AviFile {

// Request() returns at once; a request made while a flush runs is served by
// one more flush after it. When no thread can be made, Request() flushes on
// the caller's thread. Request and Stop are called from one thread at a time.
class Flusher {
 public:
  // The file stays the caller's and must outlive the Flusher (or its Stop).
  explicit Flusher(WritableFile* file) : m_file(file) {}
  ~Flusher() { Stop(); }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  void Request() VARTEL_EXCLUDES(m_mutex);
  // Waits for the flushes requested so far and ends the thread. Returns 0, or
  // the errno value of the first flush that failed.
  int Stop() VARTEL_EXCLUDES(m_mutex);

 private:
  void Run();

  WritableFile* m_file;  // WriteAt on the writer's thread and Sync here may overlap
  Mutex m_mutex;
  std::condition_variable m_wake;
  std::thread m_thread;  // started by the first request
  bool m_pending VARTEL_GUARDED_BY(m_mutex) = false;
  bool m_stop VARTEL_GUARDED_BY(m_mutex) = false;
  bool m_inline VARTEL_GUARDED_BY(m_mutex) = false;  // no thread could be made
  int m_error VARTEL_GUARDED_BY(m_mutex) = 0;
};

}  // namespace Vartel::Platform::AviFile
