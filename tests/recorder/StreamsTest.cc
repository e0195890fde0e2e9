// The AVI chain: each failing step and the state it leaves, release, stop.
#include <cstring>
#include <filesystem>
#include <fstream>

#include "recorder/RecorderTestUtil.h"
#include "support/RiffReader.h"

namespace Vartel::Testing {
namespace {

using StreamsTest = RecorderTest;

constexpr HRESULT kInjected = static_cast<HRESULT>(0x80041234);

TEST_F(StreamsTest, EachFailingStepLeavesWhatWasMadeBeforeIt) {
  struct Case {
    const char* description;
    Op op;
    bool file, stream, compressed;
  };
  const Case cases[] = {
      {"opening the file", Op::AVIFileOpen, false, false, false},
      {"creating the stream", Op::AVIFileCreateStream, true, false, false},
      {"making the compressing stream", Op::AVIMakeCompressedStream, true, true, false},
      {"setting the format", Op::AVIStreamSetFormat, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    env->ResetCounts();
    env->FailNth(c.op, 1, kInjected);
    const std::string path = dir.File("fail.avi");
    {
      Avi rec;
      AviInspector look(rec);
      EXPECT_EQ(rec.InitAvi(Widen(path).c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false), kInjected);
      EXPECT_EQ(look.HasFile(), c.file);
      EXPECT_EQ(look.HasStream(), c.stream);
      EXPECT_EQ(look.HasCompressedStream(), c.compressed);
      EXPECT_EQ(env->Calls(Op::AVIFileInit) - env->Calls(Op::AVIFileExit), c.file ? 1 : 0);
      EXPECT_EQ(rec.StopRec(), AVIERR_OK);
      EXPECT_FALSE(look.HasFile());
      EXPECT_EQ(env->Calls(Op::AVIFileInit), 1);
      EXPECT_EQ(env->Calls(Op::AVIFileExit), 1);
    }
    EXPECT_EQ(std::filesystem::exists(path), c.file);
    std::filesystem::remove(path);
    env->ClearFaults();
    env->FailAlways(Op::CreateThread, 1);
  }
}

TEST_F(StreamsTest, AfterAFailedFormatTheChainCountsAsOpen) {
  env->FailNth(Op::AVIStreamSetFormat, 1, kInjected);
  Avi rec;
  AviInspector look(rec);
  ASSERT_EQ(rec.InitAvi(dir.WFile("format.avi").c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false),
            kInjected);
  EXPECT_EQ(look.CreateStream(nullptr), AVIERR_OK);
  EXPECT_EQ(env->Calls(Op::AVIStreamSetFormat), 1);  // not declared again
  EXPECT_EQ(rec.StartRec(L""), AVIERR_OK);
  // Frames reach the AVI library, which refuses them without a format.
  std::vector<uint8_t> frame(32 * 16 * 3, 1);
  EXPECT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_BADFORMAT);
}

TEST_F(StreamsTest, CreateStreamWithEverythingOpenOnlyResetsPositions) {
  Avi rec;
  AviInspector look(rec);
  ASSERT_EQ(rec.InitAvi(dir.WFile("open.avi").c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  std::vector<uint8_t> frame(32 * 16 * 3, 1);
  env->AdvanceMs(500);
  ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
  ASSERT_EQ(look.LastWrittenPos(), 5u);
  env->ResetCounts();
  EXPECT_EQ(look.CreateStream(nullptr), AVIERR_OK);
  EXPECT_EQ(look.FramePos(), 0u);
  EXPECT_EQ(look.LastWrittenPos(), 0u);
  EXPECT_TRUE(env->Log().empty());
}

TEST_F(StreamsTest, DefaultsAreUncompressed) {
  const std::string path = dir.File("defaults.avi");
  Avi rec;
  ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(FourccText(info.fccHandler), "DIB ");
  ASSERT_GE(info.format.size(), 40u);
  BITMAPINFOHEADER bih;
  std::memcpy(&bih, info.format.data(), sizeof bih);
  EXPECT_EQ(bih.biCompression, BI_RGB);
  EXPECT_EQ(bih.biBitCount, 24);
  EXPECT_EQ(bih.biWidth, 32);
  EXPECT_EQ(bih.biHeight, 16);
}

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
    std::ofstream old(path, std::ios::binary);
    old << std::string(100000, 'x');
  }
  Avi rec;
  ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
  rec.StopRec();
  AviInfo info;
  EXPECT_EQ(ReadAvi(path, &info), "");
  EXPECT_LT(info.fileSize, 100000u);
}

TEST_F(StreamsTest, NeverSetUpOpensNothing) {
  Avi rec;
  env->ResetCounts();
  EXPECT_EQ(rec.StartRec(dir.WFile("never.avi")), AVIERR_ERROR);
  EXPECT_EQ(env->Calls(Op::AVIFileOpen), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.File("never.avi")));
}

TEST_F(StreamsTest, AFolderThatDoesNotExistFailsToOpen) {
  Avi rec;
  EXPECT_EQ(rec.InitAvi(dir.WFile("missing/x.avi").c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false),
            AVIERR_FILEOPEN);
  EXPECT_EQ(env->Calls(Op::AVIFileInit), env->Calls(Op::AVIFileExit));
  EXPECT_EQ(rec.StartRec(L""), AVIERR_ERROR);
}

}  // namespace
}  // namespace Vartel::Testing
