// Frames with known pixels, and the comparison of decoded pictures with them.
#pragma once

#include <cstdint>
#include <vector>

namespace Vartel::Testing {

// Bytes per row of a bottom-up DIB, padded to 4 bytes.
inline int DibStride(int width, int bitCount) { return ((width * bitCount + 31) / 32) * 4; }

// A bottom-up frame whose every pixel depends on (x, y, seed), padding zero.
std::vector<uint8_t> MakeFrame(int width, int height, int bitCount, int seed);

// Compares a decoded picture (top row first, no padding) in FFmpeg's pixel
// format for the depth (rgb555le, bgr24, bgra) with a bottom-up frame. Returns
// the number of pixels that differ (at 16 bits the top bit is ignored; at 32
// bits only blue, green and red count).
int CountPixelDiffs(const uint8_t* decoded, const std::vector<uint8_t>& frame, int width, int height, int bitCount);

// FFmpeg's pixel format name for the depth of our frames.
const char* FfmpegPixFmt(int bitCount);

}  // namespace Vartel::Testing
