// The capture loop: pacing, the repeat of the kept frame, pause and resume.
#include <chrono>
#include <thread>

#include "recorder/RecorderTestUtil.h"
#include "support/Frames.h"
#include "support/RiffReader.h"
#include "support/Tools.h"

namespace Vartel::Testing {
namespace {

class CaptureLoopTest : public RecorderTest {
 protected:
  void Setup(Avi& rec, const std::string& path, int rate = 10) {
    ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), rate, 32, 16, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
  }
  int Cycles() { return env->Calls(Op::GetFileAttributes); }  // every cycle ends with a size check
};

// Waits until the capture thread has made two more passes, so that one whole
// pass began after the caller's change.
void WaitForPasses(FaultEnv& env) {
  const int target = env.Sleeps() + 2;
  while (env.Sleeps() < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(CaptureLoopTest, CyclesComeOnceAWholeIntervalHasPassed) {
  env->ClearFaults();  // a real capture thread, on hand-run clocks
  for (int rate = 1; rate <= 25; ++rate) {
    SCOPED_TRACE(testing::Message() << rate << " frames per second");
    const int32_t due = (1000 + rate - 1) / rate;  // 1000 / rate rounded up
    env->SetPacingClock(0);
    Avi rec;
    Setup(rec, dir.File("pace.avi"), rate);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    const int before = Cycles();
    env->SetPacingClock(due - 1);
    WaitForPasses(env.env());
    EXPECT_EQ(Cycles(), before) << "a cycle ran " << (due - 1) << " ms after setup";
    env->SetPacingClock(due);
    WaitForPasses(env.env());
    EXPECT_EQ(Cycles(), before + 1) << "no cycle " << due << " ms after setup";
  }
}

TEST_F(CaptureLoopTest, ThreeFramesPerSecond) {
  Avi rec;
  AviInspector look(rec);
  env->SetPacingClock(0);
  Setup(rec, dir.File("three.avi"), 3);
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  env->SetPacingClock(333);
  look.Poll();
  EXPECT_EQ(Cycles(), 0);
  env->SetPacingClock(334);
  look.Poll();
  EXPECT_EQ(Cycles(), 1);
}

TEST_F(CaptureLoopTest, OneHostFrameFillsEveryPosition) {
  env->ClearFaults();
  env->SetSleepAdvancesClocks(true);  // the capture thread's sleeps drive both clocks
  const std::string path = dir.File("one.avi");
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 7);
  {
    Avi rec;
    Setup(rec, path);
    const uint32_t start = env->MillisecondCounter();
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
    while (env->MillisecondCounter() - start < 3000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(info.start, 0u);
  ASSERT_GE(info.index.size(), 30u);
  for (size_t i = 0; i < info.index.size(); ++i) {
    EXPECT_EQ(info.index[i].size, frame.size()) << "position " << i << " holds no picture";
  }
}

// Host frames in bursts and silences: each lands at the position of its time,
// and silences are filled with the last frame.
TEST_F(CaptureLoopTest, IrregularHostFramesKeepWallTime) {
  if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string path = dir.File("irregular.avi");
  // Times (ms since the start) at which the host hands in a frame.
  const uint32_t handIn[] = {0, 10, 20, 100, 130, 700, 710, 720, 730, 1200, 1900};
  const uint32_t endMs = 2500;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<int> expected;  // for each position, the frame it should show
  {
    Avi rec;
    AviInspector look(rec);
    env->SetPacingClock(0);
    Setup(rec, path);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    size_t next = 0;
    int shown = -1;
    for (uint32_t t = 0; t <= endMs; t += 10) {
      bool wroteThisPosition = expected.size() > t / 100;
      if (next < std::size(handIn) && handIn[next] == t) {
        frames.push_back(MakeFrame(32, 16, 24, static_cast<int>(next)));
        ASSERT_EQ(rec.AddBitmap(static_cast<int>(frames.back().size()), frames.back().data()), AVIERR_OK);
        // At position 0 every frame replaces the last; later, the first of an interval stays.
        if (t / 100 == 0 || !wroteThisPosition) {
          expected.resize(t / 100 + 1, shown);
          expected[t / 100] = static_cast<int>(next);
        }
        shown = static_cast<int>(next);
        ++next;
      }
      look.Poll();  // a cycle every 100 ms repeats the kept frame at a new position
      if (expected.size() <= t / 100) expected.resize(t / 100 + 1, shown);
      env->AdvanceMs(10);
    }
  }
  std::vector<uint8_t> decoded;
  ASSERT_TRUE(DecodeFrames(path, "bgr24", &decoded));
  const size_t picture = 32 * 16 * 3;
  ASSERT_EQ(decoded.size(), picture * expected.size());
  for (size_t p = 0; p < expected.size(); ++p) {
    EXPECT_EQ(CountPixelDiffs(decoded.data() + p * picture, frames[expected[p]], 32, 16, 24), 0)
        << "position " << p << " should show frame " << expected[p];
  }
}

TEST_F(CaptureLoopTest, WithoutAKeptFrameCyclesOnlyCheckTheSize) {
  const std::string path = dir.File("nothing.avi");
  {
    Avi rec;
    AviInspector look(rec);
    env->SetPacingClock(0);
    Setup(rec, path);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    for (int i = 0; i < 5; ++i) {
      env->AdvanceMs(100);
      look.Poll();
    }
    EXPECT_EQ(Cycles(), 5);
  }
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_TRUE(info.index.empty());
}

TEST_F(CaptureLoopTest, PausedSpanStaysEmpty) {
  const std::string path = dir.File("pause.avi");
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  {
    Avi rec;
    AviInspector look(rec);
    env->SetPacingClock(0);
    Setup(rec, path);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
    auto run = [&](int ms) {
      for (int t = 0; t < ms; t += 10) {
        env->AdvanceMs(10);
        look.Poll();
      }
    };
    run(300);  // positions 1 to 3 repeated
    ASSERT_EQ(rec.PauseRec(), AVIERR_OK);
    EXPECT_FALSE(look.Recording());
    const int cycles = Cycles();
    run(500);
    EXPECT_EQ(Cycles(), cycles);  // no cycles, no size checks while paused
    ASSERT_EQ(rec.PauseRec(), AVIERR_OK);
    EXPECT_TRUE(look.Recording());
    look.Poll();  // more than an interval has passed: the first poll runs a cycle
    EXPECT_EQ(Cycles(), cycles + 1);
    run(200);
  }
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  // Positions 0-3 pictures, 4-7 empty (paused), 8-10 pictures.
  ASSERT_EQ(info.index.size(), 11u);
  for (size_t p = 0; p < info.index.size(); ++p) {
    const bool paused = p >= 4 && p <= 7;
    EXPECT_EQ(info.index[p].size == 0, paused) << "position " << p;
  }
}

}  // namespace
}  // namespace Vartel::Testing
