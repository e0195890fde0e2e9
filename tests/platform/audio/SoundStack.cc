/*
 * Runs pw-cli to make null sinks, writes sine tones as 16-bit WAV files, and measures captured
 * samples. Samples are interleaved 16-bit integers throughout, so a frame is one sample per
 * channel. The measuring functions hold no state and work on a buffer the caller has filled, while
 * making a sink blocks until PipeWire lists the node.
 */
#include "platform/audio/SoundStack.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/wayland/WaylandStack.h"
#include "support/Tools.h"

namespace Vartel::Testing {
namespace {

void Put16(std::ofstream& out, uint16_t v) {
  const char b[2] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
  out.write(b, 2);
}

void Put32(std::ofstream& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xffff));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

bool MakeNullSink(const std::string& name, const std::string& description, std::string* error) {
  const std::string props = "{ factory.name=support.null-audio-sink node.name=" + name + " node.description=\"" +
                            description +
                            "\" media.class=Audio/Sink object.linger=1 audio.rate=48000 audio.position=[FL FR] }";
  const CommandResult made = RunCommand({"pw-cli", "create-node", "adapter", props});
  if (made.exitCode != 0) {
    *error = "pw-cli create-node failed: " + made.out + made.err;
    return false;
  }
  // A zero exit code is not taken as proof that the node is there, so the list is polled. The
  // closing quote in the pattern keeps a longer name with the same beginning from matching.
  if (!WaitUntil([&] {
        return RunCommand({"pw-cli", "ls", "Node"}).out.find("node.name = \"" + name + "\"") != std::string::npos;
      })) {
    *error = "the sink " + name + " did not appear";
    return false;
  }
  return true;
}

bool WriteToneWav(const std::string& path, uint32_t rate, uint16_t channels, double frequencyHz, double amplitude,
                  double seconds) {
  std::ofstream out(path, std::ios::binary);
  const auto frames = static_cast<uint32_t>(seconds * rate);
  const uint32_t bytes = frames * channels * 2;
  out.write("RIFF", 4);
  // The 36 bytes are "WAVE" (4), the fmt chunk (8 + 16) and the data chunk's header (8). One
  // second of 48 kHz stereo has 192000 data bytes, so 192036 goes here.
  Put32(out, 36 + bytes);
  out.write("WAVEfmt ", 8);
  Put32(out, 16);
  Put16(out, 1);  // PCM
  Put16(out, channels);
  Put32(out, rate);
  Put32(out, rate * channels * 2);
  Put16(out, static_cast<uint16_t>(channels * 2));
  Put16(out, 16);
  out.write("data", 4);
  Put32(out, bytes);
  for (uint32_t i = 0; i < frames; ++i) {
    const double v = amplitude * std::sin(2 * M_PI * frequencyHz * i / rate);
    // The amplitude is in sample units and must not exceed 32767, or the cast no longer holds the
    // value.
    const auto s = static_cast<int16_t>(std::lround(v));
    for (uint16_t c = 0; c < channels; ++c) Put16(out, static_cast<uint16_t>(s));
  }
  return static_cast<bool>(out);
}

ToneMeasure MeasureTone(const std::vector<int16_t>& samples, uint16_t channels, uint16_t channel, uint32_t rate) {
  ToneMeasure m;
  const size_t frames = samples.size() / channels;
  if (frames < 2 || rate == 0) return m;
  double sum = 0;
  int64_t firstUp = -1, lastUp = -1, ups = 0;
  for (size_t i = 0; i < frames; ++i) {
    const double v = samples[i * channels + channel];
    sum += v * v;
    if (i > 0 && samples[(i - 1) * channels + channel] < 0 && v >= 0) {
      if (firstUp < 0) firstUp = static_cast<int64_t>(i);
      lastUp = static_cast<int64_t>(i);
      ++ups;
    }
  }
  m.rms = std::sqrt(sum / static_cast<double>(frames));
  // Crossings enclose one period fewer than their count: at 48, 96 and 144 with rate 48000 this
  // gives 2 * 48000 / 96 = 1000 Hz.
  if (ups >= 2) m.frequencyHz = static_cast<double>(ups - 1) * rate / static_cast<double>(lastUp - firstUp);
  return m;
}

int64_t FirstLoudFrame(const std::vector<int16_t>& samples, uint16_t channels, int threshold) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) >= threshold) return static_cast<int64_t>(i / channels);
  }
  return -1;
}

}  // namespace Vartel::Testing
