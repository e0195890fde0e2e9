// What the sound suites need beside PipeWire and WirePlumber (PipeWireStack,
// started inside run_as_user.sh's session): null sinks to play into, test
// tones as WAV files, a player, and measures of captured sound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vartel::Testing {

// Makes a null sink (support.null-audio-sink, stereo, 48 kHz) named name, with
// description, and waits until PipeWire lists it. False with the reason in
// *error when it cannot.
bool MakeNullSink(const std::string& name, const std::string& description, std::string* error);

// Writes a 16-bit PCM WAV file: channels copies of a sine of frequencyHz and
// amplitude (0 for silence) at rate for seconds.
bool WriteToneWav(const std::string& path, uint32_t rate, uint16_t channels, double frequencyHz, double amplitude,
                  double seconds);

// The measures of one channel of interleaved samples.
struct ToneMeasure {
  double frequencyHz = 0;  // from the upward zero crossings
  double rms = 0;
};
ToneMeasure MeasureTone(const std::vector<int16_t>& samples, uint16_t channels, uint16_t channel, uint32_t rate);

// The index of the first frame whose sample (any channel) reaches threshold in
// magnitude, or -1.
int64_t FirstLoudFrame(const std::vector<int16_t>& samples, uint16_t channels, int threshold);

}  // namespace Vartel::Testing
