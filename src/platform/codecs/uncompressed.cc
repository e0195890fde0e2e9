// "DIB ": frames are stored as they are handed in, each a key frame.
#include <cstring>

#include "platform/codecs/codec.h"
#include "platform/codecs/registry.h"

namespace Vartel::Platform::Codecs {
namespace {

class Uncompressed final : public Compressor {
 public:
  HRESULT SetFormat(const void* format, size_t size, SampleSink* sink) override {
    // The size is checked before the copy below, so a format shorter than a BITMAPINFOHEADER is
    // rejected without being read.
    if (format == nullptr || size < sizeof(BITMAPINFOHEADER)) return AVIERR_BADFORMAT;
    BITMAPINFOHEADER bih;
    // Copied into a local because the caller's pointer carries no alignment promise.
    std::memcpy(&bih, format, sizeof bih);
    if (bih.biCompression != BI_RGB && bih.biCompression != BI_BITFIELDS) return AVIERR_BADFORMAT;
    // All size bytes go on, not just the header, so colour masks following a BI_BITFIELDS header
    // reach the sink too.
    return sink->SetFormat(format, size, comptypeDIB, false);
  }

  HRESULT Write(uint32_t position, const void* frame, size_t size, SampleSink* sink) override {
    return sink->WriteSample(position, frame, size, true);
  }

  // Write hands each frame straight to the sink, so no frame is ever held back for this call to
  // deliver.
  HRESULT Flush(SampleSink*) override { return AVIERR_OK; }
};

HRESULT MakeFromConfig(const CompressorConfig&, std::unique_ptr<Compressor>* out) {
  *out = MakeUncompressed();
  return AVIERR_OK;
}

}  // namespace

std::unique_ptr<Compressor> MakeUncompressed() { return std::make_unique<Uncompressed>(); }

const CompressorInfo& UncompressedInfo() {
  static const CompressorInfo info = {
      .handler = comptypeDIB,
      .name = "Full Frames (Uncompressed)",
      .description = "frames stored as they are, every one a key frame",
      .formats = {BI_RGB, BI_BITFIELDS},
      .make = MakeFromConfig,
  };
  return info;
}

}  // namespace Vartel::Platform::Codecs
