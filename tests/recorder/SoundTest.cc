// Sound beside the picture: sound handed in (or delivered by a source) lands
// on the pictures' time line by wall time, in a sound stream of every file of
// the recording, and readers other than ours read it.
//
// Most sound here is a clock: every sample holds the wall time it was
// captured at (milliseconds, modulo kCodeSpan, plus one so that silence
// stands out), so that whatever a file holds at a sample position says how
// far that position is from where the sound was captured.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RecorderTestUtil.h"
#include "recorder/SoundSource.h"
#include "support/Frames.h"
#include "support/RiffReader.h"
#include "support/Tools.h"

namespace Vartel::Testing {
namespace {

using Vartel::Multimedia::Video::SoundFormat;
using Vartel::Multimedia::Video::SoundSource;

constexpr int kWidth = 16, kHeight = 16, kBits = 24;
constexpr int kFrameRate = 25;
constexpr double kFrameMs = 1000.0 / kFrameRate;
constexpr int kCodeSpan = 30000;

int16_t Code(double wallMs) { return static_cast<int16_t>(1 + std::llround(wallMs) % kCodeSpan); }

// How far the wall time coded in value lies from wallMs, in milliseconds
// (the code wraps: the nearer way round).
double CodeDistance(int16_t value, double wallMs) {
  const double coded = value - 1;
  double d = std::fmod(std::fabs(coded - std::fmod(wallMs, kCodeSpan)), kCodeSpan);
  return std::min(d, kCodeSpan - d);
}

// The sound a file holds, read from its 01wb chunks in file order.
std::vector<int16_t> FileSound(const std::string& path, const AviInfo& info) {
  std::ifstream in(path, std::ios::binary);
  std::vector<int16_t> sound;
  for (const AviChunk& c : info.chunks) {
    if (c.id != mmioFOURCC('0', '1', 'w', 'b')) continue;
    const size_t at = sound.size();
    sound.resize(at + c.size / 2);
    in.seekg(static_cast<std::streamoff>(c.offset + 8));
    in.read(reinterpret_cast<char*>(sound.data() + at), c.size);
  }
  return sound;
}

// A source whose clock runs at (1 + drift) times the wall clock's: block k of
// frames samples was captured from wall time origin + k * frames / (rate *
// (1 + drift)), and holds the wall time of each of its samples.
struct DriftingSource {
  uint32_t rate;
  double drift;
  size_t frames;
  double originMs;

  double StartMs(int64_t k) const { return originMs + 1000.0 * k * frames / (rate * (1 + drift)); }
  std::vector<int16_t> Block(int64_t k) const {
    std::vector<int16_t> block(frames);
    for (size_t i = 0; i < frames; ++i) block[i] = Code(StartMs(k) + 1000.0 * i / (rate * (1 + drift)));
    return block;
  }
};

class SoundTest : public RecorderTest {
 protected:
  void Init(Avi& rec, const std::string& name, int maxMB = 500) {
    ASSERT_EQ(
        rec.InitAvi(dir.WFile(name).c_str(), kFrameRate, kWidth, kHeight, kBits, nullptr, nullptr, maxMB, true, false),
        AVIERR_OK);
  }
  // Hands in a frame for the position of now.
  void Frame(Avi& rec, int seed = 1) {
    std::vector<uint8_t> frame = MakeFrame(kWidth, kHeight, kBits, seed);
    ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
  }
  // Reads and checks the file; the sound it holds.
  std::vector<int16_t> Read(const std::string& name, AviInfo* info) {
    const std::string error = ReadAvi(dir.File(name), info);
    EXPECT_EQ(error, "") << name;
    EXPECT_TRUE(info->hasAudio) << name;
    return FileSound(dir.File(name), *info);
  }
  double NowMs() { return static_cast<double>(timeGetTime()); }

  // Runs a recording of seconds on the stepped clocks: a frame at the start
  // of every position, and the source's blocks handed in 3 ms after their
  // last sample, except that every burstEvery blocks, burst blocks are held
  // back and handed in together (each with its own capture time).
  void Record(Avi& rec, const DriftingSource& source, double seconds, int burstEvery = 0, int burst = 0) {
    const double endMs = source.originMs + 1000.0 * seconds;
    int64_t p = 1;  // position 0's frame came with the start
    int64_t k = 0;
    auto deliveryMs = [&](int64_t block) {
      int64_t due = block;
      if (burstEvery > 0 && block % burstEvery < burst) due = block - block % burstEvery + burst;
      return std::ceil(source.StartMs(due + 1)) + 3;
    };
    for (;;) {
      const double frameMs = source.originMs + std::ceil(p * kFrameMs);
      const double blockMs = deliveryMs(k);
      const double next = std::min(frameMs, blockMs);
      if (next >= endMs) break;
      const double now = NowMs();
      if (next > now) env->AdvanceMs(static_cast<uint32_t>(next - now));
      if (frameMs <= blockMs) {
        Frame(rec, static_cast<int>(p));
        ++p;
      } else {
        std::vector<int16_t> block = source.Block(k);
        ASSERT_EQ(rec.AddSound(block.data(), static_cast<int>(source.frames), source.StartMs(k)), AVIERR_OK);
        ++k;
      }
    }
  }
};

TEST_F(SoundTest, ASourceOffTheWallClockStaysWithinOneFrameOfThePicturesForAnHour) {
  struct Case {
    const char* what;
    double drift;
    int burstEvery, burst;
  };
  const Case cases[] = {
      {"a source 0.5 % fast", 0.005, 0, 0},
      {"a source 0.5 % slow", -0.005, 0, 0},
      {"a source 0.5 % fast whose blocks come in bursts of a quarter second", 0.005, 400, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("hour") + std::to_string(&c - cases) + ".avi";
    constexpr uint32_t kRate = 8000;
    constexpr double kSeconds = 3600;
    const double originMs = NowMs();
    {
      Avi rec;
      Init(rec, name);
      ASSERT_EQ(rec.SetSoundFormat(kRate, 1), AVIERR_OK);
      ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
      Frame(rec, 0);
      const DriftingSource source{kRate, c.drift, 160, originMs};
      Record(rec, source, kSeconds, c.burstEvery, c.burst);
      Avi::SoundStatus status;
      ASSERT_EQ(rec.GetSoundStatus(&status), AVIERR_OK);
      // The correction shows: samples dropped for a fast source, repeated for a slow one.
      EXPECT_NEAR(status.dDriftPpm, c.drift * 1e6, 1000);
      EXPECT_GT(c.drift > 0 ? status.nDropped : status.nInserted, 0);
      EXPECT_EQ(c.drift > 0 ? status.nInserted : status.nDropped, 0);
      ASSERT_EQ(rec.StopRec(), AVIERR_OK);
    }
    AviInfo info;
    const std::vector<int16_t> sound = Read(name, &info);
    EXPECT_EQ(info.audioStart, 0u);
    EXPECT_EQ(info.length, static_cast<uint32_t>(kSeconds * kFrameRate));
    // The sound spans the recording, within a frame.
    EXPECT_NEAR(static_cast<double>(sound.size()), kSeconds * kRate, kRate / kFrameRate);
    ASSERT_EQ(sound.size(), info.audioLength);
    // At every second, the sound there was captured at that second of the
    // recording, as the picture there was, within one frame interval.
    double worst = 0;
    for (int s = 1; s < kSeconds; ++s) {
      const size_t n = static_cast<size_t>(s) * kRate;
      ASSERT_LT(n, sound.size());
      const double off = CodeDistance(sound[n], originMs + 1000.0 * s);
      worst = std::max(worst, off);
      ASSERT_LE(off, kFrameMs) << "at second " << s;
    }
    RecordProperty(std::string("worst_ms_") + std::to_string(&c - cases), std::to_string(worst));
  }
}

}  // namespace
}  // namespace Vartel::Testing
