// The capture loop: pacing, the repeat of the kept frame, pause and resume.
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "recorder/RecorderTestUtil.h"
#include "support/Frames.h"
#include "support/RiffReader.h"
#include "support/Tools.h"

namespace Vartel::Testing {
namespace {

class CaptureLoopTest : public RecorderTest {
 protected:
  void SetUpRecorder(Avi& rec, const std::string& path, int rate = 10) {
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

// Position k begins ceil(k x 1000 / rate) ms after the start; a cycle runs at
// the first pass at or after that, once for each position.
TEST_F(CaptureLoopTest, ACycleRunsOnceEachPositionHasBegun) {
  env->ClearFaults();  // a real capture thread, on hand-run clocks
  for (int rate = 1; rate <= 25; ++rate) {
    SCOPED_TRACE(testing::Message() << rate << " frames per second");
    const uint32_t start = 100000;
    const uint32_t due = (1000 + rate - 1) / rate;  // position 1 begins
    env->SetMillisecondCounter(start);
    Avi rec;
    SetUpRecorder(rec, dir.File("pace.avi"), rate);
    const int before = Cycles();
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    WaitForPasses(env.env());
    EXPECT_EQ(Cycles(), before + 1) << "position 0 was not captured at the start";
    env->SetMillisecondCounter(start + due - 1);
    WaitForPasses(env.env());
    EXPECT_EQ(Cycles(), before + 1) << "a cycle ran " << (due - 1) << " ms after the start";
    env->SetMillisecondCounter(start + due);
    WaitForPasses(env.env());
    EXPECT_EQ(Cycles(), before + 2) << "no cycle " << due << " ms after the start";
    // A stall over many positions is made up by one cycle, not a burst.
    env->SetMillisecondCounter(start + 5000);
    WaitForPasses(env.env());
    WaitForPasses(env.env());
    EXPECT_EQ(Cycles(), before + 3);
  }
}

TEST_F(CaptureLoopTest, ThreeFramesPerSecond) {
  Avi rec;
  AviInspector look(rec);
  SetUpRecorder(rec, dir.File("three.avi"), 3);
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  look.Poll();
  EXPECT_EQ(Cycles(), 1);  // position 0
  env->AdvanceMs(333);
  look.Poll();
  EXPECT_EQ(Cycles(), 1);
  env->AdvanceMs(1);
  look.Poll();
  EXPECT_EQ(Cycles(), 2);  // position 1 begins at 334 ms
  look.Poll();
  EXPECT_EQ(Cycles(), 2);
}

// The capture thread on test time: every pass sleeps 10 ms of it. Whatever
// the rate, each position gets a picture of its own; a loop that measured each
// interval from the poll that ran the last cycle would drift behind and leave
// positions empty at rates whose interval is not a multiple of 10 ms.
TEST_F(CaptureLoopTest, OneHostFrameFillsEveryPosition) {
  env->ClearFaults();
  env->SetSleepAdvancesClocks(true);
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 7);
  for (int rate : {3, 7, 10, 25}) {
    SCOPED_TRACE(testing::Message() << rate << " frames per second");
    const std::string path = dir.File("one.avi");
    {
      Avi rec;
      SetUpRecorder(rec, path, rate);
      // Handed in before the start, the frame is at position 0 however far the
      // capture thread's sleeps have moved the clock by then; the recording
      // goes on from position 1.
      ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
      const uint32_t start = env->MillisecondCounter();
      ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
      while (env->MillisecondCounter() - start < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    AviInfo info;
    ASSERT_EQ(ReadAvi(path, &info), "");
    EXPECT_EQ(info.start, 0u);
    ASSERT_GE(info.index.size(), 10u * rate);
    for (size_t i = 0; i < info.index.size(); ++i) {
      EXPECT_EQ(info.index[i].size, frame.size()) << "position " << i << " holds no picture";
    }
  }
}

// A scripted screen whose screens note the millisecond counter at each grab.
class TimedScreen : public ScriptedScreen {
 public:
  TimedScreen(int width, int height) : ScriptedScreen(width, height) {}

  std::unique_ptr<Vartel::Platform::Display::Screen> OpenScreen() override {
    auto inner = ScriptedScreen::OpenScreen();
    if (inner == nullptr) return nullptr;
    return std::make_unique<Timed>(std::move(inner), this);
  }
  std::vector<uint32_t> GrabTimes() const {
    std::lock_guard lock(m_timesMutex);
    return m_times;
  }

 private:
  class Timed : public Vartel::Platform::Display::Screen {
   public:
    Timed(std::unique_ptr<Screen> inner, TimedScreen* owner) : m_inner(std::move(inner)), m_owner(owner) {}
    bool Size(int* width, int* height) override { return m_inner->Size(width, height); }
    bool Grab(int x, int y, int width, int height, Vartel::Platform::Display::ImageView* image) override {
      m_owner->Note();
      return m_inner->Grab(x, y, width, height, image);
    }
    bool GrabWithCursor(int x, int y, int width, int height, Vartel::Platform::Display::ImageView* image,
                        Vartel::Platform::Display::CursorImage* cursor) override {
      m_owner->Note();
      return m_inner->GrabWithCursor(x, y, width, height, image, cursor);
    }

   private:
    std::unique_ptr<Screen> m_inner;
    TimedScreen* m_owner;
  };
  void Note() {
    std::lock_guard lock(m_timesMutex);
    m_times.push_back(Vartel::Platform::CurrentEnv()->MillisecondCounter());
  }

  mutable std::mutex m_timesMutex;
  std::vector<uint32_t> m_times;  // guarded by m_timesMutex
};

// The position of elapsed ms at rate, by the recorder's own rule.
uint32_t PositionAt(uint32_t elapsedMs, int rate) {
  return static_cast<uint32_t>((static_cast<double>(elapsedMs) / 1000.0) * rate);
}

// Above 25 frames a second the capture thread, on test time, wakes at the
// start of each position instead of on the 10 ms grid: every grab comes in
// the first millisecond of its position, and every position gets one. On
// the grid, 30 frames a second would grab position 1 at 40 ms, 7 ms late.
TEST_F(CaptureLoopTest, AboveTwentyFiveEachPositionIsGrabbedAtItsStart) {
  env->ClearFaults();
  env->SetSleepAdvancesClocks(true);
  constexpr uint64_t kWindow = 0x400001;
  for (int rate : {26, 30, 48, 60}) {
    SCOPED_TRACE(testing::Message() << rate << " frames per second");
    auto screen = std::make_shared<TimedScreen>(320, 240);
    ScriptedScreen::Window window;
    window.rect = RECT{10, 10, 74, 58};
    window.quadrants[0] = 0xFF0000;
    screen->SetWindow(kWindow, window);
    env->UseScriptedScreen(screen);
    const std::string path = dir.File("due.avi");
    uint32_t start = 0;
    {
      Avi rec;
      ASSERT_EQ(rec.SetMaxFrameRate(60), AVIERR_OK);
      ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), rate, 64, 48, 24, reinterpret_cast<HWND>(kWindow), nullptr, 100, true,
                            false),
                AVIERR_OK);
      start = env->MillisecondCounter();
      ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
      while (env->MillisecondCounter() - start < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(rec.StopRec(), AVIERR_OK);
    }
    env->UseScriptedScreen(nullptr);
    const std::vector<uint32_t> times = screen->GrabTimes();
    ASSERT_GE(times.size(), static_cast<size_t>(2 * rate));
    for (size_t i = 0; i < times.size(); ++i) {
      // StartRec may come a little after the thread's own clock has moved:
      // positions count from the start the recorder took.
      const uint32_t elapsed = times[i] - start;
      EXPECT_EQ(PositionAt(elapsed, rate), i) << "grab " << i << " at " << elapsed << " ms";
      if (elapsed > 0) {
        EXPECT_LT(PositionAt(elapsed - 1, rate), i) << "grab " << i << " at " << elapsed << " ms";
      }
    }
    AviInfo info;
    ASSERT_EQ(ReadAvi(path, &info), "");
    EXPECT_EQ(info.rate, static_cast<uint32_t>(rate));
    for (size_t i = 0; i < info.index.size(); ++i) {
      EXPECT_EQ(info.index[i].size, 64u * 48 * 3) << "position " << i << " holds no picture";
    }
  }
}

// On real threads and the real clocks, a 60 frames a second window recording
// gets its pictures from the capture thread while the host starts, pauses,
// resumes and stops it. How many positions a busy machine lets the thread
// reach is not this test's business; that it reaches most of them at 60 a
// second, and that the host's calls get through, is.
TEST(CaptureLoopRealTimeTest, SixtyFramesASecondFillTheirPositions) {
  ScopedFaultEnv env;  // the real clocks, a scripted screen
  TempDir dir;
  constexpr uint64_t kWindow = 0x400002;
  auto screen = std::make_shared<ScriptedScreen>(320, 240);
  ScriptedScreen::Window window;
  window.rect = RECT{0, 0, 64, 48};
  window.quadrants[1] = 0x00FF00;
  screen->SetWindow(kWindow, window);
  env->UseScriptedScreen(screen);
  const std::string path = dir.File("sixty.avi");
  const auto begin = std::chrono::steady_clock::now();
  {
    Avi rec;
    ASSERT_EQ(rec.SetMaxFrameRate(60), AVIERR_OK);
    ASSERT_EQ(
        rec.InitAvi(Widen(path).c_str(), 60, 64, 48, 24, reinterpret_cast<HWND>(kWindow), nullptr, 100, true, false),
        AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(rec.PauseRec(), AVIERR_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(rec.PauseRec(), AVIERR_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(rec.StopRec(), AVIERR_OK);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  env->UseScriptedScreen(nullptr);
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(info.rate, 60u);
  size_t pictures = 0;
  for (const AviIndexEntry& e : info.index) pictures += e.size > 0 ? 1 : 0;
  // About 2 s were recorded (the pause leaves its 0.1 s empty).
  EXPECT_GE(info.index.size(), 110u);
  EXPECT_LE(info.index.size(), static_cast<size_t>(std::ceil(seconds * 60)) + 1);
  EXPECT_GE(pictures, info.index.size() * 3 / 4) << "of " << info.index.size() << " positions";
}

// Host frames in bursts and silences: each position holds the first frame
// handed in for it, or, when it ends without one, the repeat of the frame
// handed in last; silences are filled with the last frame.
TEST_F(CaptureLoopTest, IrregularHostFramesKeepWallTime) {
  if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string path = dir.File("irregular.avi");
  // Times (ms since the start) at which the host hands in frame i; the loop
  // below hands in the frames of a time before it polls.
  const uint32_t handIn[] = {0, 10, 20, 100, 130, 700, 710, 720, 730, 1200, 1900};
  const uint32_t endMs = 2600;  // position 25 has ended
  // The frame each position 0 to 25 shows.
  const int expected[] = {0, 3, 4, 4, 4, 4, 4, 5, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 10, 10, 10, 10, 10, 10, 10};
  std::vector<std::vector<uint8_t>> frames;
  {
    Avi rec;
    AviInspector look(rec);
    SetUpRecorder(rec, path);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    size_t next = 0;
    for (uint32_t t = 0; t <= endMs; t += 10) {
      if (next < std::size(handIn) && handIn[next] == t) {
        frames.push_back(MakeFrame(32, 16, 24, static_cast<int>(next)));
        ASSERT_EQ(rec.AddBitmap(static_cast<int>(frames.back().size()), frames.back().data()), AVIERR_OK);
        ++next;
      }
      look.Poll();
      env->AdvanceMs(10);
    }
  }
  std::vector<uint8_t> decoded;
  ASSERT_TRUE(DecodeFrames(path, "bgr24", &decoded));
  const size_t picture = 32 * 16 * 3;
  ASSERT_EQ(decoded.size(), picture * std::size(expected));
  for (size_t p = 0; p < std::size(expected); ++p) {
    EXPECT_EQ(CountPixelDiffs(decoded.data() + p * picture, frames[expected[p]], 32, 16, 24), 0)
        << "position " << p << " should show frame " << expected[p];
  }
}

TEST_F(CaptureLoopTest, WithoutAKeptFrameCyclesOnlyCheckTheSize) {
  const std::string path = dir.File("nothing.avi");
  {
    Avi rec;
    AviInspector look(rec);
    SetUpRecorder(rec, path);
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
    SetUpRecorder(rec, path);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
    auto run = [&](int ms) {
      for (int t = 0; t < ms; t += 10) {
        env->AdvanceMs(10);
        look.Poll();
      }
    };
    run(300);  // positions 1 and 2 repeated; 3 has begun
    ASSERT_EQ(rec.PauseRec(), AVIERR_OK);
    const int cycles = Cycles();
    run(500);
    EXPECT_EQ(Cycles(), cycles);  // no cycles, no size checks while paused
    ASSERT_EQ(rec.PauseRec(), AVIERR_OK);
    look.Poll();  // more than an interval has passed: the first poll runs a cycle
    EXPECT_EQ(Cycles(), cycles + 1);
    run(200);  // positions 8 and 9 repeated; 10 has begun
  }
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  // Positions 0-2 pictures, 3-7 empty (they ended while paused), 8-9 pictures.
  ASSERT_EQ(info.index.size(), 10u);
  for (size_t p = 0; p < info.index.size(); ++p) {
    const bool paused = p >= 3 && p <= 7;
    EXPECT_EQ(info.index[p].size == 0, paused) << "position " << p;
  }
}

}  // namespace
}  // namespace Vartel::Testing
