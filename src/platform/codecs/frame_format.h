// The uncompressed frames a compressor takes; the row conversions between
// their pixel layouts are the pixel module's (pixels/rows.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include <vartel/platform/gdi.h>

#include "platform/codecs/registry.h"
#include "platform/pixels/rows.h"

namespace Vartel::Platform::Codecs {

enum class PixelLayout {
  Rgb555,  // 16 bits, little-endian words, blue in the low bits
  Rgb565,  // 16 bits, BI_BITFIELDS with 565 masks
  Bgr24,   // bytes B, G, R
  Bgrx32,  // bytes B, G, R, unused
};

struct FrameFormat {
  int width = 0;
  int height = 0;  // rows, always positive
  PixelLayout layout = PixelLayout::Bgr24;
  int bytesPerPixel = 0;
  size_t stride = 0;     // bytes per row, padded to 4
  size_t frameSize = 0;  // stride x height: what every frame must hold
  bool bottomUp = true;  // positive biHeight: the first row in memory is the bottom one

  // Row y of the picture, 0 being the top row.
  const uint8_t* Row(const void* frame, int y) const {
    const int memoryRow = bottomUp ? height - 1 - y : y;
    return static_cast<const uint8_t*>(frame) + static_cast<size_t>(memoryRow) * stride;
  }
  // The top row and the step from one row to the one below it.
  const uint8_t* Top(const void* frame) const { return Row(frame, 0); }
  ptrdiff_t TopDownStride() const {
    return bottomUp ? -static_cast<ptrdiff_t>(stride) : static_cast<ptrdiff_t>(stride);
  }
};

// Reads the format handed to AVIStreamSetFormat: a BITMAPINFOHEADER of 16
// (RGB555, or BI_BITFIELDS with 555 or 565 masks after the header), 24 or 32
// bits (BI_RGB, or BI_BITFIELDS with masks ff0000, ff00, ff). Returns
// AVIERR_OK or AVIERR_BADFORMAT.
VARTEL_CODECS_API HRESULT ParseFrameFormat(const void* format, size_t size, FrameFormat* out);

// The header a compressor declares in the file: width and height as given
// (bottom-up), one plane, the bit count and compression fourcc, biSizeImage
// the largest frame a reader should expect.
BITMAPINFOHEADER CompressedHeader(int width, int height, WORD bitCount, FOURCC compression, DWORD sizeImage);

// The row conversions of pixels/rows.h, by the names the compressors use.
using Pixels::Bgr24ToBgrx32;
using Pixels::BgrxRowsToYuv420;
using Pixels::Rgb16ToBgr24;

}  // namespace Vartel::Platform::Codecs
