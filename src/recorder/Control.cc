// Recording control: start (optionally in a new file) and the pause toggle.
#include <vartel/multimedia/video/Avi.h>

#include "recorder/Completer.h"
#include "recorder/Lock.h"
#include "recorder/Services.h"
#include "recorder/SoundTrack.h"

namespace Vartel::Multimedia::Video {

HRESULT Avi::StartRec(std::wstring strFileName) {
  try {
    CsLock lock(&m_cs);
    // The sound delivered so far goes where it was captured, before the time line changes.
    PlaceCapturedSound();
    // The thread comes first, so that a start that cannot have one changes
    // nothing: without it nothing would repeat frames or roll files over.
    if (m_hThread == nullptr && (ChainOpen() || !strFileName.empty())) {
      m_hThread = CreateThread(nullptr, 0, &Avi::ThreadProc, this, CREATE_SUSPENDED, nullptr);
      if (m_hThread == nullptr) return AVIERR_ERROR;
      // It idles until recording starts.
      ResumeThread(m_hThread);
    }
    // The thread that completes the files a rollover leaves, running by the
    // time the first one comes (where it cannot be made, files complete where
    // they roll over).
    m_pCompleter->Start();
    // Another spelling of the current file (a path through "." or a link, or
    // other letter case where the file system ignores case) is the current
    // file: opening it anew would replace what it holds.
    if (!strFileName.empty() && strFileName != m_strFileName && !Services::SameFile(strFileName, m_strFileName)) {
      // The current file is completed under its own name; the new name is
      // then used exactly as given, whatever the naming mode.
      StopRec();
      m_strFileName = strFileName;
      m_strBaseFileName = strFileName;
      m_bNameClaimed = false;
      m_dwChainFreePos = 0;
      if (CreateStream(m_pCompressOptions.get()) != AVIERR_OK) return AVIERR_ERROR;
    }
    if (!ChainOpen()) return AVIERR_ERROR;
    // A fresh file's time line starts at position 0 now; on a file that holds
    // frames already (or follows files that do) it goes on right after the
    // last one, so that nothing handed in from now on lands behind what the
    // recording holds.
    m_dwStartTime = timeGetTime();
    m_dwStartPos = NextFreePosition();
    m_dwResumePos = m_dwStartPos;
    m_bTimeLineStarted = true;
    m_dwCapturePos = m_dwStartPos;
    // Sound goes on at the same place; what was placed beyond it (after the
    // last picture) goes, as the positions after the last picture do.
    if (m_pSound != nullptr) m_pSound->Restart(m_pSound->PositionOfFrame(m_dwStartPos), false);
    m_bRecording = true;
    return AVIERR_OK;
  } catch (...) {
    return AVIERR_ERROR;
  }
}

HRESULT Avi::PauseRec() {
  try {
    CsLock lock(&m_cs);
    // The sound delivered before the toggle is placed as it was captured.
    PlaceCapturedSound();
    if (m_bPaused) {
      m_bPaused = false;
      // Without a file there is nothing to record into: only the toggle flips.
      m_bRecording = ChainOpen();
      // The positions that ended while paused stay empty.
      m_dwResumePos = FramePosition();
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
