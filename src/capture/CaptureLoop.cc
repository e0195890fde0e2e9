// The capture thread: polls every 10 ms and, while recording, runs a capture
// cycle for each position of the time line. Above 25 frames a second, where
// a position lasts less than 40 ms, the 10 ms grid would put a picture up to
// 10 ms after its position's start: there the thread wakes at each
// position's start instead.
#include <cstdint>

#include <vartel/multimedia/video/Avi.h>

#include "recorder/Lock.h"
#include "recorder/Services.h"

namespace Vartel::Multimedia::Video {
namespace {

constexpr DWORD kPollMs = 10;
// The highest rate polled on the 10 ms grid.
constexpr int kGridMaxRate = 25;

// The position FramePosition gives elapsedMs after the time line's origin,
// counted from that origin's position, by the same arithmetic.
uint64_t PositionsAfter(DWORD elapsedMs, int rate) {
  return static_cast<uint64_t>((static_cast<double>(elapsedMs) / 1000.0) * rate);
}

// The first millisecond after the origin at which FramePosition reaches
// positions positions on: the exact quotient, set right where the double
// arithmetic rounds the other way.
// REQUIRES: rate > 0, positions * 1000 / rate within 32 bits.
DWORD DueMs(uint64_t positions, int rate) {
  const auto r = static_cast<uint64_t>(rate);
  auto due = static_cast<DWORD>((positions * 1000 + r - 1) / r);
  while (PositionsAfter(due, rate) < positions) ++due;
  while (due > 0 && PositionsAfter(due - 1, rate) >= positions) --due;
  return due;
}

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
//
// Returns how long the thread sleeps before the next pass (NextPollDelay).
DWORD Avi::Poll(bool* pbFineTimer) {
  CsLock lock(&m_cs);
  // What the sound source delivered while the lock was held elsewhere.
  PlaceCapturedSound();
  bool fine = false;
  if (m_bRecording && !m_bQuit && ChainOpen()) {
    const DWORD now = FramePosition();
    if (static_cast<int32_t>(now - m_dwCapturePos) >= 0) {
      // The thread has no caller to report to: a cycle that fails (out of
      // memory) is skipped and the next one tries again.
      try {
        CaptureCycle(now);
      } catch (...) {
      }
    }
  }
  const DWORD delay = NextPollDelay(&fine);
  if (pbFineTimer != nullptr) *pbFineTimer = fine;
  return delay;
}

// How long the thread sleeps after a pass: the 10 ms of the grid, or above
// 25 frames a second while recording, until the start of the next position
// due for a cycle (0 when it has begun), but never longer than the grid's
// 10 ms, so that a pause, a stop or the quit flag is seen as soon as there.
// *pbFineTimer says whether the sleeps need the system timer's finest period.
// REQUIRES: m_cs held.
DWORD Avi::NextPollDelay(bool* pbFineTimer) const {
  *pbFineTimer = false;
  if (m_nFrameRate <= kGridMaxRate) return kPollMs;
  if (!m_bRecording || m_bQuit || !ChainOpen() || !m_bTimeLineStarted) {
    return kPollMs;
  }
  *pbFineTimer = true;
  const DWORD elapsed = timeGetTime() - m_dwStartTime;
  const DWORD now = m_dwStartPos + static_cast<DWORD>(PositionsAfter(elapsed, m_nFrameRate));
  if (static_cast<int32_t>(now - m_dwCapturePos) >= 0) return 0;
  const DWORD due = DueMs(m_dwCapturePos - m_dwStartPos, m_nFrameRate);
  const DWORD wait = due - elapsed;
  return wait < kPollMs ? wait : kPollMs;
}

DWORD WINAPI Avi::ThreadProc(void* pParam) {
  auto* self = static_cast<Avi*>(pParam);
  Services::FineTimer timer;
  while (!self->m_bQuit) {
    bool fine = false;
    const DWORD delay = self->Poll(&fine);
    timer.Want(fine);
    if (delay > 0) Sleep(delay);
  }
  return 0;
}

}  // namespace Vartel::Multimedia::Video
