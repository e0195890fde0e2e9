// A plain reference for what a copy into a DIB section must produce: where a
// target pixel samples its source, how a colour of one width becomes another,
// and where a pixel sits in a DIB's memory. One pixel at a time, no tables.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include <vartel/platform/gdi.h>

namespace Vartel::Testing {

// Masks of red, green and blue in a pixel.
struct Masks {
  uint32_t r, g, b;
};

inline constexpr Masks kMasks555 = {0x7C00, 0x03E0, 0x001F};
inline constexpr Masks kMasks565 = {0xF800, 0x07E0, 0x001F};
inline constexpr Masks kMasks888 = {0xFF0000, 0x00FF00, 0x0000FF};

struct DibFormat {
  const char* name;
  int bitCount;    // 16, 24 or 32
  bool bitfields;  // BI_BITFIELDS with masks, else BI_RGB
  Masks masks;
  bool topDown;  // negative biHeight
};

// The formats a recorder may ask for, both row orders.
inline constexpr DibFormat kDibFormats[] = {
    {"16-bit RGB555 bottom-up", 16, false, kMasks555, false},
    {"16-bit 565 bit fields top-down", 16, true, kMasks565, true},
    {"24-bit bottom-up", 24, false, kMasks888, false},
    {"24-bit top-down", 24, false, kMasks888, true},
    {"32-bit bottom-up", 32, false, kMasks888, false},
    {"32-bit top-down", 32, false, kMasks888, true},
};

// A BITMAPINFO with room for the three masks after the header.
struct DibInfo {
  BITMAPINFOHEADER header;
  DWORD masks[3];
};

inline DibInfo MakeDibInfo(const DibFormat& f, int width, int height) {
  DibInfo info{};
  info.header.biSize = sizeof(BITMAPINFOHEADER);
  info.header.biWidth = width;
  info.header.biHeight = f.topDown ? -height : height;
  info.header.biPlanes = 1;
  info.header.biBitCount = static_cast<WORD>(f.bitCount);
  info.header.biCompression = f.bitfields ? BI_BITFIELDS : BI_RGB;
  info.masks[0] = f.masks.r;
  info.masks[1] = f.masks.g;
  info.masks[2] = f.masks.b;
  return info;
}

inline size_t DibStride(int width, int bitCount) {
  return (static_cast<size_t>(width) * static_cast<size_t>(bitCount) + 31) / 32 * 4;
}

// The pixel at (x, y), y counted from the top row whatever the row order.
inline uint32_t ReadDibPixel(const void* bits, const DibFormat& f, int width, int height, int x, int y) {
  const size_t stride = DibStride(width, f.bitCount);
  const size_t row = f.topDown ? static_cast<size_t>(y) : static_cast<size_t>(height - 1 - y);
  const auto* p = static_cast<const uint8_t*>(bits) + row * stride + static_cast<size_t>(x) * (f.bitCount / 8);
  uint32_t v = 0;
  std::memcpy(&v, p, static_cast<size_t>(f.bitCount / 8));
  return v;
}

inline void WriteDibPixel(void* bits, const DibFormat& f, int width, int height, int x, int y, uint32_t v) {
  const size_t stride = DibStride(width, f.bitCount);
  const size_t row = f.topDown ? static_cast<size_t>(y) : static_cast<size_t>(height - 1 - y);
  auto* p = static_cast<uint8_t*>(bits) + row * stride + static_cast<size_t>(x) * (f.bitCount / 8);
  std::memcpy(p, &v, static_cast<size_t>(f.bitCount / 8));
}

// A colour value of `from` bits as `to` bits: its top bits when narrower, its
// bits repeated downwards when wider (so all ones stays all ones).
inline uint32_t Rewiden(uint32_t v, int from, int to) {
  if (to <= from) return v >> (from - to);
  uint32_t out = 0;
  for (int filled = 0; filled < to; filled += from) {
    int shift = to - filled - from;
    out |= shift >= 0 ? v << shift : v >> -shift;
  }
  return out;
}

inline uint32_t MoveColour(uint32_t pixel, uint32_t fromMask, uint32_t toMask) {
  const uint32_t v = (pixel & fromMask) >> std::countr_zero(fromMask);
  return Rewiden(v, std::popcount(fromMask), std::popcount(toMask)) << std::countr_zero(toMask);
}

// A pixel of one format in another.
inline uint32_t ConvertPixel(uint32_t pixel, const Masks& from, const Masks& to) {
  return MoveColour(pixel, from.r, to.r) | MoveColour(pixel, from.g, to.g) | MoveColour(pixel, from.b, to.b);
}

// What a copy of the screen puts in a bitmap of format f for a screen pixel:
// the pixel in f's colours, and in a 32-bit format every bit that holds no
// colour set (an opaque alpha byte).
inline uint32_t GrabbedPixel(uint32_t screenPixel, const Masks& screen, const DibFormat& f) {
  const uint32_t opaque = f.bitCount == 32 ? ~(f.masks.r | f.masks.g | f.masks.b) : 0;
  return opaque | ConvertPixel(screenPixel, screen, f.masks);
}

// The source position that target position i of a stretch samples: the
// source pixel under the centre of the target pixel.
inline int64_t NearestSample(int64_t i, int64_t dstLen, int64_t srcStart, int64_t srcLen) {
  return srcStart + (2 * i + 1) * srcLen / (2 * dstLen);
}

}  // namespace Vartel::Testing
