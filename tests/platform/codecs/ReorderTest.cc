// H.264 with B-frames: packets in decoding order at the positions of the
// frames handed in, played by every common reader with each picture in order
// and at its time; the encoder's delay held under a second; the zero-latency
// tune writing each frame at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <vartel/platform/avi_compressing.h>
#include <vartel/platform/avi_writes.h>

#include "platform/codecs/CodecFixtures.h"
#include "platform/codecs/registry.h"
#include "support/TempDir.h"
#include "support/Tools.h"

namespace {

using namespace Vartel::Testing;

constexpr FOURCC kH264 = mmioFOURCC('H', '2', '6', '4');
constexpr FrameShape kShape{320, 240, 24};

bool HaveH264() {
  const auto* info = Vartel::Platform::Codecs::FindCompressor(kH264);
  return info != nullptr && info->available != nullptr && info->available();
}

// Picture n, bottom-up 24-bit rows: its number in 8 light or dark blocks of
// 16 x 16 along the top left edge (bit 0 first, as read_frames.py reads them),
// over a picture that moves, so that the encoder has B-frames to make.
std::vector<uint8_t> NumberedFrame(int n) {
  const int w = kShape.width, h = kShape.height;
  std::vector<uint8_t> frame(FrameBytes(kShape), 0x40);
  auto pixel = [&](int x, int y) { return frame.data() + (static_cast<size_t>(h - 1 - y) * w + x) * 3; };
  for (int y = 40; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = pixel(x, y);
      p[0] = static_cast<uint8_t>(x + 3 * n);
      p[1] = static_cast<uint8_t>(y * 2);
      p[2] = static_cast<uint8_t>((x ^ y) + n);
    }
  }
  for (int bit = 0; bit < 8; ++bit) {
    const uint8_t level = ((n >> bit) & 1) != 0 ? 0xF0 : 0x10;
    for (int y = 0; y < 16; ++y) std::memset(pixel(bit * 16, y), level, 16 * 3);
  }
  return frame;
}

AVICOMPRESSOPTIONS H264Options(const H264SETTINGS& settings) { return Options(kH264, &settings, sizeof settings); }

// Pictures written through the public operations: one per write, counted as
// they reach the file.
struct Writes {
  std::vector<LONG> positions;  // of the pictures (chunks above 0 bytes), in file order
  static void OnWrite(const VARTEL_AVI_WRITE* write, void* context) {
    if (write->dwKind == VARTEL_AVI_WRITE_SAMPLE && write->cbSample > 0) {
      static_cast<Writes*>(context)->positions.push_back(write->lPosition);
    }
  }
};

class ReorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveH264()) GTEST_SKIP() << "no H.264 compressor here";
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  }
  TempDir m_dir;
};

// Every reader shows every picture, in the order handed in, each one as far
// after the first as its position is after the first position: the B-frames'
// reorder delay shifts the whole video (FFmpeg and OpenCV show it D frames
// late, as in FFmpeg's own files), never the distances between pictures.
// That holds for the last pictures too when a span was skipped just before
// them, which copies of the last picture after it time.
TEST_F(ReorderTest, EveryReaderShowsEveryPictureInOrderAtItsTime) {
  struct Case {
    const char* name;
    std::vector<LONG> positions;
    bool lastRepeated;  // the last picture is repeated D times to carry the last ones' times
  };
  std::vector<LONG> contiguous, gaps, pauseAtTheEnd;
  for (LONG i = 0; i < 60; ++i) contiguous.push_back(i);
  for (LONG i = 0; i < 60; ++i) gaps.push_back(i + (i >= 10 ? 3 : 0) + (i >= 30 ? 5 : 0) + (i >= 31 ? 1 : 0));
  // Fewer frames after the skipped span than the reorder depth: no chunk of
  // the file's own would come after the last ones to time them.
  for (LONG i = 0; i < 40; ++i) pauseAtTheEnd.push_back(i);
  pauseAtTheEnd.push_back(70);
  pauseAtTheEnd.push_back(71);
  const Case cases[] = {
      {"a picture at every position", contiguous, false},
      {"positions skipped (a window that could not be grabbed)", gaps, false},
      {"a pause just before the stop", pauseAtTheEnd, true},
  };
  constexpr DWORD kRate = 25;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = m_dir.File("numbered.avi");
    DWORD statedDelay = 0;
    {
      AviChain stream(path, CodecChain(H264Options(H264Settings(H264_MODE_YUV420, 0, H264_TUNE_NONE)), kRate,
                                       RECT{0, 0, kShape.width, kShape.height}));
      ASSERT_EQ(stream.made(), AVIERR_OK);
      BITMAPINFOHEADER bih = FormatOf(kShape);
      ASSERT_EQ(AVIStreamSetFormat(stream.compressed(), 0, &bih, sizeof bih), AVIERR_OK);
      for (size_t i = 0; i < c.positions.size(); ++i) {
        std::vector<uint8_t> frame = NumberedFrame(static_cast<int>(i));
        ASSERT_EQ(AVIStreamWrite(stream.compressed(), c.positions[i], 1, frame.data(), static_cast<LONG>(frame.size()),
                                 0, nullptr, nullptr),
                  AVIERR_OK);
      }
      statedDelay = VartelAVIStreamPictureDelay(stream.compressed());
    }
    const int delay = std::stoi(ProbeStream(path)["has_b_frames"]);
    EXPECT_GT(delay, 0) << "no B-frames: the case tests nothing";
    // What the stream states, and what the recorder delays sound by, is the
    // delay readers find in the file.
    EXPECT_EQ(statedDelay, static_cast<DWORD>(delay));

    for (const char* reader : {"ffmpeg", "gstreamer", "mpv", "vlc", "opencv"}) {
      SCOPED_TRACE(reader);
      const std::string work = m_dir.File(std::string("play-") + reader);
      ASSERT_EQ(RunCommand({"mkdir", "-p", work}).exitCode, 0);
      ReaderPlayback play = PlayNumberedPictures(reader, path, kShape.width, kShape.height, work);
      if (!play.installed) {
        std::printf("%s is not installed here: not checked\n", reader);
        continue;
      }
      ASSERT_EQ(play.failure, "");
      std::vector<int> expected(c.positions.size());
      for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i);
      if (c.lastRepeated) expected.insert(expected.end(), static_cast<size_t>(delay), expected.back());
      if (std::string(reader) != "vlc") {
        EXPECT_EQ(play.pictures, expected);
      } else {
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        // VLC's video output saves a picture again where it goes on showing
        // it through skipped positions, and now and then leaves out the first
        // picture of a file (FFmpeg's own files too, with or without
        // B-frames). It gives no times. After a second or more of skipped
        // positions its capture of what it shows misses pictures, wherever
        // the span lies in the file and however the last chunks are placed:
        // there it is held to the order.
        auto judged = [&](const ReaderPlayback& p, std::vector<int>* shown, std::vector<int>* wanted) {
          *shown = p.pictures;
          shown->erase(std::unique(shown->begin(), shown->end()), shown->end());
          *wanted = expected;
          if (!shown->empty() && (*shown)[0] == 1) wanted->erase(wanted->begin());
          if (!c.lastRepeated) return *shown == *wanted;
          return std::includes(wanted->begin(), wanted->end(), shown->begin(), shown->end()) &&
                 std::is_sorted(shown->begin(), shown->end());
        };
        // It plays in real time: on a loaded machine it now and then misses
        // a picture whatever its flags say, so a miss is played again, twice
        // at most.
        std::vector<int> shown, wanted;
        for (int again = 0; !judged(play, &shown, &wanted) && again < 2; ++again) {
          play = PlayNumberedPictures(reader, path, kShape.width, kShape.height, work);
          ASSERT_EQ(play.failure, "");
        }
        if (c.lastRepeated) {
          EXPECT_TRUE(judged(play, &shown, &wanted)) << ::testing::PrintToString(shown);
        } else {
          EXPECT_EQ(shown, wanted);
        }
      }
      ASSERT_EQ(play.times.size(), play.pictures.size());
      if (play.times.empty() || play.times[0] < 0) continue;  // the reader gives no times
      // The pictures a reader times: all but the last D, which FFmpeg gives
      // no time as its decoder drains. OpenCV's decoding threads drain more of
      // them past the file's end, all untimed.
      size_t timed = 0;
      while (timed < play.times.size() && play.times[timed] >= 0) ++timed;
      if (std::string(reader) != "opencv") {
        EXPECT_GE(timed + delay, play.times.size());
      }
      EXPECT_GE(timed, play.times.size() / 2);
      // FFmpeg, OpenCV and mpv pair the k-th picture with the time of chunk
      // k + D: each picture is timed exactly. GStreamer pairs it with the time
      // of chunk k, so the D pictures after a gap come up to its length early
      // (before the gap, not after it); the order stays.
      const bool pairsWithChunkK = std::string(reader) == "gstreamer";
      for (size_t i = 0; i < timed && i < c.positions.size(); ++i) {
        const size_t back = std::min<size_t>(i, static_cast<size_t>(delay));
        const LONG skippedJustBefore = c.positions[i] - c.positions[i - back] - static_cast<LONG>(back);
        const double slack = (pairsWithChunkK ? skippedJustBefore : 0) + 0.5;
        const double expectedGap = static_cast<double>(c.positions[i] - c.positions[0]) / kRate;
        EXPECT_NEAR(play.times[i] - play.times[0], expectedGap, slack / kRate) << "picture " << i;
        if (i > 0) {
          EXPECT_GT(play.times[i], play.times[i - 1]) << "picture " << i;
        }
      }
      if (std::string(reader) == "ffmpeg" || std::string(reader) == "opencv") {
        EXPECT_NEAR(play.times[0], static_cast<double>(c.positions[0] + delay) / kRate, 0.5 / kRate);
      }
    }
  }
}

// A kill loses what the encoder holds: at most a second of frames, at low
// rates too (the lookahead and the threads shrink to fit), and every frame
// comes out when the stream is released. With the zerolatency tune only the
// newest frame, which its position may still replace, waits.
TEST_F(ReorderTest, EncoderHoldsLessThanASecondAndReleaseDrainsIt) {
  struct Case {
    const char* name;
    DWORD rate;
    DWORD tune;
    DWORD threads;
    DWORD preset;
  };
  const Case cases[] = {
      {"25 per second, automatic threads", 25, H264_TUNE_NONE, 0, H264_PRESET_VERYFAST},
      {"10 per second, automatic threads", 10, H264_TUNE_NONE, 0, H264_PRESET_VERYFAST},
      {"25 per second, 32 threads asked for", 25, H264_TUNE_NONE, 32, H264_PRESET_VERYFAST},
      {"30 per second, preset slow (lookahead 50)", 30, H264_TUNE_NONE, 0, H264_PRESET_SLOW},
      {"5 per second", 5, H264_TUNE_NONE, 0, H264_PRESET_VERYFAST},
      {"25 per second, zerolatency", 25, H264_TUNE_ZEROLATENCY, 0, H264_PRESET_VERYFAST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = m_dir.File("delay.avi");
    H264SETTINGS settings = H264Settings(H264_MODE_YUV420, c.threads, c.tune);
    settings.dwPreset = c.preset;
    Writes writes;
    const DWORD cookie = VartelSubscribeAviWrites(VARTEL_AVI_WRITE_SAMPLES, Writes::OnWrite, &writes);
    ASSERT_NE(cookie, 0u);
    const int frames = static_cast<int>(c.rate) * 3;
    size_t mostHeld = 0;
    {
      AviChain stream(path, CodecChain(H264Options(settings), c.rate, RECT{0, 0, kShape.width, kShape.height}));
      ASSERT_EQ(stream.made(), AVIERR_OK);
      BITMAPINFOHEADER bih = FormatOf(kShape);
      ASSERT_EQ(AVIStreamSetFormat(stream.compressed(), 0, &bih, sizeof bih), AVIERR_OK);
      for (int i = 0; i < frames; ++i) {
        std::vector<uint8_t> frame = NumberedFrame(i);
        ASSERT_EQ(AVIStreamWrite(stream.compressed(), i, 1, frame.data(), static_cast<LONG>(frame.size()), 0, nullptr,
                                 nullptr),
                  AVIERR_OK);
        mostHeld = std::max(mostHeld, static_cast<size_t>(i + 1) - writes.positions.size());
        // No picture ever goes past the position of the frame last handed in.
        if (!writes.positions.empty()) {
          ASSERT_LE(writes.positions.back(), i);
        }
      }
    }
    VartelUnsubscribeAviWrites(cookie);
    EXPECT_LE(mostHeld, c.rate);
    if (c.tune == H264_TUNE_ZEROLATENCY) {
      EXPECT_EQ(mostHeld, 1u);
    } else {
      EXPECT_GT(mostHeld, 2u) << "the encoder held nothing back: no lookahead";
    }
    // Released, the stream holds every picture, at increasing positions.
    ASSERT_EQ(writes.positions.size(), static_cast<size_t>(frames));
    for (size_t i = 1; i < writes.positions.size(); ++i) EXPECT_LT(writes.positions[i - 1], writes.positions[i]);
    EXPECT_EQ(std::stoi(ProbeStream(path)["nb_read_frames"]), frames);
  }
}

}  // namespace
