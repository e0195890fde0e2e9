// Threads, the recursive lock, sleeping, clocks, file attributes, last error and COM.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

#include <vartel/platform/system.h>

#include "platform/env.h"
#include "platform/system/mutex.h"
#include "platform/system/path.h"

namespace {

using Vartel::Platform::CurrentEnv;
using Vartel::Platform::Mutex;
using Vartel::Platform::MutexLock;
using Vartel::Platform::Op;

// Successful calls leave the old value in place, so it says something only right after a call that
// reported failure.
thread_local DWORD t_lastError = ERROR_SUCCESS;
thread_local int t_comInitCount = 0;

// Errors not listed, such as EIO, come out as ERROR_INVALID_PARAMETER.
DWORD ErrnoToLastError(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOSPC:
      return ERROR_DISK_FULL;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

// A thread made by CreateThread. The handle owns this object together with the
// running thread: whichever lets go last frees it.
struct ThreadObject;

// Thread handles alive now: a stale or made-up handle is refused before
// anything reads through it.
std::mutex& LiveMutex() {
  // Allocated once and never deleted, so handles can still be closed while static objects are
  // being destroyed at exit.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::unordered_set<const ThreadObject*>& LiveThreads() {
  static auto* live = new std::unordered_set<const ThreadObject*>;  // guarded by LiveMutex()
  return *live;
}

// The state shared by a thread's handle and its running body. One condition variable announces
// both resumed and finished, so each waiter rechecks its own flag in a loop after waking.
struct ThreadObject {
  ThreadObject() {
    std::lock_guard lock(LiveMutex());
    LiveThreads().insert(this);
  }
  ~ThreadObject() {
    std::lock_guard lock(LiveMutex());
    // CloseHandle has already erased a closed handle, and erasing again does nothing. This matters
    // for the object that CreateThread deletes when no thread could be started.
    LiveThreads().erase(this);
  }

  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID param = nullptr;
  Mutex mutex;
  std::condition_variable changed;
  bool resumed VARTEL_GUARDED_BY(mutex) = false;
  bool finished VARTEL_GUARDED_BY(mutex) = false;
  DWORD exitCode VARTEL_GUARDED_BY(mutex) = 0;
  std::thread thread;
  std::atomic<int> owners{2};  // the handle and the thread

  void Unref() {
    // fetch_sub returns the count before the decrement, so 1 marks the last owner. The
    // acquire-release order lets that owner see the other's writes before it deletes the object.
    if (owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

// Compares only the address with the live set. A file handle gives null here too, which is how
// CloseHandle knows to try TakeFile next.
ThreadObject* ToThread(HANDLE h) {
  auto* t = static_cast<ThreadObject*>(h);
  std::lock_guard lock(LiveMutex());
  return LiveThreads().count(t) != 0 ? t : nullptr;
}

// A file made by CreateFileW, open until its handle is closed.
struct FileObject {
  std::unique_ptr<Vartel::Platform::WritableFile> file;
};

std::unordered_set<const FileObject*>& LiveFiles() {
  static auto* live = new std::unordered_set<const FileObject*>;  // guarded by LiveMutex()
  return *live;
}

// Takes a file handle out of the live set; null when h is none.
FileObject* TakeFile(HANDLE h) {
  auto* f = static_cast<FileObject*>(h);
  std::lock_guard lock(LiveMutex());
  // Lookup and removal are one step under the lock, so if two threads close the same handle, only
  // one gets the pointer to delete.
  return LiveFiles().erase(f) != 0 ? f : nullptr;
}

// The mutex is built inside the caller's opaque bytes; these checks stop the build where it would
// not fit or would be misaligned.
static_assert(sizeof(std::recursive_mutex) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(std::recursive_mutex) <= alignof(CRITICAL_SECTION));

// Valid only between InitializeCriticalSection and DeleteCriticalSection, while a mutex lives in
// the bytes. std::launder is needed to reach an object made by placement new through a pointer to
// its storage.
std::recursive_mutex* ToMutex(LPCRITICAL_SECTION cs) {
  return std::launder(reinterpret_cast<std::recursive_mutex*>(cs->opaque));
}

}  // namespace

extern "C" {

// Starts a real thread even with CREATE_SUSPENDED; its body then blocks until ResumeThread sets
// resumed. The returned handle holds one reference and the body the other.
HANDLE CreateThread(void*, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    DWORD* lpThreadId) {
  if (lpStartAddress == nullptr) {
    t_lastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  if (CurrentEnv()->OnCall(Op::CreateThread) != 0) {
    t_lastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  auto* t = new (std::nothrow) ThreadObject;
  if (t == nullptr) {
    t_lastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  t->start = lpStartAddress;
  t->param = lpParameter;
  {
    MutexLock lock(t->mutex);  // no other thread knows t yet: the lock is uncontended
    t->resumed = (dwCreationFlags & CREATE_SUSPENDED) == 0;
  }
  // A test that drives a loop itself lets threads be made but not run. Asked
  // here, on the creating thread, so that it is counted within this call.
  const bool run = CurrentEnv()->OnCall(Op::RunThread) == 0;
  try {
    t->thread = std::thread([t, run] {
      {
        MutexLock lock(t->mutex);
        while (!t->resumed) lock.Wait(t->changed);
      }
      // With run false the routine is skipped, but the thread still finishes with code 0, so
      // waiting on it and closing it work as usual.
      DWORD code = run ? t->start(t->param) : 0;
      {
        MutexLock lock(t->mutex);
        t->exitCode = code;
        t->finished = true;
      }
      // The handle may be closed by now; the reference this thread still holds keeps t and its
      // condition variable alive until Unref.
      t->changed.notify_all();
      t->Unref();
    });
  } catch (const std::system_error&) {
    // No thread exists to drop its reference, so Unref would only bring the count from 2 to 1 and
    // leak the object.
    delete t;
    t_lastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  // Reading t->thread needs no lock, since the handle has not been given out yet. The id is a hash
  // cut to a DWORD, so it is not guaranteed to be unique.
  if (lpThreadId != nullptr) {
    *lpThreadId = static_cast<DWORD>(std::hash<std::thread::id>{}(t->thread.get_id()));
  }
  return t;
}

DWORD ResumeThread(HANDLE hThread) {
  ThreadObject* t = ToThread(hThread);
  if (t == nullptr) {
    t_lastError = ERROR_INVALID_HANDLE;
    return static_cast<DWORD>(-1);
  }
  DWORD previous;
  {
    MutexLock lock(t->mutex);
    // The result is 1 if the thread was still held and 0 if it was already released. Resuming is a
    // flag, not a count, so a second call returns 0.
    previous = t->resumed ? 0 : 1;
    t->resumed = true;
  }
  t->changed.notify_all();
  return previous;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  ThreadObject* t = ToThread(hHandle);
  if (t == nullptr) {
    t_lastError = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
  }
  MutexLock lock(t->mutex);
  if (dwMilliseconds == INFINITE) {
    while (!t->finished) lock.Wait(t->changed);
    return WAIT_OBJECT_0;
  }
  // A fixed end time keeps wakeups that do not finish the thread, such as the one from
  // ResumeThread, from lengthening the wait. With 0 milliseconds the call amounts to a poll.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
  while (!t->finished) {
    // The flag is read once more on timeout, so a thread that finished just as the time ran out
    // still counts as signalled.
    if (lock.WaitUntil(t->changed, deadline) == std::cv_status::timeout)
      return t->finished ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
  return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE hObject) {
  // Thread and file handles share one type, so the live sets decide which kind this is; a handle
  // in neither is refused.
  ThreadObject* t = ToThread(hObject);
  if (t == nullptr) {
    if (FileObject* f = TakeFile(hObject); f != nullptr) {
      delete f;
      return TRUE;
    }
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  bool finished;
  {
    MutexLock lock(t->mutex);
    finished = t->finished;
  }
  {
    // The handle is gone even while the thread runs on.
    std::lock_guard lock(LiveMutex());
    LiveThreads().erase(t);
  }
  // A finished thread is joined; a running one goes on by itself.
  if (finished) {
    // Waits only for the thread's last steps, since finished is set after the start routine has
    // returned.
    t->thread.join();
  } else {
    // Also taken when a thread closes its own handle, where a join would deadlock, and when the
    // thread finished just after the flag was read. Destroying a std::thread neither joined nor
    // detached would end the process.
    t->thread.detach();
  }
  // The object may be freed here, so t must not be used afterwards.
  t->Unref();
  return TRUE;
}

void Sleep(DWORD dwMilliseconds) { CurrentEnv()->SleepFor(dwMilliseconds); }

void InitializeCriticalSection(LPCRITICAL_SECTION cs) { new (cs->opaque) std::recursive_mutex; }
// The lock's own implementation, which the analysis takes on trust.
void EnterCriticalSection(LPCRITICAL_SECTION cs) VARTEL_NO_THREAD_SAFETY_ANALYSIS { ToMutex(cs)->lock(); }
// The mutex is recursive: the thread that holds it succeeds again, and each success needs its own
// LeaveCriticalSection.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) VARTEL_NO_THREAD_SAFETY_ANALYSIS {
  return ToMutex(cs)->try_lock() ? TRUE : FALSE;
}
void LeaveCriticalSection(LPCRITICAL_SECTION cs) VARTEL_NO_THREAD_SAFETY_ANALYSIS { ToMutex(cs)->unlock(); }
void DeleteCriticalSection(LPCRITICAL_SECTION cs) { ToMutex(cs)->~recursive_mutex(); }

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation) {
  if (lpFileName == nullptr || lpFileInformation == nullptr || fInfoLevelId != GetFileExInfoStandard) {
    t_lastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (CurrentEnv()->OnCall(Op::GetFileAttributes) != 0) {
    t_lastError = ERROR_ACCESS_DENIED;
    return FALSE;
  }
  uint64_t size = 0;
  bool isFolder = false;
  int err = CurrentEnv()->GetFileSize(Vartel::Platform::NativePath(lpFileName), &size, &isFolder);
  if (err != 0) {
    t_lastError = ErrnoToLastError(err);
    return FALSE;
  }
  // Zeroed first, so that fields not set below reach the caller as zero.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  data.dwFileAttributes = isFolder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  // The 64-bit size is split in two: 5 GiB, 0x140000000, gives high 1 and low 0x40000000.
  data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(size);
  std::memcpy(lpFileInformation, &data, sizeof data);
  return TRUE;
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, void*, DWORD dwCreationDisposition, DWORD,
                   HANDLE) {
  // Only creating a file for writing is supported; other access modes or dispositions are refused.
  // Failure is INVALID_HANDLE_VALUE here, unlike CreateThread, which returns null.
  if (lpFileName == nullptr || dwDesiredAccess != GENERIC_WRITE ||
      (dwCreationDisposition != CREATE_NEW && dwCreationDisposition != CREATE_ALWAYS)) {
    t_lastError = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  if (CurrentEnv()->OnCall(Op::CreateFile) != 0) {
    t_lastError = ERROR_ACCESS_DENIED;
    return INVALID_HANDLE_VALUE;
  }
  auto* f = new (std::nothrow) FileObject;
  if (f == nullptr) {
    t_lastError = ERROR_NOT_ENOUGH_MEMORY;
    return INVALID_HANDLE_VALUE;
  }
  const int err = CurrentEnv()->CreateWritableFile(Vartel::Platform::NativePath(lpFileName),
                                                   dwCreationDisposition == CREATE_NEW, &f->file);
  if (err != 0) {
    delete f;
    t_lastError = ErrnoToLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  // Registered only once the file is open, so CloseHandle never finds a half-made object.
  // LiveMutex guards this set as well as the thread set.
  std::lock_guard lock(LiveMutex());
  LiveFiles().insert(f);
  return f;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
  if (lpFileName == nullptr) {
    t_lastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (CurrentEnv()->OnCall(Op::DeleteFile) != 0) {
    t_lastError = ERROR_ACCESS_DENIED;
    return FALSE;
  }
  if (const int err = CurrentEnv()->RemoveFile(Vartel::Platform::NativePath(lpFileName)); err != 0) {
    t_lastError = ErrnoToLastError(err);
    return FALSE;
  }
  return TRUE;
}

DWORD timeGetTime() { return CurrentEnv()->MillisecondCounter(); }

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD) {
  if (pvReserved != nullptr) return E_INVALIDARG;
  // Counted per thread: two calls in a row return S_OK and then S_FALSE, and both count towards
  // CoUninitialize.
  return t_comInitCount++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  // A surplus call is ignored; a negative count would keep the next CoInitializeEx from returning
  // S_OK.
  if (t_comInitCount > 0) --t_comInitCount;
}

}  // extern "C"

namespace Vartel::Platform {

int32_t Clock() { return CurrentEnv()->PacingClock(); }
int64_t CalendarTime() { return CurrentEnv()->CalendarTime(); }

bool SameFile(LPCWSTR a, LPCWSTR b) {
  if (a == nullptr || b == nullptr) return false;
  struct stat first {};
  struct stat second {};
  // stat follows links, so different spellings of a path and links to one file match by device and
  // inode. A path that cannot be read gives false, even when compared with itself.
  if (::stat(NativePath(a).c_str(), &first) != 0 || ::stat(NativePath(b).c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace Vartel::Platform
