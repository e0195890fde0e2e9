// Holds a recorder's lock for a scope, so that every way out releases it.
#pragma once

#include <vartel/platform/win32.h>

namespace Vartel::Multimedia::Video {

class CsLock {
 public:
  explicit CsLock(CRITICAL_SECTION* cs) : m_cs(cs) { EnterCriticalSection(m_cs); }
  ~CsLock() { LeaveCriticalSection(m_cs); }
  CsLock(const CsLock&) = delete;
  CsLock& operator=(const CsLock&) = delete;

 private:
  CRITICAL_SECTION* m_cs;
};

}  // namespace Vartel::Multimedia::Video
