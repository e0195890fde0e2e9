// Recording control: start (optionally in a new file) and the pause toggle.
#include <vartel/multimedia/video/Avi.h>

#include "recorder/Lock.h"

namespace Vartel::Multimedia::Video {

HRESULT Avi::StartRec(std::wstring strFileName) {
  try {
    CsLock lock(&m_cs);
    if (!strFileName.empty() && strFileName != m_strFileName) {
      // The current file is completed under its own name; the new name is
      // then used exactly as given, whatever the naming mode.
      StopRec();
      m_strFileName = strFileName;
      m_strBaseFileName = strFileName;
      m_bNameClaimed = false;
      if (CreateStream(m_pCompressOptions.get()) != AVIERR_OK) return AVIERR_ERROR;
    }
    if (!ChainOpen()) return AVIERR_ERROR;
    // A thread that cannot be made is not reported; the next start tries again.
    if (m_hThread == nullptr) {
      m_hThread = CreateThread(nullptr, 0, &Avi::ThreadProc, this, CREATE_SUSPENDED, nullptr);
    }
    // A fresh file's time line starts at position 0 now; on a file that holds
    // frames already it goes on right after the last one, so that nothing
    // handed in from now on lands behind what the file holds.
    m_dwStartTime = timeGetTime();
    m_dwStartPos = m_bPositionWritten ? m_dwLastWrittenPos + 1 : 0;
    m_bTimeLineStarted = true;
    m_dwCapturePos = m_dwStartPos;
    m_bRecording = true;
    if (m_hThread != nullptr) ResumeThread(m_hThread);
    return AVIERR_OK;
  } catch (...) {
    return AVIERR_ERROR;
  }
}

HRESULT Avi::PauseRec() {
  try {
    CsLock lock(&m_cs);
    if (m_bPaused) {
      m_bPaused = false;
      // Without a file there is nothing to record into: only the toggle flips.
      m_bRecording = ChainOpen();
    } else {
      m_bPaused = true;
      m_bRecording = false;
    }
    return AVIERR_OK;
  } catch (...) {
    return AVIERR_ERROR;
  }
}

}  // namespace Vartel::Multimedia::Video
