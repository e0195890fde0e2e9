// Completes a recorder's files on a thread of its own, so that the thread
// that rolls a recording over into a new file (the capture thread, or a host
// thread handing in a frame) never waits for the old file's last flush, index
// and close.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>

#include <vartel/platform/win32.h>

#include "platform/system/mutex.h"

namespace Vartel::Multimedia::Video {

// One per recorder. Jobs run one at a time in the order they were posted, so
// that a recording's files complete in the order they were made. The thread
// is made by Start (or the first Post) and lives until the Completer goes; it joins the
// multithreaded COM apartment, where the AVI library's objects may be
// released from any thread. A job must not take the recorder's lock: the
// recorder waits for jobs while it holds it.
class Completer {
 public:
  Completer() = default;
  // Runs every job still queued, then ends the thread.
  ~Completer();
  Completer(const Completer&) = delete;
  Completer& operator=(const Completer&) = delete;

  // Makes the thread, if there is none yet, so that it runs by the time the
  // first job comes. A thread that cannot be made is tried again by Post.
  void Start() VARTEL_EXCLUDES(m_mutex);

  // Queues job to run after every job posted before it, and returns true.
  // Returns false when it cannot be queued (no thread could be made, the
  // thread has not begun to run, or no memory): job has not run and never
  // will, and what it would have done is the caller's again.
  bool Post(std::function<void()> job) VARTEL_EXCLUDES(m_mutex);

  // Returns once every job posted so far has run.
  void Wait() VARTEL_EXCLUDES(m_mutex);

 private:
  static DWORD WINAPI ThreadProc(void* pParam);
  void Run();

  Vartel::Platform::Mutex m_mutex;
  std::condition_variable m_changed;
  HANDLE m_thread VARTEL_GUARDED_BY(m_mutex) = nullptr;  // made by Start or the first Post that could make it
  std::deque<std::function<void()>> m_jobs VARTEL_GUARDED_BY(m_mutex);  // those not yet started
  bool m_busy VARTEL_GUARDED_BY(m_mutex) = false;                       // a job is running
  bool m_running VARTEL_GUARDED_BY(m_mutex) = false;                    // the thread takes jobs
  bool m_quit VARTEL_GUARDED_BY(m_mutex) = false;
};

}  // namespace Vartel::Multimedia::Video
