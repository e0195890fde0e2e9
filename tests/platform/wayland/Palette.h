// The colours the Wayland suites' sources show, one after another, and how a
// decoded picture's colour is told back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace Vartel::Testing {

// 0xRRGGBB, all far apart from each other and from black and white.
inline constexpr uint32_t kPalette[] = {0xE01010, 0x10C020, 0x2030E0, 0xE0D020, 0xC020C0, 0x20C0C0};
inline constexpr size_t kPaletteSize = sizeof kPalette / sizeof kPalette[0];

// The palette's index of a colour within a small tolerance (JPEG and scaling
// shift colours a little), or -1.
inline int PaletteIndex(int r, int g, int b, int tolerance = 40) {
  for (size_t i = 0; i < kPaletteSize; ++i) {
    const int pr = static_cast<int>(kPalette[i] >> 16) & 0xFF, pg = static_cast<int>(kPalette[i] >> 8) & 0xFF,
              pb = static_cast<int>(kPalette[i]) & 0xFF;
    if (std::abs(pr - r) <= tolerance && std::abs(pg - g) <= tolerance && std::abs(pb - b) <= tolerance) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace Vartel::Testing
