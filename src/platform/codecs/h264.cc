// "H264": H.264 by x264, through libavcodec.
//
// Lossy mode: frames are converted to 4:2:0 YUV (libswscale reads the
// bottom-up rows through a negative stride) and coded by libx264. Lossless
// mode: libx264rgb codes the B, G, R pixels themselves at QP 0, taking 24- and
// 32-bit frames as they are; decoded pixels equal the input bit for bit.
//
// Both run with tune=zerolatency and no B-frames: one packet per frame, no
// frame held back. Parameter sets repeat in every key frame (no global header),
// so every key frame starts a stream a reader can decode.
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

enum Setting : size_t { kMode, kPreset, kRateControl, kCrf, kQp, kKbps, kThreads };

double CrfFor(uint32_t quality) { return 51.0 * (10000.0 - quality) / 10000.0; }
int QpFor(uint32_t quality) { return static_cast<int>((51u * (10000u - quality) + 5000u) / 10000u); }

AVPixelFormat InputPixelFormat(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Rgb555:
      return AV_PIX_FMT_RGB555LE;
    case PixelLayout::Rgb565:
      return AV_PIX_FMT_RGB565LE;
    case PixelLayout::Bgr24:
      return AV_PIX_FMT_BGR24;
    case PixelLayout::Bgrx32:
      return AV_PIX_FMT_BGR0;
  }
  return AV_PIX_FMT_NONE;
}

class H264 final : public AvCompressor {
 public:
  explicit H264(const CompressorConfig& config) : m_options(config.options), m_settings(config.settings) {}
  ~H264() override { Av()->sws_freeContext(m_scaler); }

 private:
  bool Lossless() const { return m_settings[kMode] == H264_MODE_LOSSLESS_RGB; }

  HRESULT Plan(const FrameFormat& in, EncoderPlan* plan) override {
    plan->fourcc = kH264;
    plan->bitCount = 24;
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
    m_scaler = Av()->sws_getContext(in.width, in.height, InputPixelFormat(in.layout), in.width, in.height,
                                    AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    return m_scaler != nullptr ? AVIERR_OK : AVIERR_BADFORMAT;
  }

  void Configure(AVCodecContext* context, AVDictionary** options) override {
    context->max_b_frames = 0;
    context->thread_count = static_cast<int>(m_settings[kThreads]);
    context->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER;
    Av()->av_dict_set(options, "preset", kPresets[m_settings[kPreset]], 0);
    Av()->av_dict_set(options, "tune", "zerolatency", 0);
    // x264's own messages stay out of the host's output.
    std::string params = "log=-1:repeat-headers=1";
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
    const uint32_t q = quality ? std::min<uint32_t>(m_options.dwQuality, 10000) : 0;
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
    const uint8_t* src[4] = {in.Top(frame), nullptr, nullptr, nullptr};
    const int srcStride[4] = {static_cast<int>(in.TopDownStride()), 0, 0, 0};
    if (Av()->sws_scale(m_scaler, src, srcStride, 0, in.height, picture->data, picture->linesize) != in.height) {
      return false;
    }
    // Padding of an odd size: repeat the last luma column and row (the chroma
    // planes are covered already, being rounded up by the conversion).
    if ((in.width & 1) != 0) {
      for (int y = 0; y < in.height; ++y) {
        uint8_t* row = picture->data[0] + static_cast<ptrdiff_t>(y) * picture->linesize[0];
        row[in.width] = row[in.width - 1];
      }
    }
    if ((in.height & 1) != 0) {
      uint8_t* last = picture->data[0] + static_cast<ptrdiff_t>(in.height - 1) * picture->linesize[0];
      std::memcpy(last + picture->linesize[0], last, static_cast<size_t>(picture->width));
    }
    return true;
  }

  AVICOMPRESSOPTIONS m_options;
  std::vector<uint32_t> m_settings;
  SwsContext* m_scaler = nullptr;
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

}  // namespace

bool H264Available() {
  const AvApi* av = Av();
  return av != nullptr && av->avcodec_find_encoder_by_name("libx264") != nullptr &&
         av->avcodec_find_encoder_by_name("libx264rgb") != nullptr;
}

CompressorInfo H264Info() {
  CompressorInfo info;
  info.handler = kH264;
  info.name = "H.264";
  info.description = "H.264 by x264, lossy 4:2:0 or lossless RGB; small files, real time at fast presets";
  info.quality = true;
  info.keyFrames = true;
  info.dataRate = true;
  info.defaultQuality = kDefaultQuality;
  info.settingsVersion = H264SETTINGS_VERSION;
  info.settings = {
      {"Mode", H264_MODE_YUV420, H264_MODE_LOSSLESS_RGB, H264_MODE_YUV420, 1, {"lossy 4:2:0", "lossless RGB"}},
      {"Preset", H264_PRESET_ULTRAFAST, H264_PRESET_PLACEBO, H264_PRESET_VERYFAST, 1,
       std::vector<const char*>(std::begin(kPresets), std::end(kPresets))},
      {"Rate control",
       H264_RC_CRF,
       H264_RC_BITRATE,
       H264_RC_CRF,
       1,
       {"constant quality (CRF)", "constant QP", "bit rate"}},
      {"CRF", 0, 51, kDefaultCrf, 1, {}, false},
      {"QP", 0, 51, kDefaultCrf, 1, {}, false},
      {"Bit rate (kbit/s)", 1, 1000000, 8000, 500, {}},
      {"Threads (0 = automatic)", 0, 64, 0, 1, {}},
  };
  info.describeQuality = DescribeQuality;
  info.make = Make;
  return info;
}

}  // namespace Vartel::Platform::Codecs
