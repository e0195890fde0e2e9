// Construction and destruction of the recorder.
#include <vartel/data/compression/Compression.h>
#include <vartel/multimedia/video/Avi.h>

#include "recorder/Completer.h"
#include "recorder/SoundCapture.h"
#include "recorder/SoundIntake.h"
#include "recorder/SoundSource.h"
#include "recorder/SoundTrack.h"

namespace Vartel::Multimedia::Video {

Avi::Avi()
    : m_hThread(nullptr),
      m_bQuit(false),
      m_bRecording(false),
      m_dwCapturePos(0),
      m_cs(),
      m_dwFramePos(0),
      m_dwLastWrittenPos(0),
      m_bPositionWritten(false),
      m_dwFirstWrittenPos(0),
      m_dwChainFreePos(0),
      m_bPaused(false),
      m_pCompression(nullptr),
      m_dwLastFrameSize(0),
      m_bKeptFrameWritten(false),
      m_pAviFile(nullptr),
      m_pStream(nullptr),
      m_pCompressedStream(nullptr),
      m_bih(),
      m_hdcScreen(nullptr),
      m_hdcMem(nullptr),
      m_hBitmap(nullptr),
      m_pBitmapBits(nullptr),
      m_dwBitmapSize(0),
      m_hWnd(nullptr),
      m_nMaxFileSizeMB(0),
      m_nFileCount(0),
      m_dwPrevFileSize(0),
      m_nFrameRate(1),
      m_nMaxFrameRate(25),
      m_dwStartTime(0),
      m_dwStartPos(0),
      m_dwResumePos(0),
      m_bTimeLineStarted(false),
      m_bFileFromRollover(false),
      m_bNameClaimed(false),
      m_bUseGivenName(true),
      m_bUtc(false),
      m_pCompleter(std::make_unique<Completer>()),
      m_pSoundStream(nullptr),
      m_pSoundIntake(std::make_unique<SoundIntake>()),
      m_pfnOpenSoundSource(&OpenBuiltInSoundSource) {
  // A host thread that already belongs to another apartment is accepted.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  InitializeCriticalSection(&m_cs);
  // The description stays cleared (not yet describing a stream) until setup fills it.
  m_pStreamInfo = std::make_unique<AVISTREAMINFOW>();
}

Avi::~Avi() {
  // The source's sink takes the recorder's lock: it stops first, unlocked.
  if (m_pSoundSource != nullptr) m_pSoundSource->Stop();
  m_pSoundSource.reset();
  m_bQuit = true;
  // Completes the current file and waits for those handed to the completer.
  StopRec();
  // Waited for outside the lock: the thread takes it once more before it sees the flag.
  if (m_hThread != nullptr) {
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  // With no thread left to roll a file over, nothing more can be handed to
  // it; whatever is queued still completes before its thread ends.
  m_pCompleter.reset();
  DeleteCriticalSection(&m_cs);
  m_pLastFrame.reset();
  m_dwLastFrameSize = 0;
  m_pStreamInfo.reset();
  m_pSound.reset();
  m_pCompressOptions.reset();
  if (m_hBitmap != nullptr) DeleteObject(m_hBitmap);
  if (m_hdcMem != nullptr) DeleteDC(m_hdcMem);
  if (m_hdcScreen != nullptr) DeleteDC(m_hdcScreen);
  m_hBitmap = nullptr;
  m_pBitmapBits = nullptr;
  m_dwBitmapSize = 0;
  m_hdcMem = nullptr;
  m_hdcScreen = nullptr;
  // The run-length compressor was made for this recorder and goes with it.
  delete m_pCompression;
  m_pCompression = nullptr;
}

}  // namespace Vartel::Multimedia::Video
