/*
 * Builds frames from a computed pixel pattern and counts where a decoded picture departs from one,
 * both steps deriving the padded row length from the width and depth they are given, which must
 * therefore match between the calls.
 */
#include "support/Frames.h"

#include <cstring>

namespace Vartel::Testing {

std::vector<uint8_t> MakeFrame(int width, int height, int bitCount, int seed) {
  const int stride = DibStride(width, bitCount);
  const int bpp = bitCount / 8;
  std::vector<uint8_t> frame(static_cast<size_t>(stride) * height, 0);
  for (int row = 0; row < height; ++row) {
    uint8_t* p = frame.data() + static_cast<size_t>(row) * stride;
    for (int x = 0; x < width; ++x) {
      // The unsigned product wraps, and its low bytes become the pixel, lowest first.
      uint32_t v = static_cast<uint32_t>(x * 7 + row * 13 + seed * 31) * 2654435761u;
      for (int b = 0; b < bpp; ++b) p[x * bpp + b] = static_cast<uint8_t>(v >> (8 * b));
      if (bitCount == 32) p[x * bpp + 3] = 0;
    }
  }
  return frame;
}

int CountPixelDiffs(const uint8_t* decoded, const std::vector<uint8_t>& frame, int width, int height, int bitCount) {
  const int stride = DibStride(width, bitCount);
  const int bpp = bitCount / 8;
  int diffs = 0;
  for (int y = 0; y < height; ++y) {
    // Decoded row 0 is the last stored row, so with height 16 y 0 reads row 15. Padding is skipped
    // on this side only: 5 pixels at 24 bits take 16 bytes here and 15 in decoded.
    const uint8_t* src = frame.data() + static_cast<size_t>(height - 1 - y) * stride;
    const uint8_t* dec = decoded + static_cast<size_t>(y) * width * bpp;
    for (int x = 0; x < width; ++x) {
      bool same;
      if (bitCount == 16) {
        uint16_t a, b;
        std::memcpy(&a, src + 2 * x, 2);
        std::memcpy(&b, dec + 2 * x, 2);
        same = (a & 0x7FFF) == (b & 0x7FFF);
      } else {
        same = std::memcmp(src + x * bpp, dec + x * bpp, 3) == 0;
      }
      if (!same) ++diffs;
    }
  }
  return diffs;
}

const char* FfmpegPixFmt(int bitCount) {
  switch (bitCount) {
    case 16:
      return "rgb555le";
    case 24:
      return "bgr24";
    default:
      return "bgra";
  }
}

}  // namespace Vartel::Testing
