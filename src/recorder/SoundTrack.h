// The sound's place on the recording's time line: blocks of samples come in
// with the time line position their first sample was captured at, and go out
// as one gapless run of samples, one per position of the sound's time line,
// that the recorder writes into its files.
//
// Positions count samples of the recording's time line (sample n is heard at
// n / rate seconds, as video position p is shown at p / frame rate). A block
// is placed right after the one before it as long as its capture time agrees
// with that place within a margin; the small differences that remain (the
// source's clock runs a little fast or slow, delivery jitter) are measured by
// a smoothed estimate and corrected by dropping or repeating single samples,
// spread out through the blocks. A block much later than its place (the
// source stopped: a device gone, a sleep) leaves silence before it; a block
// much earlier than its place loses the samples that overlap what is placed
// already. Either way each sample keeps the position of its capture time.
//
// Not thread-safe: the recorder calls it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vartel::Multimedia::Video {

class SoundTrack {
 public:
  // REQUIRES: rate 8000 to 96000, channels 1 or 2, frameRate above 0.
  SoundTrack(uint32_t rate, uint16_t channels, int frameRate);

  uint32_t Rate() const { return m_rate; }
  uint16_t Channels() const { return m_channels; }

  // The time line position of a time given as seconds of the recording's
  // time line, in samples (fractions kept).
  double PositionOf(double seconds) const { return seconds * m_rate; }
  // The first sample position of a video position's time, rounded up.
  int64_t PositionOfFrame(uint32_t framePos) const;

  // Places frames samples (of every channel, interleaved) whose first one was
  // captured at position at. With silent, silence takes their place (a paused
  // span), placed and measured as the samples would have been.
  void Place(const int16_t* samples, size_t frames, double at, bool silent);

  // The samples placed and not yet taken: positions [Taken(), End()).
  int64_t Taken() const { return m_taken; }
  int64_t End() const { return m_taken + static_cast<int64_t>(m_pending.size() / m_channels); }
  const int16_t* Pending() const { return m_pending.data(); }
  // Takes the first frames pending samples (written into a file).
  // REQUIRES: frames <= End() - Taken().
  void Take(size_t frames);
  // A new file's sound stream starts at Taken(): TakenInFile counts from 0.
  void StartFile() { m_takenInFile = 0; }
  int64_t TakenInFile() const { return m_takenInFile; }
  // Samples taken since the last reset.
  int64_t Written() const { return m_written; }
  // The frame rate of the video beside it (a setup may change it).
  void SetFrameRate(int frameRate);
  // Silence up to position to, where nothing is placed there yet.
  void PadTo(int64_t to);

  // Starts placing anew from position from: what is pending beyond it is
  // dropped, and silence fills up to it; the next block goes where its
  // capture time says (its part before what is placed is dropped), without
  // reference to the blocks before. With reset, everything is forgotten and
  // from is where the next samples go, taken or not (a new chain of files).
  void Restart(int64_t from, bool reset);

  // Counters for the status line.
  int64_t Inserted() const { return m_inserted; }
  int64_t Dropped() const { return m_dropped; }
  int64_t Silence() const { return m_silence; }
  // Of the samples handed in since the last restart, parts per million more
  // than the wall clock had room for (positive: the source runs fast).
  double DriftPpm() const;
  // The last whole second's peak and RMS, 0 to 1 of full scale.
  double Peak() const { return m_peak; }
  double Rms() const { return m_rms; }

 private:
  void Meter(const int16_t* samples, size_t frames);
  // Appends frames of the block after dropping or repeating correction
  // samples (positive: repeat), spread evenly through it.
  void AppendCorrected(const int16_t* samples, size_t frames, int64_t correction, bool silent);
  void AppendSilence(int64_t frames);

  uint32_t m_rate;
  uint16_t m_channels;
  uint32_t m_frameRate;
  double m_margin;  // how far a block may be off its place before it is placed by its time alone

  std::vector<int16_t> m_pending;  // placed, not yet taken
  int64_t m_taken = 0;             // the position of m_pending's first sample
  int64_t m_takenInFile = 0;       // taken since StartFile
  int64_t m_written = 0;           // taken since the last reset
  bool m_placeByTime = true;       // the next block goes where its capture time says
  double m_offset = 0;             // smoothed (capture place - place), samples; > 0: behind
  double m_owed = 0;               // corrections due but not yet whole samples
  int64_t m_handedIn = 0;          // samples handed in since the last restart
  int64_t m_corrected = 0;         // dropped less repeated since the last restart

  int64_t m_inserted = 0;
  int64_t m_dropped = 0;
  int64_t m_silence = 0;

  // The level meter: this second's so far, and the last whole one's.
  uint64_t m_meterFrames = 0;
  double m_meterSquares = 0;
  int m_meterPeak = 0;
  double m_peak = 0;
  double m_rms = 0;
};

}  // namespace Vartel::Multimedia::Video
