// Frame intake: frames placed on the time line by wall time, written once per
// position, and the last one kept for the capture loop to repeat.
#include <cstring>

#include <vartel/data/compression/CompressionFactory.h>
#include <vartel/multimedia/video/Avi.h>

#include "recorder/Lock.h"
#include "recorder/Services.h"
#include "recorder/SoundTrack.h"

namespace Vartel::Multimedia::Video {

// The position of now on the time line: whole frame intervals since StartRec,
// after the position the start began at; 0 before the file's first start.
// The unsigned difference absorbs a wrap of the millisecond counter; the
// division comes before the multiplication, in double precision.
DWORD Avi::FramePosition() const {
  if (!m_bTimeLineStarted) return 0;
  const DWORD elapsedMs = timeGetTime() - m_dwStartTime;
  const double position = (static_cast<double>(elapsedMs) / 1000.0) * m_nFrameRate;
  return m_dwStartPos + static_cast<DWORD>(static_cast<uint64_t>(position));
}

// The first position a frame may still be written at: after the last one the
// current file holds or, in a file that holds none yet, after the last one of
// the files before it in the chain.
// REQUIRES: m_cs held.
DWORD Avi::NextFreePosition() const { return m_bPositionWritten ? m_dwLastWrittenPos + 1 : m_dwChainFreePos; }

// Writes one frame at position dwPos of the recording's time line, unless the
// chain holds that position or a later one already: the AVI library appends
// any write at or behind its last one as one more sample. A frame that would
// take the file past its size limit rolls the file over first, so that it
// goes into the next file. With bKeptAgain the frame is the kept frame: when
// the current stream wrote it last, the stream writes that sample again as it
// was compressed, where its compressor can (every frame a key frame), instead
// of compressing it again. Returns AVIERR_OK (written, or not needed; then
// *pbWritten says which), or the failure: AVIERR_ERROR with no file open (a
// rollover that failed), else the AVI library's code.
// REQUIRES: m_cs held.
HRESULT Avi::WriteFrame(DWORD dwPos, int nSize, void* pBits, bool bKeptAgain, bool* pbWritten) {
  if (pbWritten != nullptr) *pbWritten = false;
  if (dwPos < NextFreePosition()) return AVIERR_OK;
  // A file that holds no frame yet takes this one, whatever its size.
  if (m_bPositionWritten) CheckFileSize();
  if (!ChainOpen()) return AVIERR_ERROR;
  const DWORD first = m_bPositionWritten ? m_dwFirstWrittenPos : dwPos;
  const LONG position = static_cast<LONG>(Services::StreamPosition(dwPos, first));
  // A rollover above made a new stream, which has written nothing yet.
  HRESULT hr = bKeptAgain && m_bKeptFrameWritten ? Services::WriteLastSampleAgain(m_pCompressedStream, position)
                                                 : AVIERR_UNSUPPORTED;
  if (hr == AVIERR_UNSUPPORTED) {
    // An empty frame goes from a buffer of its own: the platform's library refuses none.
    static BYTE noBytes = 0;
    hr = AVIStreamWrite(m_pCompressedStream, position, 1, pBits != nullptr ? pBits : &noBytes, nSize, 0, nullptr,
                        nullptr);
  }
  if (hr != AVIERR_OK) {
    m_bKeptFrameWritten = false;
    return hr;
  }
  if (pbWritten != nullptr) *pbWritten = true;
  m_dwFirstWrittenPos = first;
  m_dwLastWrittenPos = dwPos;
  m_bPositionWritten = true;
  // The sound up to this picture's end goes beside it, with what the source
  // delivered while the picture compressed.
  PlaceCapturedSound();
  if (m_pSound != nullptr) WriteSound(SoundWritable());
  return AVIERR_OK;
}

// Recording host frames, a position that ends with no frame of its own shows
// the frame handed in last. dwPos is the position now, so the one before it
// has ended; it is filled unless the recording holds it already or it ended
// while paused. Both the capture cycle at a position's start and a host frame
// that comes first do this, so that which of them takes the lock first
// changes nothing.
// REQUIRES: m_cs held.
void Avi::RepeatKeptFrame(DWORD dwPos) {
  if (m_hWnd != nullptr || m_dwLastFrameSize == 0 || dwPos == 0 || dwPos - 1 < m_dwResumePos) return;
  bool written = false;
  WriteFrame(dwPos - 1, static_cast<int>(m_dwLastFrameSize), m_pLastFrame.get(), true, &written);
  if (written) m_bKeptFrameWritten = true;
}

// Places one frame on the time line and writes it if its position is new,
// without keeping it: a window's grab, which is never repeated, goes this
// way straight from the capture bitmap. Returns as _AddBitmap; *pbWritten
// (when given) says whether the frame was written.
// REQUIRES: m_cs held; nSize >= 0, pBits not null when nSize > 0.
HRESULT Avi::PlaceFrame(int nSize, void* pBits, bool* pbWritten) {
  bool written = false;
  if (pbWritten != nullptr) *pbWritten = false;
  // A stream made later (after a rollover) is described with the latest frame's size.
  m_pStreamInfo->dwSuggestedBufferSize = static_cast<DWORD>(nSize);
  if (!ChainOpen()) return AVIERR_ERROR;

  // Each position is written once, by the first frame handed in for it.
  m_dwFramePos = FramePosition();
  if (m_bRecording && m_dwFramePos >= NextFreePosition()) RepeatKeptFrame(m_dwFramePos);
  const HRESULT hr = WriteFrame(m_dwFramePos, nSize, pBits, false, &written);
  // The stream's last sample is this frame now, which only _AddBitmap keeps.
  if (written) m_bKeptFrameWritten = false;
  if (pbWritten != nullptr) *pbWritten = written;
  return hr;
}

// REQUIRES: m_cs held.
HRESULT Avi::_AddBitmap(int nSize, void* pBits) {
  if (nSize < 0 || (pBits == nullptr && nSize > 0)) return AVIERR_BADPARAM;
  const DWORD size = static_cast<DWORD>(nSize);
  bool written = false;
  const HRESULT hr = PlaceFrame(nSize, pBits, &written);
  if (hr != AVIERR_OK) return hr;

  // The capture loop's repeat hands in the kept array itself: nothing to keep.
  if (pBits == m_pLastFrame.get()) {
    if (written) m_bKeptFrameWritten = true;
    return AVIERR_OK;
  }
  m_bKeptFrameWritten = false;
  if (size > m_dwLastFrameSize) {
    // Released before the new array is made: if that fails, no kept frame remains.
    m_pLastFrame.reset();
    m_dwLastFrameSize = 0;
    m_pLastFrame.reset(new BYTE[size]);
  }
  m_dwLastFrameSize = size;
  if (size > 0) std::memcpy(m_pLastFrame.get(), pBits, size);
  m_bKeptFrameWritten = written;
  return AVIERR_OK;
}

HRESULT Avi::AddBitmap(int nSize, void* pBits) {
  try {
    CsLock lock(&m_cs);
    return _AddBitmap(nSize, pBits);
  } catch (...) {
    return AVIERR_ERROR;
  }
}

HRESULT Avi::AddBitmap(HBITMAP hBitmap) {
  try {
    CsLock lock(&m_cs);
    if (hBitmap == nullptr) return AVIERR_BADPARAM;
    DIBSECTION ds;
    if (GetObjectW(hBitmap, sizeof(DIBSECTION), &ds) != static_cast<int>(sizeof(DIBSECTION))) return AVIERR_BADPARAM;
    if (ds.dsBmih.biHeight != m_bih.biHeight || ds.dsBmih.biWidth != m_bih.biWidth ||
        ds.dsBmih.biBitCount != m_bih.biBitCount) {
      return AVIERR_BADPARAM;
    }
    // The file's frames are bottom-up: a top-down section would play upside
    // down. The capture bitmap is made bottom-up by the recorder itself.
    if (hBitmap != m_hBitmap && Services::IsTopDown(hBitmap, ds)) return AVIERR_BADPARAM;
    return _AddBitmap(static_cast<int>(ds.dsBmih.biSizeImage), ds.dsBm.bmBits);
  } catch (...) {
    return AVIERR_ERROR;
  }
}

HRESULT Avi::AddRLEBitmap(int nSize, void* pBits) {
  try {
    CsLock lock(&m_cs);
    if (nSize < 0 || (pBits == nullptr && nSize > 0)) return AVIERR_BADPARAM;
    if (m_pCompression == nullptr) {
      Vartel::Data::Compression::CompressionFactory factory;
      m_pCompression = factory.NewCompression(static_cast<Vartel::Data::Compression::CompressionType>(0));
      if (m_pCompression == nullptr) return AVIERR_ERROR;
    }
    if (!m_pCompression->Compress(pBits, nSize)) return AVIERR_ERROR;
    return AddBitmap(static_cast<int>(m_pCompression->GetSize()), const_cast<uint8_t*>(m_pCompression->GetResult()));
  } catch (...) {
    return AVIERR_ERROR;
  }
}

}  // namespace Vartel::Multimedia::Video
