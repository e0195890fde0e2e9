// "ZMBV": Zip Motion Blocks Video, lossless, by libavcodec's encoder.
//
// Blocks are matched against the previous picture within a small motion range
// and the differences deflated. 16-bit frames are coded as they are; 24-bit
// frames are widened to 32-bit pixels, which is what the format takes.
#include <cstring>
#include <string>

#include <vartel/platform/codec_settings.h>

#include "platform/codecs/av_encoder.h"
#include "platform/codecs/av_library.h"
#include "platform/codecs/registry.h"

namespace Vartel::Platform::Codecs {
namespace {

constexpr FOURCC kZmbv = mmioFOURCC('Z', 'M', 'B', 'V');

enum Setting : size_t { kZlibLevel, kMotionRange, kKeyInterval };

class Zmbv final : public AvCompressor {
 public:
  explicit Zmbv(const CompressorConfig& config) : m_options(config.options), m_settings(config.settings) {}

 private:
  HRESULT Plan(const FrameFormat& in, EncoderPlan* plan) override {
    plan->encoder = "zmbv";
    plan->fourcc = kZmbv;
    plan->width = in.width;
    plan->height = in.height;
    switch (in.layout) {
      case PixelLayout::Rgb555:
        plan->pixelFormat = AV_PIX_FMT_RGB555LE;
        plan->bitCount = 16;
        break;
      case PixelLayout::Rgb565:
        plan->pixelFormat = AV_PIX_FMT_RGB565LE;
        plan->bitCount = 16;
        break;
      case PixelLayout::Bgr24:
      case PixelLayout::Bgrx32:
        plan->pixelFormat = AV_PIX_FMT_BGR0;
        plan->bitCount = 32;
        break;
    }
    return AVIERR_OK;
  }

  void Configure(AVCodecContext* context, AVDictionary**) override {
    const bool keyFrames = (m_options.dwFlags & AVICOMPRESSF_KEYFRAMES) != 0 && m_options.dwKeyFrameEvery > 0;
    // The encoder counts frames from one key frame to the next in keyint_min.
    context->keyint_min =
        static_cast<int>(keyFrames ? std::min<DWORD>(m_options.dwKeyFrameEvery, INT32_MAX) : m_settings[kKeyInterval]);
    context->gop_size = context->keyint_min;
    context->me_range = static_cast<int>(m_settings[kMotionRange]);
    context->compression_level = static_cast<int>(m_settings[kZlibLevel]);
    context->thread_count = 1;
  }

  bool Fill(const uint8_t* frame, AVFrame* picture) override {
    const FrameFormat& in = Input();
    const size_t rowBytes = static_cast<size_t>(in.width) * in.bytesPerPixel;
    uint8_t* dst = picture->data[0];
    for (int y = 0; y < in.height; ++y, dst += picture->linesize[0]) {
      if (in.layout == PixelLayout::Bgr24) {
        Bgr24ToBgrx32(in.Row(frame, y), dst, in.width);
      } else {
        std::memcpy(dst, in.Row(frame, y), rowBytes);
      }
    }
    return true;
  }

  AVICOMPRESSOPTIONS m_options;
  std::vector<uint32_t> m_settings;
};

HRESULT Make(const CompressorConfig& config, std::unique_ptr<Compressor>* out) {
  *out = std::make_unique<Zmbv>(config);
  return AVIERR_OK;
}

bool Available() {
  const AvApi* av = Av();
  return av != nullptr && av->avcodec_find_encoder_by_name("zmbv") != nullptr;
}

// Every frame starts with a header whose first byte has the intra flag: a
// frame coded without the previous one.
bool IsKeyFrame(const uint8_t* head, size_t) { return (head[0] & 1) != 0; }

}  // namespace

const CompressorInfo& ZmbvInfo() {
  static const CompressorInfo info = {
      .handler = kZmbv,
      .name = "Zip Motion Blocks Video",
      .description = "lossless, smallest for screens, slower (ZMBV)",
      .available = Available,
      .keyFrames = true,
      .settingsVersion = ZMBVSETTINGS_VERSION,
      .settings =
          {
              {.name = "zlib level", .minValue = 0, .maxValue = 9, .defaultValue = 6, .step = 1},
              {.name = "Motion search range", .minValue = 1, .maxValue = 64, .defaultValue = 1, .step = 1},
              {.name = "Key frame interval", .minValue = 1, .maxValue = 100000, .defaultValue = 300, .step = 10},
          },
      .formats = {kZmbv},
      .isKeyFrame = IsKeyFrame,
      .make = Make,
  };
  return info;
}

}  // namespace Vartel::Platform::Codecs
