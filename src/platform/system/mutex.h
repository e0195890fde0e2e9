// The platform layer's own lock: a std::mutex that Clang's thread-safety
// analysis knows as a lock (libstdc++'s carries no annotations), and a
// holder that takes it for a scope. Members it guards say so with
// VARTEL_GUARDED_BY, functions that expect it held with VARTEL_REQUIRES.
// A wait on a condition variable is a loop around MutexLock::Wait that reads
// the guarded state in the locked scope itself (a predicate would be a
// function of its own to the analysis, seen without the lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <vartel/platform/thread_annotations.h>

namespace Vartel::Platform {

class VARTEL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() VARTEL_ACQUIRE() { m_mutex.lock(); }
  void Unlock() VARTEL_RELEASE() { m_mutex.unlock(); }

 private:
  friend class MutexLock;
  std::mutex m_mutex;
};

// Holds a Mutex from construction to destruction. Wait releases the lock
// while it waits and holds it again when it returns, as the analysis assumes
// throughout.
class VARTEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VARTEL_ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
  ~MutexLock() VARTEL_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets the lock go within the scope, and takes it again.
  void Unlock() VARTEL_RELEASE() { m_lock.unlock(); }
  void Lock() VARTEL_ACQUIRE() { m_lock.lock(); }

  void Wait(std::condition_variable& cv) { cv.wait(m_lock); }
  // The same, returning std::cv_status::timeout once deadline has passed.
  template <class Clock, class Duration>
  std::cv_status WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(m_lock, deadline);
  }

 private:
  std::unique_lock<std::mutex> m_lock;
};

}  // namespace Vartel::Platform
