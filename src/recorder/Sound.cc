// Sound beside the picture: the format, blocks handed in or captured from a
// source, their place on the pictures' time line, and the sound stream of
// each file of the chain.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <vartel/multimedia/video/Avi.h>

#include "recorder/Lock.h"
#include "recorder/RecoveryHeader.h"
#include "recorder/Services.h"
#include "recorder/SoundCapture.h"
#include "recorder/SoundIntake.h"
#include "recorder/SoundSource.h"
#include "recorder/SoundTrack.h"

namespace Vartel::Multimedia::Video {
namespace {

constexpr DWORD kMinSoundRate = 8000;
constexpr DWORD kMaxSoundRate = 96000;
// Sound waits for the pictures it goes beside, so that a file's sound never
// runs past its video (a rollover splits both at one position); where no
// picture comes for this long, it goes on without them.
constexpr int64_t kMaxHoldSeconds = 2;

WAVEFORMATEX WaveFormat(const SoundTrack& track) {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = track.Channels();
  format.nSamplesPerSec = track.Rate();
  format.nBlockAlign = static_cast<WORD>(2 * track.Channels());
  format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
  format.wBitsPerSample = 16;
  format.cbSize = 0;
  return format;
}

// UTF-8 of a host's wide name, for the sound system.
std::string Utf8(const std::wstring& wide) {
  std::string out;
  for (size_t i = 0; i < wide.size(); ++i) {
    auto c = static_cast<uint32_t>(wide[i]);
    // UTF-16 (Windows) pairs surrogates into one code point.
    if (sizeof(wchar_t) == 2 && c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size()) {
      const auto low = static_cast<uint32_t>(wide[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The host's wide form of the sound system's UTF-8 text; a byte that starts
// no whole character stands for itself.
std::wstring Wide(const std::string& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xE  ? 3
                          : (lead >> 3) == 0x1E ? 4
                                                : 0;
    uint32_t c = lead;
    bool whole = length > 0 && i + length <= text.size();
    if (whole && length > 1) {
      c = lead & (0x7F >> length);
      for (size_t k = 1; k < length && whole; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        whole = (next & 0xC0) == 0x80;
        c = (c << 6) | (next & 0x3F);
      }
    }
    if (!whole) {
      out += static_cast<wchar_t>(lead);
      ++i;
      continue;
    }
    if (sizeof(wchar_t) == 2 && c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
    i += length;
  }
  return out;
}

}  // namespace

std::unique_ptr<SoundSource> OpenBuiltInSoundSource(const std::string& strName, const SoundFormat& wanted,
                                                    std::string* pError) {
#if defined(VARTEL_HAVE_SOUND_SOURCES)
  return OpenSoundSource(strName, wanted, pError);
#else
  static_cast<void>(strName);
  static_cast<void>(wanted);
  if (pError != nullptr) *pError = "this build of the recorder has no sound sources";
  return nullptr;
#endif
}

// Makes the open file's sound stream, starting at the first sample not yet
// written. REQUIRES: m_cs held, m_pSound set, the file open, no sound stream.
HRESULT Avi::CreateSoundStream() {
  m_pSound->SetFrameRate(m_nFrameRate);
  const WAVEFORMATEX format = WaveFormat(*m_pSound);
  AVISTREAMINFOW info{};
  info.fccType = streamtypeAUDIO;
  info.dwScale = format.nBlockAlign;
  info.dwRate = format.nAvgBytesPerSec;
  info.dwSampleSize = format.nBlockAlign;
  info.dwQuality = static_cast<DWORD>(-1);
  info.dwSuggestedBufferSize = format.nAvgBytesPerSec / 2;
  info.dwStart = Services::SoundStreamStart(m_pSound->Taken());
  HRESULT hr = AVIFileCreateStreamW(m_pAviFile, &m_pSoundStream, &info);
  if (hr != AVIERR_OK) {
    m_pSoundStream = nullptr;
    return hr;
  }
  WAVEFORMATEX declared = format;
  hr = AVIStreamSetFormat(m_pSoundStream, 0, &declared, sizeof declared);
  if (hr != AVIERR_OK) {
    AVIStreamRelease(m_pSoundStream);
    m_pSoundStream = nullptr;
    return hr;
  }
  m_pSound->StartFile();
  return AVIERR_OK;
}

// How far the sound placed so far may go into the current file: up to the
// end of its last picture, or further when pictures have stopped coming.
// REQUIRES: m_cs held, m_pSound set.
int64_t Avi::SoundWritable() const {
  // A file opens with a picture: its sound waits for the first one.
  if (!m_bPositionWritten) return m_pSound->Taken();
  const int64_t end = m_pSound->End();
  const int64_t pictures = m_pSound->PositionOfFrame(m_dwLastWrittenPos + 1);
  return std::max(std::min(end, pictures), end - kMaxHoldSeconds * m_pSound->Rate());
}

// Writes the placed sound up to position nUpTo into the current file.
// REQUIRES: m_cs held.
HRESULT Avi::WriteSound(int64_t nUpTo) {
  if (m_pSound == nullptr || m_pSoundStream == nullptr) return AVIERR_OK;
  const int64_t frames = std::min(nUpTo, m_pSound->End()) - m_pSound->Taken();
  if (frames <= 0) return AVIERR_OK;
  const LONG bytes = static_cast<LONG>(frames * 2 * m_pSound->Channels());
  const HRESULT hr =
      Services::WriteSoundSamples(m_pSoundStream, static_cast<LONG>(m_pSound->TakenInFile()), static_cast<LONG>(frames),
                                  const_cast<int16_t*>(m_pSound->Pending()), bytes);
  // Sound that cannot be written is lost, not held: holding it would only
  // grow while the disk refuses, and shift what follows once it takes again.
  m_pSound->Take(static_cast<size_t>(frames));
  return hr;
}

// Rollover: the sound up to the start of video position dwSplitPos goes into
// the file that ends there, silence where it has not come yet (what comes
// for that span later is lost); the rest goes into the next file.
// REQUIRES: m_cs held.
void Avi::SplitSound(DWORD dwSplitPos) {
  if (m_pSound == nullptr || m_pSoundStream == nullptr) return;
  const int64_t split = m_pSound->PositionOfFrame(dwSplitPos);
  if (m_pSound->End() < split) {
    m_pSound->PadTo(split);
    // The blocks still on their way for the span padded go no further than
    // their time says: only their part after the split is kept.
    m_pSound->Restart(split, false);
  }
  WriteSound(split);
}

// REQUIRES: m_cs held.
HRESULT Avi::_AddSound(const int16_t* pSamples, int nFrames, double dCaptureTimeMs) {
  if (nFrames < 0 || (pSamples == nullptr && nFrames > 0)) return AVIERR_BADPARAM;
  if (m_pSound == nullptr || !ChainOpen()) return AVIERR_ERROR;
  // Sound before the first start has no place on the time line.
  if (!m_bTimeLineStarted || nFrames == 0) return AVIERR_OK;
  // Milliseconds since the start on timeGetTime's clock, which wraps at 2^32:
  // the difference is taken modulo 2^32, into [-2^31, 2^31).
  constexpr double kWrap = 4294967296.0;
  double elapsedMs = std::fmod(dCaptureTimeMs - static_cast<double>(m_dwStartTime), kWrap);
  if (elapsedMs >= kWrap / 2) elapsedMs -= kWrap;
  if (elapsedMs < -kWrap / 2) elapsedMs += kWrap;
  // Readers show the pictures of a stream whose packets are reordered (H.264
  // with B-frames) that many positions late: the sound goes as late with them.
  const DWORD delay = Services::PictureDelay(m_pCompressedStream);
  const double seconds = static_cast<double>(m_dwStartPos + delay) / m_nFrameRate + elapsedMs / 1000.0;
  m_pSound->Place(pSamples, static_cast<size_t>(nFrames), m_pSound->PositionOf(seconds), m_bPaused);
  return WriteSound(SoundWritable());
}

// Places the blocks the source delivered while the lock was held elsewhere,
// in the order they came, each by its own capture time. A block that cannot
// be placed (no memory) is lost; the others keep their places.
// REQUIRES: m_cs held.
void Avi::PlaceCapturedSound() {
  for (const SoundIntake::Block& block : m_pSoundIntake->TakeAll()) {
    try {
      _AddSound(block.samples.data(), block.frames, block.captureTimeMs);
    } catch (...) {
    }
  }
}

// Places what the source delivered now if the lock is free; otherwise the
// lock's holder does, without the source's thread waiting for it.
void Avi::TryPlaceCapturedSound() {
  if (!TryEnterCriticalSection(&m_cs)) return;
  PlaceCapturedSound();
  LeaveCriticalSection(&m_cs);
}

HRESULT Avi::SetSoundFormat(DWORD nSamplesPerSec, WORD nChannels) {
  try {
    CsLock lock(&m_cs);
    // What the source delivered goes into the format it was delivered in.
    PlaceCapturedSound();
    const bool off = nSamplesPerSec == 0 && nChannels == 0;
    if (!off && (nSamplesPerSec < kMinSoundRate || nSamplesPerSec > kMaxSoundRate || nChannels < 1 || nChannels > 2)) {
      return AVIERR_BADPARAM;
    }
    const bool same =
        off ? m_pSound == nullptr
            : m_pSound != nullptr && m_pSound->Rate() == nSamplesPerSec && m_pSound->Channels() == nChannels;
    // A file started with its streams keeps them: its sound stream's format
    // cannot change, and none is added to it once it records.
    const bool started = ChainOpen() && m_bTimeLineStarted;
    if (!same && (m_pSoundStream != nullptr || started)) return AVIERR_ERROR;
    if (off) {
      m_pSound.reset();
      return AVIERR_OK;
    }
    if (!same) m_pSound = std::make_unique<SoundTrack>(nSamplesPerSec, nChannels, m_nFrameRate);
    if (ChainOpen() && m_pSoundStream == nullptr && !started) {
      const HRESULT hr = CreateSoundStream();
      // What a repair would rebuild the file with says now that it has sound.
      if (hr == AVIERR_OK) Services::KeepRecoveryHeader(m_pStream, m_pSoundStream, m_strFileName);
      return hr;
    }
    return AVIERR_OK;
  } catch (...) {
    return AVIERR_ERROR;
  }
}

HRESULT Avi::AddSound(const int16_t* pSamples, int nFrames) {
  try {
    CsLock lock(&m_cs);
    if (m_pSound == nullptr) return AVIERR_ERROR;
    // The block ends now.
    const double lengthMs = 1000.0 * std::max(nFrames, 0) / m_pSound->Rate();
    return _AddSound(pSamples, nFrames, static_cast<double>(timeGetTime()) - lengthMs);
  } catch (...) {
    return AVIERR_ERROR;
  }
}

HRESULT Avi::AddSound(const int16_t* pSamples, int nFrames, double dCaptureTimeMs) {
  try {
    CsLock lock(&m_cs);
    if (!std::isfinite(dCaptureTimeMs)) return AVIERR_BADPARAM;
    return _AddSound(pSamples, nFrames, dCaptureTimeMs);
  } catch (...) {
    return AVIERR_ERROR;
  }
}

HRESULT Avi::CaptureSound(const std::wstring& strSource, DWORD nSamplesPerSec, WORD nChannels,
                          std::wstring* pstrError) {
  try {
    // The source running now stops first. Its sink takes the recorder's
    // lock, so it is stopped outside it.
    std::unique_ptr<SoundSource> previous;
    {
      CsLock lock(&m_cs);
      previous = std::move(m_pSoundSource);
    }
    if (previous != nullptr) previous->Stop();
    previous.reset();
    if (strSource.empty()) return AVIERR_OK;

    std::string error;
    SoundFormat wanted;
    wanted.nSamplesPerSec = nSamplesPerSec;
    wanted.nChannels = nChannels;
    std::unique_ptr<SoundSource> source = m_pfnOpenSoundSource(Utf8(strSource), wanted, &error);
    if (source == nullptr) {
      if (pstrError != nullptr) *pstrError = Wide(error.empty() ? "the sound source cannot be opened" : error);
      return AVIERR_ERROR;
    }
    const SoundFormat format = source->Format();
    if (const HRESULT hr = SetSoundFormat(format.nSamplesPerSec, format.nChannels); hr != AVIERR_OK) {
      if (pstrError != nullptr) {
        *pstrError = Wide("the source's format (" + std::to_string(format.nSamplesPerSec) + " Hz, " +
                          std::to_string(format.nChannels) + " channels) cannot be recorded now");
      }
      return hr;
    }
    // Each block's capture time on timeGetTime's clock: how long ago the
    // source says its first sample was taken. The sink never waits for the
    // lock: while a frame compresses under it, the block waits in the intake
    // for the frame's writer (or the capture thread) to place it, and the
    // source's own buffer does not fill meanwhile.
    auto sink = [this, channels = format.nChannels](const int16_t* pSamples, size_t nFrames, DWORD dwAgeUs) {
      const double captured = static_cast<double>(timeGetTime()) - dwAgeUs / 1000.0;
      try {
        m_pSoundIntake->Put(pSamples, static_cast<int>(std::min<size_t>(nFrames, INT32_MAX / channels)), channels,
                            captured);
      } catch (...) {
        return;  // no memory for the block: it is lost, as the source's full buffer would lose it
      }
      TryPlaceCapturedSound();
    };
    if (!source->Start(sink, &error)) {
      if (pstrError != nullptr) *pstrError = Wide(error.empty() ? "the sound source cannot be started" : error);
      return AVIERR_ERROR;
    }
    {
      CsLock lock(&m_cs);
      previous = std::exchange(m_pSoundSource, std::move(source));
    }
    // Another host thread started one meanwhile: the later one stays.
    if (previous != nullptr) previous->Stop();
    return AVIERR_OK;
  } catch (...) {
    return AVIERR_ERROR;
  }
}

HRESULT Avi::GetSoundStatus(SoundStatus* pStatus) {
  try {
    if (pStatus == nullptr) return AVIERR_BADPARAM;
    CsLock lock(&m_cs);
    PlaceCapturedSound();
    SoundStatus status;
    status.bCapturing = m_pSoundSource != nullptr;
    if (m_pSound != nullptr) {
      status.bEnabled = true;
      status.nSamplesPerSec = m_pSound->Rate();
      status.nChannels = m_pSound->Channels();
      status.dPeak = m_pSound->Peak();
      status.dRms = m_pSound->Rms();
      status.nSamplesWritten = m_pSound->Written();
      status.nInserted = m_pSound->Inserted();
      status.nDropped = m_pSound->Dropped();
      status.nSilence = m_pSound->Silence();
      status.dDriftPpm = m_pSound->DriftPpm();
    }
    *pStatus = status;
    return AVIERR_OK;
  } catch (...) {
    return AVIERR_ERROR;
  }
}

}  // namespace Vartel::Multimedia::Video
