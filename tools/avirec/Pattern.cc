/*
 * Computes each pixel from its position and the frame number alone, keeping no state between
 * calls, so frames may be skipped or redrawn. DrawPattern picks the colour and Put packs it for
 * the bit depth.
 */
#include "Pattern.h"

#include <cstring>

namespace Avirec {
namespace {

struct Rgb {
  uint8_t r, g, b;
};

void Put(uint8_t* p, int bitCount, Rgb c) {
  switch (bitCount) {
    case 16: {
      // Five bits a channel, top bit clear: 235 >> 3 is 29, so the light bar becomes 0x77BD.
      auto v = static_cast<uint16_t>(((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3));
      std::memcpy(p, &v, 2);
      break;
    }
    case 24:
      p[0] = c.b, p[1] = c.g, p[2] = c.r;
      break;
    default:
      p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 0;
      break;
  }
}

}  // namespace

void DrawPattern(uint8_t* bits, int width, int height, int bitCount, int stride, int n) {
  static constexpr Rgb kBars[] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                  {235, 16, 235},  {235, 16, 16},  {16, 16, 235}};
  const int bpp = bitCount / 8;
  const int barsBottom = height / 2;
  const int boxSize = height / 6 > 8 ? height / 6 : 8;
  const int travel = width - boxSize > 1 ? width - boxSize : 1;
  // The box runs right, then back: at 1280 x 720 travel is 1160, so frame 72 gives 1152 and frame
  // 80 (1280) gives 1160 - 120 = 1040.
  const int boxX = (n * 16) % (2 * travel) < travel ? (n * 16) % travel : travel - (n * 16) % travel;
  const int boxY = height * 3 / 4 - boxSize / 2;
  for (int y = 0; y < height; ++y) {
    // Bottom-up: the last row in memory is the top of the picture.
    uint8_t* row = bits + static_cast<size_t>(height - 1 - y) * static_cast<size_t>(stride);
    for (int x = 0; x < width; ++x) {
      Rgb c;
      // The first match wins: in a low picture the box covers part of the counter strip.
      if (y < barsBottom) {
        c = kBars[x * 7 / width];
      } else if (y >= boxY && y < boxY + boxSize && x >= boxX && x < boxX + boxSize) {
        c = {255, 140, 0};
      } else if (y >= height - 16) {
        // The counter strip: frame n in binary, one bit per 1/32 of the width.
        bool on = ((n >> (x * 32 / width)) & 1) != 0;
        c = on ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
      } else {
        // The ramp shifts 4 levels a frame and wraps at 256, so it repeats every 64 frames.
        auto v = static_cast<uint8_t>((x * 255 / (width > 1 ? width - 1 : 1) + n * 4) & 0xFF);
        c = {v, static_cast<uint8_t>(255 - v), 96};
      }
      Put(row + x * bpp, bitCount, c);
    }
  }
}

}  // namespace Avirec
