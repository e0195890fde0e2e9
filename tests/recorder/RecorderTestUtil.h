// Shared pieces of the recorder's tests: its private steps and the state
// nothing outside it shows, and a fixture with hand-run clocks, a
// fresh folder and no capture thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <vartel/multimedia/video/Avi.h>

#include "support/FaultEnv.h"
#include "support/TempDir.h"

namespace Vartel::Multimedia::Video {

// The recorder's private steps, run on the test's thread so that a test
// decides when a capture cycle or a size check happens, and the few parts of
// its state that have no outside effect. Every outcome that shows in a file, a
// result code or what the platform is asked for is asserted there instead;
// nothing here stands in for such a check.
class AviInspector {
 public:
  explicit AviInspector(Avi& avi) : m_avi(avi) {}

  // Steps that drive the recorder; their outcome is read from the files.
  //
  // One pass of the capture loop, on the test's thread.
  void Poll() { m_avi.Poll(); }
  // The size check that ends every capture cycle, and may roll over.
  void CheckFileSize() {
    EnterCriticalSection(&m_avi.m_cs);
    m_avi.CheckFileSize();
    LeaveCriticalSection(&m_avi.m_cs);
  }
  // Making the stream again while everything is open, which no public
  // operation does in one step.
  HRESULT CreateStream(AVICOMPRESSOPTIONS* options) {
    EnterCriticalSection(&m_avi.m_cs);
    HRESULT hr = m_avi.CreateStream(options);
    LeaveCriticalSection(&m_avi.m_cs);
    return hr;
  }
  // The rollover's naming rule, for base names no file in a test's folder
  // could have (fewer than four characters, so no folder).
  std::wstring NumberedName() const { return m_avi.MakeNumberedName(); }
  // Where CaptureSound opens its sources: a test's fake instead of the sound system's.
  void SetSoundSourceOpener(decltype(Avi::m_pfnOpenSoundSource) open) { m_avi.m_pfnOpenSoundSource = open; }
  void SetNaming(const std::wstring& base, int count) {
    m_avi.m_strBaseFileName = base;
    m_avi.m_nFileCount = count;
  }

  // State with no outside effect.
  //
  // Whether recording is on, the file is open and the toggle is set, read
  // together under the recorder's lock. Recording with no file open shows
  // nowhere while it lasts (the capture loop and the intake check the file
  // first), so the rule that it never happens is read here.
  struct State {
    bool recording, fileOpen, paused;
  };
  State LockedState() {
    EnterCriticalSection(&m_avi.m_cs);
    State state{m_avi.m_bRecording, m_avi.ChainOpen(), m_avi.m_bPaused};
    LeaveCriticalSection(&m_avi.m_cs);
    return state;
  }
  // The size of the kept frame; a setup forgets it, so before the first one
  // nothing outside can see it.
  DWORD LastFrameSize() const { return m_avi.m_dwLastFrameSize; }
  // The buffer size the stream description asks for: this platform's AVI
  // library writes the largest chunk instead, so no file shows it.
  DWORD SuggestedBufferSize() const { return m_avi.m_pStreamInfo->dwSuggestedBufferSize; }
  // The surfaces of a window recording, which only a grab would use; the
  // platform counts no handles a test could read.
  HDC ScreenDc() const { return m_avi.m_hdcScreen; }
  HDC MemDc() const { return m_avi.m_hdcMem; }
  HBITMAP CaptureBitmap() const { return m_avi.m_hBitmap; }
  // The window manager's module, loaded once for the process.
  static bool DwmLoaded() { return Avi::s_hDwmApiDll != nullptr && Avi::s_DwmGetWindowAttribute != nullptr; }
  static bool DwmFailed() { return Avi::s_bDwmFailed; }

 private:
  Avi& m_avi;
};

}  // namespace Vartel::Multimedia::Video

namespace Vartel::Testing {

using Vartel::Multimedia::Video::Avi;
using Vartel::Multimedia::Video::AviInspector;

// Waits until the Env has seen at least that many sleeps, which only a running
// capture thread makes. False when none came within a bound generous enough
// for the busiest machine (a guard against a hang, not a measure of time).
inline bool WaitForSleeps(FaultEnv& env, int atLeast) {
  for (int i = 0; i < 60000 && env.Sleeps() < atLeast; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return env.Sleeps() >= atLeast;
}

// Hand-run clocks, a fresh folder; threads are made but never run, so nothing runs
// behind the test's back unless a test clears that fault.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env->UseManualClocks(1000, 0, kJan2026);
    env->FailAlways(Op::RunThread, 1);
  }

  // 2026-01-01 00:00:00 UTC.
  static constexpr int64_t kJan2026 = 1767225600;

  // Whether capture cycles run: the clocks go on by one interval at 10 frames
  // a second and the loop makes one pass, which runs a cycle only while
  // recording. Every cycle ends by asking the platform for the file's size.
  bool CycleRuns(Avi& rec) {
    const int checks = env->Calls(Op::GetFileAttributes);
    env->AdvanceMs(100);
    AviInspector(rec).Poll();
    return env->Calls(Op::GetFileAttributes) > checks;
  }
  // The names of the files in the folder, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  ScopedFaultEnv env;
  TempDir dir;
};

}  // namespace Vartel::Testing
