// Recording control: start, start in a new file, the pause toggle, and a
// capture thread that cannot be made.
#include <cstring>
#include <filesystem>

#include "recorder/RecorderTestUtil.h"
#include "support/Frames.h"
#include "support/RiffReader.h"

namespace Vartel::Testing {
namespace {

class ControlTest : public RecorderTest {
 protected:
  void Setup(Avi& rec, const std::string& path) {
    ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
  }
  static HRESULT Add(Avi& rec, std::vector<uint8_t>& frame) {
    return rec.AddBitmap(static_cast<int>(frame.size()), frame.data());
  }
};

TEST_F(ControlTest, StartSetsTheOriginOfTheTimeLine) {
  Avi rec;
  AviInspector look(rec);
  Setup(rec, dir.File("origin.avi"));
  env->SetMillisecondCounter(50000);
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  EXPECT_EQ(look.StartTime(), 50000u);
  EXPECT_TRUE(look.Recording());
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  env->AdvanceMs(250);
  ASSERT_EQ(Add(rec, frame), AVIERR_OK);
  EXPECT_EQ(look.FramePos(), 2u);
}

TEST_F(ControlTest, TheCurrentNameDoesNotReopenTheFile) {
  const std::string path = dir.File("same.avi");
  Avi rec;
  Setup(rec, path);
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  ASSERT_EQ(Add(rec, frame), AVIERR_OK);
  const int opens = env->Calls(Op::AVIFileOpen);
  ASSERT_EQ(rec.StartRec(Widen(path)), AVIERR_OK);
  EXPECT_EQ(env->Calls(Op::AVIFileOpen), opens);
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(info.index.size(), 1u);
}

TEST_F(ControlTest, ANewNameCompletesTheFileAndGoesOnInTheNewOne) {
  const std::string first = dir.File("first.avi"), second = dir.File("second.avi");
  Avi rec;
  AviInspector look(rec);
  Setup(rec, first);
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  for (int i = 0; i < 3; ++i, env->AdvanceMs(100)) ASSERT_EQ(Add(rec, frame), AVIERR_OK);
  ASSERT_EQ(rec.StartRec(Widen(second)), AVIERR_OK);
  EXPECT_TRUE(look.Recording());
  EXPECT_EQ(look.FileName(), Widen(second));
  EXPECT_EQ(look.BaseFileName(), Widen(second));
  ASSERT_EQ(Add(rec, frame), AVIERR_OK);
  EXPECT_EQ(look.FramePos(), 0u);  // the time line restarted
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(first, &info), "");
  EXPECT_EQ(info.index.size(), 3u);
  ASSERT_EQ(ReadAvi(second, &info), "");
  EXPECT_EQ(info.index.size(), 1u);
}

TEST_F(ControlTest, ANameDifferingOnlyInCaseIsANewName) {
  const std::string lower = dir.File("case.avi"), upper = dir.File("CASE.avi");
  Avi rec;
  Setup(rec, lower);
  const int opens = env->Calls(Op::AVIFileOpen);
  ASSERT_EQ(rec.StartRec(Widen(upper)), AVIERR_OK);
  EXPECT_EQ(env->Calls(Op::AVIFileOpen), opens + 1);
  EXPECT_TRUE(std::filesystem::exists(upper));
}

TEST_F(ControlTest, ANewNameThatCannotBeOpened) {
  Avi rec;
  AviInspector look(rec);
  Setup(rec, dir.File("ok.avi"));
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  const std::wstring bad = dir.WFile("missing/bad.avi");
  EXPECT_EQ(rec.StartRec(bad), AVIERR_ERROR);
  EXPECT_FALSE(look.Recording());
  EXPECT_EQ(look.FileName(), bad);
  EXPECT_EQ(look.BaseFileName(), bad);
  EXPECT_FALSE(look.HasFile());
  AviInfo info;
  EXPECT_EQ(ReadAvi(dir.File("ok.avi"), &info), "");  // completed
  // The current (failed) name again, or none: no file to record into.
  EXPECT_EQ(rec.StartRec(bad), AVIERR_ERROR);
  EXPECT_EQ(rec.StartRec(L""), AVIERR_ERROR);
}

TEST_F(ControlTest, RestartingTheTimeLineKeepsTheLastWrittenPosition) {
  Avi rec;
  AviInspector look(rec);
  Setup(rec, dir.File("restart.avi"));
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  env->AdvanceMs(500);
  ASSERT_EQ(Add(rec, frame), AVIERR_OK);
  ASSERT_EQ(look.LastWrittenPos(), 5u);
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  env->AdvanceMs(300);
  ASSERT_EQ(Add(rec, frame), AVIERR_OK);  // position 3: not new, only kept
  EXPECT_EQ(look.FramePos(), 3u);
  EXPECT_EQ(look.LastWrittenPos(), 5u);
  env->AdvanceMs(300);
  ASSERT_EQ(Add(rec, frame), AVIERR_OK);  // position 6 is new
  EXPECT_EQ(look.LastWrittenPos(), 6u);
}

TEST_F(ControlTest, PositionZeroAfterARestartCannotGoBackInTheFile) {
  const std::string path = dir.File("back.avi");
  Avi rec;
  AviInspector look(rec);
  Setup(rec, path);
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  std::vector<uint8_t> first = MakeFrame(32, 16, 24, 1), again = MakeFrame(32, 16, 24, 2);
  ASSERT_EQ(Add(rec, first), AVIERR_OK);
  env->AdvanceMs(500);
  ASSERT_EQ(Add(rec, first), AVIERR_OK);  // position 5
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  // Position 0 of the restarted time line lies behind what the file holds:
  // the AVI library refuses it, and the frame is not kept.
  EXPECT_EQ(Add(rec, again), AVIERR_BADPARAM);
  EXPECT_EQ(look.LastWrittenPos(), 5u);
  EXPECT_EQ(std::memcmp(look.LastFrame(), first.data(), first.size()), 0);
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(info.index.size(), 6u);
}

TEST_F(ControlTest, PauseToggles) {
  Avi rec;
  AviInspector look(rec);
  // Before any start, on a recorder without a thread: only the flags flip.
  ASSERT_EQ(rec.PauseRec(), AVIERR_OK);
  EXPECT_TRUE(look.Paused());
  EXPECT_FALSE(look.Recording());
  ASSERT_EQ(rec.PauseRec(), AVIERR_OK);
  EXPECT_FALSE(look.Paused());
  EXPECT_TRUE(look.Recording());
  EXPECT_EQ(look.Thread(), nullptr);

  Setup(rec, dir.File("toggle.avi"));
  ASSERT_EQ(rec.PauseRec(), AVIERR_OK);  // paused, before the start
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  EXPECT_TRUE(look.Recording());         // the start resumes capture cycles...
  EXPECT_TRUE(look.Paused());            // ...but leaves the toggle set
  ASSERT_EQ(rec.PauseRec(), AVIERR_OK);  // so this one resumes
  EXPECT_TRUE(look.Recording());
  ASSERT_EQ(rec.PauseRec(), AVIERR_OK);  // and this one pauses
  EXPECT_FALSE(look.Recording());
  // Stop and setup leave the toggle as it is.
  rec.StopRec();
  Setup(rec, dir.File("toggle2.avi"));
  EXPECT_TRUE(look.Paused());
}

TEST_F(ControlTest, AThreadThatCannotBeMadeIsTriedAgain) {
  Avi rec;
  AviInspector look(rec);
  Setup(rec, dir.File("thread.avi"));
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);  // not reported
  EXPECT_EQ(look.Thread(), nullptr);
  EXPECT_TRUE(look.Recording());
  env->ClearFaults();
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  EXPECT_NE(look.Thread(), nullptr);
  EXPECT_EQ(env->Calls(Op::CreateThread), 2);
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  EXPECT_EQ(env->Calls(Op::CreateThread), 2);  // one thread per recorder
}

}  // namespace
}  // namespace Vartel::Testing
