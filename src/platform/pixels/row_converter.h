// Pixel conversion between the screen's formats and those of bitmaps.
//
// A RowConverter turns a run of pixels of one format into another in a single
// pass, reading the source either consecutively or through a column map (the
// nearest-neighbour samples of a stretch). Colours are carried over exactly
// where the target has as many bits or fewer (the top bits are kept); where it
// has more, the source bits are repeated into the low bits, so that full
// intensity stays full (5-bit 31 becomes 8-bit 255). The target's bits that
// hold no colour are 0, or the converter's fill bits (screen grabs into 32-bit
// bitmaps set the fourth byte to 0xFF, so that readers that take it for alpha
// see an opaque picture).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/display/display.h"

namespace Vartel::Platform::Pixels {

using Display::PixelFormat;

class RowConverter {
 public:
  // The converter from src to dst, shared and kept for later calls. Null when
  // either format is not 16, 24 or 32 bits with one contiguous run of bits per
  // colour. fill is ORed into every target pixel; it must hold no bit of the
  // target's colours. Safe to call from any thread.
  static std::shared_ptr<const RowConverter> For(const PixelFormat& src, const PixelFormat& dst, uint32_t fill = 0);

  // Writes count pixels at dst: source pixels src[cols[0]], src[cols[1]], ...
  // (indices in pixels), or with cols null the count pixels starting at src.
  void Convert(const uint8_t* src, const int32_t* cols, int count, uint8_t* dst) const {
    if (cols == nullptr) {
      m_run(*this, src, count, dst);
    } else {
      m_sample(*this, src, cols, count, dst);
    }
  }

  // How one colour moves from its place in the source pixel to its place in
  // the target pixel.
  struct Channel {
    uint32_t srcMask = 0;
    int srcShift = 0;  // lowest bit of the colour in the source pixel
    int srcBits = 0;
    int dstShift = 0;  // lowest bit of the colour in the target pixel
    int dstBits = 0;
    int rightShift = 0;  // target no wider: masked source >> rightShift << dstShift
  };

  // Constructed only through For(); public for std::make_shared.
  RowConverter(const PixelFormat& src, const PixelFormat& dst, uint32_t fill);

  // The parts the row kernels read.
  Channel channel[3];
  uint32_t keep = 0;            // source bits kept when both formats place colours alike
  uint32_t fill = 0;            // set in every target pixel
  std::vector<uint32_t> table;  // 16-bit sources: the target pixel of every source value

 private:
  using Run = void (*)(const RowConverter&, const uint8_t*, int, uint8_t*);
  using Sample = void (*)(const RowConverter&, const uint8_t*, const int32_t*, int, uint8_t*);
  Run m_run = nullptr;
  Sample m_sample = nullptr;
  bool m_valid = false;
};

// The bits of a 32-bit format that hold no colour (the fourth byte of the
// usual one); 0 for other formats.
uint32_t UnusedBits(const PixelFormat& format);

}  // namespace Vartel::Platform::Pixels
