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
    const std::string path = dir.File("pos.avi");
    {
      Avi rec;
      Start(rec, path, c.rate);
      env->SetMillisecondCounter(c.startCounter + c.elapsedMs);
      std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
      ASSERT_EQ(Add(rec, frame), AVIERR_OK);
    }
    // The file's first picture says where on the time line it lies.
    AviInfo info;
    ASSERT_EQ(ReadAvi(path, &info), "");
    EXPECT_EQ(info.start, c.position);
    EXPECT_EQ(info.index.size(), 1u);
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
  env->AdvanceMs(70);
  look.Poll();  // 1.10 s: the cycle of position 11 repeats the kept frame
  env->AdvanceMs(100);
  ASSERT_EQ(Add(rec, c), AVIERR_OK);  // 1.20 s: position 12
  rec.StopRec();

  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  // The file starts with its first picture; position 10 is the stream's start.
  EXPECT_EQ(info.start, 10u);
  ASSERT_EQ(info.index.size(), 3u);
  EXPECT_EQ(ChunkBytes(path, info.chunks[0]), a);
  EXPECT_EQ(ChunkBytes(path, info.chunks[1]), b);
  EXPECT_EQ(ChunkBytes(path, info.chunks[2]), c);
}

// Position 0 is no exception: the AVI library is handed each position once,
// so that even one that appends every write as a new sample makes no extra
// ones. The frame handed in last is kept all the same, and the capture cycle
// of the next position repeats it.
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
  }
  EXPECT_EQ(env->Calls(Op::AVIStreamWrite), 3);
  env->AdvanceMs(100);
  look.Poll();  // position 3 begins
  env->AdvanceMs(100);
  look.Poll();  // position 3 ended with no frame of its own: the last one again
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  ASSERT_EQ(info.index.size(), 4u);
  const size_t shown[] = {0, 4, 7, 7};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ChunkBytes(path, info.chunks[i]), frames[shown[i]]) << i;
  if (!HaveProgram("ffprobe") || !HaveProgram("ffmpeg")) return;
  std::vector<int64_t> pts;
  for (const Packet& p : ProbePackets(path)) pts.push_back(p.pts);
  EXPECT_EQ(pts, (std::vector<int64_t>{0, 1, 2, 3}));
  std::vector<uint8_t> decoded;
  ASSERT_TRUE(DecodeFrames(path, "bgr24", &decoded));
  const size_t picture = 32 * 16 * 3;
  ASSERT_EQ(decoded.size(), 4 * picture);
  for (size_t i = 0; i < 4; ++i) {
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
  // The frame kept is still the last one taken: a recording in a new file
  // repeats it.
  const std::string next = dir.File("next.avi");
  ASSERT_EQ(rec.StartRec(Widen(next)), AVIERR_OK);
  EXPECT_TRUE(CycleRuns(rec));
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(next, &info), "");
  ASSERT_EQ(info.chunks.size(), 1u);
  EXPECT_EQ(ChunkBytes(next, info.chunks[0]), frame);
}

TEST_F(IntakeTest, BadArgumentsAreRefused) {
  const std::string path = dir.File("bad.avi");
  Avi rec;
  Start(rec, path);
  AviInspector look(rec);
  std::vector<uint8_t> frame = MakeFrame(32, 16, 24, 1);
  ASSERT_EQ(Add(rec, frame), AVIERR_OK);
  EXPECT_EQ(rec.AddBitmap(-1, frame.data()), AVIERR_BADPARAM);
  EXPECT_EQ(rec.AddBitmap(10, nullptr), AVIERR_BADPARAM);
  EXPECT_EQ(rec.AddRLEBitmap(-1, frame.data()), AVIERR_BADPARAM);
  EXPECT_EQ(rec.AddRLEBitmap(10, nullptr), AVIERR_BADPARAM);
  EXPECT_EQ(look.SuggestedBufferSize(), frame.size());
  // Nothing refused was written or kept: once the next position ends, the
  // cycle repeats the frame there.
  EXPECT_TRUE(CycleRuns(rec));
  EXPECT_TRUE(CycleRuns(rec));
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  ASSERT_EQ(info.chunks.size(), 2u);
  for (const AviChunk& chunk : info.chunks) EXPECT_EQ(ChunkBytes(path, chunk), frame);
}

// The kept frame is the latest one handed in, of its own size, whether the
// array grows or is reused: each position after a frame repeats it exactly.
TEST_F(IntakeTest, KeptArrayFollowsTheLatestFrame) {
  const std::string path = dir.File("kept.avi");
  Avi rec;
  Start(rec, path);
  AviInspector look(rec);
  const size_t sizes[] = {1000, 500, 800, 0, 300};
  std::vector<std::vector<uint8_t>> frames;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> f(size);
    for (size_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(i * 3 + size);
    ASSERT_EQ(rec.AddBitmap(static_cast<int>(size), size > 0 ? f.data() : nullptr), AVIERR_OK);
    EXPECT_EQ(look.SuggestedBufferSize(), size);
    env->AdvanceMs(200);
    look.Poll();  // the next position has ended: the repeat, or nothing after an empty frame
    frames.push_back(std::move(f));
  }
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  ASSERT_EQ(info.chunks.size(), 2 * frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(ChunkBytes(path, info.chunks[2 * i]), frames[i]);
    EXPECT_EQ(ChunkBytes(path, info.chunks[2 * i + 1]), frames[i]);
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
  // Nothing is kept after it: the cycle of the next position writes nothing,
  // and the frame handed in then takes that position.
  env->AdvanceMs(100);
  AviInspector(rec).Poll();
  std::vector<uint8_t> later = MakeFrame(32, 16, 24, 2);
  ASSERT_EQ(Add(rec, later), AVIERR_OK);
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  ASSERT_EQ(info.index.size(), 3u);
  EXPECT_EQ(info.index[1].size, 0u);
  EXPECT_EQ(info.index[1].flags, 0u);
  EXPECT_EQ(ChunkBytes(path, info.chunks[2]), later);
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
  // None was kept: the cycle of position 0 has nothing to write.
  AviInspector look(rec);
  look.Poll();

  void* pixels = nullptr;
  HBITMAP good = section(33, 16, 24, &pixels);
  std::vector<uint8_t> frame = MakeFrame(33, 16, 24, 5);
  std::memcpy(pixels, frame.data(), frame.size());
  EXPECT_EQ(rec.AddBitmap(good), AVIERR_OK);  // position 0
  env->AdvanceMs(200);
  look.Poll();  // position 1 ended with no frame: the good one, kept
  rec.StopRec();
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  ASSERT_EQ(info.chunks.size(), 2u);
  EXPECT_EQ(ChunkBytes(path, info.chunks[0]), frame);
  EXPECT_EQ(ChunkBytes(path, info.chunks[1]), frame);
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
  // Positions 2 and 4 end with no frame of their own and repeat the one before.
  const size_t shown[] = {0, 1, 1, 2, 2, 3, 4};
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
    EXPECT_EQ(stream["nb_read_frames"], "7");
    std::vector<int64_t> pts;
    for (const Packet& p : ProbePackets(path)) {
      if (p.size > 0) pts.push_back(p.pts);
    }
    EXPECT_EQ(pts, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6}));
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(DecodeFrames(path, FfmpegPixFmt(c.bits), &decoded));
    const size_t pictureBytes = static_cast<size_t>(c.width) * c.height * (c.bits / 8);
    ASSERT_EQ(decoded.size(), pictureBytes * std::size(shown));
    for (size_t i = 0; i < std::size(shown); ++i) {
      EXPECT_EQ(CountPixelDiffs(decoded.data() + i * pictureBytes, frames[shown[i]], c.width, c.height, c.bits), 0)
          << "picture " << i;
    }
  }
}

// Where every frame is a key frame, a repeat of the kept frame writes the
// sample already written for it (MJPG: its compressed image) instead of
// compressing the frame again, and the file is byte for byte the file of a
// host that hands that frame in again at each of those positions. A frame
// kept without being written (a second one for a position) is compressed
// when it is repeated.
TEST_F(IntakeTest, RepeatsOfTheKeptFrameWriteTheBytesOfTheSampleBefore) {
  struct Case {
    const char* name;
    FOURCC handler;
  };
  const Case cases[] = {
      {"uncompressed", comptypeDIB},
      {"MJPG", mmioFOURCC('M', 'J', 'P', 'G')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AVICOMPRESSOPTIONS options{};
    options.fccType = streamtypeVIDEO;
    options.fccHandler = c.handler;
    options.dwQuality = ICQUALITY_DEFAULT;
    std::vector<std::vector<uint8_t>> frames;
    for (int seed = 1; seed <= 4; ++seed) frames.push_back(MakeFrame(320, 240, 24, seed));
    auto start = [&](Avi& rec, const std::string& path) {
      ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), 10, 320, 240, 24, nullptr, &options, 100, true, false), AVIERR_OK);
      ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    };
    // Repeated by the capture loop: A at 0, repeated at 1 and 2; B at 3, then
    // C for 3 too (kept, not written), repeated at 4 and 5; D at 6.
    const std::string repeated = dir.File("repeated.avi");
    {
      Avi rec;
      start(rec, repeated);
      ASSERT_EQ(Add(rec, frames[0]), AVIERR_OK);
      for (int i = 0; i < 2; ++i) {
        env->AdvanceMs(100);
        AviInspector(rec).Poll();
      }
      env->AdvanceMs(100);
      AviInspector(rec).Poll();  // fills position 2
      ASSERT_EQ(Add(rec, frames[1]), AVIERR_OK);
      env->AdvanceMs(50);
      ASSERT_EQ(Add(rec, frames[2]), AVIERR_OK);
      for (int i = 0; i < 2; ++i) {
        env->AdvanceMs(i == 0 ? 150 : 100);
        AviInspector(rec).Poll();  // fills positions 4 and 5
      }
      ASSERT_EQ(Add(rec, frames[3]), AVIERR_OK);
      ASSERT_EQ(rec.StopRec(), AVIERR_OK);
    }
    // Handed in by the host at every position.
    env->AdvanceMs(5000);
    const std::string handed = dir.File("handed.avi");
    {
      Avi rec;
      start(rec, handed);
      for (int picture : {0, 0, 0, 1, 2, 2, 3}) {
        ASSERT_EQ(Add(rec, frames[picture]), AVIERR_OK);
        env->AdvanceMs(100);
      }
      ASSERT_EQ(rec.StopRec(), AVIERR_OK);
    }
    AviInfo info;
    ASSERT_EQ(ReadAvi(repeated, &info), "");
    ASSERT_EQ(info.index.size(), 7u);
    for (const AviIndexEntry& e : info.index) EXPECT_GT(e.size, 0u);
    EXPECT_TRUE(ReadFileBytes(repeated) == ReadFileBytes(handed)) << "the files differ";
  }
}

}  // namespace
}  // namespace Vartel::Testing
