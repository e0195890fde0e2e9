// The AVI chain: file, video stream and the compressing stream every frame goes through.
#include <vartel/multimedia/video/Avi.h>

#include "recorder/Lock.h"

namespace Vartel::Multimedia::Video {

// REQUIRES: m_cs held.
HRESULT Avi::CreateStream(AVICOMPRESSOPTIONS* pOptions) {
  // A recorder that was never set up has no frame format to declare: open nothing.
  if (m_bih.biSize != sizeof(BITMAPINFOHEADER) || m_pStreamInfo->dwRate == 0) return AVIERR_BADPARAM;

  if (m_pAviFile == nullptr) {
    AVIFileInit();
    HRESULT hr = AVIFileOpenW(&m_pAviFile, m_strFileName.c_str(), OF_WRITE | OF_CREATE | OF_SHARE_DENY_NONE, nullptr);
    if (hr != AVIERR_OK) {
      m_pAviFile = nullptr;
      AVIFileExit();
      return hr;
    }
  }
  if (m_pStream == nullptr) {
    HRESULT hr = AVIFileCreateStreamW(m_pAviFile, &m_pStream, m_pStreamInfo.get());
    if (hr != AVIERR_OK) {
      m_pStream = nullptr;
      return hr;
    }
  }
  if (m_pCompressedStream == nullptr) {
    AVICOMPRESSOPTIONS defaults{};
    defaults.fccHandler = comptypeDIB;
    defaults.dwQuality = ICQUALITY_HIGH;
    HRESULT hr =
        AVIMakeCompressedStream(&m_pCompressedStream, m_pStream, pOptions != nullptr ? pOptions : &defaults, nullptr);
    if (hr != AVIERR_OK) {
      m_pCompressedStream = nullptr;
      return hr;
    }
    hr = AVIStreamSetFormat(m_pCompressedStream, 0, &m_bih, static_cast<LONG>(m_bih.biSize + 4 * m_bih.biClrUsed));
    if (hr != AVIERR_OK) return hr;
  }
  m_dwFramePos = 0;
  m_dwLastWrittenPos = 0;
  return AVIERR_OK;
}

// REQUIRES: m_cs held.
void Avi::ReleaseStreams() {
  if (m_pCompressedStream != nullptr) {
    AVIStreamRelease(m_pCompressedStream);
    m_pCompressedStream = nullptr;
  }
  if (m_pStream != nullptr) {
    AVIStreamRelease(m_pStream);
    m_pStream = nullptr;
  }
  if (m_pAviFile != nullptr) {
    AVIFileRelease(m_pAviFile);
    m_pAviFile = nullptr;
    AVIFileExit();
  }
}

HRESULT Avi::StopRec() {
  try {
    m_bRecording = false;
    CsLock lock(&m_cs);
    ReleaseStreams();
    m_nFileCount = 0;
    m_dwPrevFileSize = 0;
    return AVIERR_OK;
  } catch (...) {
    return AVIERR_ERROR;
  }
}

}  // namespace Vartel::Multimedia::Video
