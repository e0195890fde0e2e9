// Sound captured from PipeWire through the recorder's sound sources, against
// the real PipeWire and WirePlumber that each case starts in a session of its
// own (run_as_user.sh): a null sink that pw-play plays a tone into, recorded
// from its monitor by every name that reaches it, in the sink's own format
// and converted by PipeWire.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/SoundStack.h"
#include "platform/wayland/WaylandStack.h"
#include "recorder/SoundSource.h"
#include "support/XvfbServer.h"

namespace Vartel::Multimedia::Video {
namespace {

using namespace std::chrono_literals;
using Testing::ChildProcess;

constexpr const char* kSink = "vartel-test-sink";
constexpr double kTone = 1000;
constexpr double kAmplitude = 8000;

#define SOUND_REQUIRE() WAYLAND_REQUIRE("pipewire", "wireplumber", "pw-cli", "pw-play")

// What a source delivers, kept for the test's thread.
class Recording {
 public:
  SoundSource::Sink sink() {
    return [this](const int16_t* samples, size_t frames, DWORD ageUs) {
      std::lock_guard lock(m_mutex);
      m_samples.insert(m_samples.end(), samples, samples + frames * m_channels);
      m_maxAgeUs = std::max<DWORD>(m_maxAgeUs, ageUs);
      ++m_blocks;
      m_changed.notify_all();
    };
  }
  void SetChannels(uint16_t channels) { m_channels = channels; }

  // Waits (20 s at most) until the recording holds frames frames after its
  // first loud one.
  bool WaitForLoud(size_t frames) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, 20s, [&] {
      const int64_t first = Testing::FirstLoudFrame(m_samples, m_channels, 1000);
      return first >= 0 && m_samples.size() / m_channels >= static_cast<size_t>(first) + frames;
    });
  }
  std::vector<int16_t> samples() {
    std::lock_guard lock(m_mutex);
    return m_samples;
  }
  DWORD maxAgeUs() {
    std::lock_guard lock(m_mutex);
    return m_maxAgeUs;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  uint16_t m_channels = 2;
  std::vector<int16_t> m_samples;
  DWORD m_maxAgeUs = 0;
  size_t m_blocks = 0;
};

class SoundCaptureTest : public ::testing::Test {
 protected:
  void StartStack() {
    std::string error;
    ASSERT_TRUE(m_pipewire.Start(&error)) << error;
    ASSERT_TRUE(Testing::MakeNullSink(kSink, "Vartel test sink", &error)) << error;
  }

  Testing::PipeWireStack m_pipewire;
};

TEST_F(SoundCaptureTest, ATonePlayedIntoASinkComesOutAsThatTone) {
  SOUND_REQUIRE();
  StartStack();
  const std::string wav = Testing::SessionWork("tone.wav");
  ASSERT_TRUE(Testing::WriteToneWav(wav, 48000, 2, kTone, kAmplitude, 30));
  struct Case {
    const char* what;
    std::string name;
    SoundFormat wanted;
    SoundFormat delivered;
    double rms;  // of each channel delivered
  };
  // A sine's RMS is its amplitude over the square root of 2. PipeWire mixes
  // the two channels down into one keeping their power: the mono channel's RMS
  // is then the amplitude itself.
  const double stereo = kAmplitude / std::sqrt(2.0), mono = kAmplitude;
  const Case cases[] = {
      {"the sink by its name, in its own format", kSink, {0, 0}, {48000, 2}, stereo},
      {"the sink's monitor by the name with .monitor", std::string(kSink) + ".monitor", {0, 0}, {48000, 2}, stereo},
      {"what the default output plays", "desktop", {0, 0}, {48000, 2}, stereo},
      {"converted to 44.1 kHz", kSink, {44100, 0}, {44100, 2}, stereo},
      {"converted to 16 kHz mono", kSink, {16000, 1}, {16000, 1}, mono},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    std::unique_ptr<SoundSource> source = OpenSoundSource(c.name, c.wanted, &error);
    ASSERT_NE(source, nullptr) << error;
    const SoundFormat format = source->Format();
    EXPECT_EQ(format.nSamplesPerSec, c.delivered.nSamplesPerSec);
    EXPECT_EQ(format.nChannels, c.delivered.nChannels);
    Recording recording;
    recording.SetChannels(format.nChannels);
    ASSERT_TRUE(source->Start(recording.sink(), &error)) << error;
    ChildProcess player;
    ASSERT_TRUE(player.Start({"pw-play", "--target", kSink, wav})) << player.error();
    // 1.5 s of the tone after its start, of which the second after the first
    // 0.25 s is measured (PipeWire's resampler settles in far less).
    const bool loud = recording.WaitForLoud(format.nSamplesPerSec * 3 / 2);
    player.Stop();
    source->Stop();
    ASSERT_TRUE(loud) << "no tone came: " << player.Log();
    const std::vector<int16_t> samples = recording.samples();
    const int64_t first = Testing::FirstLoudFrame(samples, format.nChannels, 1000);
    const size_t from = (static_cast<size_t>(first) + format.nSamplesPerSec / 4) * format.nChannels;
    const std::vector<int16_t> second(
        samples.begin() + static_cast<ptrdiff_t>(from),
        samples.begin() + static_cast<ptrdiff_t>(from + format.nSamplesPerSec * format.nChannels));
    for (uint16_t channel = 0; channel < format.nChannels; ++channel) {
      SCOPED_TRACE("channel " + std::to_string(channel));
      const Testing::ToneMeasure m = Testing::MeasureTone(second, format.nChannels, channel, format.nSamplesPerSec);
      EXPECT_NEAR(m.frequencyHz, kTone, kTone * 0.005);
      EXPECT_NEAR(m.rms, c.rms, c.rms * 0.05);
    }
    // Ages are the sound's own, not some other clock's: below the queue's two
    // seconds on any machine.
    EXPECT_GT(recording.maxAgeUs(), 0u);
    EXPECT_LT(recording.maxAgeUs(), 2'000'000u);
  }
}

TEST_F(SoundCaptureTest, WhatCannotBeOpenedSaysWhy) {
  SOUND_REQUIRE();
  StartStack();
  struct Case {
    const char* what;
    std::string name;
    SoundFormat wanted;
    std::string reason;  // a part of the error
  };
  const Case cases[] = {
      {"a node that does not exist", "no-such-node", {0, 0}, "\"no-such-node\""},
      {"the monitor of a sink that does not exist", "no-such-node.monitor", {0, 0}, "\"no-such-node.monitor\""},
      {"an empty name", "", {0, 0}, "\"\""},
      {"a rate too low", kSink, {4000, 2}, "4000 Hz"},
      {"a rate too high", kSink, {192000, 2}, "192000 Hz"},
      {"too many channels", kSink, {48000, 6}, "6 sound channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_EQ(OpenSoundSource(c.name, c.wanted, &error), nullptr);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
  }
}

TEST_F(SoundCaptureTest, TheListHoldsTheDefaultsAndTheSinkAsAMonitor) {
  SOUND_REQUIRE();
  StartStack();
  std::vector<SoundSourceInfo> sources;
  std::string error;
  ASSERT_TRUE(ListSoundSources(&sources, &error)) << error;
  ASSERT_GE(sources.size(), 3u);
  EXPECT_EQ(sources[0].strName, "default");
  EXPECT_EQ(sources[1].strName, "desktop");
  EXPECT_TRUE(sources[1].bMonitor);
  const auto sink =
      std::find_if(sources.begin(), sources.end(), [](const SoundSourceInfo& s) { return s.strName == kSink; });
  ASSERT_NE(sink, sources.end());
  EXPECT_TRUE(sink->bMonitor);
  EXPECT_NE(sink->strDescription.find("Vartel test sink"), std::string::npos) << sink->strDescription;
  EXPECT_EQ(sink->format.nSamplesPerSec, 48000u);
  EXPECT_EQ(sink->format.nChannels, 2);
  // Every name listed opens.
  for (const SoundSourceInfo& s : sources) {
    SCOPED_TRACE(s.strName);
    EXPECT_NE(OpenSoundSource(s.strName, SoundFormat{}, &error), nullptr) << error;
  }
}

TEST_F(SoundCaptureTest, WithoutPipeWireNothingOpensAndTheReasonSaysSo) {
  SOUND_REQUIRE();
  // No stack started in this session.
  std::string error;
  EXPECT_EQ(OpenSoundSource("default", SoundFormat{}, &error), nullptr);
  EXPECT_NE(error.find("PipeWire"), std::string::npos) << error;
  std::vector<SoundSourceInfo> sources;
  error.clear();
  EXPECT_FALSE(ListSoundSources(&sources, &error));
  EXPECT_NE(error.find("PipeWire"), std::string::npos) << error;
}

TEST_F(SoundCaptureTest, ASinkThatBlocksGetsEverySampleAndStopEndsIt) {
  SOUND_REQUIRE();
  StartStack();
  const std::string wav = Testing::SessionWork("tone.wav");
  ASSERT_TRUE(Testing::WriteToneWav(wav, 48000, 2, kTone, kAmplitude, 30));
  std::string error;
  std::unique_ptr<SoundSource> source = OpenSoundSource(kSink, SoundFormat{}, &error);
  ASSERT_NE(source, nullptr) << error;
  // Each call blocks 300 ms, as a host's intake may while a frame compresses:
  // the sound keeps coming, whole, because PipeWire's thread never waits.
  std::mutex mutex;
  std::vector<int16_t> samples;
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  ASSERT_TRUE(source->Start(
      [&](const int16_t* s, size_t frames, DWORD) {
        {
          std::lock_guard lock(mutex);
          samples.insert(samples.end(), s, s + frames * 2);
        }
        std::this_thread::sleep_for(300ms);
        if (stopped) ++late;
      },
      &error))
      << error;
  ChildProcess player;
  ASSERT_TRUE(player.Start({"pw-play", "--target", kSink, wav})) << player.error();
  Testing::WaitUntil([&] {
    std::lock_guard lock(mutex);
    const int64_t first = Testing::FirstLoudFrame(samples, 2, 1000);
    return first >= 0 && samples.size() / 2 > static_cast<size_t>(first) + 48000 * 2;
  });
  source->Stop();
  stopped = true;
  player.Stop();
  EXPECT_EQ(late.load(), 0) << "the sink ran after Stop returned";
  std::lock_guard lock(mutex);
  const int64_t first = Testing::FirstLoudFrame(samples, 2, 1000);
  ASSERT_GE(first, 0);
  // Two seconds of the tone with no sample lost: the zero crossings of a
  // 1 kHz tone come every 48 frames throughout.
  const std::vector<int16_t> tone(samples.begin() + (first + 4800) * 2, samples.begin() + (first + 96000) * 2);
  const Testing::ToneMeasure m = Testing::MeasureTone(tone, 2, 0, 48000);
  EXPECT_NEAR(m.frequencyHz, kTone, kTone * 0.005);
  int64_t previousUp = -1, worstGap = 0;
  for (size_t i = 1; i < tone.size() / 2; ++i) {
    if (tone[2 * (i - 1)] < 0 && tone[2 * i] >= 0) {
      if (previousUp >= 0) worstGap = std::max<int64_t>(worstGap, static_cast<int64_t>(i) - previousUp);
      previousUp = static_cast<int64_t>(i);
    }
  }
  EXPECT_LE(worstGap, 49) << "a gap in the sound";
}

}  // namespace
}  // namespace Vartel::Multimedia::Video
