// Recordings made through the public AVI operations with each installed
// compressor, read back by ffprobe, ffmpeg, OpenCV's own MJPEG reader and the
// strict RIFF checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include <vartel/platform/avi_compressing.h>

#include "platform/codecs/CodecFixtures.h"
#include "platform/codecs/registry.h"
#include "platform/env.h"
#include "support/Files.h"
#include "support/RiffReader.h"
#include "support/TempDir.h"
#include "support/Tools.h"

namespace Vartel::Testing {
namespace {

constexpr FOURCC kMjpg = mmioFOURCC('M', 'J', 'P', 'G');
constexpr FOURCC kH264 = mmioFOURCC('H', '2', '6', '4');
constexpr FOURCC kZmbv = mmioFOURCC('Z', 'M', 'B', 'V');

// A compressor as the tests configure it.
struct Codec {
  const char* name;
  FOURCC handler;
  std::vector<uint8_t> block;  // state block, empty for the defaults
  const char* ffprobeName;     // codec_name ffprobe reports
  bool lossless;
  // Least PSNR at the default quality for lossy ones, from 16-bit frames (whose
  // 5-bit steps are part of the picture) and from 24- and 32-bit ones.
  double minPsnr16;
  double minPsnr;
  bool predicts;  // frames reference earlier ones
  // Packets come in decoding order, with B-frames: a reader shows each
  // picture D positions after its own (D: the stream's has_b_frames).
  bool reorders = false;
  // The encoder holds frames back (lookahead, frame threads), up to a second.
  bool delays = false;

  AVICOMPRESSOPTIONS MakeOptions() const {
    return Options(handler, block.empty() ? nullptr : block.data(), static_cast<DWORD>(block.size()));
  }
};

template <typename T>
std::vector<uint8_t> Bytes(const T& record) {
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  return std::vector<uint8_t>(p, p + sizeof record);
}

std::vector<Codec> AllCodecs() {
  return {
      // Measured: 37.6 / 40.4 dB (JPEG quality 85, 4:2:0).
      {"MJPG default", kMjpg, {}, "mjpeg", false, 36.5, 38.5, false},
      // Measured: 39.0 / 42.8 dB.
      {"MJPG 4:4:4", kMjpg, Bytes(MjpgSettings(MJPG_SUBSAMPLING_444)), "mjpeg", false, 38.0, 41.0, false},
      // Strips joined by restart markers: the same pictures as on one thread.
      {"MJPG 4 threads", kMjpg, Bytes(MjpgSettings(MJPG_SUBSAMPLING_420, 4)), "mjpeg", false, 36.5, 38.5, false},
      // Measured: 33.4 / 38.3 (24 bits) / 40.0 (32 bits) dB at CRF 23, veryfast.
      {"H264 lossy, one thread", kH264, Bytes(H264Settings(H264_MODE_YUV420)), "h264", false, 32.5, 37.5, true},
      // The configuration real use gets: no block, B-frames, the encoder's own
      // frame threads within a delay of under a second.
      {"H264 defaults", kH264, {}, "h264", false, 31.5, 36.0, true, true, true},
      {"H264 zerolatency, automatic threads", kH264, Bytes(H264Settings(H264_MODE_YUV420, 0)), "h264", false, 31.5,
       36.0, true},
      {"H264 lossless RGB", kH264, Bytes(H264Settings(H264_MODE_LOSSLESS_RGB)), "h264", true, 0, 0, true},
      // Frames copied on the helper thread while the previous one is coded.
      {"H264 lossless RGB, automatic threads", kH264, Bytes(H264Settings(H264_MODE_LOSSLESS_RGB, 0)), "h264", true, 0,
       0, true},
      // x264 makes no B-frames at QP 0, but holds frames back as for lossy ones.
      {"H264 lossless RGB, tune none", kH264, Bytes(H264Settings(H264_MODE_LOSSLESS_RGB, 0, H264_TUNE_NONE)), "h264",
       true, 0, 0, true, false, true},
      {"ZMBV default", kZmbv, {}, "zmbv", true, 0, 0, true},
  };
}

bool HaveReaders() { return HaveProgram("ffprobe") && HaveProgram("ffmpeg"); }

// The decoded pictures of a file, B, G, R, top row first, with their size.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;
  size_t Count() const { return width > 0 ? bytes.size() / (static_cast<size_t>(width) * height * 3) : 0; }
  const uint8_t* Picture(size_t i) const { return bytes.data() + i * static_cast<size_t>(width) * height * 3; }
};

::testing::AssertionResult DecodeAll(const std::string& path, Decoded* out) {
  std::map<std::string, std::string> stream = ProbeStream(path);
  if (stream.empty()) return ::testing::AssertionFailure() << "ffprobe cannot read " << path;
  out->width = std::stoi(stream["width"]);
  out->height = std::stoi(stream["height"]);
  if (!DecodeFrames(path, "bgr24", &out->bytes, true)) {
    return ::testing::AssertionFailure() << "ffmpeg -xerror fails to decode " << path;
  }
  return ::testing::AssertionSuccess();
}

// Checks a decoded picture against picture n: equal for a lossless
// compressor, else at least the codec's least PSNR (fidelity) or, for tests
// about which picture lands where, 30 dB (recognisably that picture).
enum class Check { Fidelity, Identity };
::testing::AssertionResult Matches(const Codec& codec, const FrameShape& shape, const Decoded& decoded, size_t i, int n,
                                   Check check = Check::Identity) {
  if (i >= decoded.Count()) return ::testing::AssertionFailure() << "no decoded picture " << i;
  const std::vector<uint8_t> ref = ReferenceBgr(shape, n);
  const double psnr = Psnr(ref.data(), decoded.Picture(i), shape.width, shape.height, decoded.width);
  if (codec.lossless) {
    if (psnr < 99.0) return ::testing::AssertionFailure() << "picture " << i << " differs, PSNR " << psnr;
  } else if (const double least = check == Check::Identity ? 30.0
                                  : shape.bits == 16       ? codec.minPsnr16
                                                           : codec.minPsnr;
             psnr < least) {
    return ::testing::AssertionFailure() << "picture " << i << " PSNR " << psnr << " < " << least;
  }
  return ::testing::AssertionSuccess() << psnr;
}

// The times (in frames) at which FFmpeg shows the decoded pictures, in the
// order it shows them; pictures it gives no time (the last ones of a stream
// with B-frames, drained at its end) are left out.
std::vector<int64_t> FrameTimes(const std::string& path) {
  const CommandResult r = RunCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "frame=best_effort_timestamp", "-of", "csv=p=0", path});
  std::vector<int64_t> times;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string value = line.substr(0, line.find(','));
    if (!value.empty() && value != "N/A") times.push_back(std::stoll(value));
  }
  return times;
}

std::string Strf4cc(const AviInfo& info) {
  if (info.format.size() < sizeof(BITMAPINFOHEADER)) return "";
  BITMAPINFOHEADER bih;
  std::memcpy(&bih, info.format.data(), sizeof bih);
  return FourccText(bih.biCompression);
}

// What a reader finds in one JPEG image: the frame header's size and luma
// sampling, the restart interval (0 without DRI), and the restart markers met
// in the entropy-coded data, by number.
struct JpegImage {
  int width = 0, height = 0;
  int hSamp = 0, vSamp = 0;  // of the first component: the MCU is 8 hSamp x 8 vSamp pixels
  uint32_t restartInterval = 0;
  std::vector<int> restarts;
  int McusPerRow() const { return (width + 8 * hSamp - 1) / (8 * hSamp); }
  int McuRows() const { return (height + 8 * vSamp - 1) / (8 * vSamp); }
};

// Walks SOI, the marker segments, the one scan's data and EOI, and takes
// nothing after EOI. Returns an empty string or what is wrong.
std::string ReadJpeg(const std::vector<uint8_t>& p, JpegImage* out) {
  JpegImage image;
  if (p.size() < 4 || p[0] != 0xFF || p[1] != 0xD8) return "no SOI";
  size_t at = 2;
  for (;;) {
    if (at + 4 > p.size() || p[at] != 0xFF) return "no marker segment at " + std::to_string(at);
    const uint8_t marker = p[at + 1];
    const size_t length = (static_cast<size_t>(p[at + 2]) << 8) | p[at + 3];
    if (length < 2 || at + 2 + length > p.size()) return "segment runs past the end";
    const uint8_t* body = &p[at + 4];
    if (marker == 0xC0) {
      image.height = (body[1] << 8) | body[2];
      image.width = (body[3] << 8) | body[4];
      image.hSamp = body[7] >> 4;
      image.vSamp = body[7] & 15;
    } else if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return "not a baseline image";
    } else if (marker == 0xDD) {
      if (length != 4) return "DRI of length " + std::to_string(length);
      image.restartInterval = (static_cast<uint32_t>(body[0]) << 8) | body[1];
    }
    at += 2 + length;
    if (marker == 0xDA) break;
  }
  if (image.width == 0 || image.hSamp == 0 || image.vSamp == 0) return "no SOF0 before SOS";
  for (; at + 1 < p.size(); ++at) {
    if (p[at] != 0xFF || p[at + 1] == 0x00) continue;
    if (p[at + 1] >= 0xD0 && p[at + 1] <= 0xD7) {
      image.restarts.push_back(p[at + 1] - 0xD0);
      ++at;
      continue;
    }
    if (p[at + 1] != 0xD9) return "marker " + std::to_string(p[at + 1]) + " inside the scan";
    if (at + 2 != p.size()) return "bytes after EOI";
    *out = image;
    return "";
  }
  return "no EOI";
}

class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveReaders()) GTEST_SKIP() << "ffprobe/ffmpeg are not installed";
  }
  TempDir m_dir;
};

// Every compressor, every input depth: ten frames at positions 0..9.
TEST_F(CodecTest, EachCompressorAndDepthReadsBack) {
  for (const Codec& codec : AllCodecs()) {
    for (int bits : {16, 24, 32}) {
      SCOPED_TRACE(std::string(codec.name) + ", " + std::to_string(bits) + " bits");
      const FrameShape shape{320, 240, bits};
      const std::string path = m_dir.File("all.avi");
      std::vector<Shot> shots;
      for (int i = 0; i < 10; ++i) shots.push_back({i, i});
      RecordResult r = Record(path, codec.MakeOptions(), shape, shots);
      ASSERT_EQ(r.make, AVIERR_OK);
      ASSERT_EQ(r.setFormat, AVIERR_OK);
      for (HRESULT hr : r.writes) EXPECT_EQ(hr, AVIERR_OK);

      AviInfo info;
      ASSERT_EQ(ReadAvi(path, &info), "");
      EXPECT_EQ(FourccText(info.fccHandler), FourccText(codec.handler));
      EXPECT_EQ(Strf4cc(info), FourccText(codec.handler));
      ASSERT_EQ(info.index.size(), 10u);
      EXPECT_EQ(info.index[0].flags, AVIIF_KEYFRAME);
      EXPECT_EQ(info.chunks[0].id, mmioFOURCC('0', '0', 'd', 'c'));

      std::map<std::string, std::string> stream = ProbeStream(path);
      EXPECT_EQ(stream["codec_name"], codec.ffprobeName);
      EXPECT_EQ(stream["nb_read_frames"], "10");
      EXPECT_EQ(stream["width"], "320");
      EXPECT_EQ(stream["height"], "240");
      std::vector<Packet> packets = ProbePackets(path);
      ASSERT_EQ(packets.size(), 10u);
      for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].pts, static_cast<int64_t>(i));
        // ffprobe's key flags and the index agree.
        EXPECT_EQ(packets[i].key, (info.index[i].flags & AVIIF_KEYFRAME) != 0) << "packet " << i;
        if (!codec.predicts) {
          EXPECT_TRUE(packets[i].key) << "packet " << i;
        }
      }

      Decoded decoded;
      ASSERT_TRUE(DecodeAll(path, &decoded));
      ASSERT_EQ(decoded.Count(), 10u);
      for (size_t i = 0; i < 10; ++i) {
        EXPECT_TRUE(Matches(codec, shape, decoded, i, static_cast<int>(i), Check::Fidelity));
      }
    }
  }
}

// Odd sizes: MJPG, the lossless ones and ZMBV keep the size; 4:2:0 H.264 pads
// to even and keeps the picture in the top-left, as its description's size
// step says.
TEST_F(CodecTest, OddSizesDecode) {
  namespace Codecs = Vartel::Platform::Codecs;
  for (const Codec& codec : AllCodecs()) {
    SCOPED_TRACE(codec.name);
    const Codecs::CompressorInfo* described = Codecs::FindCompressor(codec.handler);
    ASSERT_NE(described, nullptr);
    std::vector<uint32_t> settings;
    ASSERT_EQ(Codecs::ParseSettings(*described, codec.block.data(), codec.block.size(), &settings), AVIERR_OK);
    const FrameShape shape{161, 121, 24};
    const std::string path = m_dir.File("odd.avi");
    RecordResult r = Record(path, codec.MakeOptions(), shape, {{0, 0}, {1, 1}, {2, 2}});
    ASSERT_EQ(r.setFormat, AVIERR_OK);
    for (HRESULT hr : r.writes) EXPECT_EQ(hr, AVIERR_OK);
    AviInfo info;
    ASSERT_EQ(ReadAvi(path, &info), "");
    Decoded decoded;
    ASSERT_TRUE(DecodeAll(path, &decoded));
    const bool padded = codec.handler == kH264 && !codec.lossless;
    EXPECT_EQ(Codecs::SizeStep(*described, settings), padded ? 2u : 1u);
    EXPECT_EQ(decoded.width, padded ? 162 : 161);
    EXPECT_EQ(decoded.height, padded ? 122 : 121);
    ASSERT_EQ(decoded.Count(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(Matches(codec, shape, decoded, i, static_cast<int>(i)));
  }
}

// The recorder's pattern: position 0 written several times, a later position
// rewritten, positions skipped. Each position shows the last picture handed in
// for it, skipped positions are empty samples, and the stream decodes without
// an error: nothing refers to a picture that was replaced.
TEST_F(CodecTest, RewrittenAndSkippedPositionsStayDecodable) {
  const std::vector<Shot> shots = {{0, 0}, {0, 10}, {0, 20}, {1, 30}, {4, 40}, {4, 50}, {5, 60}, {6, 70}};
  const std::vector<int> expected = {20, 30, 50, 60, 70};  // pictures at positions 0, 1, 4, 5, 6
  for (const Codec& codec : AllCodecs()) {
    SCOPED_TRACE(codec.name);
    const FrameShape shape{256, 144, 32};
    const std::string path = m_dir.File("rewrite.avi");
    RecordResult r = Record(path, codec.MakeOptions(), shape, shots);
    ASSERT_EQ(r.setFormat, AVIERR_OK);
    for (HRESULT hr : r.writes) EXPECT_EQ(hr, AVIERR_OK);

    AviInfo info;
    ASSERT_EQ(ReadAvi(path, &info), "");
    ASSERT_EQ(info.index.size(), 7u);
    if (codec.reorders) {
      // The pictures are shown D positions late, the gap where it was.
      const int delay = std::stoi(ProbeStream(path)["has_b_frames"]);
      EXPECT_GT(delay, 0);
      const std::vector<int64_t> shown = FrameTimes(path);
      // The last D pictures come out as the decoder drains, with no time.
      ASSERT_EQ(shown.size() + delay, expected.size());
      const int64_t positions[] = {0, 1, 4, 5, 6};
      for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], positions[i] + delay) << "picture " << i;
    } else {
      EXPECT_EQ(info.index[2].size, 0u);
      EXPECT_EQ(info.index[3].size, 0u);
      std::vector<Packet> packets = ProbePackets(path);
      std::vector<int64_t> pts;
      for (const Packet& p : packets) {
        if (p.size > 0) pts.push_back(p.pts);
      }
      EXPECT_EQ(pts, (std::vector<int64_t>{0, 1, 4, 5, 6}));
    }

    Decoded decoded;
    ASSERT_TRUE(DecodeAll(path, &decoded));
    ASSERT_EQ(decoded.Count(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE(Matches(codec, shape, decoded, i, expected[i]));
      if (!codec.lossless) {
        // Closer to the picture meant than to the one it replaced.
        const std::vector<uint8_t> meant = ReferenceBgr(shape, expected[i]);
        const std::vector<uint8_t> other = ReferenceBgr(shape, expected[i] - 10);
        EXPECT_GT(Psnr(meant.data(), decoded.Picture(i), shape.width, shape.height, decoded.width),
                  Psnr(other.data(), decoded.Picture(i), shape.width, shape.height, decoded.width) + 3.0);
      }
    }
  }
}

// Refused writes leave no trace: a position before the latest, and a frame
// shorter than the declared format (including an empty one).
TEST_F(CodecTest, RefusedWritesChangeNothing) {
  const FrameShape shape{160, 120, 24};
  const size_t full = FrameBytes(shape);
  for (const Codec& codec : AllCodecs()) {
    SCOPED_TRACE(codec.name);
    const std::string path = m_dir.File("refused.avi");
    // Short before anything was written, then pictures, an earlier position,
    // a short frame at the latest and at a later position.
    const std::vector<Shot> shots = {{0, 90, full - 1}, {0, 0},     {1, 1}, {2, 2}, {1, 91},
                                     {2, 92, full / 2}, {3, 93, 1}, {3, 3}};
    RecordResult r = Record(path, codec.MakeOptions(), shape, shots);
    ASSERT_EQ(r.writes.size(), shots.size());
    EXPECT_EQ(r.writes[0], AVIERR_BADSIZE);
    EXPECT_EQ(r.writes[1], AVIERR_OK);
    EXPECT_EQ(r.writes[2], AVIERR_OK);
    EXPECT_EQ(r.writes[3], AVIERR_OK);
    EXPECT_EQ(r.writes[4], AVIERR_BADPARAM);
    EXPECT_EQ(r.writes[5], AVIERR_BADSIZE);
    EXPECT_EQ(r.writes[6], AVIERR_BADSIZE);
    EXPECT_EQ(r.writes[7], AVIERR_OK);

    AviInfo info;
    ASSERT_EQ(ReadAvi(path, &info), "");
    ASSERT_EQ(info.index.size(), 4u);
    for (const AviIndexEntry& e : info.index) EXPECT_GT(e.size, 0u);
    Decoded decoded;
    ASSERT_TRUE(DecodeAll(path, &decoded));
    ASSERT_EQ(decoded.Count(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(Matches(codec, shape, decoded, i, static_cast<int>(i)));
  }
}

// With AVICOMPRESSF_KEYFRAMES, key frames fall exactly every N frames in the
// index and in the stream; skipped positions do not count. The compressor's
// description tells the same key frames from the frames' own bytes (as the
// repair of a file without an index does).
TEST_F(CodecTest, KeyFrameIntervalFromOptions) {
  namespace Codecs = Vartel::Platform::Codecs;
  std::vector<Codec> codecs;
  for (const Codec& c : AllCodecs()) {
    if (c.predicts) codecs.push_back(c);
  }
  const FrameShape shape{160, 120, 24};
  for (const Codec& codec : codecs) {
    SCOPED_TRACE(codec.name);
    AVICOMPRESSOPTIONS options = codec.MakeOptions();
    options.dwFlags = AVICOMPRESSF_KEYFRAMES;
    options.dwKeyFrameEvery = 4;
    std::vector<Shot> shots;
    for (int i = 0; i < 12; ++i) shots.push_back({i, i});
    const std::string path = m_dir.File("keys.avi");
    RecordResult r = Record(path, options, shape, shots);
    ASSERT_EQ(r.setFormat, AVIERR_OK);
    AviInfo info;
    ASSERT_EQ(ReadAvi(path, &info), "");
    ASSERT_EQ(info.index.size(), 12u);
    std::vector<Packet> packets = ProbePackets(path);
    ASSERT_EQ(packets.size(), 12u);
    const Codecs::CompressorInfo* described = Codecs::FindFormat(codec.handler);
    ASSERT_NE(described, nullptr);
    ASSERT_NE(described->isKeyFrame, nullptr);
    const std::vector<uint8_t> file = ReadFileBytes(path);
    for (size_t i = 0; i < 12; ++i) {
      const bool key = i % 4 == 0;
      EXPECT_EQ((info.index[i].flags & AVIIF_KEYFRAME) != 0, key) << "sample " << i;
      EXPECT_EQ(packets[i].key, key) << "packet " << i;
      const std::vector<uint8_t> body = ChunkBody(file, info.chunks[i].offset, info.chunks[i].size);
      ASSERT_FALSE(body.empty());
      EXPECT_EQ(described->isKeyFrame(body.data(), std::min(body.size(), Codecs::kKeyFrameProbeBytes)), key)
          << "frame " << i;
    }
    Decoded decoded;
    EXPECT_TRUE(DecodeAll(path, &decoded));
  }
}

// Settings that a reader can see: the JPEG chroma subsampling and the H.264 mode.
TEST_F(CodecTest, SettingsShowInTheStream) {
  struct Case {
    const char* name;
    FOURCC handler;
    std::vector<uint8_t> block;
    const char* pixFmt;
  };
  const Case cases[] = {
      {"MJPG defaults: 4:2:0", kMjpg, {}, "yuvj420p"},
      {"MJPG 4:2:2", kMjpg, Bytes(MjpgSettings(MJPG_SUBSAMPLING_422)), "yuvj422p"},
      {"MJPG 4:4:4", kMjpg, Bytes(MjpgSettings(MJPG_SUBSAMPLING_444)), "yuvj444p"},
      {"H264 defaults: 4:2:0", kH264, {}, "yuv420p"},
      {"H264 lossless RGB", kH264, Bytes(H264Settings(H264_MODE_LOSSLESS_RGB)), "gbrp"},
      {"ZMBV from 24 bits: 32-bit pixels", kZmbv, {}, "bgr0"},
  };
  const FrameShape shape{96, 64, 24};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = m_dir.File("settings.avi");
    RecordResult r =
        Record(path, Options(c.handler, c.block.empty() ? nullptr : c.block.data(), static_cast<DWORD>(c.block.size())),
               shape, {{0, 0}, {1, 1}});
    ASSERT_EQ(r.make, AVIERR_OK);
    EXPECT_EQ(ProbeStream(path)["pix_fmt"], c.pixFmt);
  }
}

// Quality moves size and fidelity the right way; a data rate bounds H.264's size.
TEST_F(CodecTest, QualityAndDataRateTakeEffect) {
  const FrameShape shape{320, 240, 24};
  std::vector<Shot> shots;
  for (int i = 0; i < 8; ++i) shots.push_back({i, i});
  struct Outcome {
    uint64_t bytes;
    double psnr;
  };
  auto run = [&](AVICOMPRESSOPTIONS options) {
    const std::string path = m_dir.File("q.avi");
    Record(path, options, shape, shots);
    AviInfo info;
    EXPECT_EQ(ReadAvi(path, &info), "");
    uint64_t bytes = 0;
    for (const AviIndexEntry& e : info.index) bytes += e.size;
    Decoded decoded;
    EXPECT_TRUE(DecodeAll(path, &decoded));
    const std::vector<uint8_t> ref = ReferenceBgr(shape, 7);
    const double psnr =
        decoded.Count() == 8 ? Psnr(ref.data(), decoded.Picture(7), shape.width, shape.height, decoded.width) : 0;
    return Outcome{bytes, psnr};
  };
  const H264SETTINGS h264 = H264Settings(H264_MODE_YUV420);
  struct Case {
    const char* name;
    AVICOMPRESSOPTIONS low, high;
  };
  AVICOMPRESSOPTIONS lowRate = Options(kH264, &h264, sizeof h264);
  lowRate.dwFlags = AVICOMPRESSF_DATARATE;
  lowRate.dwBytesPerSecond = 20000;
  AVICOMPRESSOPTIONS highRate = lowRate;
  highRate.dwBytesPerSecond = 400000;
  const Case cases[] = {
      {"MJPG quality 2000 vs 9500", Options(kMjpg, nullptr, 0, 2000), Options(kMjpg, nullptr, 0, 9500)},
      {"H264 quality 2000 vs 9000", Options(kH264, &h264, sizeof h264, 2000), Options(kH264, &h264, sizeof h264, 9000)},
      {"H264 data rate 20 kB/s vs 400 kB/s", lowRate, highRate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome low = run(c.low);
    const Outcome high = run(c.high);
    EXPECT_LT(low.bytes, high.bytes);
    EXPECT_LT(low.psnr, high.psnr);
  }
  // 20 kB/s at 30 frames a second is about 670 bytes a frame: x264 keeps near it.
  const Outcome low = run(lowRate);
  EXPECT_LT(low.bytes, 8u * 2 * 20000 / 30 + 20000);
}

// OpenCV's own MJPEG reader plays our MJPG files, frame count and size right,
// empty samples counted as repeats.
TEST_F(CodecTest, OpenCvMjpegReaderPlaysMjpg) {
  const std::string python = PythonWithOpenCv();
  if (python.empty()) GTEST_SKIP() << "python3-opencv is not installed";
  const char* script =
      "import sys, cv2\n"
      "cap = cv2.VideoCapture(sys.argv[1], cv2.CAP_OPENCV_MJPEG)\n"
      "if not cap.isOpened(): sys.exit(2)\n"
      "n = 0; shape = None; means = []\n"
      "while True:\n"
      "    ok, frame = cap.read()\n"
      "    if not ok: break\n"
      "    n += 1; shape = frame.shape; means.append(int(frame.mean()))\n"
      "print(n, shape[1], shape[0], ' '.join(map(str, means)))\n";
  const FrameShape shape{200, 150, 24};
  for (int bits : {16, 24, 32}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    FrameShape s = shape;
    s.bits = bits;
    const std::string path = m_dir.File("opencv.avi");
    RecordResult r = Record(path, Options(kMjpg), s, {{0, 0}, {1, 1}, {2, 2}, {5, 5}});
    ASSERT_EQ(r.setFormat, AVIERR_OK);
    CommandResult out = RunCommand({python, "-c", script, path});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    std::istringstream fields(out.out);
    int frames = 0, width = 0, height = 0;
    fields >> frames >> width >> height;
    EXPECT_EQ(frames, 6);  // positions 0..5, the two empty ones repeating picture 2
    EXPECT_EQ(width, 200);
    EXPECT_EQ(height, 150);
  }
}

// MJPG on several threads: each frame is one baseline image of the full size
// whose strips of whole MCU rows are joined by restart markers counting 0..7
// and round again, and it decodes to exactly the pixels of the frame made on
// one thread. One thread, and a frame with a single MCU row, stay in one
// piece: the same bytes as on one thread, without DRI.
TEST_F(CodecTest, MjpgThreadsDecodeToTheOneThreadPictures) {
  constexpr DWORD kAuto = 0;
  struct Case {
    const char* name;
    DWORD subsampling;
    FrameShape shape;
    std::vector<DWORD> threads;
    bool autoMustSplit = false;  // automatic threads split this frame on a machine of several processors
  };
  const Case cases[] = {
      {"4:2:0, 24 bits, height a multiple of 16", MJPG_SUBSAMPLING_420, {320, 240, 24}, {1, 2, 3, 7, kAuto}},
      {"4:2:0, 32 bits, neither side a multiple of 16", MJPG_SUBSAMPLING_420, {333, 250, 32}, {2, 3, 7}},
      {"4:2:0, 16 bits, height a multiple of 8, not of 16", MJPG_SUBSAMPLING_420, {200, 152, 16}, {2, 3, 7}},
      {"4:2:2, 16 bits, a last MCU row of one pixel row", MJPG_SUBSAMPLING_422, {250, 121, 16}, {1, 2, 3, 7}},
      {"4:2:2, 24 bits, height a multiple of 8", MJPG_SUBSAMPLING_422, {720, 408, 24}, {2, 7, kAuto}},
      {"4:4:4, 24 bits, more strips than RST numbers", MJPG_SUBSAMPLING_444, {250, 200, 24}, {12, 64}},
      {"4:4:4, 16 bits, odd sides", MJPG_SUBSAMPLING_444, {161, 95, 16}, {2, 3, 7}},
      {"4:4:4, 32 bits", MJPG_SUBSAMPLING_444, {304, 100, 32}, {3, kAuto}},
      {"a single MCU row", MJPG_SUBSAMPLING_420, {40, 12, 24}, {2, 7, kAuto}},
      {"automatic threads on a large frame", MJPG_SUBSAMPLING_420, {1280, 720, 24}, {kAuto}, true},
  };
  const std::vector<Shot> shots = {{0, 0}, {1, 7}, {2, 14}};
  const bool severalProcessors = std::thread::hardware_concurrency() > 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string onePath = m_dir.File("one.avi");
    const MJPGSETTINGS one = MjpgSettings(c.subsampling, 1);
    ASSERT_EQ(Record(onePath, Options(kMjpg, &one, sizeof one), c.shape, shots).setFormat, AVIERR_OK);
    AviInfo oneInfo;
    ASSERT_EQ(ReadAvi(onePath, &oneInfo), "");
    ASSERT_EQ(oneInfo.chunks.size(), shots.size());
    std::vector<std::vector<uint8_t>> oneImages;
    for (const AviChunk& chunk : oneInfo.chunks) {
      oneImages.push_back(ChunkBytes(onePath, chunk));
      JpegImage image;
      ASSERT_EQ(ReadJpeg(oneImages.back(), &image), "");
      EXPECT_EQ(image.restartInterval, 0u);
      EXPECT_TRUE(image.restarts.empty());
    }
    Decoded expected;
    ASSERT_TRUE(DecodeAll(onePath, &expected));
    ASSERT_EQ(expected.Count(), shots.size());

    for (DWORD threads : c.threads) {
      SCOPED_TRACE(threads == kAuto ? std::string("automatic threads") : std::to_string(threads) + " threads");
      const std::string path = m_dir.File("threads.avi");
      const MJPGSETTINGS settings = MjpgSettings(c.subsampling, threads);
      RecordResult r = Record(path, Options(kMjpg, &settings, sizeof settings), c.shape, shots);
      ASSERT_EQ(r.setFormat, AVIERR_OK);
      for (HRESULT hr : r.writes) EXPECT_EQ(hr, AVIERR_OK);
      EXPECT_EQ(ProbeStream(path)["nb_read_frames"], std::to_string(shots.size()));
      Decoded decoded;
      ASSERT_TRUE(DecodeAll(path, &decoded));
      EXPECT_EQ(decoded.width, c.shape.width);
      EXPECT_EQ(decoded.height, c.shape.height);
      ASSERT_EQ(decoded.Count(), shots.size());
      for (size_t i = 0; i < shots.size(); ++i) {
        EXPECT_EQ(std::memcmp(decoded.Picture(i), expected.Picture(i), decoded.bytes.size() / shots.size()), 0)
            << "picture " << i << " differs from the one-thread picture";
      }

      AviInfo info;
      ASSERT_EQ(ReadAvi(path, &info), "");
      ASSERT_EQ(info.chunks.size(), shots.size());
      for (size_t i = 0; i < info.chunks.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const std::vector<uint8_t> bytes = ChunkBytes(path, info.chunks[i]);
        JpegImage image;
        ASSERT_EQ(ReadJpeg(bytes, &image), "");
        EXPECT_EQ(image.width, c.shape.width);
        EXPECT_EQ(image.height, c.shape.height);
        const bool split = image.restartInterval != 0;
        if (threads == 1 || image.McuRows() < 2) {
          EXPECT_FALSE(split);
        } else if (threads >= 2) {
          EXPECT_TRUE(split);
        } else if (c.autoMustSplit && severalProcessors) {
          EXPECT_TRUE(split);
        }
        if (!split) {
          EXPECT_TRUE(image.restarts.empty());
          EXPECT_TRUE(bytes == oneImages[i]) << "one piece, yet not the one-thread image";
          continue;
        }
        // Strips of whole MCU rows, one restart marker between each two.
        ASSERT_EQ(image.restartInterval % image.McusPerRow(), 0u) << image.restartInterval;
        const int rowsPerStrip = static_cast<int>(image.restartInterval) / image.McusPerRow();
        const int strips = (image.McuRows() + rowsPerStrip - 1) / rowsPerStrip;
        ASSERT_EQ(image.restarts.size(), static_cast<size_t>(strips - 1));
        for (size_t n = 0; n < image.restarts.size(); ++n) EXPECT_EQ(image.restarts[n], static_cast<int>(n % 8));
        if (threads != kAuto) {
          EXPECT_LE(strips, static_cast<int>(threads));
          // Threads left without a strip are at most half of them.
          EXPECT_GE(2 * strips, std::min(static_cast<int>(threads), image.McuRows()));
        }
      }
    }
  }
}

// A restart interval counts MCUs in 16 bits: a frame whose strips would hold
// more MCUs than that is cut into more strips than threads, and still decodes
// to the one-thread pictures.
TEST_F(CodecTest, MjpgStripsOfWideFramesKeepTheRestartIntervalIn16Bits) {
  // 8192 pixels of 4:4:4 are 1024 MCUs a row: 63 MCU rows at most between markers.
  const FrameShape shape{8192, 1024, 24};
  const std::vector<Shot> shots = {{0, 0}};
  std::vector<uint8_t> expected;
  for (DWORD threads : {1, 2}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const std::string path = m_dir.File("wide.avi");
    const MJPGSETTINGS settings = MjpgSettings(MJPG_SUBSAMPLING_444, threads);
    RecordResult r = Record(path, Options(kMjpg, &settings, sizeof settings), shape, shots);
    ASSERT_EQ(r.setFormat, AVIERR_OK);
    ASSERT_EQ(r.writes, std::vector<HRESULT>{AVIERR_OK});
    AviInfo info;
    ASSERT_EQ(ReadAvi(path, &info), "");
    ASSERT_EQ(info.chunks.size(), 1u);
    JpegImage image;
    ASSERT_EQ(ReadJpeg(ChunkBytes(path, info.chunks[0]), &image), "");
    Decoded decoded;
    ASSERT_TRUE(DecodeAll(path, &decoded));
    ASSERT_EQ(decoded.Count(), 1u);
    if (threads == 1) {
      EXPECT_EQ(image.restartInterval, 0u);
      expected = decoded.bytes;
      continue;
    }
    ASSERT_NE(image.restartInterval, 0u);
    EXPECT_EQ(image.restartInterval % image.McusPerRow(), 0u);
    const int rowsPerStrip = static_cast<int>(image.restartInterval) / image.McusPerRow();
    EXPECT_GT((image.McuRows() + rowsPerStrip - 1) / rowsPerStrip, 2);
    EXPECT_EQ(image.restarts.size(), static_cast<size_t>((image.McuRows() + rowsPerStrip - 1) / rowsPerStrip - 1));
    EXPECT_TRUE(decoded.bytes == expected) << "the pictures differ";
  }
}

// Huffman tables are fitted to a sample of each frame's rows, one set for all
// its strips: frames whose symbols are few (flat ones: one DC difference, only
// EOB), many (grey noise at the highest quality: the largest coefficient
// sizes), different from strip to strip (flat above, noise below), or found
// only in the rows the sample leaves out decode in FFmpeg and in OpenCV's
// libjpeg reader, strips and all, to the one-thread pictures and near the
// source.
TEST_F(CodecTest, MjpgFittedTablesDecodeForEveryKindOfFrame) {
  const std::string python = PythonWithOpenCv();
  // Prints the PSNR of each frame OpenCV's own MJPEG reader decodes against
  // the raw B, G, R pictures in argv[2], one after another.
  const char* script =
      "import sys, cv2, numpy as np\n"
      "cap = cv2.VideoCapture(sys.argv[1], cv2.CAP_OPENCV_MJPEG)\n"
      "if not cap.isOpened(): sys.exit(2)\n"
      "w, h = int(sys.argv[3]), int(sys.argv[4])\n"
      "ref = np.fromfile(sys.argv[2], np.uint8).reshape(-1, h, w, 3)\n"
      "out = []\n"
      "for r in ref:\n"
      "    ok, frame = cap.read()\n"
      "    if not ok: break\n"
      "    out.append('%.1f' % min(cv2.PSNR(frame, r), 99.0))\n"
      "print(len(out), ' '.join(out))\n";
  constexpr int kWidth = 200, kHeight = 130;  // neither a multiple of 16
  struct Picture {
    const char* name;
    std::function<uint8_t(int x, int y, int channel, uint32_t noise)> pixel;
  };
  const Picture pictures[] = {
      {"flat grey", [](int, int, int, uint32_t) -> uint8_t { return 128; }},
      {"flat colour", [](int, int, int c, uint32_t) -> uint8_t { return c == 0   ? 30
                                                                        : c == 1 ? 200
                                                                                 : 90; }},
      {"grey noise", [](int, int, int, uint32_t noise) -> uint8_t { return static_cast<uint8_t>(noise >> 24); }},
      {"flat above, grey noise below",
       [](int, int y, int, uint32_t noise) -> uint8_t {
         return y < kHeight / 2 ? 100 : static_cast<uint8_t>(noise >> 24);
       }},
      // The sample takes every 8th row of MCUs (of 16 or 8 rows): noise only
      // in rows no sample reaches at any subsampling.
      {"grey noise only between the sampled rows",
       [](int, int y, int, uint32_t noise) -> uint8_t {
         return y >= 16 && y < 64 ? static_cast<uint8_t>(noise >> 24) : 60;
       }},
  };
  struct Case {
    const char* name;
    DWORD subsampling;
    DWORD quality;
    double leastPsnr;  // of the noise pictures; the flat ones come out (nearly) exact
  };
  // Measured: grey noise 36.5 dB at the default quality, 58.4 dB at the
  // highest; the flat colour 49.9 dB, flat grey exact.
  const Case cases[] = {
      {"4:2:0, default quality", MJPG_SUBSAMPLING_420, ICQUALITY_DEFAULT, 34.0},
      {"4:2:2, highest quality", MJPG_SUBSAMPLING_422, 10000, 55.0},
      {"4:4:4, highest quality", MJPG_SUBSAMPLING_444, 10000, 55.0},
  };
  // The pictures, top row first, and as DIBs.
  std::vector<uint8_t> reference;
  std::vector<std::vector<uint8_t>> dibs;
  const FrameShape shape{kWidth, kHeight, 24};
  uint32_t noise = 12345;
  for (const Picture& picture : pictures) {
    std::vector<uint8_t> dib(FrameBytes(shape));
    const size_t stride = dib.size() / kHeight;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        noise = noise * 1664525u + 1013904223u;
        for (int c = 0; c < 3; ++c) {
          const uint8_t v = picture.pixel(x, y, c, noise);
          reference.push_back(v);
          dib[(kHeight - 1 - y) * stride + x * 3 + c] = v;
        }
      }
    }
    dibs.push_back(std::move(dib));
  }
  const std::string referencePath = m_dir.File("reference.bgr");
  WriteFileBytes(referencePath, reference);
  const size_t pictureBytes = static_cast<size_t>(kWidth) * kHeight * 3;

  auto record = [&](const std::string& path, const MJPGSETTINGS& settings, DWORD quality) {
    const AviChain stream(
        path, CodecChain(Options(kMjpg, &settings, sizeof settings, quality), 30, RECT{0, 0, kWidth, kHeight}));
    ASSERT_EQ(stream.made(), AVIERR_OK);
    BITMAPINFOHEADER bih = FormatOf(shape);
    ASSERT_EQ(AVIStreamSetFormat(stream.compressed(), 0, &bih, sizeof bih), AVIERR_OK);
    for (size_t i = 0; i < dibs.size(); ++i) {
      EXPECT_EQ(AVIStreamWrite(stream.compressed(), static_cast<LONG>(i), 1, dibs[i].data(),
                               static_cast<LONG>(dibs[i].size()), AVIIF_KEYFRAME, nullptr, nullptr),
                AVIERR_OK);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded one;
    for (DWORD threads : {1, 4}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const std::string path = m_dir.File("fitted.avi");
      record(path, MjpgSettings(c.subsampling, threads), c.quality);
      AviInfo info;
      ASSERT_EQ(ReadAvi(path, &info), "");
      ASSERT_EQ(info.chunks.size(), dibs.size());
      for (size_t i = 0; i < info.chunks.size(); ++i) {
        JpegImage image;
        ASSERT_EQ(ReadJpeg(ChunkBytes(path, info.chunks[i]), &image), "") << pictures[i].name;
        EXPECT_EQ(image.restarts.empty(), threads == 1) << pictures[i].name;
      }
      Decoded decoded;
      ASSERT_TRUE(DecodeAll(path, &decoded));
      ASSERT_EQ(decoded.Count(), dibs.size());
      for (size_t i = 0; i < dibs.size(); ++i) {
        SCOPED_TRACE(pictures[i].name);
        const double psnr = Psnr(reference.data() + i * pictureBytes, decoded.Picture(i), kWidth, kHeight, kWidth);
        EXPECT_GE(psnr, i < 2 ? 45.0 : c.leastPsnr) << "measured " << psnr;
        if (threads == 1) continue;
        EXPECT_EQ(std::memcmp(decoded.Picture(i), one.Picture(i), pictureBytes), 0) << "not the one-thread picture";
      }
      if (threads == 1) one = decoded;
      if (python.empty()) continue;
      CommandResult out =
          RunCommand({python, "-c", script, path, referencePath, std::to_string(kWidth), std::to_string(kHeight)});
      ASSERT_EQ(out.exitCode, 0) << out.err;
      std::istringstream fields(out.out);
      size_t frames = 0;
      fields >> frames;
      ASSERT_EQ(frames, dibs.size()) << out.out;
      for (size_t i = 0; i < dibs.size(); ++i) {
        double psnr = 0;
        fields >> psnr;
        EXPECT_GE(psnr, (i < 2 ? 45.0 : c.leastPsnr) - 1.0) << "OpenCV, " << pictures[i].name;
      }
    }
  }
}

// OpenCV's own MJPEG reader, which decodes with libjpeg rather than FFmpeg,
// plays a file made on several threads and sees the one-thread pictures.
TEST_F(CodecTest, OpenCvMjpegReaderSeesTheOneThreadPictures) {
  const std::string python = PythonWithOpenCv();
  if (python.empty()) GTEST_SKIP() << "python3-opencv is not installed";
  const char* script =
      "import sys, cv2\n"
      "def frames(path):\n"
      "    cap = cv2.VideoCapture(path, cv2.CAP_OPENCV_MJPEG)\n"
      "    if not cap.isOpened(): sys.exit(2)\n"
      "    out = []\n"
      "    while True:\n"
      "        ok, frame = cap.read()\n"
      "        if not ok: return out\n"
      "        out.append(frame)\n"
      "a, b = frames(sys.argv[1]), frames(sys.argv[2])\n"
      "same = len(a) == len(b) and all(x.shape == y.shape and (x == y).all() for x, y in zip(a, b))\n"
      "print(len(a), len(b), int(same))\n";
  const FrameShape shape{480, 272, 24};
  const std::vector<Shot> shots = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
  const std::string onePath = m_dir.File("one.avi");
  const MJPGSETTINGS one = MjpgSettings(MJPG_SUBSAMPLING_420, 1);
  ASSERT_EQ(Record(onePath, Options(kMjpg, &one, sizeof one), shape, shots).setFormat, AVIERR_OK);
  for (DWORD threads : {3, 17}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const std::string path = m_dir.File("threads.avi");
    const MJPGSETTINGS settings = MjpgSettings(MJPG_SUBSAMPLING_420, threads);
    ASSERT_EQ(Record(path, Options(kMjpg, &settings, sizeof settings), shape, shots).setFormat, AVIERR_OK);
    EXPECT_EQ(OpenCvMjpegFrames(path), 4);
    CommandResult out = RunCommand({python, "-c", script, path, onePath});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(out.out, "4 4 1\n");
  }
}

// A chunk that cannot be written: the write reports it, the recording goes on,
// the next picture is a key frame and the file decodes without an error.
class FailingFile : public Vartel::Platform::WritableFile {
 public:
  FailingFile(std::unique_ptr<Vartel::Platform::WritableFile> target, int* chunkWrites, int failAt)
      : m_target(std::move(target)), m_chunkWrites(chunkWrites), m_failAt(failAt) {}
  int WriteAt(uint64_t offset, const Vartel::Platform::ConstBuffer* parts, size_t count) override {
    // Writes past the headers that are not the index at the end: the chunks.
    if (offset > 4096 && parts[0].size >= 8 && std::memcmp(parts[0].data, "idx1", 4) != 0) {
      if (++*m_chunkWrites == m_failAt) return EIO;
    }
    return m_target->WriteAt(offset, parts, count);
  }
  int Truncate(uint64_t length) override { return m_target->Truncate(length); }
  int Sync() override { return m_target->Sync(); }

 private:
  std::unique_ptr<Vartel::Platform::WritableFile> m_target;
  int* m_chunkWrites;
  int m_failAt;
};

class FailingChunkEnv : public Vartel::Platform::EnvWrapper {
 public:
  explicit FailingChunkEnv(int failAt) : EnvWrapper(Vartel::Platform::Env::Default()), m_failAt(failAt) {}
  int NewWritableFile(const std::string& path, std::unique_ptr<Vartel::Platform::WritableFile>* file) override {
    std::unique_ptr<Vartel::Platform::WritableFile> real;
    if (int rc = target()->NewWritableFile(path, &real); rc != 0) return rc;
    *file = std::make_unique<FailingFile>(std::move(real), &m_chunkWrites, m_failAt);
    return 0;
  }

 private:
  int m_chunkWrites = 0;
  int m_failAt;
};

// Writing the last sample again: the same bytes at a later position where
// every frame is a key frame and the compressor keeps what it wrote (MJPG);
// refused, with nothing written, everywhere else, and after a failed write.
TEST_F(CodecTest, TheLastSampleWrittenAgain) {
  const FrameShape shape{160, 120, 24};
  const H264SETTINGS h264 = H264Settings(H264_MODE_YUV420);
  struct Case {
    const char* name;
    AVICOMPRESSOPTIONS options;
    HRESULT again;  // for position 3 after pictures at 0 and 1
  };
  const Case cases[] = {
      {"MJPG", Options(kMjpg), AVIERR_OK},
      {"uncompressed: it keeps no copy, and costs nothing to write again", Options(comptypeDIB), AVIERR_UNSUPPORTED},
      {"H264: its frames refer to earlier ones", Options(kH264, &h264, sizeof h264), AVIERR_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* info = Vartel::Platform::Codecs::FindCompressor(c.options.fccHandler);
    if (c.options.fccHandler != comptypeDIB && (info == nullptr || (info->available && !info->available()))) continue;
    const std::string path = m_dir.File("again.avi");
    {
      AviChain stream(path, CodecChain(c.options, 30, RECT{0, 0, shape.width, shape.height}));
      ASSERT_EQ(stream.made(), AVIERR_OK);
      BITMAPINFOHEADER bih = FormatOf(shape);
      ASSERT_EQ(AVIStreamSetFormat(stream.compressed(), 0, &bih, sizeof bih), AVIERR_OK);
      EXPECT_EQ(VartelAVIStreamWriteAgain(stream.compressed(), 0), AVIERR_UNSUPPORTED) << "nothing written yet";
      for (LONG position : {0, 1}) {
        std::vector<uint8_t> frame = MakeFrame(shape, static_cast<int>(position) * 10);
        ASSERT_EQ(AVIStreamWrite(stream.compressed(), position, 1, frame.data(), static_cast<LONG>(frame.size()), 0,
                                 nullptr, nullptr),
                  AVIERR_OK);
      }
      EXPECT_EQ(VartelAVIStreamWriteAgain(stream.compressed(), 3), c.again);
      if (c.again == AVIERR_OK) {
        EXPECT_EQ(VartelAVIStreamWriteAgain(stream.compressed(), 2), AVIERR_BADPARAM) << "before the latest";
        // A frame too short for the format is refused: nothing written since, nothing to repeat.
        std::vector<uint8_t> shortFrame(16, 0);
        EXPECT_EQ(AVIStreamWrite(stream.compressed(), 4, 1, shortFrame.data(), 16, 0, nullptr, nullptr),
                  AVIERR_BADSIZE);
      }
    }
    AviInfo read;
    ASSERT_EQ(ReadAvi(path, &read), "");
    if (c.again != AVIERR_OK) {
      EXPECT_EQ(read.index.size(), 2u);
      continue;
    }
    ASSERT_EQ(read.index.size(), 4u);
    EXPECT_EQ(read.index[2].size, 0u);  // skipped
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    auto chunk = [&](size_t i) {
      const size_t at = static_cast<size_t>(read.moviFourccOffset) + read.index[i].offset + 8;
      return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(at),
                                  bytes.begin() + static_cast<ptrdiff_t>(at + read.index[i].size));
    };
    EXPECT_TRUE(chunk(3) == chunk(1));
    EXPECT_FALSE(chunk(3) == chunk(0));
    EXPECT_EQ(read.index[3].flags, AVIIF_KEYFRAME);
  }
}

TEST_F(CodecTest, FailedChunkWriteRestartsWithAKeyFrame) {
  const FrameShape shape{160, 120, 24};
  for (const Codec& codec : AllCodecs()) {
    if (!codec.predicts) continue;
    SCOPED_TRACE(codec.name);
    const std::string path = m_dir.File("fail.avi");
    // An encoder with B-frames holds up to a second of frames: enough of
    // them that the failure comes out while frames are still handed in.
    const int count = codec.delays ? 90 : 8;
    std::vector<Shot> shots;
    for (int i = 0; i < count; ++i) shots.push_back({i, i});
    RecordResult r;
    {
      FailingChunkEnv env(4);  // the picture of position 3 is lost
      Vartel::Platform::ScopedEnv guard(&env);
      r = Record(path, codec.MakeOptions(), shape, shots);
    }
    ASSERT_EQ(r.writes.size(), static_cast<size_t>(count));
    if (codec.delays) {
      // The encoder holds frames: the write that drains the failed packet
      // reports it, the encoder starts over, and every picture that reaches
      // the file decodes, in order, the last one among them.
      EXPECT_EQ(std::count(r.writes.begin(), r.writes.end(), AVIERR_FILEWRITE), 1);
      Decoded decoded;
      ASSERT_TRUE(DecodeAll(path, &decoded));
      ASSERT_GE(decoded.Count(), 1u);
      ASSERT_LT(decoded.Count(), static_cast<size_t>(count));
      EXPECT_TRUE(Matches(codec, shape, decoded, decoded.Count() - 1, count - 1));
      EXPECT_TRUE(Matches(codec, shape, decoded, 0, 0));
      continue;
    }
    // Position 3 is written when position 4 arrives: that write reports it.
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(r.writes[i], i == 4 ? AVIERR_FILEWRITE : AVIERR_OK) << "write " << i;

    AviInfo info;
    ASSERT_EQ(ReadAvi(path, &info), "");
    // Position 4's frame was not taken; positions 3 and 4 are empty, 5 is a key frame.
    ASSERT_EQ(info.index.size(), 8u);
    EXPECT_EQ(info.index[3].size, 0u);
    EXPECT_EQ(info.index[4].size, 0u);
    EXPECT_EQ(info.index[5].flags, AVIIF_KEYFRAME);
    Decoded decoded;
    ASSERT_TRUE(DecodeAll(path, &decoded));
    ASSERT_EQ(decoded.Count(), 6u);
    const int pictures[] = {0, 1, 2, 5, 6, 7};
    for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(Matches(codec, shape, decoded, i, pictures[i]));
  }
}

TEST(CodecOptionsTest, UnknownHandlerAndBadStateBlocks) {
  TempDir dir;
  const FrameShape shape{64, 48, 24};
  MJPGSETTINGS mjpg = MjpgSettings(MJPG_SUBSAMPLING_422);
  MJPGSETTINGS wrongMagic = mjpg;
  wrongMagic.hdr.fccHandler = kZmbv;
  MJPGSETTINGS laterVersion = mjpg;
  laterVersion.hdr.dwVersion = MJPGSETTINGS_VERSION + 1;
  MJPGSETTINGS versionZero = mjpg;
  versionZero.hdr.dwVersion = 0;
  MJPGSETTINGS wrongSize = mjpg;
  wrongSize.hdr.cbSize = 16;
  MJPGSETTINGS outOfRange = mjpg;
  outOfRange.dwSubsampling = 3;
  const MJPGSETTINGS mostThreads = MjpgSettings(MJPG_SUBSAMPLING_420, 64);
  const MJPGSETTINGS tooManyThreads = MjpgSettings(MJPG_SUBSAMPLING_420, 65);
  // Version 1: 16 bytes, no thread count.
  const std::vector<uint8_t> v1 = MjpgSettingsV1(MJPG_SUBSAMPLING_444);
  std::vector<uint8_t> v1BadSubsampling = MjpgSettingsV1(3);
  std::vector<uint8_t> v1Sized20 = MjpgSettingsV1(MJPG_SUBSAMPLING_420);
  v1Sized20[8] = 20;
  v1Sized20.resize(20, 0);
  // A version 2 header on a version 1 body.
  std::vector<uint8_t> v2Sized16 = v1;
  v2Sized16[4] = 2;
  v2Sized16[8] = 16;
  H264SETTINGS h264 = H264Settings(H264_MODE_YUV420);
  H264SETTINGS badPreset = h264;
  badPreset.dwPreset = 10;
  H264SETTINGS badCrf = h264;
  badCrf.dwCrf = 52;
  ZMBVSETTINGS zmbv = ZmbvSettings();
  ZMBVSETTINGS badRange = zmbv;
  badRange.dwMotionRange = 0;
  ZMBVSETTINGS badLevel = zmbv;
  badLevel.dwZlibLevel = 10;
  std::vector<uint8_t> longer = Bytes(mjpg);
  longer.push_back(0);

  struct Case {
    const char* name;
    FOURCC handler;
    const void* parms;
    DWORD cbParms;
    HRESULT expected;
  };
  const Case cases[] = {
      {"unknown handler", mmioFOURCC('X', 'V', 'I', 'D'), nullptr, 0, AVIERR_NOCOMPRESSOR},
      {"unknown handler with a block", mmioFOURCC('x', '2', '6', '4'), &h264, sizeof h264, AVIERR_NOCOMPRESSOR},
      {"MJPG defaults", kMjpg, nullptr, 0, AVIERR_OK},
      {"MJPG valid block", kMjpg, &mjpg, sizeof mjpg, AVIERR_OK},
      {"MJPG block of another compressor", kMjpg, &wrongMagic, sizeof wrongMagic, AVIERR_BADPARAM},
      {"MJPG block of a later version", kMjpg, &laterVersion, sizeof laterVersion, AVIERR_BADPARAM},
      {"MJPG block of version 0", kMjpg, &versionZero, sizeof versionZero, AVIERR_BADPARAM},
      {"MJPG header size disagrees", kMjpg, &wrongSize, sizeof wrongSize, AVIERR_BADPARAM},
      {"MJPG 64 threads", kMjpg, &mostThreads, sizeof mostThreads, AVIERR_OK},
      {"MJPG 65 threads", kMjpg, &tooManyThreads, sizeof tooManyThreads, AVIERR_BADPARAM},
      {"MJPG version 1 block", kMjpg, v1.data(), static_cast<DWORD>(v1.size()), AVIERR_OK},
      {"MJPG version 1 block, subsampling out of range", kMjpg, v1BadSubsampling.data(),
       static_cast<DWORD>(v1BadSubsampling.size()), AVIERR_BADPARAM},
      {"MJPG version 1 block of version 2's size", kMjpg, v1Sized20.data(), static_cast<DWORD>(v1Sized20.size()),
       AVIERR_BADPARAM},
      {"MJPG version 2 block of version 1's size", kMjpg, v2Sized16.data(), static_cast<DWORD>(v2Sized16.size()),
       AVIERR_BADPARAM},
      {"MJPG block cut short", kMjpg, &mjpg, sizeof mjpg - 1, AVIERR_BADPARAM},
      {"MJPG block too long", kMjpg, longer.data(), static_cast<DWORD>(longer.size()), AVIERR_BADPARAM},
      {"MJPG header only", kMjpg, &mjpg, sizeof(CODECSETTINGSHEADER), AVIERR_BADPARAM},
      {"MJPG subsampling out of range", kMjpg, &outOfRange, sizeof outOfRange, AVIERR_BADPARAM},
      {"MJPG null block with a size", kMjpg, nullptr, sizeof mjpg, AVIERR_BADPARAM},
      {"H264 given an MJPG block", kH264, &mjpg, sizeof mjpg, AVIERR_BADPARAM},
      {"H264 preset out of range", kH264, &badPreset, sizeof badPreset, AVIERR_BADPARAM},
      {"H264 CRF out of range", kH264, &badCrf, sizeof badCrf, AVIERR_BADPARAM},
      {"ZMBV valid block", kZmbv, &zmbv, sizeof zmbv, AVIERR_OK},
      {"ZMBV motion range 0", kZmbv, &badRange, sizeof badRange, AVIERR_BADPARAM},
      {"ZMBV zlib level 10", kZmbv, &badLevel, sizeof badLevel, AVIERR_BADPARAM},
      {"DIB ignores a block", comptypeDIB, &mjpg, sizeof mjpg, AVIERR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("options.avi");
    RecordResult r = Record(path, Options(c.handler, c.parms, c.cbParms), shape, {{0, 0}});
    EXPECT_EQ(r.make, c.expected);
    if (c.expected == AVIERR_OK) {
      ASSERT_EQ(r.writes.size(), 1u);
      EXPECT_EQ(r.writes[0], AVIERR_OK);
    }
    AviInfo info;
    EXPECT_EQ(ReadAvi(path, &info), "");  // a refused stream still leaves a well-formed file
  }
}

TEST(CodecFormatTest, UnsupportedInputFormatsAreRefused) {
  struct Case {
    const char* name;
    int bits;
    DWORD compression;
    int width, height;
  };
  const Case cases[] = {
      {"8 bits", 8, BI_RGB, 64, 48},
      {"RLE", 24, 1, 64, 48},
      {"zero width", 24, BI_RGB, 0, 48},
      {"zero height", 24, BI_RGB, 64, 0},
      {"24-bit BI_BITFIELDS", 24, BI_BITFIELDS, 64, 48},
  };
  TempDir dir;
  for (FOURCC handler : {kMjpg, kH264, kZmbv}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(FourccText(handler) + ": " + c.name);
      const AviChain stream(dir.File("format.avi"), CodecChain(Options(handler), 10));
      ASSERT_EQ(stream.made(), AVIERR_OK);
      BITMAPINFOHEADER bih = FormatOf({c.width, c.height, c.bits});
      bih.biCompression = c.compression;
      EXPECT_EQ(AVIStreamSetFormat(stream.compressed(), 0, &bih, sizeof bih), AVIERR_BADFORMAT);
      uint8_t pixel[4] = {};
      EXPECT_NE(AVIStreamWrite(stream.compressed(), 0, 1, pixel, sizeof pixel, 0, nullptr, nullptr), AVIERR_OK);
    }
  }
}

// BI_BITFIELDS 565 frames: ZMBV codes them as they are, bit for bit.
TEST_F(CodecTest, Rgb565BitfieldsLosslessInZmbv) {
  const int width = 64, height = 32;
  struct Format {
    BITMAPINFOHEADER bih;
    DWORD masks[3];
  } format{FormatOf({width, height, 16}), {0xF800, 0x07E0, 0x001F}};
  format.bih.biCompression = BI_BITFIELDS;
  std::vector<uint8_t> frame(static_cast<size_t>(width) * 2 * height);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 37 + (i >> 7));
  const std::string path = m_dir.File("565.avi");
  {
    const AviChain stream(path, CodecChain(Options(kZmbv), 10));
    ASSERT_EQ(stream.made(), AVIERR_OK);
    ASSERT_EQ(AVIStreamSetFormat(stream.compressed(), 0, &format, sizeof format), AVIERR_OK);
    ASSERT_EQ(
        AVIStreamWrite(stream.compressed(), 0, 1, frame.data(), static_cast<LONG>(frame.size()), 0, nullptr, nullptr),
        AVIERR_OK);
  }

  std::vector<uint8_t> decoded;
  ASSERT_TRUE(DecodeFrames(path, "rgb565le", &decoded, true));
  ASSERT_EQ(decoded.size(), frame.size());
  // Decoded top row first; the frame is bottom-up.
  for (int y = 0; y < height; ++y) {
    ASSERT_EQ(std::memcmp(&decoded[static_cast<size_t>(y) * width * 2],
                          &frame[static_cast<size_t>(height - 1 - y) * width * 2], static_cast<size_t>(width) * 2),
              0)
        << "row " << y;
  }
}

}  // namespace
}  // namespace Vartel::Testing
