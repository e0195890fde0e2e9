// Frame intake: frames placed on the time line by wall time, written once per
// position, and the last one kept for the capture loop to repeat.
#include <cstring>

#include <vartel/data/compression/CompressionFactory.h>
#include <vartel/multimedia/video/Avi.h>

#include "recorder/Lock.h"
#include "recorder/Services.h"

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

// REQUIRES: m_cs held.
HRESULT Avi::_AddBitmap(int nSize, void* pBits) {
  if (nSize < 0 || (pBits == nullptr && nSize > 0)) return AVIERR_BADPARAM;
  const DWORD size = static_cast<DWORD>(nSize);

  // A stream made later (after a rollover) is described with the latest frame's size.
  m_pStreamInfo->dwSuggestedBufferSize = size;
  if (!ChainOpen()) return AVIERR_ERROR;

  // Each position is written once, by its first frame, in increasing order:
  // the AVI library appends any other write as one more sample.
  m_dwFramePos = FramePosition();
  if (!m_bPositionWritten || m_dwFramePos > m_dwLastWrittenPos) {
    const DWORD first = m_bPositionWritten ? m_dwFirstWrittenPos : m_dwFramePos;
    // An empty frame goes from a buffer of its own: the platform's library refuses none.
    static BYTE noBytes = 0;
    HRESULT hr = AVIStreamWrite(m_pCompressedStream, static_cast<LONG>(Services::StreamPosition(m_dwFramePos, first)),
                                1, pBits != nullptr ? pBits : &noBytes, nSize, 0, nullptr, nullptr);
    if (hr != AVIERR_OK) return hr;
    m_dwFirstWrittenPos = first;
    m_dwLastWrittenPos = m_dwFramePos;
    m_bPositionWritten = true;
  }

  // The capture loop's repeat hands in the kept array itself: nothing to keep.
  if (pBits == m_pLastFrame.get()) return AVIERR_OK;
  if (size > m_dwLastFrameSize) {
    // Released before the new array is made: if that fails, no kept frame remains.
    m_pLastFrame.reset();
    m_dwLastFrameSize = 0;
    m_pLastFrame.reset(new BYTE[size]);
  }
  m_dwLastFrameSize = size;
  if (size > 0) std::memcpy(m_pLastFrame.get(), pBits, size);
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
