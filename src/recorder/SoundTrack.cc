#include "recorder/SoundTrack.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace Vartel::Multimedia::Video {
namespace {

// How quickly the estimate of a block's offset from its place follows what
// the blocks say: delivery jitter averages out over this span.
constexpr double kSmoothSeconds = 0.5;
// An offset of this span's worth of the source's clock error is corrected
// within about this time; with the smoothing above, a source 0.5 % off
// settles within about 5 ms of its place.
constexpr double kCorrectSeconds = 0.5;
// At most one sample in 50 is dropped or repeated, so that a correction is
// never heard as a change of pitch (2 % is a third of a semitone).
constexpr double kMaxCorrection = 0.02;
// A block this far off its place is placed by its time alone.
constexpr double kMinMarginSeconds = 0.1;
constexpr int kMarginFrames = 3;

}  // namespace

SoundTrack::SoundTrack(uint32_t rate, uint16_t channels, int frameRate)
    : m_rate(rate), m_channels(channels), m_frameRate(static_cast<uint32_t>(frameRate)), m_margin(0) {
  SetFrameRate(frameRate);
}

void SoundTrack::SetFrameRate(int frameRate) {
  m_frameRate = static_cast<uint32_t>(frameRate);
  m_margin = std::max(kMinMarginSeconds, static_cast<double>(kMarginFrames) / frameRate) * m_rate;
}

int64_t SoundTrack::PositionOfFrame(uint32_t framePos) const {
  // Exact in integers: the first sample at or after the frame's start.
  const uint64_t scaled = uint64_t{framePos} * m_rate;
  return static_cast<int64_t>((scaled + m_frameRate - 1) / m_frameRate);
}

void SoundTrack::Take(size_t frames) {
  m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<ptrdiff_t>(frames * m_channels));
  m_taken += static_cast<int64_t>(frames);
  m_takenInFile += static_cast<int64_t>(frames);
  m_written += static_cast<int64_t>(frames);
}

void SoundTrack::PadTo(int64_t to) {
  if (to > End()) AppendSilence(to - End());
}

void SoundTrack::Restart(int64_t from, bool reset) {
  if (reset) {
    m_pending.clear();
    m_taken = from;
    m_written = 0;
    m_inserted = m_dropped = m_silence = 0;
  } else {
    const int64_t keep = std::max(m_taken, from);
    if (End() > keep) {
      m_pending.resize(static_cast<size_t>(keep - m_taken) * m_channels);
    } else {
      PadTo(from);
    }
  }
  m_placeByTime = true;
  m_offset = 0;
  m_owed = 0;
  m_handedIn = 0;
  m_corrected = 0;
}

double SoundTrack::DriftPpm() const {
  return m_handedIn > 0 ? 1e6 * static_cast<double>(m_corrected) / static_cast<double>(m_handedIn) : 0;
}

void SoundTrack::Place(const int16_t* samples, size_t frames, double at, bool silent) {
  if (frames == 0) return;
  Meter(samples, frames);
  const int64_t place = End();
  const double off = at - static_cast<double>(place);
  if (!m_placeByTime && std::abs(off) > m_margin) m_placeByTime = true;
  m_handedIn += static_cast<int64_t>(frames);

  if (m_placeByTime) {
    m_placeByTime = false;
    m_offset = 0;
    m_owed = 0;
    const auto start = static_cast<int64_t>(std::llround(at));
    if (start > place) {
      AppendSilence(start - place);
    } else if (start < place) {
      // What overlaps the samples placed already is lost, not shifted.
      const auto overlap = static_cast<uint64_t>(place - start);
      if (overlap >= frames) return;
      samples += overlap * m_channels;
      frames -= static_cast<size_t>(overlap);
    }
    AppendCorrected(samples, frames, 0, silent);
    return;
  }

  const double weight = std::min(1.0, static_cast<double>(frames) / (kSmoothSeconds * m_rate));
  m_offset += weight * (off - m_offset);
  const double rate = std::clamp(m_offset / (kCorrectSeconds * m_rate), -kMaxCorrection, kMaxCorrection);
  m_owed += rate * static_cast<double>(frames);
  const auto most = static_cast<int64_t>(frames / 2);
  const int64_t correction = std::clamp(static_cast<int64_t>(m_owed), -most, most);
  m_owed -= static_cast<double>(correction);
  AppendCorrected(samples, frames, correction, silent);
  // The samples after these sit that much later (or earlier) now.
  m_offset -= static_cast<double>(correction);
  m_corrected -= correction;
}

void SoundTrack::AppendCorrected(const int16_t* samples, size_t frames, int64_t correction, bool silent) {
  const size_t ch = m_channels;
  const size_t at = m_pending.size();
  m_pending.resize(at + (frames + static_cast<size_t>(correction)) * ch);
  int16_t* out = m_pending.data() + at;
  const auto count = static_cast<uint64_t>(correction < 0 ? -correction : correction);
  // The j-th correction falls on sample ((2j + 1) * frames) / (2 * count):
  // evenly spread, none at the block's edges.
  uint64_t next = 0;
  auto event = [&](uint64_t j) { return j < count ? ((2 * j + 1) * frames) / (2 * count) : UINT64_MAX; };
  uint64_t due = event(0);
  for (size_t i = 0; i < frames; ++i) {
    const int16_t* in = samples + i * ch;
    int copies = 1;
    if (i == due) {
      copies = correction > 0 ? 2 : 0;
      due = event(++next);
    }
    for (int c = 0; c < copies; ++c) {
      for (size_t k = 0; k < ch; ++k) *out++ = silent ? 0 : in[k];
    }
  }
  if (correction > 0) {
    m_inserted += correction;
  } else {
    m_dropped -= correction;
  }
}

void SoundTrack::AppendSilence(int64_t frames) {
  m_pending.resize(m_pending.size() + static_cast<size_t>(frames) * m_channels, 0);
  m_silence += frames;
}

void SoundTrack::Meter(const int16_t* samples, size_t frames) {
  const size_t values = frames * m_channels;
  for (size_t i = 0; i < values; ++i) {
    const int v = samples[i];
    m_meterSquares += static_cast<double>(v) * v;
    m_meterPeak = std::max(m_meterPeak, std::abs(v));
  }
  m_meterFrames += frames;
  if (m_meterFrames >= m_rate) {
    m_peak = std::min(1.0, m_meterPeak / 32767.0);
    m_rms = std::sqrt(m_meterSquares / static_cast<double>(m_meterFrames * m_channels)) / 32767.0;
    m_meterFrames = 0;
    m_meterSquares = 0;
    m_meterPeak = 0;
  }
}

}  // namespace Vartel::Multimedia::Video
