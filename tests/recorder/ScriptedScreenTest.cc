// Window recordings over a scripted screen, on test time and without an X
// server: a window that moves, resizes, is maximised or framed, leaves the
// screen, disappears and comes back, and a screen that stops answering. Each
// capture cycle's picture is read back from the file and compared with the
// picture the screen showed at that moment. The same recordings against a
// real X server are the recorder_x11 suites.
#include <optional>
#include <string>
#include <vector>

#include "recorder/RecorderTestUtil.h"
#include "support/Files.h"
#include "support/Frames.h"
#include "support/RiffReader.h"

namespace Vartel::Testing {
namespace {

constexpr int kScreenWidth = 320;
constexpr int kScreenHeight = 240;
constexpr int kFrameWidth = 64;
constexpr int kFrameHeight = 48;
constexpr uint64_t kWindow = 0x1a00007;
constexpr uint64_t kNeighbour = 0x1a0000b;  // another window: under the recorded one when set first

constexpr uint32_t kColours[4] = {0xD02010, 0x10B030, 0x2040E0, 0xE0D020};
constexpr uint32_t kOtherColours[4] = {0x602080, 0x808080, 0x10D0D0, 0xF08040};
constexpr uint32_t kNeighbourColours[4] = {0x404000, 0x004040, 0x400040, 0x204020};

constexpr uint32_t kVideoChunk = 0x62643030;  // "00db"

HWND Handle(uint64_t id) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(id)); }

ScriptedScreen::Window MakeWindow(RECT rect, const uint32_t (&quadrants)[4], bool maximized = false,
                                  std::optional<RECT> frameBounds = std::nullopt) {
  ScriptedScreen::Window w;
  w.rect = rect;
  for (int i = 0; i < 4; ++i) w.quadrants[i] = quadrants[i];
  w.maximized = maximized;
  w.frameBounds = frameBounds;
  return w;
}

// The frame that grabbing `from` gives: each pixel of the frame shows the
// pixel of the screen nearest to its centre, scaled from the rectangle to the
// frame's size, black off the screen; 24-bit pixels, bottom row first.
std::vector<uint8_t> ExpectedPicture(const ScriptedScreen& screen, RECT from) {
  const int64_t width = from.right - from.left, height = from.bottom - from.top;
  const int stride = DibStride(kFrameWidth, 24);
  std::vector<uint8_t> frame(static_cast<size_t>(stride) * kFrameHeight, 0);
  for (int row = 0; row < kFrameHeight; ++row) {
    const auto y = static_cast<int>(from.top + (2 * row + 1) * height / (2 * kFrameHeight));
    uint8_t* out = frame.data() + static_cast<size_t>(kFrameHeight - 1 - row) * static_cast<size_t>(stride);
    for (int col = 0; col < kFrameWidth; ++col) {
      const auto x = static_cast<int>(from.left + (2 * col + 1) * width / (2 * kFrameWidth));
      const uint32_t rgb = screen.Pixel(x, y);
      out[3 * col + 0] = static_cast<uint8_t>(rgb);
      out[3 * col + 1] = static_cast<uint8_t>(rgb >> 8);
      out[3 * col + 2] = static_cast<uint8_t>(rgb >> 16);
    }
  }
  return frame;
}

// Pixels of two 24-bit frames that differ; every pixel when their sizes do.
int PixelDiffs(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return kFrameWidth * kFrameHeight;
  const int stride = DibStride(kFrameWidth, 24);
  int diffs = 0;
  for (int row = 0; row < kFrameHeight; ++row) {
    for (int col = 0; col < kFrameWidth; ++col) {
      const size_t at = static_cast<size_t>(row) * static_cast<size_t>(stride) + 3 * static_cast<size_t>(col);
      if (a[at] != b[at] || a[at + 1] != b[at + 1] || a[at + 2] != b[at + 2]) ++diffs;
    }
  }
  return diffs;
}

bool AllBlack(const std::vector<uint8_t>& frame) {
  for (uint8_t b : frame) {
    if (b != 0) return false;
  }
  return true;
}

class ScriptedScreenTest : public RecorderTest {
 protected:
  void SetUp() override {
    RecorderTest::SetUp();
    env->UseScriptedScreen(screen);
  }

  // A window recording of kWindow at the frame's size, started.
  void Start(Avi& rec, const std::string& path) {
    ASSERT_EQ(
        rec.InitAvi(Widen(path).c_str(), 10, kFrameWidth, kFrameHeight, 24, Handle(kWindow), nullptr, 100, true, false),
        AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  }

  // One capture cycle: the first at the start, then each one interval later.
  void Cycle(Avi& rec) {
    if (m_cycles++ > 0) env->AdvanceMs(100);
    AviInspector(rec).Poll();
  }

  // The pictures of the file's video chunks, in order; the file must be whole.
  // The picture each position shows, as players show it: an empty position
  // shows the picture before it. The positions left empty go to *empty.
  static std::vector<std::vector<uint8_t>> Pictures(const std::string& path, std::vector<size_t>* empty = nullptr) {
    AviInfo info;
    const std::string problem = ReadAvi(path, &info);
    EXPECT_EQ(problem, "") << path;
    const std::vector<uint8_t> file = ReadFileBytes(path);
    std::vector<std::vector<uint8_t>> pictures;
    for (const AviChunk& chunk : info.chunks) {
      if (chunk.id != kVideoChunk) continue;
      if (chunk.size == 0 && !pictures.empty()) {
        if (empty != nullptr) empty->push_back(pictures.size());
        pictures.push_back(pictures.back());
      } else {
        pictures.push_back(ChunkBody(file, chunk.offset, chunk.size));
      }
    }
    EXPECT_EQ(info.length, pictures.size()) << "positions in the stream header";
    return pictures;
  }

  std::shared_ptr<ScriptedScreen> screen = std::make_shared<ScriptedScreen>(kScreenWidth, kScreenHeight);
  int m_cycles = 0;
};

// One recording in which the window moves, resizes, is maximised, gets a
// frame and leaves the screen, one step per capture cycle: each picture is
// the part of the screen the window covers then, held within the screen.
TEST_F(ScriptedScreenTest, PictureFollowsTheWindow) {
  struct Step {
    const char* what;
    RECT window;
    bool maximized;
    std::optional<RECT> frameBounds;
    std::optional<RECT> grabbed;  // what the picture shows; none: nothing is grabbed, the last picture stays
  };
  const Step steps[] = {
      {"inside the screen, at the frame's size", {40, 30, 104, 78}, false, std::nullopt, RECT{40, 30, 104, 78}},
      {"moved over the window below it", {180, 80, 244, 128}, false, std::nullopt, RECT{180, 80, 244, 128}},
      {"past the right and bottom edges: held a pixel past them",
       {288, 216, 352, 264},
       false,
       std::nullopt,
       RECT{288, 216, 321, 241}},
      {"past the left edge: held a pixel before it", {-30, 20, 34, 68}, false, std::nullopt, RECT{-1, 20, 34, 68}},
      {"above the top edge: held at it", {40, -20, 104, 28}, false, std::nullopt, RECT{40, 0, 104, 28}},
      {"resized smaller: scaled up", {100, 100, 132, 124}, false, std::nullopt, RECT{100, 100, 132, 124}},
      {"resized larger than the screen: the part on it", {0, 0, 640, 480}, false, std::nullopt, RECT{0, 0, 321, 241}},
      {"maximised, its frame past the left and top edges: brought onto the screen",
       {-8, -8, 312, 232},
       true,
       std::nullopt,
       RECT{0, 0, 304, 224}},
      {"in a window manager's frame: its visible bounds",
       {40, 30, 104, 78},
       false,
       RECT{36, 10, 108, 82},
       RECT{36, 10, 108, 82}},
      {"off the screen altogether", {400, 300, 464, 348}, false, std::nullopt, std::nullopt},
      {"back on the screen", {10, 150, 74, 198}, false, std::nullopt, RECT{10, 150, 74, 198}},
  };
  screen->SetWindow(kNeighbour, MakeWindow({150, 60, 250, 140}, kNeighbourColours));
  screen->SetWindow(kWindow, MakeWindow(steps[0].window, kColours));

  Avi rec;
  const std::string path = dir.File("follow.avi");
  Start(rec, path);
  std::vector<std::vector<uint8_t>> expected;
  for (const Step& step : steps) {
    screen->SetWindow(kWindow, MakeWindow(step.window, kColours, step.maximized, step.frameBounds));
    expected.push_back(step.grabbed ? ExpectedPicture(*screen, *step.grabbed) : expected.back());
    Cycle(rec);
  }
  ASSERT_EQ(rec.StopRec(), AVIERR_OK);

  std::vector<size_t> empty;
  const auto pictures = Pictures(path, &empty);
  ASSERT_EQ(pictures.size(), std::size(steps));
  std::vector<size_t> ungrabbed;
  for (size_t i = 0; i < std::size(steps); ++i) {
    if (!steps[i].grabbed) ungrabbed.push_back(i);
  }
  EXPECT_EQ(empty, ungrabbed) << "positions written with nothing grabbed";
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].what);
    ASSERT_FALSE(AllBlack(expected[i])) << "the step shows nothing of the window";
    EXPECT_EQ(PixelDiffs(pictures[i], expected[i]), 0) << "pixels that differ from the screen's";
  }
}

// The window, or the screen, stops answering for a few cycles and then comes
// back elsewhere: meanwhile nothing is written (nothing is invented: players
// go on showing the last picture grabbed), the recording goes on, and the
// file completes with every position.
TEST_F(ScriptedScreenTest, PositionsStayEmptyWhileTheWindowCannotBeGrabbed) {
  struct Case {
    const char* what;
    void (*lose)(ScriptedScreen&);
    void (*regain)(ScriptedScreen&);
  };
  const Case cases[] = {
      {"the window is destroyed, and another takes its id", [](ScriptedScreen& s) { s.RemoveWindow(kWindow); },
       [](ScriptedScreen& s) {
         s.SetWindow(kWindow, MakeWindow({200, 120, 264, 168}, kOtherColours));
       }},
      {"the window system goes away and comes back", [](ScriptedScreen& s) { s.SetReachable(false); },
       [](ScriptedScreen& s) {
         s.SetWindow(kWindow, MakeWindow({200, 120, 264, 168}, kOtherColours));
         s.SetReachable(true);
       }},
      {"the screen refuses copies while the window still answers", [](ScriptedScreen& s) { s.SetGrabsRefused(true); },
       [](ScriptedScreen& s) {
         s.SetWindow(kWindow, MakeWindow({200, 120, 264, 168}, kOtherColours));
         s.SetGrabsRefused(false);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    screen->SetReachable(true);
    screen->SetGrabsRefused(false);
    screen->SetWindow(kWindow, MakeWindow({40, 30, 104, 78}, kColours));
    const std::vector<uint8_t> before = ExpectedPicture(*screen, {40, 30, 104, 78});

    Avi rec;
    const std::string path = dir.File("lost" + std::to_string(n++) + ".avi");
    m_cycles = 0;
    Start(rec, path);
    Cycle(rec);
    Cycle(rec);
    c.lose(*screen);
    // Moved while lost, so that a grab made meanwhile would show.
    Cycle(rec);
    Cycle(rec);
    Cycle(rec);
    c.regain(*screen);
    const std::vector<uint8_t> after = ExpectedPicture(*screen, {200, 120, 264, 168});
    Cycle(rec);
    Cycle(rec);
    ASSERT_EQ(rec.StopRec(), AVIERR_OK);

    std::vector<size_t> empty;
    const auto pictures = Pictures(path, &empty);
    ASSERT_EQ(pictures.size(), 7u);
    EXPECT_EQ(empty, (std::vector<size_t>{2, 3, 4}));
    ASSERT_GT(PixelDiffs(before, after), 0);
    for (size_t i = 0; i < pictures.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "position " << i);
      EXPECT_EQ(PixelDiffs(pictures[i], i < 5 ? before : after), 0);
    }
  }
}

// With no window system when the recording is set up there is no screen to
// grab: cycles write nothing rather than blank pictures, and the file
// completes empty.
TEST_F(ScriptedScreenTest, NoScreenAtSetupWritesNothing) {
  screen->SetWindow(kWindow, MakeWindow({40, 30, 104, 78}, kColours));
  screen->SetReachable(false);
  Avi rec;
  const std::string path = dir.File("none.avi");
  Start(rec, path);
  Cycle(rec);
  screen->SetReachable(true);  // too late: the recording has no screen
  Cycle(rec);
  Cycle(rec);
  ASSERT_EQ(rec.StopRec(), AVIERR_OK);
  EXPECT_EQ(screen->Grabs(), 0);
  EXPECT_TRUE(Pictures(path).empty());
}

// The capture thread itself, on test time, while the test moves the window
// under another one that covers part of its new place: every picture shows
// the window where it was at one moment or the other, in that order, and both
// places appear. The one cycle that asked for the window's place before the
// move and grabbed after it shows the old place as the screen is then.
TEST_F(ScriptedScreenTest, CaptureThreadFollowsAMove) {
  env->ClearFaults();
  env->SetSleepAdvancesClocks(true);
  const RECT from{40, 30, 104, 78}, to{220, 160, 284, 208};
  screen->SetWindow(kWindow, MakeWindow(from, kColours));
  screen->SetWindow(kNeighbour, MakeWindow({250, 140, 300, 190}, kNeighbourColours));  // set last: on top
  const std::vector<uint8_t> first = ExpectedPicture(*screen, from);
  Avi rec;
  const std::string path = dir.File("thread.avi");
  Start(rec, path);
  ASSERT_TRUE(WaitForSleeps(env.env(), env->Sleeps() + 30));
  screen->SetWindow(kWindow, MakeWindow(to, kColours));
  const std::vector<uint8_t> second = ExpectedPicture(*screen, to);
  const std::vector<uint8_t> straddling = ExpectedPicture(*screen, from);
  ASSERT_TRUE(WaitForSleeps(env.env(), env->Sleeps() + 30));
  ASSERT_EQ(rec.StopRec(), AVIERR_OK);

  ASSERT_GT(PixelDiffs(first, second), 0);
  ASSERT_GT(PixelDiffs(first, straddling), 0);
  ASSERT_GT(PixelDiffs(second, straddling), 0);
  const auto pictures = Pictures(path);
  ASSERT_GE(pictures.size(), 3u);
  EXPECT_EQ(PixelDiffs(pictures.front(), first), 0);
  EXPECT_EQ(PixelDiffs(pictures.back(), second), 0);
  enum { kFirst, kStraddling, kSecond } seen = kFirst;
  for (size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "position " << i);
    if (PixelDiffs(pictures[i], second) == 0) {
      seen = kSecond;
    } else if (seen == kFirst && PixelDiffs(pictures[i], straddling) == 0) {
      seen = kStraddling;
    } else {
      EXPECT_EQ(seen, kFirst) << "a picture of the old place after the new one";
      EXPECT_EQ(PixelDiffs(pictures[i], first), 0);
    }
  }
}

}  // namespace
}  // namespace Vartel::Testing
