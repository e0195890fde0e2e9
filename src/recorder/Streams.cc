// The AVI chain: file, video stream and the compressing stream every frame goes through.
#include <string>
#include <utility>

#include <vartel/multimedia/video/Avi.h>

#include "recorder/Completer.h"
#include "recorder/Lock.h"
#include "recorder/RecoveryHeader.h"
#include "recorder/Services.h"
#include "recorder/SoundTrack.h"

namespace Vartel::Multimedia::Video {
namespace {

// A chain taken out of the recorder, with what its completion needs to know.
struct ReleasedChain {
  PAVISTREAM pCompressedStream = nullptr;
  PAVISTREAM pSoundStream = nullptr;
  PAVISTREAM pStream = nullptr;
  PAVIFILE pAviFile = nullptr;  // null when the chain was closed
  std::wstring strFileName;
  bool bRemove = false;  // the file goes once it is complete
};

// Releases the streams and completes the file: releasing the compressing
// stream writes what its compressor still holds, and the file's last release
// writes the index and the headers and flushes it. Runs on whichever thread
// completes the file, the recorder's lock held or not; touches nothing of
// the recorder. Returns AVIERR_OK or the first failure met completing the file.
HRESULT CompleteChain(const ReleasedChain& chain) {
  if (chain.pCompressedStream != nullptr) AVIStreamRelease(chain.pCompressedStream);
  if (chain.pSoundStream != nullptr) AVIStreamRelease(chain.pSoundStream);
  if (chain.pStream != nullptr) AVIStreamRelease(chain.pStream);
  if (chain.pAviFile == nullptr) return AVIERR_OK;
  const HRESULT hr = Services::CompleteFile(chain.pAviFile);
  // The file is complete: its recovery header (Windows) is no longer needed.
  Services::RemoveRecoveryHeader(chain.strFileName);
  AVIFileExit();
  if (chain.bRemove) DeleteFileW(chain.strFileName.c_str());
  return hr;
}

}  // namespace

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
  // With sound, every file of the chain has its sound stream beside the video.
  if (hr == AVIERR_OK && m_pSound != nullptr) hr = CreateSoundStream();
  if (hr != AVIERR_OK) {
    ReleaseStreams();
    DeleteFileW(m_strFileName.c_str());
    return hr;
  }
  m_dwFramePos = 0;
  m_dwLastWrittenPos = 0;
  m_bPositionWritten = false;
  m_bKeptFrameWritten = false;
  // Where the file's headers are written only at its completion, what they
  // will say is kept beside it until then.
  Services::KeepRecoveryHeader(m_pStream, m_pSoundStream, m_strFileName);
  return AVIERR_OK;
}

// Completes and closes the file. Returns AVIERR_OK or the first failure met
// while completing it; everything is released either way. The files handed to
// the completer before complete first, so that files complete in the order
// they were made: once this returns, every earlier file is complete too.
// With bInBackground the chain goes to the completer instead and this returns
// AVIERR_OK at once (where it cannot take the chain, the file is completed
// here as without it). Either way the recorder's chain is closed on return.
// REQUIRES: m_cs held.
HRESULT Avi::ReleaseStreams(bool bInBackground) {
  // The file's sound: at a rollover up to the position the next file starts
  // at, the rest going on into the next file; otherwise all of it, and the
  // next chain's sound starts afresh. What the source delivered meanwhile
  // goes in first.
  PlaceCapturedSound();
  if (bInBackground) {
    SplitSound(m_dwChainFreePos);
  } else if (m_pSound != nullptr) {
    WriteSound(m_pSound->End());
    m_pSound->Restart(0, true);
  }
  // Everything completing the file needs, out of the recorder, so that it
  // can be done on another thread while the recorder goes on.
  ReleasedChain chain;
  chain.strFileName = m_strFileName;
  // A file the rollover opened that never got a frame would only be an
  // empty file at the end of the recording's chain.
  chain.bRemove = m_bFileFromRollover && !m_bPositionWritten;
  chain.pCompressedStream = std::exchange(m_pCompressedStream, nullptr);
  chain.pSoundStream = std::exchange(m_pSoundStream, nullptr);
  chain.pStream = std::exchange(m_pStream, nullptr);
  chain.pAviFile = std::exchange(m_pAviFile, nullptr);
  m_bFileFromRollover = false;
  if (bInBackground && chain.pAviFile != nullptr) {
    try {
      if (m_pCompleter->Post([chain] { CompleteChain(chain); })) return AVIERR_OK;
    } catch (...) {
      // No memory for the job: the file is completed here.
    }
  }
  m_pCompleter->Wait();
  return CompleteChain(chain);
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
