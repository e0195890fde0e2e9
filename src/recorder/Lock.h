// Holds a recorder's lock for a scope, so that every way out releases it.
//
// The recorder's lock (Avi::m_cs, a CRITICAL_SECTION) is recursive, and the
// recorder relies on that: AddRLEBitmap hands its packed frame to
// AddBitmap, StartRec with a new name completes the current file through
// StopRec, and the capture cycle, which runs under the lock taken by Poll,
// hands its grab to AddBitmap(HBITMAP); each of those takes the lock again.
// So the public operations are not marked VARTEL_EXCLUDES(m_cs) for the
// thread-safety analysis, which knows no recursive locks; the members the
// lock guards are VARTEL_GUARDED_BY(m_cs) and the steps that expect it held
// VARTEL_REQUIRES(m_cs) (Avi.h).
#pragma once

#include <vartel/platform/thread_annotations.h>
#include <vartel/platform/win32.h>

namespace Vartel::Multimedia::Video {

class VARTEL_SCOPED_CAPABILITY CsLock {
 public:
  explicit CsLock(CRITICAL_SECTION* cs) VARTEL_ACQUIRE(cs) : m_cs(cs) { EnterCriticalSection(m_cs); }
  ~CsLock() VARTEL_RELEASE() { LeaveCriticalSection(m_cs); }
  CsLock(const CsLock&) = delete;
  CsLock& operator=(const CsLock&) = delete;

 private:
  CRITICAL_SECTION* m_cs;
};

}  // namespace Vartel::Multimedia::Video
