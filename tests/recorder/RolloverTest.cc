// File rollover: the size projection, the names of the following files, and
// a rollover that cannot open its file.
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "platform/codecs/registry.h"
#include "recorder/RecorderTestUtil.h"
#include "support/Files.h"
#include "support/Frames.h"
#include "support/RiffReader.h"
#include "support/Tools.h"

namespace Vartel::Testing {
namespace {

constexpr uint64_t kMiB = 1048576;

class RolloverTest : public RecorderTest {
 protected:
  void SetUpRecorder(Avi& rec, const std::string& path, int limitMB, bool givenName = true) {
    ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), 10, 32, 16, 24, nullptr, nullptr, limitMB, givenName, true), AVIERR_OK);
  }
};

TEST_F(RolloverTest, TheSizeIsProjectedOneCycleAhead) {
  // Sizes seen by successive checks; only the last one may roll over.
  struct Case {
    const char* description;
    int limitMB;
    std::vector<double> sizesMiB;
    bool rolls;
  };
  const std::vector<double> upTo95 = {48, 72, 86, 93, 95};  // each projects at most 100 MiB
  auto then = [&](double last) {
    std::vector<double> v = upTo95;
    v.push_back(last);
    return v;
  };
  const Case cases[] = {
      {"95 then 98 of 100 MiB projects 101", 100, then(98), true},
      {"95 then 97 projects 99", 100, then(97), false},
      {"95 then 97.5 projects exactly 100", 100, then(97.5), false},
      {"a file that shrank wraps to a small projection", 100, {1000.0 / kMiB, 600.0 / kMiB}, false},
      {"the first check after setup projects twice the size", 1, {0.6}, true},
      {"a limit of 0 rolls over for any bytes", 0, {1.0 / kMiB}, true},
      {"a negative limit counts as 0, not as gigabytes", -1, {1.0 / kMiB}, true},
      {"a limit above 1850 MiB is held at 1850", 4000, {926}, true},
  };
  const std::string path = dir.File("size.avi"), next = dir.File("size(1).avi");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    {
      Avi rec;
      AviInspector look(rec);
      SetUpRecorder(rec, path, c.limitMB);
      for (size_t i = 0; i < c.sizesMiB.size(); ++i) {
        const auto bytes = static_cast<uint64_t>(c.sizesMiB[i] * kMiB);
        env->ScriptFileSize(path, bytes);
        look.CheckFileSize();
        const bool last = i + 1 == c.sizesMiB.size();
        ASSERT_EQ(std::filesystem::exists(next), last && c.rolls) << "check " << i;
      }
      env->ClearScriptedSizes();
    }
    std::filesystem::remove(next);
  }
}

// The check after one that could not read the size projects from the last
// size read: 560000 bytes after 100000 project 1020000, within 1 MiB (from 0,
// they would project 1120000 and roll over).
TEST_F(RolloverTest, ASizeThatCannotBeReadSkipsTheCheck) {
  const std::string path = dir.File("unread.avi"), next = dir.File("unread(1).avi");
  Avi rec;
  AviInspector look(rec);
  SetUpRecorder(rec, path, 1);
  env->ScriptFileSize(path, 100000);
  look.CheckFileSize();
  env->FailNth(Op::GetFileAttributes, 1, 1);
  look.CheckFileSize();
  EXPECT_FALSE(std::filesystem::exists(next));
  env->ScriptFileSize(path, 560000);
  look.CheckFileSize();
  EXPECT_FALSE(std::filesystem::exists(next));
  // And the check after that one rolls over as the projection says: 560000
  // plus 480000 of growth is past the limit.
  env->ScriptFileSize(path, 1040000);
  look.CheckFileSize();
  EXPECT_TRUE(std::filesystem::exists(next));
}

TEST_F(RolloverTest, NumberedNames) {
  const std::string base = dir.File("a.avi");
  auto numbered = [&](int n) { return dir.File("a(" + std::to_string(n) + ").avi"); };
  Avi rec;
  AviInspector look(rec);
  SetUpRecorder(rec, base, 1);
  std::string current = base;
  for (int n = 1; n <= 3; ++n) {
    env->ScriptFileSize(current, kMiB);
    look.CheckFileSize();
    env->ClearScriptedSizes();
    current = numbered(n);
    EXPECT_TRUE(std::filesystem::exists(current));
  }
  // A new recording numbers from 1 again.
  rec.StopRec();
  std::filesystem::remove(numbered(1));
  SetUpRecorder(rec, base, 1);
  env->ScriptFileSize(base, kMiB);
  look.CheckFileSize();
  EXPECT_TRUE(std::filesystem::exists(numbered(1)));
  EXPECT_FALSE(std::filesystem::exists(numbered(4)));
}

// The number goes before the last four characters of the name, whatever they
// are: each file of the chain lands on disk under that name and is complete.
TEST_F(RolloverTest, NumberedNamesOfOddBaseNames) {
  struct Case {
    const char* description;
    std::string head, tail;  // the base name is head + tail; file n is head + "(n)" + tail
    int rollovers;
  };
  const Case cases[] = {
      {"two-digit numbers", "cam", ".avi", 12},
      {"no extension", "v", "ideo", 1},
      {"exactly four characters", "", "abcd", 2},
  };
  const std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    TempDir folder;
    auto file = [&](int n) {
      return folder.File(n == 0 ? c.head + c.tail : c.head + "(" + std::to_string(n) + ")" + c.tail);
    };
    Avi rec;
    AviInspector look(rec);
    SetUpRecorder(rec, file(0), 1);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    for (int n = 1; n <= c.rollovers; ++n) {
      env->AdvanceMs(100);
      ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), const_cast<uint8_t*>(frame.data())), AVIERR_OK);
      env->ScriptFileSize(file(n - 1), kMiB);
      look.CheckFileSize();
      env->ClearScriptedSizes();
      ASSERT_TRUE(std::filesystem::exists(file(n))) << "rollover " << n;
    }
    env->AdvanceMs(100);
    ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), const_cast<uint8_t*>(frame.data())), AVIERR_OK);
    EXPECT_EQ(rec.StopRec(), AVIERR_OK);
    const auto files =
        std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator());
    EXPECT_EQ(files, c.rollovers + 1);
    for (int n = 0; n <= c.rollovers; ++n) {
      SCOPED_TRACE(file(n));
      AviInfo info;
      ASSERT_EQ(ReadAvi(file(n), &info), "");
      EXPECT_EQ(info.chunks.size(), 1u);
    }
  }
}

// Base names of fewer than four characters have no folder, so no test makes
// them on disk: the rule alone, with the number at the end.
TEST_F(RolloverTest, NumberedNamesShorterThanFourCharacters) {
  struct Case {
    std::wstring base;
    int count;
    std::wstring expected;
  };
  const Case cases[] = {
      {L"ab", 1, L"ab(1)"},
      {L"", 1, L"(1)"},
  };
  Avi rec;
  AviInspector look(rec);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.base.begin(), c.base.end()) << " #" << c.count);
    look.SetNaming(c.base, c.count);
    EXPECT_EQ(look.NumberedName(), c.expected);
  }
}

TEST_F(RolloverTest, TimestampedRolloverNamesAreUnique) {
  const std::wstring base = Widen(dir.path()) + L"\\";
  Avi rec;
  AviInspector look(rec);
  ASSERT_EQ(rec.InitAvi(base.c_str(), 10, 32, 16, 24, nullptr, nullptr, 1, false, true), AVIERR_OK);
  EXPECT_EQ(Files(), std::vector<std::string>{"20260101-000000.avi"});
  env->ScriptFileSize(dir.File("20260101-000000.avi"), kMiB);
  look.CheckFileSize();  // within the same second
  EXPECT_EQ(Files(), (std::vector<std::string>{"20260101-000000(1).avi", "20260101-000000.avi"}));
  // A frame, so that the file stays when the next rollover completes it.
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
  env->SetCalendarTime(kJan2026 + 61);
  env->ScriptFileSize(dir.File("20260101-000000(1).avi"), kMiB);
  look.CheckFileSize();
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"20260101-000000(1).avi", "20260101-000000.avi", "20260101-000101.avi"}));
}

TEST_F(RolloverTest, TheNextFileGoesOnFromTheCurrentPosition) {
  const std::string path = dir.File("chain.avi");
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 2);
  Avi rec;
  AviInspector look(rec);
  SetUpRecorder(rec, path, 1);
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
  for (int t = 10; t <= 500; t += 10) {
    env->AdvanceMs(10);
    // The size seen at 300 ms rolls the file over before the repeat that
    // fills position 2 is written, so the repeat opens the new file.
    if (t == 300) env->ScriptFileSize(path, kMiB);
    look.Poll();
  }
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(info.start, 0u);
  EXPECT_EQ(info.index.size(), 2u);  // positions 0 and 1
  ASSERT_EQ(ReadAvi(dir.File("chain(1).avi"), &info), "");
  EXPECT_EQ(info.start, 2u);         // the first picture of the new file, at the time line's position
  EXPECT_EQ(info.index.size(), 3u);  // positions 2 to 4; 5 has not ended
  EXPECT_EQ(info.index[0].offset, 4u);
}

// Frames the host hands in while no capture cycle runs (paused, or between
// two cycles) are measured too: a frame that would take the file past its
// limit goes into the next file, and no file passes the limit.
TEST_F(RolloverTest, HostFramesWithoutCaptureCyclesKeepTheLimit) {
  struct Case {
    const char* description;
    bool pause;
  };
  const Case cases[] = {{"paused", true}, {"recording, with no capture cycle between the frames", false}};
  constexpr int kWidth = 320, kHeight = 240, kFrames = 20;  // 230400 bytes a frame
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string folder = dir.File(c.pause ? "paused" : "recording");
    std::filesystem::create_directory(folder);
    std::vector<std::vector<uint8_t>> frames;
    {
      Avi rec;
      ASSERT_EQ(
          rec.InitAvi(Widen(folder + "/big.avi").c_str(), 10, kWidth, kHeight, 24, nullptr, nullptr, 1, true, false),
          AVIERR_OK);
      ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
      if (c.pause) {
        ASSERT_EQ(rec.PauseRec(), AVIERR_OK);
      }
      for (int n = 0; n < kFrames; ++n) {
        frames.push_back(MakeFrame(kWidth, kHeight, 24, n + 1));
        ASSERT_EQ(rec.AddBitmap(static_cast<int>(frames.back().size()), frames.back().data()), AVIERR_OK);
        env->AdvanceMs(100);
      }
      ASSERT_EQ(rec.StopRec(), AVIERR_OK);
    }
    size_t next = 0;
    int files = 0;
    for (;; ++files) {
      const std::string name = folder + (files == 0 ? "/big.avi" : "/big(" + std::to_string(files) + ").avi");
      if (!std::filesystem::exists(name)) break;
      SCOPED_TRACE(name);
      AviInfo info;
      ASSERT_EQ(ReadAvi(name, &info), "");
      EXPECT_LE(info.fileSize, kMiB) << "the file passed its limit";
      for (const AviChunk& chunk : info.chunks) {
        if (chunk.size == 0) continue;
        ASSERT_LT(next, frames.size());
        EXPECT_EQ(ChunkBytes(name, chunk), frames[next]) << "frame " << next;
        ++next;
      }
    }
    EXPECT_EQ(next, frames.size()) << "every frame is in the chain";
    EXPECT_GE(files, 4);
  }
}

// H.264 holds frames in its encoder (B-frames, lookahead): the rollover
// writes them into the file they belong to, every frame of the recording is
// in the chain once, and no file passes its limit with them.
TEST_F(RolloverTest, H264FramesHeldByTheEncoderGoIntoTheirFileWithinTheLimit) {
  const auto* h264 = Vartel::Platform::Codecs::FindCompressor(mmioFOURCC('H', '2', '6', '4'));
  if (h264 == nullptr || (h264->available != nullptr && !h264->available())) GTEST_SKIP() << "no H.264 here";
  if (!HaveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  constexpr int kWidth = 320, kHeight = 240, kFrames = 300;
  AVICOMPRESSOPTIONS options{};
  options.fccType = streamtypeVIDEO;
  options.fccHandler = mmioFOURCC('H', '2', '6', '4');
  options.dwQuality = ICQUALITY_DEFAULT;
  const std::string folder = dir.File("h264");
  std::filesystem::create_directory(folder);
  {
    Avi rec;
    ASSERT_EQ(
        rec.InitAvi(Widen(folder + "/big.avi").c_str(), 10, kWidth, kHeight, 24, nullptr, &options, 1, true, false),
        AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    for (int n = 0; n < kFrames; ++n) {
      std::vector<uint8_t> frame = MakeFrame(kWidth, kHeight, 24, n + 1);  // noise: about 7 KB a picture
      ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
      env->AdvanceMs(100);
    }
    ASSERT_EQ(rec.StopRec(), AVIERR_OK);
  }
  int pictures = 0, files = 0;
  int64_t next = 0;
  for (;; ++files) {
    const std::string name = folder + (files == 0 ? "/big.avi" : "/big(" + std::to_string(files) + ").avi");
    if (!std::filesystem::exists(name)) break;
    SCOPED_TRACE(name);
    AviInfo info;
    ASSERT_EQ(ReadAvi(name, &info), "");
    EXPECT_LE(info.fileSize, kMiB) << "the file passed its limit";
    // The file goes on where the one before ended.
    EXPECT_EQ(static_cast<int64_t>(info.start), next);
    next = static_cast<int64_t>(info.start) + static_cast<int64_t>(info.index.size());
    pictures += std::stoi(ProbeStream(name)["nb_read_frames"]);
  }
  EXPECT_GE(files, 3);
  EXPECT_EQ(pictures, kFrames) << "every frame is in the chain, once";
}

// The rollover opens the next file at once; when the recording ends (or goes
// on under a new name) before that file got a frame, it would be an empty
// file at the end of the chain.
TEST_F(RolloverTest, ARolloverFileThatNeverGotAFrameGoesWhenItIsCompleted) {
  struct Case {
    const char* description;
    bool frameAfter;
    bool newName;  // StartRec with another name completes the file, rather than StopRec
  };
  const Case cases[] = {
      {"stopped with no frame after the rollover", false, false},
      {"stopped with a frame after the rollover", true, false},
      {"a new name with no frame after the rollover", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string path = dir.File("tail.avi"), next = dir.File("tail(1).avi"), other = dir.File("other.avi");
    std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 3);
    Avi rec;
    AviInspector look(rec);
    SetUpRecorder(rec, path, 1);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
    env->ScriptFileSize(path, kMiB);
    look.CheckFileSize();
    env->ClearScriptedSizes();
    ASSERT_TRUE(std::filesystem::exists(next));
    if (c.frameAfter) {
      env->AdvanceMs(100);
      ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
    }
    if (c.newName) {
      ASSERT_EQ(rec.StartRec(Widen(other)), AVIERR_OK);
      ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
    }
    EXPECT_EQ(rec.StopRec(), AVIERR_OK);
    AviInfo info;
    EXPECT_EQ(ReadAvi(path, &info), "");
    EXPECT_EQ(std::filesystem::exists(next), c.frameAfter);
    if (c.frameAfter) {
      ASSERT_EQ(ReadAvi(next, &info), "");
      EXPECT_EQ(info.chunks.size(), 1u);
    }
    if (c.newName) {
      ASSERT_EQ(ReadAvi(other, &info), "");
      EXPECT_EQ(info.chunks.size(), 1u);
    }
    for (const std::string& p : {path, next, other}) std::filesystem::remove(p);
  }
}

TEST_F(RolloverTest, ARolloverThatCannotOpenItsFileStopsRecording) {
  Avi rec;
  AviInspector look(rec);
  SetUpRecorder(rec, dir.File("stop.avi"), 1);
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  env->ScriptFileSize(dir.File("stop.avi"), kMiB);
  env->FailNth(Op::AVIFileOpen, 1, AVIERR_FILEOPEN);
  look.CheckFileSize();
  env->ClearScriptedSizes();
  // Stopped: no cycle runs, no frame is taken, there is nothing to start
  // again, and the file before the rollover is complete.
  EXPECT_FALSE(CycleRuns(rec));
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  EXPECT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_ERROR);
  EXPECT_EQ(rec.StartRec(L""), AVIERR_ERROR);
  EXPECT_EQ(env->Calls(Op::AVIFileInit), env->Calls(Op::AVIFileExit));
  EXPECT_EQ(Files(), std::vector<std::string>{"stop.avi"});
  AviInfo info;
  EXPECT_EQ(ReadAvi(dir.File("stop.avi"), &info), "");
}

}  // namespace
}  // namespace Vartel::Testing
