// Frame intake: positions by wall time, the kept frame, bitmap checks, the
// run-length path, and the pictures as an independent decoder sees them.
#include <cstring>
#include <fstream>
#include <iterator>

#include <vartel/data/compression/RunLength.h>

#include "recorder/RecorderTestUtil.h"
#include "support/Files.h"
#include "support/Frames.h"
#include "support/RiffReader.h"
#include "support/Tools.h"

namespace Vartel::Testing {
namespace {

class IntakeTest : public RecorderTest {
 protected:
  // Sets up and starts a recording of width x height x bits at rate, with the
  // time line starting at the millisecond counter's current value.
  void Start(Avi& rec, const std::string& path, int rate = 10, int width = 32, int height = 16, int bits = 24) {
    ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), rate, width, height, bits, nullptr, nullptr, 100, true, false),
              AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  }

  static HRESULT Add(Avi& rec, std::vector<uint8_t>& frame) {
    return rec.AddBitmap(static_cast<int>(frame.size()), frame.data());
  }
};

TEST_F(IntakeTest, PositionsFromElapsedTime) {
  struct Case {
    const char* description;
    uint32_t startCounter;
    int rate;
    uint32_t elapsedMs;
    DWORD position;
  };
  const Case cases[] = {
      {"10 fps, 99 ms", 1000, 10, 99, 0},
      {"10 fps, 100 ms", 1000, 10, 100, 1},
      {"10 fps, 300 ms", 1000, 10, 300, 3},
      {"25 fps, 39 ms", 1000, 25, 39, 0},
      {"25 fps, 40 ms", 1000, 25, 40, 1},
      {"25 fps, 1.16 s rounds below 29", 1000, 25, 1160, 28},
      {"counter wrapped since the start", 0xFFFFFF00u, 10, 1000, 10},
      {"1 fps, an hour", 5, 1, 3600000, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    env->SetMillisecondCounter(c.startCounter);
    Avi rec;
    Start(rec, dir.File("pos.avi"), c.rate);
    env->SetMillisecondCounter(c.startCounter + c.elapsedMs);
    std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
    ASSERT_EQ(Add(rec, frame), AVIERR_OK);
    EXPECT_EQ(AviInspector(rec).FramePos(), c.position);
    EXPECT_EQ(AviInspector(rec).LastWrittenPos(), c.position);
  }
}

TEST_F(IntakeTest, OnePicturePerPositionTheFirstOneWins) {
  const std::string path = dir.File("once.avi");
  Avi rec;
  Start(rec, path);
  AviInspector look(rec);
  std::vector<uint8_t> a = MakeFrame(32, 16, 24, 1), b = MakeFrame(32, 16, 24, 2), c = MakeFrame(32, 16, 24, 3);
  env->AdvanceMs(1000);
  ASSERT_EQ(Add(rec, a), AVIERR_OK);  // 1.00 s: position 10
  env->AdvanceMs(30);
  ASSERT_EQ(Add(rec, b), AVIERR_OK);  // 1.03 s: still 10, kept only
  EXPECT_EQ(look.LastWrittenPos(), 10u);
  ASSERT_EQ(look.LastFrameSize(), b.size());
  EXPECT_EQ(std::memcmp(look.LastFrame(), b.data(), b.size()), 0);
  env->AdvanceMs(100);
  ASSERT_EQ(Add(rec, c), AVIERR_OK);  // 1.13 s: position 11
  rec.StopRec();

  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  // The file starts with its first picture; position 10 is the stream's start.
  EXPECT_EQ(info.start, 10u);
  ASSERT_EQ(info.index.size(), 2u);
  EXPECT_EQ(ChunkBytes(path, info.chunks[0]), a);
  EXPECT_EQ(ChunkBytes(path, info.chunks[1]), c);
}

// Position 0 is no exception: the AVI library is handed each position once,
// so that even one that appends every write as a new sample makes no extra ones.
TEST_F(IntakeTest, EachPositionIsWrittenOnceByItsFirstFrame) {
  const std::string path = dir.File("zero.avi");
  Avi rec;
  AviInspector look(rec);
  Start(rec, path);
  std::vector<std::vector<uint8_t>> frames;
  const uint32_t times[] = {0, 20, 40, 60, 100, 150, 190, 200};  // positions 0, 0, 0, 0, 1, 1, 1, 2
  uint32_t now = 0;
  for (uint32_t t : times) {
    env->AdvanceMs(t - now);
    now = t;
    frames.push_back(MakeFrame(32, 16, 24, static_cast<int>(frames.size()) + 10));
    ASSERT_EQ(Add(rec, frames.back()), AVIERR_OK);
    ASSERT_EQ(look.LastFrameSize(), frames.back().size());
    EXPECT_EQ(std::memcmp(look.LastFrame(), frames.back().data(), frames.back().size()), 0);  // always kept
  }
  EXPECT_EQ(env->Calls(Op::AVIStreamWrite), 3);
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  ASSERT_EQ(info.index.size(), 3u);
  EXPECT_EQ(ChunkBytes(path, info.chunks[0]), frames[0]);
  EXPECT_EQ(ChunkBytes(path, info.chunks[1]), frames[4]);
  EXPECT_EQ(ChunkBytes(path, info.chunks[2]), frames[7]);
  if (!HaveProgram("ffprobe") || !HaveProgram("ffmpeg")) return;
  std::vector<int64_t> pts;
  for (const Packet& p : ProbePackets(path)) pts.push_back(p.pts);
  EXPECT_EQ(pts, (std::vector<int64_t>{0, 1, 2}));
  std::vector<uint8_t> decoded;
  ASSERT_TRUE(DecodeFrames(path, "bgr24", &decoded));
  const size_t picture = 32 * 16 * 3;
  ASSERT_EQ(decoded.size(), 3 * picture);
  const size_t shown[] = {0, 4, 7};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(CountPixelDiffs(decoded.data() + i * picture, frames[shown[i]], 32, 16, 24), 0) << "picture " << i;
  }
}

TEST_F(IntakeTest, FramesWithoutAnOpenFileAreRefusedAndNotKept) {
  Avi rec;
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  EXPECT_EQ(Add(rec, frame), AVIERR_ERROR);  // before setup
  EXPECT_EQ(AviInspector(rec).LastFrameSize(), 0u);
  Start(rec, dir.File("closed.avi"));
  ASSERT_EQ(Add(rec, frame), AVIERR_OK);
  rec.StopRec();
  std::vector<uint8_t> small(100, 9);
  EXPECT_EQ(Add(rec, small), AVIERR_ERROR);  // after StopRec
  EXPECT_EQ(AviInspector(rec).LastFrameSize(), frame.size());
}

TEST_F(IntakeTest, BadArgumentsAreRefused) {
  Avi rec;
  Start(rec, dir.File("bad.avi"));
  AviInspector look(rec);
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  ASSERT_EQ(Add(rec, frame), AVIERR_OK);
  EXPECT_EQ(rec.AddBitmap(-1, frame.data()), AVIERR_BADPARAM);
  EXPECT_EQ(rec.AddBitmap(10, nullptr), AVIERR_BADPARAM);
  EXPECT_EQ(rec.AddRLEBitmap(-1, frame.data()), AVIERR_BADPARAM);
  EXPECT_EQ(rec.AddRLEBitmap(10, nullptr), AVIERR_BADPARAM);
  EXPECT_EQ(look.LastFrameSize(), frame.size());
  EXPECT_EQ(look.StreamInfo().dwSuggestedBufferSize, frame.size());
}

TEST_F(IntakeTest, KeptArrayFollowsTheLatestFrame) {
  Avi rec;
  Start(rec, dir.File("kept.avi"));
  AviInspector look(rec);
  for (size_t size : {1000u, 500u, 800u, 0u, 300u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> f(size);
    for (size_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(i * 3 + size);
    env->AdvanceMs(100);
    ASSERT_EQ(rec.AddBitmap(static_cast<int>(size), size > 0 ? f.data() : nullptr), AVIERR_OK);
    ASSERT_EQ(look.LastFrameSize(), size);
    if (size > 0) {
      EXPECT_EQ(std::memcmp(look.LastFrame(), f.data(), size), 0);
    }
    EXPECT_EQ(look.StreamInfo().dwSuggestedBufferSize, size);
  }
}

TEST_F(IntakeTest, AnEmptyFrameIsAnEmptySample) {
  const std::string path = dir.File("empty.avi");
  Avi rec;
  Start(rec, path);
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  ASSERT_EQ(Add(rec, frame), AVIERR_OK);
  env->AdvanceMs(100);
  ASSERT_EQ(rec.AddBitmap(0, nullptr), AVIERR_OK);
  EXPECT_EQ(AviInspector(rec).LastWrittenPos(), 1u);
  EXPECT_EQ(AviInspector(rec).LastFrameSize(), 0u);
  env->AdvanceMs(100);
  ASSERT_EQ(Add(rec, frame), AVIERR_OK);
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  ASSERT_EQ(info.index.size(), 3u);
  EXPECT_EQ(info.index[1].size, 0u);
  EXPECT_EQ(info.index[1].flags, 0u);
}

TEST_F(IntakeTest, BitmapChecks) {
  const std::string path = dir.File("bitmaps.avi");
  Avi rec;
  Start(rec, path, 10, 33, 16, 24);
  auto section = [](int width, int height, int bits, void** bits_out = nullptr) {
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = width;
    bmi.bmiHeader.biHeight = height;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = static_cast<WORD>(bits);
    bmi.bmiHeader.biCompression = BI_RGB;
    void* p = nullptr;
    HBITMAP h = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &p, nullptr, 0);
    if (bits_out != nullptr) *bits_out = p;
    return h;
  };
  HBITMAP deleted = section(33, 16, 24);
  ASSERT_TRUE(DeleteObject(deleted));
  HBITMAP wider = section(34, 16, 24), taller = section(33, 17, 24), deeper = section(33, 16, 32);
  HBITMAP topDown = section(33, -16, 24);
  HBITMAP device = CreateBitmap(33, 16, 1, 24, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  struct Case {
    const char* description;
    HBITMAP bitmap;
  };
  const Case cases[] = {
      {"null", nullptr},
      {"deleted", deleted},
      {"one pixel wider", wider},
      {"one row taller", taller},
      {"32 bits for 24", deeper},
      {"top-down", topDown},
      {"device-dependent", device},
      {"a device context", reinterpret_cast<HBITMAP>(dc)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(rec.AddBitmap(c.bitmap), AVIERR_BADPARAM);
  }
  EXPECT_EQ(AviInspector(rec).LastFrameSize(), 0u);

  void* pixels = nullptr;
  HBITMAP good = section(33, 16, 24, &pixels);
  std::vector<uint8_t> frame = MakeFrame(33, 16, 24, 5);
  std::memcpy(pixels, frame.data(), frame.size());
  EXPECT_EQ(rec.AddBitmap(good), AVIERR_OK);
  EXPECT_EQ(AviInspector(rec).LastFrameSize(), frame.size());
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  ASSERT_EQ(info.chunks.size(), 1u);
  EXPECT_EQ(ChunkBytes(path, info.chunks[0]), frame);
  // The host's bitmap stays the host's.
  EXPECT_TRUE(DeleteObject(good));
  for (HBITMAP h : {wider, taller, deeper, topDown, device}) EXPECT_TRUE(DeleteObject(h));
  EXPECT_TRUE(DeleteDC(dc));
}

TEST_F(IntakeTest, RunLengthFramesAreCompressedFirst) {
  const std::string path = dir.File("rle.avi");
  Avi rec;
  Start(rec, path);
  std::vector<uint8_t> frame(32 * 16 * 3, 0);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i / 40);
  ASSERT_EQ(rec.AddRLEBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  ASSERT_EQ(info.chunks.size(), 1u);
  std::vector<uint8_t> packed = ChunkBytes(path, info.chunks[0]);
  EXPECT_LT(packed.size(), frame.size());
  std::vector<uint8_t> unpacked(frame.size());
  EXPECT_EQ(Vartel::Data::Compression::DecodeRunLength(packed.data(), packed.size(), unpacked.data(), unpacked.size()),
            static_cast<ptrdiff_t>(frame.size()));
  EXPECT_EQ(unpacked, frame);
}

// Pixels and timestamps as FFmpeg reads them back, for each depth and an odd
// width whose rows are padded.
TEST_F(IntakeTest, DecodedPicturesEqualWhatWasHandedIn) {
  if (!HaveProgram("ffprobe") || !HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    int bits, width, height;
  };
  const Case cases[] = {{16, 64, 24}, {24, 64, 24}, {32, 64, 24}, {16, 33, 17}, {24, 33, 17}, {32, 33, 17}};
  const uint32_t steps[] = {0, 100, 200, 200, 100};  // positions 0, 1, 3, 5, 6
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.width << " x " << c.height);
    const std::string path = dir.File("pixels.avi");
    std::vector<std::vector<uint8_t>> frames;
    {
      Avi rec;
      Start(rec, path, 10, c.width, c.height, c.bits);
      int seed = 0;
      for (uint32_t step : steps) {
        env->AdvanceMs(step);
        frames.push_back(MakeFrame(c.width, c.height, c.bits, ++seed));
        ASSERT_EQ(Add(rec, frames.back()), AVIERR_OK);
      }
    }
    AviInfo info;
    ASSERT_EQ(ReadAvi(path, &info), "");
    std::map<std::string, std::string> stream = ProbeStream(path);
    EXPECT_EQ(stream["codec_name"], "rawvideo");
    EXPECT_EQ(stream["width"], std::to_string(c.width));
    EXPECT_EQ(stream["height"], std::to_string(c.height));
    EXPECT_EQ(stream["r_frame_rate"], "10/1");
    EXPECT_EQ(stream["nb_read_frames"], "5");
    std::vector<int64_t> pts;
    for (const Packet& p : ProbePackets(path)) {
      if (p.size > 0) pts.push_back(p.pts);
    }
    EXPECT_EQ(pts, (std::vector<int64_t>{0, 1, 3, 5, 6}));
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(DecodeFrames(path, FfmpegPixFmt(c.bits), &decoded));
    const size_t pictureBytes = static_cast<size_t>(c.width) * c.height * (c.bits / 8);
    ASSERT_EQ(decoded.size(), pictureBytes * frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(CountPixelDiffs(decoded.data() + i * pictureBytes, frames[i], c.width, c.height, c.bits), 0)
          << "picture " << i;
    }
  }
}

}  // namespace
}  // namespace Vartel::Testing
