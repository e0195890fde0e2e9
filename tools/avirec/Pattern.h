// A moving test pattern: colour bars, a gradient, a box that travels across
// the picture and a frame counter strip, so that every frame differs.
#pragma once

#include <cstdint>

namespace Avirec {

// Draws frame n of the pattern into a bottom-up picture of width x height at
// 16 (RGB555), 24 or 32 bits per pixel with rows of `stride` bytes.
void DrawPattern(uint8_t* bits, int width, int height, int bitCount, int stride, int n);

}  // namespace Avirec
