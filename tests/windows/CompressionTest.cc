// Compression through the platform's own compressors: a handler that is not
// installed fails setup with the AVI library's code and leaves nothing open
// and no file; every installed compressor either records or fails the same
// clean way at each depth the recorder offers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <vartel/multimedia/video/Avi.h>

#include "support/Expectations.h"
#include "support/Frames.h"
#include "support/Windows.h"

namespace Vartel::Testing {
namespace {

using Vartel::Multimedia::Video::Avi;

std::string FourCc(DWORD fcc) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((fcc >> (8 * i)) & 0xFF);
  return s;
}

// After a setup that failed, nothing is open: starting and handing in fail too.
void ExpectNothingOpen(Avi& rec) {
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  EXPECT_EQ(rec.StartRec(L""), AVIERR_ERROR);
  EXPECT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_ERROR);
  EXPECT_EQ(rec.StopRec(), AVIERR_OK);
}

TEST(CompressionTest, HandlersThatAreNotInstalled) {
  for (const char* handler : {"MJPG", "H264", "ZMBV", "XVID", "NONE"}) {
    SCOPED_TRACE(handler);
    const std::wstring file = TestFile(std::string(handler) + ".avi");
    AVICOMPRESSOPTIONS options{};
    options.fccType = streamtypeVIDEO;
    options.fccHandler = mmioFOURCC(handler[0], handler[1], handler[2], handler[3]);
    options.dwQuality = ICQUALITY_DEFAULT;
    Avi rec;
    EXPECT_EQ(rec.InitAvi(file.c_str(), 10, 32, 16, 24, nullptr, &options, 100, true, false), AVIERR_NOCOMPRESSOR);
    EXPECT_EQ(FileSize(file), -1) << "no file is left";
    ExpectNothingOpen(rec);
  }
}

// Every video compressor the platform lists, at 16, 24 and 32 bits: a setup
// that succeeds records frames FFmpeg reads back (as many pictures as were
// written); one that fails returns the AVI library's code and leaves no file.
TEST(CompressionTest, EachInstalledCompressor) {
  std::vector<DWORD> handlers;
  ICINFO info{};
  for (DWORD i = 0; ICInfo(ICTYPE_VIDEO, i, &info); ++i) handlers.push_back(info.fccHandler);
  ASSERT_FALSE(handlers.empty()) << "the platform lists no video compressor";
  for (DWORD handler : handlers) {
    for (int bits : {16, 24, 32}) {
      const std::string name = FourCc(handler) + "-" + std::to_string(bits);
      SCOPED_TRACE(name);
      const std::wstring file = TestFile(name + ".avi");
      AVICOMPRESSOPTIONS options{};
      options.fccType = streamtypeVIDEO;
      options.fccHandler = handler;
      options.dwQuality = ICQUALITY_DEFAULT;
      Avi rec;
      const HRESULT hr = rec.InitAvi(file.c_str(), 10, 64, 48, bits, nullptr, &options, 100, true, false);
      std::printf("compressor %s at %d bits: InitAvi 0x%08lX\n", FourCc(handler).c_str(), bits,
                  static_cast<unsigned long>(hr));
      if (hr != AVIERR_OK) {
        EXPECT_LT(hr, 0);
        EXPECT_EQ(HRESULT_FACILITY(hr), FACILITY_ITF) << "a code of the AVI error family";
        EXPECT_EQ(FileSize(file), -1) << "no file is left";
        ExpectNothingOpen(rec);
        continue;
      }
      std::vector<uint8_t> frame = MakeFrame(64, 48, bits, 7);
      ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
      EXPECT_EQ(rec.StopRec(), AVIERR_OK);
      Expectation e;
      e.file = name + ".avi";
      e.width = 64, e.height = 48, e.bits = bits;
      e.codec = "";  // whatever FFmpeg calls it
      e.content = "none";
      e.pictures = {frame};
      ASSERT_TRUE(WriteExpectation(e));
    }
  }
}

}  // namespace
}  // namespace Vartel::Testing
