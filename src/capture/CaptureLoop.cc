// The capture thread: polls every 10 ms and, while recording, runs a capture
// cycle for each position of the time line.
#include <vartel/multimedia/video/Avi.h>

#include "recorder/Lock.h"

namespace Vartel::Multimedia::Video {
namespace {

constexpr DWORD kPollMs = 10;

}  // namespace

// REQUIRES: m_cs held.
void Avi::CaptureCycle(DWORD dwPos) {
  m_dwCapturePos = dwPos + 1;
  if (m_hWnd != nullptr) {
    GrabWindow();
  } else {
    RepeatKeptFrame(dwPos);
  }
  // A cycle that ran into the next position has written that one too.
  if (m_bPositionWritten && static_cast<int32_t>(m_dwLastWrittenPos - dwPos) > 0) {
    m_dwCapturePos = m_dwLastWrittenPos + 1;
  }
  CheckFileSize();
}

// One pass of the loop. A cycle runs at the first pass at or after the start
// of the next position that has not been captured, measured on the time line
// itself, so that each cycle's picture lands on the position it was taken
// for: with cycles shorter than an interval every position gets its own
// picture. Recording host frames, the cycle at a position's start fills the
// position that has just ended, if the host handed in nothing for it. A late
// pass leaves the positions it missed empty (players repeat the previous
// picture there) and runs one cycle, not one for each. Without an open file
// no cycle runs, so nothing is opened, created or replaced.
void Avi::Poll() {
  CsLock lock(&m_cs);
  if (!m_bRecording || m_bQuit || !ChainOpen()) return;
  const DWORD now = FramePosition();
  if (static_cast<int32_t>(now - m_dwCapturePos) < 0) return;
  // The thread has no caller to report to: a cycle that fails (out of
  // memory) is skipped and the next one tries again.
  try {
    CaptureCycle(now);
  } catch (...) {
  }
}

DWORD WINAPI Avi::ThreadProc(void* pParam) {
  auto* self = static_cast<Avi*>(pParam);
  while (!self->m_bQuit) {
    self->Poll();
    Sleep(kPollMs);
  }
  return 0;
}

}  // namespace Vartel::Multimedia::Video
