// The AVI chain: each failing step and the state it leaves, release, stop.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/avifile/AviTestHelpers.h"
#include "recorder/RecorderTestUtil.h"
#include "support/Bounded.h"
#include "support/Files.h"
#include "support/RiffReader.h"

namespace Vartel::Testing {
namespace {

using StreamsTest = RecorderTest;

// A failure code made up for the test: finding it again as InitAvi's result shows that the failing
// step's own code is handed on, not replaced by a general one. The cast is needed because the
// value does not fit a signed 32-bit HRESULT as a positive number.
constexpr HRESULT kInjected = static_cast<HRESULT>(0x80041234);

TEST_F(StreamsTest, AFailingStepReleasesWhatWasMadeAndLeavesNoFile) {
  struct Case {
    const char* description;
    Op op;
  };
  const Case cases[] = {
      {"opening the file", Op::AVIFileOpen},
      {"creating the stream", Op::AVIFileCreateStream},
      {"making the compressing stream", Op::AVIMakeCompressedStream},
      {"setting the format", Op::AVIStreamSetFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    env->ResetCounts();
    env->FailNth(c.op, 1, kInjected);
    const std::string path = dir.File("fail.avi");
    {
      Avi rec;
      EXPECT_EQ(rec.InitAvi(Widen(path).c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false), kInjected);
      // The library's use ends at once (what was made and not released would
      // show as a leak in the sanitizer builds).
      EXPECT_EQ(env->Calls(Op::AVIFileInit), 1);
      EXPECT_EQ(env->Calls(Op::AVIFileExit), 1);
      // Nothing counts as open: no start, no frame is taken.
      EXPECT_EQ(rec.StartRec(L""), AVIERR_ERROR);
      std::vector<uint8_t> frame(32 * 16 * 3, 1);
      EXPECT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_ERROR);
      EXPECT_EQ(rec.StopRec(), AVIERR_OK);
      EXPECT_EQ(env->Calls(Op::AVIFileExit), 1);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    env->ClearFaults();
    env->FailAlways(Op::RunThread, 1);
  }
}

TEST_F(StreamsTest, CreateStreamWithEverythingOpenTouchesNothing) {
  const std::string path = dir.File("open.avi");
  Avi rec;
  AviInspector look(rec);
  ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  std::vector<uint8_t> frame(32 * 16 * 3, 1), again(32 * 16 * 3, 2);
  // At 10 frames per second, 500 ms after the start is position 500 * 10 / 1000 = 5.
  env->AdvanceMs(500);
  ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);  // position 5
  // Drops the calls of the setup, so that the log can show only what CreateStream does.
  env->ResetCounts();
  EXPECT_EQ(look.CreateStream(nullptr), AVIERR_OK);
  EXPECT_TRUE(env->Log().empty());
  // The positions stay: position 5 is written already, so a frame for it now
  // is only kept, and the next one goes on from there.
  ASSERT_EQ(rec.AddBitmap(static_cast<int>(again.size()), again.data()), AVIERR_OK);
  EXPECT_EQ(env->Calls(Op::AVIStreamWrite), 0);
  // 600 ms after the start: position 6, which is free, so this frame is written.
  env->AdvanceMs(100);
  ASSERT_EQ(rec.AddBitmap(static_cast<int>(again.size()), again.data()), AVIERR_OK);
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(info.start, 5u);
  ASSERT_EQ(info.chunks.size(), 2u);
  // The first chunk still holds the 1s: the frame of 2s offered for position 5 did not replace it.
  EXPECT_EQ(ChunkBytes(path, info.chunks[0]), frame);
  EXPECT_EQ(ChunkBytes(path, info.chunks[1]), again);
}

// Null options select plain 24-bit DIB frames. Stopping without a start or a frame still leaves a
// file that reads back with its full format.
TEST_F(StreamsTest, DefaultsAreUncompressed) {
  const std::string path = dir.File("defaults.avi");
  Avi rec;
  ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(FourccText(info.fccHandler), "DIB ");
  // 40 bytes is the size of a BITMAPINFOHEADER; checking first keeps the copy below from reading
  // past the end of the format.
  ASSERT_GE(info.format.size(), 40u);
  BITMAPINFOHEADER bih;
  std::memcpy(&bih, info.format.data(), sizeof bih);
  EXPECT_EQ(bih.biCompression, BI_RGB);
  EXPECT_EQ(bih.biBitCount, 24);
  EXPECT_EQ(bih.biWidth, 32);
  EXPECT_EQ(bih.biHeight, 16);
}

// Both streams go before the file they belong to, and the library is left last. A second stop
// finds nothing to release, yet still succeeds.
TEST_F(StreamsTest, StopReleasesInOrderAndOnlyOnce) {
  Avi rec;
  ASSERT_EQ(rec.InitAvi(dir.WFile("stop.avi").c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
  env->ResetCounts();
  EXPECT_EQ(rec.StopRec(), AVIERR_OK);
  const std::vector<Op> expected = {Op::AVIStreamRelease, Op::AVIStreamRelease, Op::AVIFileRelease, Op::AVIFileExit};
  EXPECT_EQ(env->Log(), expected);
  env->ResetCounts();
  EXPECT_EQ(rec.StopRec(), AVIERR_OK);
  EXPECT_TRUE(env->Log().empty());
}

TEST_F(StreamsTest, AnExistingFileIsReplaced) {
  const std::string path = dir.File("old.avi");
  {
    // The block closes the stream, so all 100000 bytes are on disk before InitAvi opens the same
    // path.
    std::ofstream old(path, std::ios::binary);
    old << std::string(100000, 'x');
  }
  Avi rec;
  ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
  rec.StopRec();
  AviInfo info;
  EXPECT_EQ(ReadAvi(path, &info), "");
  // Writing over the start of the old file without cutting it off would leave at least 100000
  // bytes.
  EXPECT_LT(info.fileSize, 100000u);
}

TEST_F(StreamsTest, NeverSetUpOpensNothing) {
  Avi rec;
  env->ResetCounts();
  // Even a file name given here does not make up for the missing InitAvi: the start is refused
  // before any file is opened.
  EXPECT_EQ(rec.StartRec(dir.WFile("never.avi")), AVIERR_ERROR);
  EXPECT_EQ(env->Calls(Op::AVIFileOpen), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.File("never.avi")));
}

// The failure here comes from the path itself and not from an injected fault, and the library's
// use is still ended as often as it was begun.
TEST_F(StreamsTest, AFolderThatDoesNotExistFailsToOpen) {
  Avi rec;
  EXPECT_EQ(rec.InitAvi(dir.WFile("missing/x.avi").c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false),
            AVIERR_FILEOPEN);
  EXPECT_EQ(env->Calls(Op::AVIFileInit), env->Calls(Op::AVIFileExit));
  EXPECT_EQ(rec.StartRec(L""), AVIERR_ERROR);
}

// A given name that is no regular file fails the setup at once, with the
// recorder's lock given back: no wait for a pipe's other end.
TEST_F(StreamsTest, ANameThatIsNoRegularFileFailsWithoutBlocking) {
  const std::string pipe = dir.File("pipe.avi");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    const char* description;
    std::string path;
  };
  const Case cases[] = {
      {"a pipe", pipe},
      {"a folder", dir.path()},
      {"a device", "/dev/null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const BoundedResult run = RunBounded([&] {
      Avi rec;
      const HRESULT hr = rec.InitAvi(Widen(c.path).c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false);
      // Each of these takes the recorder's lock.
      if (rec.StartRec(L"") != AVIERR_ERROR || rec.StopRec() != AVIERR_OK) return 1;
      return hr & 0xFF;
    });
    ASSERT_TRUE(run.finished) << run.failure;
    EXPECT_EQ(run.result, AVIERR_FILEOPEN & 0xFF);
  }
  struct stat st;
  ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// StopRec tells when the file could not be completed, and releases everything
// all the same. (InitAvi, StartRec and a rollover complete files on the way and
// go on regardless.)
TEST(StreamsCompletionTest, StopTellsWhenTheFileCouldNotBeCompleted) {
  struct Case {
    const char* description;
    FOURCC handler;
    bool failIndex;
    int failFrom;  // the first chunk write that fails
    const char* readError;
  };
  const Case cases[] = {
      {"the index finds no room", comptypeDIB, true, 0, "missing idx1"},
      // H.264 holds the newest picture back until a later position or the end.
      {"the compressor's last frame finds no room", mmioFOURCC('H', '2', '6', '4'), false, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    TempDir dir;
    DiskFaultEnv env;
    Vartel::Platform::ScopedEnv guard(&env);
    env.UseManualClocks(1000, 0);
    env.FailAlways(Op::RunThread, 1);
    env.failIndexWrites = c.failIndex;
    env.failFrom = c.failFrom;
    env.failCount = -1;
    const std::string path = dir.File("end.avi");
    AVICOMPRESSOPTIONS options{};
    options.fccType = streamtypeVIDEO;
    options.fccHandler = c.handler;
    options.dwQuality = ICQUALITY_DEFAULT;
    Avi rec;
    const HRESULT made = rec.InitAvi(Widen(path).c_str(), 10, 32, 16, 24, nullptr, &options, 100, true, false);
    if (made == AVIERR_NOCOMPRESSOR) {
      std::cout << "skipped: " << c.description << " (compressor not installed)\n";
      continue;
    }
    ASSERT_EQ(made, AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    for (int i = 0; i < 3; ++i, env.AdvanceMs(100)) {
      std::vector<uint8_t> frame = MakeFrame(32, 16, 24, i);
      ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK) << i;
    }
    EXPECT_EQ(rec.StopRec(), AVIERR_FILEWRITE);
    EXPECT_EQ(env.Calls(Op::AVIFileInit), env.Calls(Op::AVIFileExit));
    EXPECT_EQ(rec.StopRec(), AVIERR_OK);  // nothing left to complete
    std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 9);
    EXPECT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_ERROR);  // no file open
    AviInfo info;
    EXPECT_EQ(ReadAvi(path, &info), c.readError);
  }
}

}  // namespace
}  // namespace Vartel::Testing
