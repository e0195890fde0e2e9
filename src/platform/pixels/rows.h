// Row conversions between the pixel layouts of uncompressed frames, as the
// compressors need them: 16-bit rows widened to B, G, R; B, G, R rows to B, G,
// R and an unused byte; and pairs of such rows to 4:2:0 luma and chroma. The
// fastest code the processor runs is chosen once (cpu.h).
#pragma once

#include <cstdint>

namespace Vartel::Platform::Pixels {

// Row conversions. Each writes width pixels.
void Rgb16ToBgr24(const uint8_t* src, uint8_t* dst, int width, bool is565);
void Bgr24ToBgrx32(const uint8_t* src, uint8_t* dst, int width);

// Converts two rows of width pixels of B, G, R and an unused byte (width
// even) into two rows of luma and one row each of U and V, the mean of each
// 2 x 2 block: BT.601 in limited range (16 to 235, 16 to 240), rounded to
// nearest.
void BgrxRowsToYuv420(const uint8_t* top, const uint8_t* bottom, int width, uint8_t* y0, uint8_t* y1, uint8_t* u,
                      uint8_t* v);

}  // namespace Vartel::Platform::Pixels
