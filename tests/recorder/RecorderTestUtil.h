// Shared pieces of the recorder's tests: a look at its members, and a fixture
// with hand-run clocks, a fresh folder and no capture thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <vartel/multimedia/video/Avi.h>

#include "support/FaultEnv.h"
#include "support/TempDir.h"

namespace Vartel::Multimedia::Video {

// Reads the recorder's members and calls its private steps under its lock.
class AviInspector {
 public:
  explicit AviInspector(Avi& avi) : m_avi(avi) {}

  int FrameRate() const { return m_avi.m_nFrameRate; }
  int MaxFileSizeMB() const { return m_avi.m_nMaxFileSizeMB; }
  const AVICOMPRESSOPTIONS* Options() const { return m_avi.m_pCompressOptions.get(); }
  bool HasFile() const { return m_avi.m_pAviFile != nullptr; }
  bool HasStream() const { return m_avi.m_pStream != nullptr; }
  bool HasCompressedStream() const { return m_avi.m_pCompressedStream != nullptr; }
  DWORD FramePos() const { return m_avi.m_dwFramePos; }
  DWORD LastWrittenPos() const { return m_avi.m_dwLastWrittenPos; }
  DWORD LastFrameSize() const { return m_avi.m_dwLastFrameSize; }
  const BYTE* LastFrame() const { return m_avi.m_pLastFrame.get(); }
  const std::wstring& FileName() const { return m_avi.m_strFileName; }
  const std::wstring& BaseFileName() const { return m_avi.m_strBaseFileName; }
  HDC ScreenDc() const { return m_avi.m_hdcScreen; }
  HDC MemDc() const { return m_avi.m_hdcMem; }
  HBITMAP CaptureBitmap() const { return m_avi.m_hBitmap; }
  HANDLE Thread() const { return m_avi.m_hThread; }
  bool Recording() const { return m_avi.m_bRecording; }
  bool Paused() const { return m_avi.m_bPaused; }
  int FileCount() const { return m_avi.m_nFileCount; }
  DWORD PrevFileSize() const { return m_avi.m_dwPrevFileSize; }
  DWORD StartTime() const { return m_avi.m_dwStartTime; }
  const BITMAPINFOHEADER& FrameHeader() const { return m_avi.m_bih; }
  const AVISTREAMINFOW& StreamInfo() const { return *m_avi.m_pStreamInfo; }

  // Whether recording is on, the file is open and the toggle is set, read
  // together under the recorder's lock.
  struct State {
    bool recording, fileOpen, paused;
  };
  State LockedState() {
    EnterCriticalSection(&m_avi.m_cs);
    State state{m_avi.m_bRecording, m_avi.ChainOpen(), m_avi.m_bPaused};
    LeaveCriticalSection(&m_avi.m_cs);
    return state;
  }

  HRESULT CreateStream(AVICOMPRESSOPTIONS* options) {
    EnterCriticalSection(&m_avi.m_cs);
    HRESULT hr = m_avi.CreateStream(options);
    LeaveCriticalSection(&m_avi.m_cs);
    return hr;
  }
  void CheckFileSize() {
    EnterCriticalSection(&m_avi.m_cs);
    m_avi.CheckFileSize();
    LeaveCriticalSection(&m_avi.m_cs);
  }
  RECT CaptureRect() const { return m_avi.GetCaptureRect(); }
  // The window manager's module, loaded once for the process.
  static bool DwmLoaded() { return Avi::s_hDwmApiDll != nullptr && Avi::s_DwmGetWindowAttribute != nullptr; }
  static bool DwmFailed() { return Avi::s_bDwmFailed; }
  // One pass of the capture loop, on the test's thread.
  void Poll() { m_avi.Poll(); }
  std::wstring NumberedName() const { return m_avi.MakeNumberedName(); }
  void SetNaming(const std::wstring& base, int count) {
    m_avi.m_strBaseFileName = base;
    m_avi.m_nFileCount = count;
  }

 private:
  Avi& m_avi;
};

}  // namespace Vartel::Multimedia::Video

namespace Vartel::Testing {

using Vartel::Multimedia::Video::Avi;
using Vartel::Multimedia::Video::AviInspector;

// Hand-run clocks, a fresh folder; thread creation fails, so nothing runs
// behind the test's back unless a test clears that fault.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env->UseManualClocks(1000, 0, kJan2026);
    env->FailAlways(Op::CreateThread, 1);
  }

  // 2026-01-01 00:00:00 UTC.
  static constexpr int64_t kJan2026 = 1767225600;

  ScopedFaultEnv env;
  TempDir dir;
};

}  // namespace Vartel::Testing
