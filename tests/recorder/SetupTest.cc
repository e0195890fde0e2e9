// Recording setup: names, limits, refused settings, the options copy and the
// surfaces.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "recorder/RecorderTestUtil.h"
#include "support/Files.h"
#include "support/Frames.h"
#include "support/RiffReader.h"
#include "support/Tools.h"

namespace Vartel::Testing {
namespace {

namespace fs = std::filesystem;

bool Exists(const std::string& path) { return fs::exists(path); }

// Sets TZ for the scope and restores it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    m_had = old != nullptr;
    if (m_had) m_old = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (m_had) {
      ::setenv("TZ", m_old.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool m_had = false;
  std::string m_old;
};

using SetupTest = RecorderTest;

TEST_F(SetupTest, GivenNameIsUsedExactly) {
  Avi rec;
  const std::string path = dir.File("exact name.avi");
  ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
  rec.StopRec();
  EXPECT_EQ(Files(), std::vector<std::string>{"exact name.avi"});
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  ASSERT_EQ(info.chunks.size(), 1u);
  EXPECT_EQ(ChunkBytes(path, info.chunks[0]), frame);
}

// Where each file lands, and that the name given stays the base of the names
// that follow: a rollover within the same second numbers the same name.
TEST_F(SetupTest, TimestampedNames) {
  ScopedTimeZone tz("XST-5:30");  // local time is UTC + 5:30
  fs::create_directories(dir.File("rec"));
  struct Case {
    const char* description;
    std::string base;
    bool utc;
    std::string expectedPath;  // where the file lands
    std::string rolledPath;    // where a rollover in the same second goes
  };
  const std::string d = dir.path();
  const Case cases[] = {
      {"folder and file, UTC", d + "\\cam.avi", true, d + "/20260101-000000.avi", d + "/20260101-000000(1).avi"},
      {"folder and file, local", d + "\\cam.avi", false, d + "/20260101-053000.avi", d + "/20260101-053000(1).avi"},
      {"folder alone", d + "\\", true, d + "/20260101-000000.avi", d + "/20260101-000000(1).avi"},
      {"no backslash: a prefix", d + "/cam", true, d + "/cam20260101-000000.avi", d + "/cam20260101-000000(1).avi"},
      {"forward slashes do not separate", d + "/rec/cam.avi", true, d + "/rec/cam.avi20260101-000000.avi",
       d + "/rec/cam.avi20260101-000000(1).avi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    {
      Avi rec;
      AviInspector look(rec);
      ASSERT_EQ(rec.InitAvi(Widen(c.base).c_str(), 10, 32, 16, 24, nullptr, nullptr, 1, false, c.utc), AVIERR_OK);
      EXPECT_TRUE(Exists(c.expectedPath));
      env->ScriptFileSize(c.expectedPath, 1048576);
      look.CheckFileSize();
      env->ClearScriptedSizes();
      EXPECT_TRUE(Exists(c.rolledPath));
      // A frame, so that the file stays (a rollover's file that got none goes).
      std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
      ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
    }
    AviInfo info;
    EXPECT_EQ(ReadAvi(c.expectedPath, &info), "");
    EXPECT_EQ(ReadAvi(c.rolledPath, &info), "");
    fs::remove(c.expectedPath);
    fs::remove(c.rolledPath);
    // Nothing else was made: no file named with a backslash in it.
    EXPECT_EQ(Files(), std::vector<std::string>{"rec"});
    EXPECT_TRUE(fs::is_empty(dir.File("rec")));
  }
}

TEST_F(SetupTest, EmptyBaseNameGivesTheTimestampInTheCurrentFolder) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  {
    Avi rec;
    EXPECT_EQ(rec.InitAvi(L"", 10, 32, 16, 24, nullptr, nullptr, 100, false, true), AVIERR_OK);
  }
  fs::current_path(previous);
  EXPECT_EQ(Files(), std::vector<std::string>{"20260101-000000.avi"});
  AviInfo info;
  EXPECT_EQ(ReadAvi(dir.File("20260101-000000.avi"), &info), "");
}

TEST_F(SetupTest, NamesWithinTheSameSecondDoNotReplaceEachOther) {
  const std::wstring base = Widen(dir.path()) + L"\\";
  Avi rec;
  ASSERT_EQ(rec.InitAvi(base.c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, false, true), AVIERR_OK);
  std::vector<uint8_t> frame(32 * 16 * 3, 7);
  ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
  ASSERT_EQ(rec.InitAvi(base.c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, false, true), AVIERR_OK);
  EXPECT_TRUE(Exists(dir.File("20260101-000000(1).avi")));
  ASSERT_EQ(rec.InitAvi(base.c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, false, true), AVIERR_OK);
  std::vector<uint8_t> last = MakeFrame(32, 16, 24, 2);
  ASSERT_EQ(rec.AddBitmap(static_cast<int>(last.size()), last.data()), AVIERR_OK);
  rec.StopRec();
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"20260101-000000(1).avi", "20260101-000000(2).avi", "20260101-000000.avi"}));
  // The first file still holds its frame; the last one got the last.
  AviInfo info;
  ASSERT_EQ(ReadAvi(dir.File("20260101-000000.avi"), &info), "");
  EXPECT_EQ(info.index.size(), 1u);
  ASSERT_EQ(ReadAvi(dir.File("20260101-000000(1).avi"), &info), "");
  EXPECT_EQ(info.index.size(), 0u);
  ASSERT_EQ(ReadAvi(dir.File("20260101-000000(2).avi"), &info), "");
  ASSERT_EQ(info.chunks.size(), 1u);
  EXPECT_EQ(ChunkBytes(dir.File("20260101-000000(2).avi"), info.chunks[0]), last);
}

// Recorders (or processes) making files in one folder within the same second
// each claim a name of their own and write only into their own file.
TEST_F(SetupTest, RecordersStartingTogetherEachGetTheirOwnFile) {
  constexpr int kRecorders = 8;
  constexpr int kRounds = 5;
  const std::wstring base = Widen(dir.path()) + L"\\";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    env->SetCalendarTime(kJan2026 + round);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kRecorders; ++i) {
      threads.emplace_back([&, i] {
        Avi rec;
        ++ready;
        while (ready.load() < kRecorders) std::this_thread::yield();
        EXPECT_EQ(rec.InitAvi(base.c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, false, true), AVIERR_OK);
        std::vector<uint8_t> frame = MakeFrame(32, 16, 24, round * kRecorders + i);
        EXPECT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
        EXPECT_EQ(rec.StopRec(), AVIERR_OK);
      });
    }
    for (auto& t : threads) t.join();
    // One file of this second per recorder, each holding that recorder's frame alone.
    std::set<int> frames;
    int files = 0;
    for (const std::string& name : Files()) {
      if (name.rfind("20260101-00000" + std::to_string(round), 0) != 0) continue;
      SCOPED_TRACE(name);
      ++files;
      AviInfo info;
      ASSERT_EQ(ReadAvi(dir.File(name), &info), "");
      ASSERT_EQ(info.chunks.size(), 1u);
      const std::vector<uint8_t> held = ChunkBytes(dir.File(name), info.chunks[0]);
      for (int i = 0; i < kRecorders; ++i) {
        if (held == MakeFrame(32, 16, 24, round * kRecorders + i)) frames.insert(i);
      }
    }
    EXPECT_EQ(files, kRecorders);
    EXPECT_EQ(frames.size(), static_cast<size_t>(kRecorders));
  }
}

// Recorders started together on one given name: the name is open for
// writing by the first to open it, every other setup fails with
// AVIERR_FILEOPEN, and the file holds the one recording, whole.
TEST_F(SetupTest, RecordersStartingTogetherOnOneGivenNameLeaveOneWholeFile) {
  constexpr int kRecorders = 4;
  constexpr int kRounds = 5;
  const std::string path = dir.File("same.avi");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::atomic<int> ready{0}, setUp{0}, opened{0}, refused{0}, winner{-1};
    std::vector<std::thread> threads;
    for (int i = 0; i < kRecorders; ++i) {
      threads.emplace_back([&, i] {
        Avi rec;
        ++ready;
        while (ready.load() < kRecorders) std::this_thread::yield();
        const HRESULT hr = rec.InitAvi(Widen(path).c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false);
        // Every setup is made while the others' files are still open.
        ++setUp;
        while (setUp.load() < kRecorders) std::this_thread::yield();
        if (hr == AVIERR_OK) {
          ++opened;
          winner = i;
          std::vector<uint8_t> frame = MakeFrame(32, 16, 24, round * kRecorders + i);
          EXPECT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
        } else {
          EXPECT_EQ(hr, AVIERR_FILEOPEN);
          ++refused;
          EXPECT_EQ(rec.StartRec(L""), AVIERR_ERROR) << "a refused setup leaves nothing to record into";
        }
        EXPECT_EQ(rec.StopRec(), AVIERR_OK);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(opened.load(), 1);
    EXPECT_EQ(refused.load(), kRecorders - 1);
    AviInfo info;
    ASSERT_EQ(ReadAvi(path, &info), "");
    ASSERT_EQ(info.chunks.size(), 1u);
    ASSERT_GE(winner.load(), 0);
    EXPECT_TRUE(ChunkBytes(path, info.chunks[0]) == MakeFrame(32, 16, 24, round * kRecorders + winner.load()));
    if (HaveProgram("ffprobe")) {
      EXPECT_EQ(ProbeStream(path)["nb_read_frames"], "1");
    }
  }
}

// The claim that reserves a name is not left behind when the file cannot be
// opened after all.
TEST_F(SetupTest, AClaimedNameThatCannotBeOpenedIsGivenBack) {
  const std::wstring base = Widen(dir.path()) + L"\\";
  env->FailNth(Op::AVIFileOpen, 1, AVIERR_FILEOPEN);
  Avi rec;
  EXPECT_EQ(rec.InitAvi(base.c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, false, true), AVIERR_FILEOPEN);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A new setup repeats nothing of the last recording: its kept frame may have
// another size (the capture loop would then write a chunk that is not a
// picture of the new format) and shows another scene.
TEST_F(SetupTest, SetupForgetsTheLastRecordingsFrame) {
  struct Case {
    const char* description;
    int width, height;
  };
  const Case cases[] = {{"a smaller frame", 16, 8}, {"the same size", 64, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Avi rec;
    AviInspector look(rec);
    ASSERT_EQ(rec.InitAvi(dir.WFile("old.avi").c_str(), 10, 64, 32, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    std::vector<uint8_t> old = MakeFrame(64, 32, 24, 1);
    ASSERT_EQ(rec.AddBitmap(static_cast<int>(old.size()), old.data()), AVIERR_OK);
    const std::string path = dir.File("new.avi");
    ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), 10, c.width, c.height, 24, nullptr, nullptr, 100, true, false),
              AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    for (int i = 0; i < 5; ++i, env->AdvanceMs(100)) look.Poll();
    ASSERT_EQ(rec.StopRec(), AVIERR_OK);
    AviInfo info;
    ASSERT_EQ(ReadAvi(path, &info), "");
    EXPECT_TRUE(info.index.empty());
  }
}

// The window manager's module cannot be loaded while no screen is reachable;
// a later setup with a window tries again, rather than doing without the
// window's visible frame for the rest of the process.
TEST_F(SetupTest, AWindowManagerThatCouldNotBeLoadedIsTriedAgainAtTheNextSetup) {
  env->FailAlways(Op::LoadLibrary, 1);
  const HWND window = reinterpret_cast<HWND>(uintptr_t{0x400001});
  Avi rec;
  AviInspector look(rec);
  for (int setup = 1; setup <= 2; ++setup) {
    SCOPED_TRACE(setup);
    ASSERT_EQ(rec.InitAvi(dir.WFile("dwm.avi").c_str(), 10, 32, 16, 24, window, nullptr, 100, true, false), AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    for (int i = 0; i < 3; ++i, env->AdvanceMs(100)) look.Poll();
    // Once a setup, not once a grab: the failure is kept until the next
    // setup, which tries again.
    EXPECT_EQ(env->Calls(Op::LoadLibrary), setup);
  }
}

TEST_F(SetupTest, RateAndSizeLimits) {
  struct Case {
    int rate, maxMB;
    int storedRate, storedMB;
    int maxRate;  // set with SetMaxFrameRate first, or 0 for not set
  };
  const Case cases[] = {{30, 4000, 25, 1850, 0}, {25, 1850, 25, 1850, 0}, {10, 500, 10, 500, 0},
                        {1, 0, 1, 0, 0},         {1, -5, 1, -5, 0},       {30, 500, 30, 500, 60},
                        {60, 500, 60, 500, 60},  {61, 500, 60, 500, 60},  {60, 500, 40, 500, 40},
                        {30, 500, 25, 500, 25},  {10, 500, 10, 500, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << ", limit " << c.maxMB << ", most " << c.maxRate);
    const std::string path = dir.File("limits.avi"), rolled = dir.File("limits(1).avi");
    Avi rec;
    AviInspector look(rec);
    if (c.maxRate > 0) {
      ASSERT_EQ(rec.SetMaxFrameRate(c.maxRate), AVIERR_OK);
    }
    ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), c.rate, 32, 16, 24, nullptr, nullptr, c.maxMB, true, false), AVIERR_OK);
    // The limit in force shows at the rollover: the first check projects
    // twice the size, the next one the size plus its growth. A file of half
    // the limit stays; one whose projection passes the limit by 2 bytes rolls
    // over.
    const uint64_t limit = c.storedMB > 0 ? uint64_t{1048576} * static_cast<uint64_t>(c.storedMB) : 0;
    env->ScriptFileSize(path, limit / 2);
    look.CheckFileSize();
    EXPECT_FALSE(Exists(rolled)) << "rolled over below the limit";
    env->ScriptFileSize(path, limit * 3 / 4 + 1);
    look.CheckFileSize();
    EXPECT_TRUE(Exists(rolled)) << "no rollover past the limit";
    env->ClearScriptedSizes();
    std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
    ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);  // so that the file stays
    rec.StopRec();
    AviInfo info;
    ASSERT_EQ(ReadAvi(path, &info), "");
    EXPECT_EQ(info.rate, static_cast<uint32_t>(c.storedRate));
    EXPECT_EQ(info.scale, 1u);
    ASSERT_EQ(ReadAvi(rolled, &info), "");
    EXPECT_EQ(info.rate, static_cast<uint32_t>(c.storedRate));
    fs::remove(rolled);
  }
}

// A largest rate outside 25 to 60 is refused and leaves the one in force;
// a new one applies to the next setup only.
TEST_F(SetupTest, MaxFrameRateOutsideItsRangeIsRefused) {
  const std::string path = dir.File("max.avi");
  Avi rec;
  ASSERT_EQ(rec.SetMaxFrameRate(50), AVIERR_OK);
  for (int refused : {24, 61, 0, -30, 1000}) {
    SCOPED_TRACE(testing::Message() << "most " << refused);
    EXPECT_EQ(rec.SetMaxFrameRate(refused), AVIERR_BADPARAM);
  }
  ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), 60, 32, 16, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
  ASSERT_EQ(rec.SetMaxFrameRate(25), AVIERR_OK);  // the recording set up keeps its 50
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
  ASSERT_EQ(rec.StopRec(), AVIERR_OK);
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(info.rate, 50u);
}

TEST_F(SetupTest, RefusedSettingsChangeNothing) {
  const std::string good = dir.File("good.avi");
  Avi rec;
  ASSERT_EQ(rec.InitAvi(Widen(good).c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  std::vector<uint8_t> frame(32 * 16 * 3, 1);
  ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
  const std::wstring other = dir.WFile("other.avi");
  struct Case {
    const char* description;
    const wchar_t* name;
    int rate, width, height, bits;
    int limitMB = 100;
  };
  const Case cases[] = {
      {"null name", nullptr, 10, 32, 16, 24},
      {"rate 0", other.c_str(), 0, 32, 16, 24},
      {"rate -1", other.c_str(), -1, 32, 16, 24},
      {"width 0", other.c_str(), 10, 0, 16, 24},
      {"height -5", other.c_str(), 10, 32, -5, 24},
      {"8 bits", other.c_str(), 10, 32, 16, 8},
      {"15 bits", other.c_str(), 10, 32, 16, 15},
      {"64 bits", other.c_str(), 10, 32, 16, 64},
      {"a frame of 16 GiB, past what the format holds", other.c_str(), 10, 65536, 65536, 32, 1850},
      {"a frame of 16 GiB with no limit", other.c_str(), 10, 65536, 65536, 32, 0},
      {"a frame of 3 MiB and a limit of 2 MiB", other.c_str(), 10, 1024, 1024, 24, 2},
      {"a frame just past 1850 MiB under a larger limit", other.c_str(), 10, 32768, 19734, 24, 4000},
  };
  const int opens = env->Calls(Op::AVIFileOpen);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(rec.InitAvi(c.name, c.rate, c.width, c.height, c.bits, nullptr, nullptr, c.limitMB, true, false),
              AVIERR_BADPARAM);
  }
  // The recording in progress goes on untouched.
  EXPECT_EQ(env->Calls(Op::AVIFileOpen), opens);
  EXPECT_FALSE(Exists(dir.File("other.avi")));
  env->AdvanceMs(100);
  EXPECT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(good, &info), "");
  EXPECT_EQ(info.index.size(), 2u);
}

// The largest frame a limit takes: exactly as large as the limit.
TEST_F(SetupTest, AFrameAsLargeAsTheLimitIsTaken) {
  Avi rec;
  EXPECT_EQ(rec.InitAvi(dir.WFile("big.avi").c_str(), 10, 1024, 1024, 24, nullptr, nullptr, 3, true, false), AVIERR_OK);
  EXPECT_EQ(rec.InitAvi(dir.WFile("big.avi").c_str(), 10, 1024, 1024, 24, nullptr, nullptr, 0, true, false), AVIERR_OK);
}

// The options are the recorder's own copy: a file it opens later is made as
// the options were at setup, whatever the caller does with its record since;
// a setup with none goes back to uncompressed frames.
TEST_F(SetupTest, OptionsAreCopiedAndResetByNull) {
  AVICOMPRESSOPTIONS options{};
  options.fccType = streamtypeVIDEO;
  options.fccHandler = mmioFOURCC('M', 'J', 'P', 'G');
  options.dwQuality = 5000;
  options.dwKeyFrameEvery = 15;
  options.dwFlags = AVICOMPRESSF_KEYFRAMES;
  const AVICOMPRESSOPTIONS asGiven = options;
  const std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 4);
  // The same recording made with a record nobody changes.
  auto record = [&](Avi& rec) {
    ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), const_cast<uint8_t*>(frame.data())), AVIERR_OK);
    ASSERT_EQ(rec.StopRec(), AVIERR_OK);
  };
  const std::string reference = dir.File("reference.avi");
  {
    Avi rec;
    AVICOMPRESSOPTIONS copy = asGiven;
    ASSERT_EQ(rec.InitAvi(Widen(reference).c_str(), 10, 32, 16, 24, nullptr, &copy, 100, true, false), AVIERR_OK);
    record(rec);
  }
  Avi rec;
  ASSERT_EQ(rec.InitAvi(dir.WFile("first.avi").c_str(), 10, 32, 16, 24, nullptr, &options, 100, true, false),
            AVIERR_OK);
  options = AVICOMPRESSOPTIONS{};  // the caller's record is the caller's
  options.fccHandler = mmioFOURCC('N', 'O', 'N', 'E');
  options.dwQuality = 1;
  const std::string later = dir.File("later.avi");
  ASSERT_EQ(rec.StartRec(Widen(later)), AVIERR_OK);
  record(rec);
  EXPECT_EQ(ReadFileBytes(later), ReadFileBytes(reference));

  const std::string plain = dir.File("plain.avi");
  ASSERT_EQ(rec.InitAvi(Widen(plain).c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
  ASSERT_EQ(rec.StartRec(dir.WFile("plain later.avi")), AVIERR_OK);
  record(rec);
  AviInfo info;
  ASSERT_EQ(ReadAvi(dir.File("plain later.avi"), &info), "");
  EXPECT_EQ(FourccText(info.fccHandler), "DIB ");
  ASSERT_EQ(info.chunks.size(), 1u);
  EXPECT_EQ(ChunkBytes(dir.File("plain later.avi"), info.chunks[0]), frame);
}

TEST_F(SetupTest, MissingCompressorIsPassedThrough) {
  AVICOMPRESSOPTIONS options{};
  options.fccType = streamtypeVIDEO;
  options.fccHandler = mmioFOURCC('N', 'O', 'N', 'E');
  Avi rec;
  EXPECT_EQ(rec.InitAvi(dir.WFile("none.avi").c_str(), 10, 32, 16, 24, nullptr, &options, 100, true, false),
            AVIERR_NOCOMPRESSOR);
  EXPECT_FALSE(Exists(dir.File("none.avi")));  // no file without a stream is left behind
  std::vector<uint8_t> frame(32 * 16 * 3, 1);
  EXPECT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_ERROR);
  EXPECT_EQ(rec.StartRec(L""), AVIERR_ERROR);
  rec.StopRec();
  EXPECT_EQ(env->Calls(Op::AVIFileInit), env->Calls(Op::AVIFileExit));
}

TEST_F(SetupTest, SurfacesOnlyForAWindow) {
  Avi rec;
  ASSERT_EQ(rec.InitAvi(dir.WFile("host.avi").c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
  AviInspector look(rec);
  EXPECT_EQ(look.ScreenDc(), nullptr);
  EXPECT_EQ(look.MemDc(), nullptr);
  EXPECT_EQ(look.CaptureBitmap(), nullptr);
}

TEST_F(SetupTest, AWindowWithoutAScreenGetsNoSurfacesAndGrabsNothing) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display != nullptr ? display : "";
  ::unsetenv("DISPLAY");
  const std::string path = dir.File("noscreen.avi");
  {
    Avi rec;
    AviInspector look(rec);
    ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), 10, 32, 16, 24, reinterpret_cast<HWND>(uintptr_t{0x400001}), nullptr,
                          100, true, false),
              AVIERR_OK);
    EXPECT_EQ(look.ScreenDc(), nullptr);
    EXPECT_EQ(look.MemDc(), nullptr);
    EXPECT_EQ(look.CaptureBitmap(), nullptr);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    for (int i = 0; i < 5; ++i) {
      env->AdvanceMs(100);
      look.Poll();
    }
    EXPECT_EQ(env->Calls(Op::GetFileAttributes), 5);  // the cycles ran
  }
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_TRUE(info.index.empty());
}

// What the file says of the frames and the stream, as set up.
TEST_F(SetupTest, FrameHeaderAndStreamDescription) {
  const std::string path = dir.File("hdr.avi");
  {
    Avi rec;
    ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), 12, 33, 17, 16, nullptr, nullptr, 100, true, false), AVIERR_OK);
  }
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  ASSERT_EQ(info.format.size(), 40u);
  BITMAPINFOHEADER bih;
  std::memcpy(&bih, info.format.data(), sizeof bih);
  EXPECT_EQ(bih.biSize, 40u);
  EXPECT_EQ(bih.biWidth, 33);
  EXPECT_EQ(bih.biHeight, 17);
  EXPECT_EQ(bih.biPlanes, 1);
  EXPECT_EQ(bih.biBitCount, 16);
  EXPECT_EQ(bih.biCompression, BI_RGB);
  EXPECT_EQ(bih.biSizeImage, 0u);
  EXPECT_EQ(info.fccType, streamtypeVIDEO);
  EXPECT_EQ(FourccText(info.fccHandler), "DIB ");  // the compressing stream's: the frames are stored as given
  EXPECT_EQ(info.scale, 1u);
  EXPECT_EQ(info.rate, 12u);
  EXPECT_EQ(info.frame[0], 0);
  EXPECT_EQ(info.frame[1], 0);
  EXPECT_EQ(info.frame[2], 33);
  EXPECT_EQ(info.frame[3], 17);
  EXPECT_EQ(info.width, 33u);
  EXPECT_EQ(info.height, 17u);
}

TEST_F(SetupTest, SetupWhileRecordingCompletesTheOldFile) {
  Avi rec;
  const std::string first = dir.File("first.avi");
  ASSERT_EQ(rec.InitAvi(Widen(first).c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  std::vector<uint8_t> frame(32 * 16 * 3, 3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
    env->AdvanceMs(100);
  }
  ASSERT_EQ(rec.InitAvi(dir.WFile("second.avi").c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false),
            AVIERR_OK);
  EXPECT_FALSE(CycleRuns(rec)) << "the new recording is not started";
  AviInfo info;
  ASSERT_EQ(ReadAvi(first, &info), "");
  EXPECT_EQ(info.index.size(), 3u);
}

}  // namespace
}  // namespace Vartel::Testing
