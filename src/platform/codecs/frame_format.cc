/*
 * Turns a caller's bitmap header into the frame geometry that compressors work from, and builds
 * the header that describes their output. Parsing goes from header checks to channel masks, then
 * pixel layout, then row and frame sizes, and each stage can reject the format with
 * AVIERR_BADFORMAT. No state is kept between calls.
 */
#include "platform/codecs/frame_format.h"

#include <cstring>
#include <limits>

#include <vartel/platform/vfw.h>

namespace Vartel::Platform::Codecs {
namespace {

constexpr DWORD kMasks555[3] = {0x7C00, 0x03E0, 0x001F};
constexpr DWORD kMasks565[3] = {0xF800, 0x07E0, 0x001F};
constexpr DWORD kMasks888[3] = {0xFF0000, 0x00FF00, 0x0000FF};

bool MasksAre(const DWORD (&masks)[3], const DWORD (&expected)[3]) {
  return masks[0] == expected[0] && masks[1] == expected[1] && masks[2] == expected[2];
}

}  // namespace

HRESULT ParseFrameFormat(const void* format, size_t size, FrameFormat* out) {
  if (format == nullptr || size < sizeof(BITMAPINFOHEADER)) return AVIERR_BADFORMAT;
  BITMAPINFOHEADER bih;
  // Copied out because the caller's pointer need not be aligned for the struct.
  std::memcpy(&bih, format, sizeof bih);
  // The lowest LONG is refused because negating it for the row count below would overflow.
  if (bih.biSize < sizeof(BITMAPINFOHEADER) || bih.biWidth <= 0 || bih.biHeight == 0 ||
      bih.biHeight == std::numeric_limits<LONG>::min() || bih.biPlanes != 1) {
    return AVIERR_BADFORMAT;
  }
  // Filled locally, so a rejected format leaves *out untouched.
  FrameFormat f;
  f.width = bih.biWidth;
  f.height = bih.biHeight > 0 ? bih.biHeight : -bih.biHeight;
  f.bottomUp = bih.biHeight > 0;
  DWORD masks[3] = {0, 0, 0};
  if (bih.biCompression == BI_BITFIELDS) {
    // The masks follow the 40-byte header.
    if (size < sizeof(BITMAPINFOHEADER) + sizeof masks) return AVIERR_BADFORMAT;
    std::memcpy(masks, static_cast<const uint8_t*>(format) + sizeof(BITMAPINFOHEADER), sizeof masks);
  } else if (bih.biCompression != BI_RGB) {
    return AVIERR_BADFORMAT;
  }
  const bool bitfields = bih.biCompression == BI_BITFIELDS;
  switch (bih.biBitCount) {
    case 16:
      // BI_RGB at 16 bits means 555, so the masks count only for BI_BITFIELDS.
      if (!bitfields || MasksAre(masks, kMasks555)) {
        f.layout = PixelLayout::Rgb555;
      } else if (MasksAre(masks, kMasks565)) {
        f.layout = PixelLayout::Rgb565;
      } else {
        return AVIERR_BADFORMAT;
      }
      f.bytesPerPixel = 2;
      break;
    case 24:
      if (bitfields) return AVIERR_BADFORMAT;
      f.layout = PixelLayout::Bgr24;
      f.bytesPerPixel = 3;
      break;
    case 32:
      if (bitfields && !MasksAre(masks, kMasks888)) return AVIERR_BADFORMAT;
      f.layout = PixelLayout::Bgrx32;
      f.bytesPerPixel = 4;
      break;
    default:
      return AVIERR_BADFORMAT;
  }
  // Rounds up to a multiple of 4: five 24-bit pixels take 15 bytes, so the stride is 16. In 64
  // bits neither this nor the product below can wrap, as width and height are below 2^31.
  const uint64_t stride = (static_cast<uint64_t>(f.width) * f.bytesPerPixel + 3) & ~uint64_t{3};
  const uint64_t frameSize = stride * static_cast<uint64_t>(f.height);
  // A frame must fit one AVI chunk; larger pictures cannot be written anyway.
  if (frameSize > 0x7FFFFFFF) return AVIERR_BADFORMAT;
  f.stride = static_cast<size_t>(stride);
  f.frameSize = static_cast<size_t>(frameSize);
  *out = f;
  return AVIERR_OK;
}

BITMAPINFOHEADER CompressedHeader(int width, int height, WORD bitCount, FOURCC compression, DWORD sizeImage) {
  // Zeroed first, so the resolution and palette fields not set below are 0.
  BITMAPINFOHEADER bih{};
  bih.biSize = sizeof(BITMAPINFOHEADER);
  bih.biWidth = width;
  bih.biHeight = height;
  bih.biPlanes = 1;
  bih.biBitCount = bitCount;
  bih.biCompression = compression;
  bih.biSizeImage = sizeImage;
  return bih;
}

}  // namespace Vartel::Platform::Codecs
