// Recording control: start, start in a new file, the pause toggle, and a
// capture thread that cannot be made.
#include <cstring>
#include <filesystem>

#include "recorder/RecorderTestUtil.h"
#include "support/Files.h"
#include "support/Frames.h"
#include "support/RiffReader.h"
#include "support/Tools.h"

namespace Vartel::Testing {
namespace {

namespace fs = std::filesystem;

class ControlTest : public RecorderTest {
 protected:
  void SetUpRecorder(Avi& rec, const std::string& path) {
    ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
  }
  static HRESULT Add(Avi& rec, std::vector<uint8_t>& frame) {
    return rec.AddBitmap(static_cast<int>(frame.size()), frame.data());
  }
};

// Positions count from the start; capture cycles run from then on and repeat
// the last frame in each position that ends without one of its own.
TEST_F(ControlTest, StartSetsTheOriginOfTheTimeLine) {
  const std::string path = dir.File("origin.avi");
  Avi rec;
  SetUpRecorder(rec, path);
  env->SetMillisecondCounter(50000);
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  env->AdvanceMs(250);
  ASSERT_EQ(Add(rec, frame), AVIERR_OK);  // position 2
  EXPECT_TRUE(CycleRuns(rec));            // position 3 begins
  EXPECT_TRUE(CycleRuns(rec));            // position 3 ended with no frame: the frame again
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(info.start, 2u);
  ASSERT_EQ(info.chunks.size(), 2u);
  for (const AviChunk& chunk : info.chunks) EXPECT_EQ(ChunkBytes(path, chunk), frame);
}

// The current file, by its own name or by any other way of naming it, is
// not opened anew: what it holds stays, and recording goes on in it.
TEST_F(ControlTest, TheCurrentNameDoesNotReopenTheFile) {
  const std::string path = dir.File("same.avi");
  fs::create_directory(dir.File("sub"));
  fs::create_symlink(path, dir.File("link.avi"));
  const std::string spellings[] = {
      path,
      dir.path() + "/./same.avi",
      dir.path() + "//same.avi",
      dir.path() + "/sub/../same.avi",
      dir.path() + "\\same.avi",
      dir.File("link.avi"),
  };
  Avi rec;
  SetUpRecorder(rec, path);
  std::vector<std::vector<uint8_t>> frames;
  for (const std::string& name : spellings) {
    SCOPED_TRACE(name);
    frames.push_back(MakeFrame(32, 16, 24, static_cast<int>(frames.size()) + 1));
    ASSERT_EQ(Add(rec, frames.back()), AVIERR_OK);
    const int opens = env->Calls(Op::AVIFileOpen);
    // Going on in the same file: right after its last position.
    ASSERT_EQ(rec.StartRec(Widen(name)), AVIERR_OK);
    EXPECT_EQ(env->Calls(Op::AVIFileOpen), opens);
  }
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  ASSERT_EQ(info.index.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(ChunkBytes(path, info.chunks[i]), frames[i]) << i;
  EXPECT_TRUE(fs::is_symlink(dir.File("link.avi")));
}

TEST_F(ControlTest, ANewNameCompletesTheFileAndGoesOnInTheNewOne) {
  const std::string first = dir.File("first.avi"), second = dir.File("second.avi");
  Avi rec;
  AviInspector look(rec);
  SetUpRecorder(rec, first);
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  for (int i = 0; i < 3; ++i, env->AdvanceMs(100)) ASSERT_EQ(Add(rec, frame), AVIERR_OK);
  ASSERT_EQ(rec.StartRec(Widen(second)), AVIERR_OK);
  ASSERT_EQ(Add(rec, frame), AVIERR_OK);
  EXPECT_TRUE(CycleRuns(rec));  // recording goes on
  // The new name is the base of the names a rollover gives.
  env->ScriptFileSize(second, 100 * 1048576);
  look.CheckFileSize();
  env->ClearScriptedSizes();
  EXPECT_TRUE(std::filesystem::exists(dir.File("second(1).avi")));
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(first, &info), "");
  EXPECT_EQ(info.index.size(), 3u);
  ASSERT_EQ(ReadAvi(second, &info), "");
  EXPECT_EQ(info.start, 0u);  // the time line restarted
  EXPECT_EQ(info.index.size(), 1u);
}

TEST_F(ControlTest, ANameDifferingOnlyInCaseIsANewName) {
  const std::string lower = dir.File("case.avi"), upper = dir.File("CASE.avi");
  Avi rec;
  SetUpRecorder(rec, lower);
  const int opens = env->Calls(Op::AVIFileOpen);
  ASSERT_EQ(rec.StartRec(Widen(upper)), AVIERR_OK);
  EXPECT_EQ(env->Calls(Op::AVIFileOpen), opens + 1);
  EXPECT_TRUE(std::filesystem::exists(upper));
}

TEST_F(ControlTest, ANewNameThatCannotBeOpened) {
  Avi rec;
  AviInspector look(rec);
  SetUpRecorder(rec, dir.File("ok.avi"));
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  ASSERT_EQ(Add(rec, frame), AVIERR_OK);
  const std::wstring bad = dir.WFile("missing/bad.avi");
  EXPECT_EQ(rec.StartRec(bad), AVIERR_ERROR);
  // Nothing records: no cycle runs, no frame is taken, no file is left but
  // the completed one.
  EXPECT_FALSE(CycleRuns(rec));
  EXPECT_EQ(Add(rec, frame), AVIERR_ERROR);
  EXPECT_EQ(Files(), std::vector<std::string>{"ok.avi"});
  AviInfo info;
  ASSERT_EQ(ReadAvi(dir.File("ok.avi"), &info), "");  // completed
  EXPECT_EQ(info.index.size(), 1u);
  // The current (failed) name again, or none: no file to record into, and
  // none is tried again.
  const int opens = env->Calls(Op::AVIFileOpen);
  EXPECT_EQ(rec.StartRec(bad), AVIERR_ERROR);
  EXPECT_EQ(rec.StartRec(L""), AVIERR_ERROR);
  EXPECT_EQ(env->Calls(Op::AVIFileOpen), opens);
  // A name that can be opened records again, and its rollover is numbered
  // from it, not from the failed name.
  const std::string good = dir.File("good.avi");
  ASSERT_EQ(rec.StartRec(Widen(good)), AVIERR_OK);
  ASSERT_EQ(Add(rec, frame), AVIERR_OK);
  EXPECT_TRUE(CycleRuns(rec));
  env->ScriptFileSize(good, 100 * 1048576);
  look.CheckFileSize();
  env->ClearScriptedSizes();
  EXPECT_EQ(Files(), (std::vector<std::string>{"good(1).avi", "good.avi", "ok.avi"}));
  EXPECT_EQ(rec.StopRec(), AVIERR_OK);
  ASSERT_EQ(ReadAvi(good, &info), "");
  EXPECT_EQ(info.index.size(), 1u);
}

// A frame handed in between setup and the first start lands at position 0,
// not at the position of the millisecond counter's value (the machine's
// uptime); the start then goes on right after it.
TEST_F(ControlTest, FramesBeforeTheFirstStartLandAtPositionZero) {
  const std::string path = dir.File("early.avi");
  env->SetMillisecondCounter(8449000);  // 2 h 20 min of uptime
  std::vector<std::vector<uint8_t>> frames;
  {
    Avi rec;
    SetUpRecorder(rec, path);
    frames.push_back(MakeFrame(32, 16, 24, 0));
    ASSERT_EQ(Add(rec, frames.back()), AVIERR_OK);
    env->AdvanceMs(1500);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    for (int i = 1; i <= 10; ++i, env->AdvanceMs(100)) {
      frames.push_back(MakeFrame(32, 16, 24, i));
      ASSERT_EQ(Add(rec, frames.back()), AVIERR_OK);
    }
    EXPECT_EQ(rec.StopRec(), AVIERR_OK);
  }
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(info.start, 0u);
  ASSERT_EQ(info.chunks.size(), 11u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(ChunkBytes(path, info.chunks[i]), frames[i]) << i;
  if (HaveProgram("ffprobe")) {
    std::vector<int64_t> pts;
    for (const Packet& p : ProbePackets(path)) pts.push_back(p.pts);
    EXPECT_EQ(pts, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  }
}

// StartRec with the current name (or none) while recording restarts the
// clock, not the file: the next new position is the last one written plus
// one, then wall time from the restart. Nothing is refused or dropped; a
// position that ended with no frame shows the one handed in before it.
TEST_F(ControlTest, ARestartGoesOnRightAfterTheLastWrittenPosition) {
  const std::string path = dir.File("restart.avi");
  std::vector<std::vector<uint8_t>> frames;
  {
    Avi rec;
    SetUpRecorder(rec, path);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    auto add = [&](uint32_t afterMs, int seed) {
      env->AdvanceMs(afterMs);
      frames.push_back(MakeFrame(32, 16, 24, seed));
      return Add(rec, frames.back());
    };
    ASSERT_EQ(add(0, 1), AVIERR_OK);    // position 0
    ASSERT_EQ(add(500, 2), AVIERR_OK);  // 5
    ASSERT_EQ(rec.StartRec(Widen(path)), AVIERR_OK);
    ASSERT_EQ(add(0, 3), AVIERR_OK);    // 6: right after the last one
    ASSERT_EQ(add(250, 4), AVIERR_OK);  // 6 + 2
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    ASSERT_EQ(add(20, 5), AVIERR_OK);   // 9, though a new interval has not begun
    ASSERT_EQ(add(100, 6), AVIERR_OK);  // 10
    EXPECT_EQ(rec.StopRec(), AVIERR_OK);
  }
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  std::vector<uint32_t> positions;
  for (size_t i = 0; i < info.index.size(); ++i) {
    if (info.index[i].size > 0) positions.push_back(info.start + static_cast<uint32_t>(i));
  }
  EXPECT_EQ(positions, (std::vector<uint32_t>{0, 4, 5, 6, 7, 8, 9, 10}));
  ASSERT_EQ(info.chunks.size(), info.index.size());
  // The frame each of those positions shows: 4 and 7 ended with none of their own.
  const size_t shown[] = {0, 0, 1, 2, 2, 3, 4, 5};
  size_t picture = 0;
  for (size_t i = 0; i < info.chunks.size(); ++i) {
    if (info.index[i].size > 0) {
      ASSERT_LT(picture, std::size(shown));
      EXPECT_EQ(ChunkBytes(path, info.chunks[i]), frames[shown[picture++]]) << "position " << positions[picture - 1];
    }
  }
  if (HaveProgram("ffprobe")) {
    std::vector<int64_t> pts;
    for (const Packet& p : ProbePackets(path)) {
      if (p.size > 0) pts.push_back(p.pts);
    }
    EXPECT_EQ(pts, (std::vector<int64_t>{0, 4, 5, 6, 7, 8, 9, 10}));
  }
}

// A pause toggle left set before StopRec makes the next PauseRec a resume.
// With no file open it must not start capture cycles, which would measure the
// finished file, roll over and replace the recording's numbered files.
TEST_F(ControlTest, AResumeAfterStopTouchesNoFile) {
  const std::string path = dir.File("b.avi");
  Avi rec;
  AviInspector look(rec);
  ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), 10, 32, 16, 24, nullptr, nullptr, 1, true, false), AVIERR_OK);
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  ASSERT_EQ(Add(rec, frame), AVIERR_OK);
  ASSERT_EQ(rec.PauseRec(), AVIERR_OK);
  ASSERT_EQ(rec.StopRec(), AVIERR_OK);
  const std::vector<uint8_t> finished = ReadFileBytes(path);

  ASSERT_EQ(rec.PauseRec(), AVIERR_OK);  // the resume
  env->ScriptFileSize(path, 1048576);    // a finished file larger than half the limit
  env->ResetCounts();
  for (int i = 0; i < 5; ++i) {
    env->AdvanceMs(100);
    look.Poll();
  }
  EXPECT_EQ(env->Calls(Op::GetFileAttributes), 0);
  EXPECT_EQ(env->Calls(Op::AVIFileOpen), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.File("b(1).avi")));
  env->ClearScriptedSizes();
  EXPECT_EQ(ReadFileBytes(path), finished);

  // A start in a new file records as before, and the toggle was the resume's:
  // the next toggle pauses.
  ASSERT_EQ(rec.StartRec(dir.WFile("c.avi")), AVIERR_OK);
  EXPECT_EQ(Add(rec, frame), AVIERR_OK);
  EXPECT_TRUE(CycleRuns(rec));
  ASSERT_EQ(rec.PauseRec(), AVIERR_OK);
  EXPECT_FALSE(CycleRuns(rec));
}

// The toggle shows in the capture cycles once a file is open: while paused
// none run.
TEST_F(ControlTest, PauseToggles) {
  Avi rec;
  // Before any setup: only the toggle flips, as there is no file to record
  // into; no thread is made.
  ASSERT_EQ(rec.PauseRec(), AVIERR_OK);
  ASSERT_EQ(rec.PauseRec(), AVIERR_OK);
  EXPECT_EQ(env->Calls(Op::CreateThread), 0);
  EXPECT_FALSE(CycleRuns(rec));

  SetUpRecorder(rec, dir.File("toggle.avi"));
  ASSERT_EQ(rec.PauseRec(), AVIERR_OK);  // paused, before the start
  EXPECT_FALSE(CycleRuns(rec));
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  EXPECT_TRUE(CycleRuns(rec));           // the start resumes capture cycles...
  ASSERT_EQ(rec.PauseRec(), AVIERR_OK);  // ...but leaves the toggle set, so this one resumes
  EXPECT_TRUE(CycleRuns(rec));
  ASSERT_EQ(rec.PauseRec(), AVIERR_OK);  // and this one pauses
  EXPECT_FALSE(CycleRuns(rec));
  // Stop and setup leave the toggle as it is: set, so that after a start the
  // next toggle resumes.
  rec.StopRec();
  SetUpRecorder(rec, dir.File("toggle2.avi"));
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  ASSERT_EQ(rec.PauseRec(), AVIERR_OK);
  EXPECT_TRUE(CycleRuns(rec));
}

// A start that cannot make the capture thread fails and changes nothing: the
// file stays open and not recording, and a new name is not taken. The thread
// shows in the sleeps of its loop, which the Env counts.
TEST_F(ControlTest, AStartThatCannotMakeTheThreadFailsAndChangesNothing) {
  const std::string path = dir.File("thread.avi");
  Avi rec;
  SetUpRecorder(rec, path);
  env->FailAlways(Op::CreateThread, 1);
  EXPECT_EQ(rec.StartRec(L""), AVIERR_ERROR);
  EXPECT_EQ(rec.StartRec(dir.WFile("other.avi")), AVIERR_ERROR);
  EXPECT_FALSE(std::filesystem::exists(dir.File("other.avi")));
  EXPECT_FALSE(CycleRuns(rec));
  EXPECT_EQ(AviInspector(rec).LockedState().fileOpen, true);
  // The file still takes frames, at position 0 as before any start.
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  ASSERT_EQ(Add(rec, frame), AVIERR_OK);
  EXPECT_EQ(env->Sleeps(), 0);
  env->ClearFaults();
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  EXPECT_TRUE(WaitForSleeps(env.env(), 1)) << "the capture thread does not run";
  const int made = env->Calls(Op::CreateThread);
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  EXPECT_EQ(env->Calls(Op::CreateThread), made);  // one thread per recorder
  EXPECT_EQ(rec.StopRec(), AVIERR_OK);
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(info.start, 0u);
  EXPECT_GE(info.index.size(), 1u);
  EXPECT_EQ(ChunkBytes(path, info.chunks[0]), frame);
}

}  // namespace
}  // namespace Vartel::Testing
