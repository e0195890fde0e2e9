// "H264": H.264 by x264, through libavcodec.
//
// Lossy mode: frames are converted to 4:2:0 YUV (16-bit ones by libswscale, in
// slices on a few threads of its own) and coded by libx264. Lossless
// mode: libx264rgb codes the B, G, R pixels themselves at QP 0, taking 24- and
// 32-bit frames as they are; decoded pixels equal the input bit for bit. In
// both, a new frame is converted or copied on a helper thread while the
// previous one is coded, unless the thread count is one.
//
// By default both encode as x264 does for the preset (B-frames, lookahead,
// macroblock tree, frame threads), with the lookahead and the threads held to
// a delay of less than a second of frames (AvCompressor writes the packets,
// in decoding order, at the positions of the frames handed in). The
// zerolatency tune keeps no B-frames and no delay: one packet per frame, no
// frame held back. Parameter sets repeat in every key frame (no global
// header), so every key frame starts a stream a reader can decode.
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <vartel/platform/codec_settings.h>

#include "platform/codecs/av_encoder.h"
#include "platform/codecs/av_library.h"
#include "platform/codecs/registry.h"

namespace Vartel::Platform::Codecs {
namespace {

constexpr FOURCC kH264 = mmioFOURCC('H', '2', '6', '4');
constexpr const char* kPresets[] = {"ultrafast", "superfast", "veryfast", "faster",   "fast",
                                    "medium",    "slow",      "slower",   "veryslow", "placebo"};
constexpr uint32_t kDefaultCrf = 23;
// The quality that stands for the default CRF: CRF = 51 x (10000 - quality) / 10000.
constexpr uint32_t kDefaultQuality = (10000 * (51 - kDefaultCrf) + 25) / 51;

enum Setting : size_t { kMode, kPreset, kRateControl, kCrf, kQp, kKbps, kThreads, kTune };

// x264's lookahead depth and B-frames for each preset, fastest first.
struct PresetDepth {
  int lookahead;
  int bframes;
};
constexpr PresetDepth kPresetDepths[] = {{0, 0},  {0, 3},  {10, 3}, {20, 3}, {30, 3},
                                         {40, 3}, {50, 3}, {60, 8}, {60, 8}, {60, 16}};
static_assert(std::size(kPresetDepths) == std::size(kPresets));
// Frame threads when the thread count is automatic: as x264 picks them (1.5 per
// processor), and no more than this.
constexpr int kMaxAutoThreads = 16;

// The frames x264 holds before the first packet comes out, with frame
// threads: the deeper of the lookahead and the B-frames, one frame per extra
// thread, the threads' own lookahead (B-frames + 1) and one for its input
// timing.
int EncoderDelay(int threads, int lookahead, int bframes) {
  return std::max(lookahead, bframes) + (threads - 1) + (threads > 1 ? bframes + 1 : 0) + 1;
}

// The encoder's threads, lookahead and B-frames for a preset, so that its
// delay stays within budget frames: threads go first (they buy speed, which a
// rate of that few frames needs least), then the lookahead, then B-frames.
struct Depth {
  int threads;
  int lookahead;
  int bframes;
};
Depth FitDelay(int threads, PresetDepth preset, int budget) {
  Depth d{threads, preset.lookahead, preset.bframes};
  while (EncoderDelay(d.threads, d.lookahead, d.bframes) > budget) {
    if (d.threads > 1) {
      --d.threads;
    } else if (d.lookahead > d.bframes) {
      --d.lookahead;
    } else if (d.bframes > 0) {
      d.lookahead = --d.bframes;
    } else {
      break;
    }
  }
  return d;
}

int ProcessorsForUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

double CrfFor(uint32_t quality) { return 51.0 * (10000.0 - quality) / 10000.0; }
int QpFor(uint32_t quality) { return static_cast<int>((51u * (10000u - quality) + 5000u) / 10000u); }

// Threads converting a 16-bit frame to 4:2:0: this many when the thread count
// is automatic, at most kMaxConvertThreads otherwise. The conversion runs
// beside the encoder's own threads, so a few slices are enough (CodecBench's
// BM_Yuv420Convert; bench/results/figures.md, "Threads converting 16-bit
// frames").
constexpr int kAutoConvertThreads = 4;
constexpr int kMaxConvertThreads = 8;

class H264 final : public AvCompressor {
 public:
  explicit H264(const CompressorConfig& config) : m_options(config.options), m_settings(config.settings) {}

 private:
  bool Lossless() const { return m_settings[kMode] == H264_MODE_LOSSLESS_RGB; }

  HRESULT Plan(const FrameFormat& in, EncoderPlan* plan) override {
    plan->fourcc = kH264;
    plan->bitCount = 24;
    // A thread count of one keeps the conversion on the calling thread too.
    const int threads = static_cast<int>(m_settings[kThreads]);
    plan->overlap = threads != 1;
    if (Lossless()) {
      plan->encoder = "libx264rgb";
      // 32-bit pixels go in as they are; 16-bit ones are widened to 24.
      plan->pixelFormat = in.layout == PixelLayout::Bgrx32 ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_BGR24;
      plan->width = in.width;
      plan->height = in.height;
      return AVIERR_OK;
    }
    plan->encoder = "libx264";
    plan->pixelFormat = AV_PIX_FMT_YUV420P;
    // 4:2:0 needs an even size: the last column and row are repeated.
    plan->width = in.width + (in.width & 1);
    plan->height = in.height + (in.height & 1);
    m_converter = Yuv420Converter::Make(in, threads == 0 ? kAutoConvertThreads : std::min(threads, kMaxConvertThreads));
    return m_converter != nullptr ? AVIERR_OK : AVIERR_BADFORMAT;
  }

  void Configure(AVCodecContext* context, AVDictionary** options) override {
    context->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER;
    Av()->av_dict_set(options, "preset", kPresets[m_settings[kPreset]], 0);
    // x264's own messages stay out of the host's output.
    std::string params = "log=-1:repeat-headers=1";
    // Frames a second, whole: the encoder may hold less than that.
    const int perSecond = context->framerate.den > 0 ? context->framerate.num / context->framerate.den : 0;
    if (m_settings[kTune] == H264_TUNE_ZEROLATENCY || perSecond < 3) {
      // One packet per frame at once. Below 3 frames a second, B-frames alone
      // would hold a frame for more than a second.
      context->max_b_frames = 0;
      context->thread_count = static_cast<int>(m_settings[kThreads]);
      Av()->av_dict_set(options, "tune", "zerolatency", 0);
    } else {
      // The held picture of the latest position is one more frame.
      const int wanted = m_settings[kThreads] != 0 ? static_cast<int>(m_settings[kThreads])
                                                   : std::min(kMaxAutoThreads, ProcessorsForUs() * 3 / 2);
      const PresetDepth preset = kPresetDepths[m_settings[kPreset]];
      const Depth d = FitDelay(std::max(1, wanted), preset, perSecond - 1);
      context->thread_count = d.threads;
      if (d.lookahead != preset.lookahead) params += ":rc-lookahead=" + std::to_string(d.lookahead);
      if (d.bframes != preset.bframes) params += ":bframes=" + std::to_string(d.bframes);
    }
    if ((m_options.dwFlags & AVICOMPRESSF_KEYFRAMES) != 0 && m_options.dwKeyFrameEvery > 0) {
      // Key frames exactly every N frames, none in between.
      params += ":keyint=" + std::to_string(m_options.dwKeyFrameEvery) + ":min-keyint=1:scenecut=0";
    }
    Av()->av_dict_set(options, "x264-params", params.c_str(), 0);

    if (Lossless()) {
      Av()->av_dict_set(options, "qp", "0", 0);
      return;
    }
    context->colorspace = AVCOL_SPC_SMPTE170M;
    context->color_range = AVCOL_RANGE_MPEG;
    const bool quality = m_options.dwQuality != ICQUALITY_DEFAULT;
    const uint32_t q = quality ? EffectiveQuality(H264Info(), m_options.dwQuality) : 0;
    int64_t bitRate = 0;
    if ((m_options.dwFlags & AVICOMPRESSF_DATARATE) != 0 && m_options.dwBytesPerSecond > 0) {
      bitRate = static_cast<int64_t>(m_options.dwBytesPerSecond) * 8;
    } else if (m_settings[kRateControl] == H264_RC_BITRATE) {
      bitRate = static_cast<int64_t>(m_settings[kKbps]) * 1000;
    }
    if (bitRate > 0) {
      context->bit_rate = bitRate;
      context->rc_max_rate = bitRate;
      context->rc_buffer_size = static_cast<int>(std::min<int64_t>(bitRate, INT32_MAX));
    } else if (m_settings[kRateControl] == H264_RC_QP) {
      const int qp = quality ? QpFor(q) : static_cast<int>(m_settings[kQp]);
      Av()->av_dict_set(options, "qp", std::to_string(qp).c_str(), 0);
    } else {
      char crf[32];
      std::snprintf(crf, sizeof crf, "%.2f", quality ? CrfFor(q) : static_cast<double>(m_settings[kCrf]));
      Av()->av_dict_set(options, "crf", crf, 0);
    }
  }

  bool Fill(const uint8_t* frame, AVFrame* picture) override {
    const FrameFormat& in = Input();
    if (Lossless()) {
      uint8_t* dst = picture->data[0];
      const size_t rowBytes = static_cast<size_t>(in.width) * (in.layout == PixelLayout::Bgrx32 ? 4 : 3);
      const bool wide16 = in.layout == PixelLayout::Rgb555 || in.layout == PixelLayout::Rgb565;
      for (int y = 0; y < in.height; ++y, dst += picture->linesize[0]) {
        if (wide16) {
          Rgb16ToBgr24(in.Row(frame, y), dst, in.width, in.layout == PixelLayout::Rgb565);
        } else {
          std::memcpy(dst, in.Row(frame, y), rowBytes);
        }
      }
      return true;
    }
    if (!m_converter->Convert(frame, picture->data, picture->linesize)) return false;
    // Padding of an odd height: repeat the last luma row (the converter
    // repeats an odd width's last column, and the chroma planes cover both).
    if ((in.height & 1) != 0) {
      uint8_t* last = picture->data[0] + static_cast<ptrdiff_t>(in.height - 1) * picture->linesize[0];
      std::memcpy(last + picture->linesize[0], last, static_cast<size_t>(picture->width));
    }
    return true;
  }

  AVICOMPRESSOPTIONS m_options;
  std::vector<uint32_t> m_settings;
  std::unique_ptr<Yuv420Converter> m_converter;
};

std::string DescribeQuality(uint32_t quality, const std::vector<uint32_t>& settings) {
  if (settings.size() > kRateControl) {
    if (settings[kMode] == H264_MODE_LOSSLESS_RGB) return "lossless (quality does not apply)";
    if (settings[kRateControl] == H264_RC_BITRATE) return "bit rate " + std::to_string(settings[kKbps]) + " kbit/s";
    if (settings[kRateControl] == H264_RC_QP) return "QP " + std::to_string(QpFor(quality));
  }
  char text[32];
  std::snprintf(text, sizeof text, "CRF %.1f", CrfFor(quality));
  return text;
}

HRESULT Make(const CompressorConfig& config, std::unique_ptr<Compressor>* out) {
  *out = std::make_unique<H264>(config);
  return AVIERR_OK;
}

bool Available() {
  const AvApi* av = Av();
  return av != nullptr && av->avcodec_find_encoder_by_name("libx264") != nullptr &&
         av->avcodec_find_encoder_by_name("libx264rgb") != nullptr;
}

// A key frame starts with an IDR slice, or with the sequence parameter set
// that x264 repeats before every one: either NAL unit type among the first
// start codes marks it.
bool IsKeyFrame(const uint8_t* head, size_t size) {
  for (size_t i = 0; i + 3 < size; ++i) {
    if (head[i] == 0 && head[i + 1] == 0 && head[i + 2] == 1) {
      const int type = head[i + 3] & 0x1F;
      if (type == 5 || type == 7) return true;
    }
  }
  return false;
}

// 4:2:0 halves the chroma planes both ways: an odd side is padded to even.
uint32_t FrameSizeStep(const std::vector<uint32_t>& settings) {
  return settings.size() > kMode && settings[kMode] == H264_MODE_LOSSLESS_RGB ? 1 : 2;
}

}  // namespace

const CompressorInfo& H264Info() {
  static const CompressorInfo info = {
      .handler = kH264,
      .name = "H.264",
      .description = "H.264 by x264, lossy 4:2:0 or lossless RGB; small files, real time at fast presets",
      .available = Available,
      .quality = true,
      .keyFrames = true,
      .dataRate = true,
      .defaultQuality = kDefaultQuality,
      .settingsVersion = H264SETTINGS_VERSION,
      .settings =
          {
              {.name = "Mode",
               .minValue = H264_MODE_YUV420,
               .maxValue = H264_MODE_LOSSLESS_RGB,
               .defaultValue = H264_MODE_YUV420,
               .labels = {"lossy 4:2:0", "lossless RGB"}},
              {.name = "Preset",
               .minValue = H264_PRESET_ULTRAFAST,
               .maxValue = H264_PRESET_PLACEBO,
               .defaultValue = H264_PRESET_VERYFAST,
               .labels = std::vector<const char*>(std::begin(kPresets), std::end(kPresets))},
              {.name = "Rate control",
               .minValue = H264_RC_CRF,
               .maxValue = H264_RC_BITRATE,
               .defaultValue = H264_RC_CRF,
               .labels = {"constant quality (CRF)", "constant QP", "bit rate"}},
              {.name = "CRF", .minValue = 0, .maxValue = 51, .defaultValue = kDefaultCrf, .chooser = false},
              {.name = "QP", .minValue = 0, .maxValue = 51, .defaultValue = kDefaultCrf, .chooser = false},
              {.name = "Bit rate (kbit/s)", .minValue = 1, .maxValue = 1000000, .defaultValue = 8000, .step = 500},
              {.name = "Threads (0 = automatic)", .minValue = 0, .maxValue = 64, .defaultValue = 0},
              {.name = "Tune",
               .minValue = H264_TUNE_NONE,
               .maxValue = H264_TUNE_ZEROLATENCY,
               .defaultValue = H264_TUNE_NONE,
               .labels = {"none (B-frames, delay under 1 s)", "zerolatency (each frame at once)"},
               .sinceVersion = 2},
          },
      // The same format as other programs name it.
      .formats = {kH264, mmioFOURCC('h', '2', '6', '4'), mmioFOURCC('X', '2', '6', '4'), mmioFOURCC('x', '2', '6', '4'),
                  mmioFOURCC('a', 'v', 'c', '1')},
      .isKeyFrame = IsKeyFrame,
      .sizeStep = FrameSizeStep,
      .describeQuality = DescribeQuality,
      .make = Make,
  };
  return info;
}

}  // namespace Vartel::Platform::Codecs
