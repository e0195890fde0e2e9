// The WASAPI sound sources under Wine. Which sound driver Wine loads is set
// per case in the prefix's registry before the first device call of the
// process: none, where every source fails with its reason, or PulseAudio's,
// which reaches the PipeWire (with pipewire-pulse) that the audio fixture of
// this suite runs, with a tone playing into its default output.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recorder/SoundSource.h"

namespace Vartel::Multimedia::Video {
namespace {

using namespace std::chrono_literals;

// Sets the sound driver Wine's device API loads in this process (its
// registry setting "Audio": "" for none, "pulse" for PulseAudio's).
void UseWineSoundDriver(const wchar_t* driver) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Drivers", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const auto bytes = static_cast<DWORD>((wcslen(driver) + 1) * sizeof(wchar_t));
  EXPECT_EQ(RegSetValueExW(key, L"Audio", 0, REG_SZ, reinterpret_cast<const BYTE*>(driver), bytes), ERROR_SUCCESS);
  RegCloseKey(key);
}

bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(SoundSourceTest, WithoutADeviceNothingOpensAndEachReasonSaysWhy) {
  if (!UnderWine()) GTEST_SKIP() << "the driver is chosen through Wine's registry";
  UseWineSoundDriver(L"");
  struct Case {
    const char* what;
    std::string name;
    SoundFormat wanted;
    std::string reason;  // a part of the error
  };
  const Case cases[] = {
      {"the default input", "default", {0, 0}, "no default sound input"},
      {"what the default output plays", "desktop", {0, 0}, "no default sound output"},
      {"a device by a name no device has", "No Such Device", {0, 0}, "\"No Such Device\""},
      {"a rate too high", "default", {192000, 2}, "192000 Hz"},
      {"too many channels", "default", {48000, 6}, "6 sound channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_EQ(OpenSoundSource(c.name, c.wanted, &error), nullptr);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
  }
  std::vector<SoundSourceInfo> sources;
  std::string error;
  ASSERT_TRUE(ListSoundSources(&sources, &error)) << error;
  ASSERT_EQ(sources.size(), 2u) << "no device but the two defaults";
  EXPECT_EQ(sources[0].strName, "default");
  EXPECT_EQ(sources[1].strName, "desktop");
  EXPECT_EQ(sources[0].format.nSamplesPerSec, 0u) << "no device, no format";
}

// The tone the audio fixture plays (tests/windows/sound_fixture.sh).
constexpr double kTone = 1000;
constexpr double kAmplitude = 8000;

// Wine 8's PulseAudio driver has no loopback (the capture client of a render
// endpoint in loopback is AUDCLNT_E_WRONG_ENDPOINT_TYPE), so what the output
// plays is recorded from the capture endpoint of its monitor, which it lists
// by its PulseAudio description; "desktop" fails with its reason.
TEST(SoundSourceTest, ThroughPulseAudioTheOutputsMonitorComesOutAsTheTone) {
  if (!UnderWine()) GTEST_SKIP() << "the driver is chosen through Wine's registry";
  const char* server = std::getenv("PULSE_SERVER");
  if (server == nullptr || *server == '\0') GTEST_SKIP() << "no PulseAudio server (the sound fixture did not run)";
  UseWineSoundDriver(L"pulse");
  std::vector<SoundSourceInfo> sources;
  std::string error;
  ASSERT_TRUE(ListSoundSources(&sources, &error)) << error;
  const std::string monitor = "Monitor of Vartel test sink";
  EXPECT_TRUE(std::any_of(sources.begin(), sources.end(), [&](const SoundSourceInfo& s) {
    return s.strName == monitor && s.format.nSamplesPerSec != 0;
  })) << "the monitor is listed with its format";
  EXPECT_EQ(OpenSoundSource("desktop", SoundFormat{}, &error), nullptr) << "Wine records no loopback";
  EXPECT_NE(error.find("loopback"), std::string::npos) << error;
  std::unique_ptr<SoundSource> source = OpenSoundSource(monitor, SoundFormat{48000, 2}, &error);
  ASSERT_NE(source, nullptr) << error;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int16_t> samples;
  DWORD maxAge = 0;
  ASSERT_TRUE(source->Start(
      [&](const int16_t* s, size_t frames, DWORD ageUs) {
        std::lock_guard lock(mutex);
        samples.insert(samples.end(), s, s + frames * 2);
        maxAge = std::max(maxAge, ageUs);
        changed.notify_all();
      },
      &error))
      << error;
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 20s, [&] { return samples.size() >= 48000 * 2 * 3; });
  }
  source->Stop();
  std::lock_guard lock(mutex);
  ASSERT_GE(samples.size(), 48000u * 2 * 3);
  // The last two seconds: upward zero crossings and RMS of the left channel.
  const size_t from = samples.size() / 2 - 96000;
  double sum = 0;
  int64_t first = -1, last = -1, ups = 0;
  for (size_t i = from; i < samples.size() / 2; ++i) {
    const double v = samples[2 * i];
    sum += v * v;
    if (samples[2 * (i - 1)] < 0 && v >= 0) {
      if (first < 0) first = static_cast<int64_t>(i);
      last = static_cast<int64_t>(i);
      ++ups;
    }
  }
  ASSERT_GT(ups, 2);
  EXPECT_NEAR(static_cast<double>(ups - 1) * 48000 / static_cast<double>(last - first), kTone, kTone * 0.005);
  EXPECT_NEAR(std::sqrt(sum / 96000), kAmplitude / std::sqrt(2.0), kAmplitude / std::sqrt(2.0) * 0.05);
  EXPECT_LT(maxAge, 2'000'000u);
}

}  // namespace
}  // namespace Vartel::Multimedia::Video
