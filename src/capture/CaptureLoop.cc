// The capture thread: polls every 10 ms and, while recording, runs a capture
// cycle once per frame interval.
#include <vartel/multimedia/video/Avi.h>

#include "recorder/Lock.h"

namespace Vartel::Multimedia::Video {
namespace {

constexpr DWORD kPollMs = 10;

}  // namespace

// REQUIRES: m_cs held.
void Avi::CaptureCycle() {
  m_tLastCapture = Vartel::Platform::Clock();
  if (m_hWnd != nullptr) {
    GrabWindow();
  } else if (m_dwLastFrameSize > 0) {
    _AddBitmap(static_cast<int>(m_dwLastFrameSize), m_pLastFrame.get());
  }
  CheckFileSize();
}

// One pass of the loop: a capture cycle when recording and one frame interval
// has passed since the last.
void Avi::Poll() {
  CsLock lock(&m_cs);
  if (!m_bRecording || m_bQuit) return;
  // The pacing clock is wall time; the difference is taken in 32 bits so that
  // it survives the clock's wrap. Equality counts.
  const auto diff =
      static_cast<int32_t>(static_cast<uint32_t>(Vartel::Platform::Clock()) - static_cast<uint32_t>(m_tLastCapture));
  const double elapsed = static_cast<double>(diff) / 1000.0;
  const double interval = 1.0 / static_cast<double>(m_nFrameRate);
  if (interval <= elapsed) {
    // The thread has no caller to report to: a cycle that fails (out of
    // memory) is skipped and the next one tries again.
    try {
      CaptureCycle();
    } catch (...) {
    }
  }
}

DWORD Avi::ThreadProc(void* pParam) {
  auto* self = static_cast<Avi*>(pParam);
  while (!self->m_bQuit) {
    self->Poll();
    Sleep(kPollMs);
  }
  return 0;
}

}  // namespace Vartel::Multimedia::Video
