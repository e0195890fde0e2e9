// The AVI chain: file, video stream and the compressing stream every frame goes through.
#include <utility>

#include <vartel/multimedia/video/Avi.h>

#include "recorder/Lock.h"
#include "recorder/RecoveryHeader.h"
#include "recorder/Services.h"

namespace Vartel::Multimedia::Video {

// REQUIRES: m_cs held.
bool Avi::ChainOpen() const { return m_pAviFile != nullptr && m_pStream != nullptr && m_pCompressedStream != nullptr; }

// Opens a new file under m_strFileName with its stream, compressing stream
// and frame format. The chain is either closed or wholly open: a step that
// fails releases everything this call made, and the file it created (which
// holds nothing) is removed again. An open chain is left as it is, positions
// included, so that no position at or behind one already written is ever
// handed to the AVI library.
// REQUIRES: m_cs held.
HRESULT Avi::CreateStream(AVICOMPRESSOPTIONS* pOptions) {
  // A recorder that was never set up has no frame format to declare: open nothing.
  if (m_bih.biSize != sizeof(BITMAPINFOHEADER) || m_pStreamInfo->dwRate == 0) return AVIERR_BADPARAM;
  if (ChainOpen()) return AVIERR_OK;

  // Whatever happens now, the claim on the name (if any) is settled.
  const bool claimed = std::exchange(m_bNameClaimed, false);
  AVIFileInit();
  HRESULT hr =
      Services::FileBeingWritten(m_strFileName)
          ? AVIERR_FILEOPEN
          : AVIFileOpenW(&m_pAviFile, m_strFileName.c_str(), OF_WRITE | OF_CREATE | OF_SHARE_DENY_NONE, nullptr);
  if (hr != AVIERR_OK) {
    m_pAviFile = nullptr;
    AVIFileExit();
    // The empty file that claimed a name made from the date would be left behind otherwise.
    if (claimed) DeleteFileW(m_strFileName.c_str());
    return hr;
  }

  hr = AVIFileCreateStreamW(m_pAviFile, &m_pStream, m_pStreamInfo.get());
  if (hr != AVIERR_OK) m_pStream = nullptr;
  if (hr == AVIERR_OK) {
    AVICOMPRESSOPTIONS defaults{};
    defaults.fccHandler = comptypeDIB;
    defaults.dwQuality = ICQUALITY_HIGH;
    hr = AVIMakeCompressedStream(&m_pCompressedStream, m_pStream, pOptions != nullptr ? pOptions : &defaults, nullptr);
    if (hr != AVIERR_OK) m_pCompressedStream = nullptr;
  }
  if (hr == AVIERR_OK) {
    hr = AVIStreamSetFormat(m_pCompressedStream, 0, &m_bih, static_cast<LONG>(m_bih.biSize + 4 * m_bih.biClrUsed));
  }
  if (hr != AVIERR_OK) {
    ReleaseStreams();
    DeleteFileW(m_strFileName.c_str());
    return hr;
  }
  m_dwFramePos = 0;
  m_dwLastWrittenPos = 0;
  m_bPositionWritten = false;
  // Where the file's headers are written only at its completion, what they
  // will say is kept beside it until then.
  Services::KeepRecoveryHeader(m_pStream, m_strFileName);
  return AVIERR_OK;
}

// Completes and closes the file. Returns AVIERR_OK or the first failure met
// while completing it; everything is released either way.
// REQUIRES: m_cs held.
HRESULT Avi::ReleaseStreams() {
  HRESULT hr = AVIERR_OK;
  if (m_pCompressedStream != nullptr) {
    AVIStreamRelease(m_pCompressedStream);
    m_pCompressedStream = nullptr;
  }
  if (m_pStream != nullptr) {
    AVIStreamRelease(m_pStream);
    m_pStream = nullptr;
  }
  if (m_pAviFile != nullptr) {
    hr = Services::CompleteFile(m_pAviFile);
    Services::RemoveRecoveryHeader(m_strFileName);
    m_pAviFile = nullptr;
    AVIFileExit();
    // A file the rollover opened that never got a frame would only be an
    // empty file at the end of the recording's chain.
    if (m_bFileFromRollover && !m_bPositionWritten) DeleteFileW(m_strFileName.c_str());
  }
  m_bFileFromRollover = false;
  return hr;
}

HRESULT Avi::StopRec() {
  try {
    CsLock lock(&m_cs);
    m_bRecording = false;
    const HRESULT hr = ReleaseStreams();
    m_nFileCount = 0;
    m_dwPrevFileSize = 0;
    return hr;
  } catch (...) {
    return AVIERR_ERROR;
  }
}

}  // namespace Vartel::Multimedia::Video
