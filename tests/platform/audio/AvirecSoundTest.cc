// avirec with sound, run as a user runs it inside a session of its own
// (run_as_user.sh) with PipeWire, WirePlumber and a null sink that pw-play
// plays a tone into: the sources it lists, a recording of the test pattern
// with the sink's sound (read back by ffprobe and decoded by ffmpeg), the
// format options, and a source that cannot be opened.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/audio/SoundStack.h"
#include "platform/wayland/WaylandStack.h"
#include "support/Tools.h"
#include "support/XvfbServer.h"

namespace Vartel::Testing {
namespace {

constexpr const char* kSink = "vartel-avirec-sink";
constexpr double kTone = 1000;
constexpr double kAmplitude = 8000;

#define AVIREC_SOUND_REQUIRE() \
  WAYLAND_REQUIRE(SessionBin("avirec"), "pipewire", "wireplumber", "pw-cli", "pw-play", "ffmpeg", "ffprobe")

CommandResult Avirec(std::vector<std::string> args) {
  args.insert(args.begin(), SessionBin("avirec"));
  return RunCommand(args);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// ffprobe's entries of the file's first sound stream.
std::string ProbeSound(const std::string& path) {
  return RunCommand({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                     "stream=codec_name,sample_rate,channels", "-of", "default=noprint_wrappers=1", path})
      .out;
}

// The file's sound decoded by ffmpeg as 16-bit samples, channels interleaved.
bool DecodeSound(const std::string& path, std::vector<int16_t>* samples) {
  const CommandResult r =
      RunCommand({"ffmpeg", "-v", "error", "-xerror", "-i", path, "-map", "0:a:0", "-f", "s16le", "-"});
  if (r.exitCode != 0) return false;
  samples->resize(r.out.size() / 2);
  std::memcpy(samples->data(), r.out.data(), samples->size() * 2);
  return true;
}

class AvirecSoundTest : public ::testing::Test {
 protected:
  void StartStack() {
    std::string error;
    ASSERT_TRUE(m_pipewire.Start(&error)) << error;
    ASSERT_TRUE(MakeNullSink(kSink, "Vartel avirec sink", &error)) << error;
    m_wav = SessionWork("tone.wav");
    ASSERT_TRUE(WriteToneWav(m_wav, 48000, 2, kTone, kAmplitude, 60));
    ASSERT_TRUE(m_player.Start({"pw-play", "--target", kSink, m_wav})) << m_player.error();
  }

  PipeWireStack m_pipewire;
  ChildProcess m_player;
  std::string m_wav;
};

TEST_F(AvirecSoundTest, TheListNamesTheSinkWithItsFormat) {
  AVIREC_SOUND_REQUIRE();
  StartStack();
  const CommandResult r = Avirec({"audio"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("default "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("desktop "), std::string::npos) << r.out;
  // One line: the name, its format, that it is an output, what PipeWire calls it.
  const size_t line = r.out.find(std::string(kSink) + " ");
  ASSERT_NE(line, std::string::npos) << r.out;
  const std::string text = r.out.substr(line, r.out.find('\n', line) - line);
  EXPECT_NE(text.find("48000 Hz, 2 channels"), std::string::npos) << text;
  EXPECT_NE(text.find("output"), std::string::npos) << text;
  EXPECT_NE(text.find("Vartel avirec sink"), std::string::npos) << text;
}

TEST_F(AvirecSoundTest, ARecordingHoldsTheToneBesideThePictures) {
  AVIREC_SOUND_REQUIRE();
  StartStack();
  struct Case {
    const char* what;
    std::vector<std::string> picture;
    std::vector<std::string> options;
    int rate, channels;
    double rms;         // of each channel: PipeWire's mix-down to mono keeps the power
    bool slowPictures;  // the last picture is in well after the duration: the sound goes on to the stop
  };
  // A small picture at a low rate: the pattern's intake stays light even in
  // the sanitizer builds.
  const std::vector<std::string> light = {"--size", "320x180", "--fps", "10", "--codec", "MJPG"};
  const Case cases[] = {
      {"the sink by its name, in its own format",
       light,
       {"--audio", kSink},
       48000,
       2,
       kAmplitude / std::sqrt(2.0),
       false},
      {"what the default output plays", light, {"--audio", "desktop"}, 48000, 2, kAmplitude / std::sqrt(2.0), false},
      {"at 22050 Hz, mono",
       light,
       {"--audio", kSink, "--audio-rate", "22050", "--audio-channels", "1"},
       22050,
       1,
       kAmplitude,
       false},
      // A picture that can take longer to compress than its interval (in
      // the sanitizer builds, much longer): the sound captured meanwhile is
      // kept whole, none of it lost while the pictures hold the recorder.
      {"beside a big H264 picture",
       {"--size", "1280x720", "--fps", "30", "--codec", "H264"},
       {"--audio", kSink},
       48000,
       2,
       kAmplitude / std::sqrt(2.0),
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = SessionWork("sound-" + std::to_string(n++) + ".avi");
    std::vector<std::string> args = {"record", "--pattern", "--duration", "3"};
    args.insert(args.end(), c.picture.begin(), c.picture.end());
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(out);
    const CommandResult r = Avirec(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string probed = ProbeSound(out);
    EXPECT_NE(probed.find("codec_name=pcm_s16le"), std::string::npos) << probed;
    EXPECT_NE(probed.find("sample_rate=" + std::to_string(c.rate)), std::string::npos) << probed;
    EXPECT_NE(probed.find("channels=" + std::to_string(c.channels)), std::string::npos) << probed;
    std::vector<int16_t> samples;
    ASSERT_TRUE(DecodeSound(out, &samples));
    // The sound spans the pictures' time line, give or take a frame; where
    // the last picture came in late, it goes on to the stop.
    const double seconds = static_cast<double>(samples.size()) / c.channels / c.rate;
    const std::string videoSeconds = RunCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                 "stream=duration", "-of", "default=nw=1:nk=1", out})
                                         .out;
    const double video = std::atof(videoSeconds.c_str());
    if (c.slowPictures) {
      EXPECT_GE(seconds, video - 0.1) << videoSeconds;
    } else {
      EXPECT_NEAR(seconds, video, 0.15) << videoSeconds;
    }
    EXPECT_GE(seconds, 2.85);
    // Every whole second of it after the first (where the source's clock is
    // still being settled against the wall clock), the last one too, is the
    // tone on every channel: nothing was lost on the way.
    const size_t second = static_cast<size_t>(c.rate) * c.channels;
    ASSERT_GT(samples.size(), second * 2);
    std::vector<size_t> starts;
    for (size_t at = second; at + second <= samples.size(); at += second) starts.push_back(at);
    starts.push_back(samples.size() - second);
    for (const size_t at : starts) {
      const std::vector<int16_t> part(samples.begin() + static_cast<ptrdiff_t>(at),
                                      samples.begin() + static_cast<ptrdiff_t>(at + second));
      for (int channel = 0; channel < c.channels; ++channel) {
        const ToneMeasure m = MeasureTone(part, static_cast<uint16_t>(c.channels), static_cast<uint16_t>(channel),
                                          static_cast<uint32_t>(c.rate));
        EXPECT_NEAR(m.frequencyHz, kTone, kTone * 0.005) << "channel " << channel << ", from " << at / second << " s";
        EXPECT_NEAR(m.rms, c.rms, c.rms * 0.05) << "channel " << channel << ", from " << at / second << " s";
      }
    }
    const CommandResult info = Avirec({"info", out});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("sound    " + std::to_string(c.rate) + " Hz, 16 bits"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("stream   "), std::string::npos) << info.out;
  }
}

TEST_F(AvirecSoundTest, ASourceThatCannotBeOpenedStopsBeforeAnythingIsRecorded) {
  AVIREC_SOUND_REQUIRE();
  StartStack();
  const std::string out = SessionWork("never.avi");
  const CommandResult r = Avirec({"record", "--pattern", "--duration", "2", "--audio", "no-such-source", out});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "avirec: cannot record sound from \"no-such-source\": no sound source or output named "
            "\"no-such-source\"\n");
  EXPECT_FALSE(Exists(out)) << "nothing is recorded";
  // The format options alone name no source.
  const CommandResult alone = Avirec({"record", "--pattern", "--duration", "2", "--audio-rate", "22050", out});
  EXPECT_EQ(alone.exitCode, 2) << alone.err;
  EXPECT_NE(alone.err.find("--audio SOURCE"), std::string::npos) << alone.err;
  EXPECT_FALSE(Exists(out));
}

// A recording with sound cut off, as a killed one is: info names the repair,
// and the repaired file holds both streams, read back by ffprobe and ffmpeg.
TEST_F(AvirecSoundTest, ACutRecordingWithSoundIsNamedForRepairAndRepaired) {
  AVIREC_SOUND_REQUIRE();
  StartStack();
  const std::string whole = SessionWork("whole.avi"), cut = SessionWork("cut.avi"), fixed = SessionWork("fixed.avi");
  const CommandResult r = Avirec({"record", "--pattern", "--size", "320x180", "--fps", "10", "--codec", "MJPG",
                                  "--duration", "3", "--audio", kSink, whole});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  {
    std::ifstream in(whole, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 7 / 10);
  }
  const CommandResult info = Avirec({"info", cut});
  EXPECT_EQ(info.exitCode, 1);
  EXPECT_NE(info.err.find("avirec repair " + cut + " completes it"), std::string::npos) << info.err;
  const CommandResult repaired = Avirec({"repair", cut, fixed});
  ASSERT_EQ(repaired.exitCode, 0) << repaired.err;
  EXPECT_NE(repaired.out.find("sound    48000 Hz, 16 bits, 2 channels"), std::string::npos) << repaired.out;
  std::vector<int16_t> samples;
  ASSERT_TRUE(DecodeSound(fixed, &samples));
  EXPECT_GT(samples.size(), 48000u * 2) << "more than a second of sound is kept";
  EXPECT_NE(ProbeSound(fixed).find("codec_name=pcm_s16le"), std::string::npos);
}

// The clapper's window on an Xvfb screen, recorded by avirec with the sound of
// the sink it clicks into: each click lies within 20 ms of its flash. (The
// flash is placed to the millisecond by the bars the window shows; a grab
// happens up to one pass of the capture loop, 10 ms, after its position
// begins, which the bound allows for.)
TEST_F(AvirecSoundTest, EachClickComesWithItsFlash) {
  AVIREC_SOUND_REQUIRE();
  WAYLAND_REQUIRE("Xvfb", "python3", SessionBin("clapper"), SessionBin("clapper_offsets.py"));
  std::string error;
  ASSERT_TRUE(m_pipewire.Start(&error)) << error;
  constexpr const char* kClapSink = "vartel-clapper-sink";
  ASSERT_TRUE(MakeNullSink(kClapSink, "Vartel clapper sink", &error)) << error;
  XvfbServer xvfb("640x480x24");
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ChildProcess clapper;
  ASSERT_TRUE(clapper.Start({SessionBin("clapper"), kClapSink, "1013"})) << clapper.error();
  std::string window;
  ASSERT_TRUE(WaitUntil([&] {
    const std::string log = clapper.Log();
    const size_t at = log.find("window ");
    if (at == std::string::npos || log.find('\n', at) == std::string::npos) return false;
    window = log.substr(at + 7, log.find('\n', at) - at - 7);
    return true;
  })) << clapper.Log();
  const std::string out = SessionWork("clapper.avi");
  const CommandResult r =
      Avirec({"record", "--window", window, "--fps", "25", "--audio", kClapSink, "--duration", "9", out});
  clapper.Stop();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const CommandResult offsets = RunCommand({"python3", SessionBin("clapper_offsets.py"), out});
  ASSERT_EQ(offsets.exitCode, 0) << offsets.err << offsets.out;
  int pairs = 0;
  std::istringstream lines(offsets.out);
  double flash = 0, click = 0, offsetMs = 0;
  while (lines >> flash >> click >> offsetMs) {
    SCOPED_TRACE("the flash at " + std::to_string(flash) + " s");
    EXPECT_LE(std::abs(offsetMs), 20.0);
    ++pairs;
  }
  // A flash a second from 1.5 s after the clapper's stream runs.
  EXPECT_GE(pairs, 5) << offsets.out;
}

}  // namespace
}  // namespace Vartel::Testing
