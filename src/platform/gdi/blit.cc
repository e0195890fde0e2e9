// Copies between device contexts: from the screen or from a memory context's
// bitmap into a memory context's bitmap, scaled by nearest neighbour and
// converted in one pass from the source's pixel format into the target's.
//
// The source rectangle may reach outside the source (the screen or the source
// bitmap); what lies outside is drawn black. The target rectangle is clipped
// to the target bitmap. A copy from the screen asks the server only for the
// part of the screen that is sampled, since asking for pixels outside the
// root window fails.
//
// A copy from the screen into a 32-bit bitmap sets the bits that hold no
// colour (the fourth byte) in every pixel, black ones included, so that
// readers that take that byte for alpha see an opaque picture; a copy between
// bitmaps leaves them 0, as the bitmap's pixels are the host's own.
//
// When the pointer is wanted (cursor.h), it is laid over the copy after the
// pixels are drawn, through the same nearest-neighbour samples: each target
// pixel whose source sample lies under the pointer's picture is blended with
// that picture's pixel. That is exactly what composing the pointer into the
// screen's pixels and then scaling would give, so the pointer scales and is
// clipped at the screen's and the target's edges as the rest of the picture
// is, while the grabbed image (shared memory the server writes) stays as it
// came and only the few target pixels under the pointer are touched.
#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

#include <vartel/platform/gdi.h>

#include "platform/display/display.h"
#include "platform/gdi/objects.h"
#include "platform/pixels/row_converter.h"

namespace Gdi = Vartel::Platform::Gdi;
namespace Display = Vartel::Platform::Display;
namespace Pixels = Vartel::Platform::Pixels;

namespace {

// Nearest-neighbour samples along one axis: for each target position in the
// drawn (clipped) range, the source position whose centre is nearest to the
// target position's centre, and the sub-range whose samples lie inside the
// source.
struct Axis {
  std::vector<int32_t> samples;  // source positions of the target range [first, first + size())
  int first = 0;                 // first target position drawn
  size_t inBegin = 0;            // samples[inBegin, inEnd) lie inside the source
  size_t inEnd = 0;

  bool Empty() const { return samples.empty(); }
  bool AnyInside() const { return inBegin < inEnd; }
  int32_t LowSample() const { return samples[inBegin]; }
  int32_t HighSample() const { return samples[inEnd - 1]; }
};

// Plans *axis anew, in the room its samples already have where that is enough.
// REQUIRES: dstLen > 0, srcLen > 0.
void MakeAxis(Axis* out, int dstStart, int dstLen, int dstLimit, int srcStart, int srcLen, int srcLimit) {
  Axis& axis = *out;
  axis.samples.clear();
  axis.first = 0;
  axis.inBegin = axis.inEnd = 0;
  const int64_t begin = std::max<int64_t>(dstStart, 0);
  const int64_t end = std::min<int64_t>(static_cast<int64_t>(dstStart) + dstLen, dstLimit);
  if (begin >= end) return;
  axis.first = static_cast<int>(begin);
  axis.samples.resize(static_cast<size_t>(end - begin));
  axis.inBegin = axis.samples.size();
  for (int64_t d = begin; d < end; ++d) {
    // Centre of target pixel i is i + 1/2; it falls on source pixel
    // floor((i + 1/2) * srcLen / dstLen). Exact in 64 bits for any int sizes.
    const int64_t i = d - dstStart;
    const int64_t s = srcStart + (2 * i + 1) * srcLen / (2 * static_cast<int64_t>(dstLen));
    const size_t k = static_cast<size_t>(d - begin);
    if (s >= 0 && s < srcLimit) {
      axis.samples[k] = static_cast<int32_t>(s);
      if (axis.inBegin == axis.samples.size()) axis.inBegin = k;
      axis.inEnd = k + 1;
    } else {
      axis.samples[k] = -1;  // drawn black
    }
  }
  if (axis.inBegin == axis.samples.size()) axis.inBegin = axis.inEnd = 0;
}

// Source pixels: pixel (x0, y0) is at origin; rows may run downwards in
// memory (negative stride), as in a bottom-up bitmap.
struct Source {
  const uint8_t* origin = nullptr;
  ptrdiff_t stride = 0;
  int x0 = 0;
  int y0 = 0;
  int bytesPerPixel = 0;
};

// Sets count pixels at out to black, whose pixel value is black (0, or the
// fill bits of a 32-bit target).
void FillBlack(uint8_t* out, size_t count, size_t bpp, uint32_t black) {
  // Most rows have no black margins: no call for them.
  if (count == 0) return;
  if (black == 0 || bpp != 4) {
    std::memset(out, 0, count * bpp);
    return;
  }
  for (size_t i = 0; i < count; ++i) std::memcpy(out + 4 * i, &black, 4);
}

// Draws the planned rectangle into target: rows and columns whose samples lie
// outside the source black, the others converted from their samples. With
// unscaledColumns each column samples the next source column, so rows are
// converted as runs.
// REQUIRES: converter is set when both axes have samples inside the source.
void Draw(Gdi::Bitmap& target, int bytesPerPixel, const Axis& cols, const Axis& rows, const Source& source,
          const Pixels::RowConverter* converter, bool unscaledColumns, uint32_t black) {
  const size_t bpp = static_cast<size_t>(bytesPerPixel);
  const size_t width = cols.samples.size();
  const size_t inside = cols.inEnd - cols.inBegin;
  // Kept by the thread, so that a copy of the same size allocates nothing.
  thread_local std::vector<int32_t> offsets;
  if (cols.AnyInside() && !unscaledColumns) {
    offsets.resize(inside);
    for (size_t k = 0; k < inside; ++k) offsets[k] = cols.samples[cols.inBegin + k] - cols.LowSample();
  }
  for (size_t j = 0; j < rows.samples.size(); ++j) {
    uint8_t* out = target.Row(rows.first + static_cast<int>(j)) + static_cast<size_t>(cols.first) * bpp;
    if (!cols.AnyInside() || j < rows.inBegin || j >= rows.inEnd) {
      FillBlack(out, width, bpp, black);
      continue;
    }
    const uint8_t* in = source.origin + static_cast<ptrdiff_t>(rows.samples[j] - source.y0) * source.stride +
                        static_cast<ptrdiff_t>(cols.LowSample() - source.x0) * source.bytesPerPixel;
    FillBlack(out, cols.inBegin, bpp, black);
    converter->Convert(in, unscaledColumns ? nullptr : offsets.data(), static_cast<int>(inside),
                       out + cols.inBegin * bpp);
    FillBlack(out + cols.inEnd * bpp, width - cols.inEnd, bpp, black);
  }
}

// The positions k of the axis, as [*begin, *end), whose samples lie in
// [low, high): the samples inside the source rise with k.
void SamplesWithin(const Axis& axis, int64_t low, int64_t high, size_t* begin, size_t* end) {
  const auto first = axis.samples.begin() + static_cast<ptrdiff_t>(axis.inBegin);
  const auto last = axis.samples.begin() + static_cast<ptrdiff_t>(axis.inEnd);
  *begin = static_cast<size_t>(std::lower_bound(first, last, low) - axis.samples.begin());
  *end = static_cast<size_t>(std::lower_bound(first, last, high) - axis.samples.begin());
}

// One colour of a pixel of the target format, as 0..255, and back, by the
// rules of the pixel conversion (pixels.h): a narrower field keeps the top
// bits, a wider one repeats them, so that a pixel of the pointer that hides
// the screen comes out as the screen's own pixel of that colour would.
struct ColourField {
  explicit ColourField(uint32_t m) : mask(m), shift(m != 0 ? std::countr_zero(m) : 0), bits(std::popcount(m)) {}
  uint32_t Get(uint32_t pixel) const { return Widen((pixel & mask) >> shift, bits, 8); }
  uint32_t Put(uint32_t value) const { return Widen(value, 8, bits) << shift; }
  static uint32_t Widen(uint32_t v, int from, int to) {
    if (from <= 0) return 0;
    if (to <= from) return v >> (from - to);
    uint32_t out = 0;
    for (int filled = 0; filled < to; filled += from) {
      const int at = to - filled - from;
      out |= at >= 0 ? v << at : v >> -at;
    }
    return out;
  }
  uint32_t mask;
  int shift;
  int bits;
};

// Lays the pointer's picture over the drawn rectangle (see the top of the file).
void ComposeCursor(Gdi::Bitmap& target, const Gdi::PixelFormat& format, const Axis& cols, const Axis& rows,
                   const Display::CursorImage& cursor) {
  if (cursor.width <= 0 || cursor.height <= 0 || !cols.AnyInside() || !rows.AnyInside()) return;
  size_t rowBegin, rowEnd, colBegin, colEnd;
  SamplesWithin(rows, cursor.y, static_cast<int64_t>(cursor.y) + cursor.height, &rowBegin, &rowEnd);
  SamplesWithin(cols, cursor.x, static_cast<int64_t>(cursor.x) + cursor.width, &colBegin, &colEnd);
  if (rowBegin >= rowEnd || colBegin >= colEnd) return;
  const ColourField red(format.redMask), green(format.greenMask), blue(format.blueMask);
  const uint32_t colours = format.redMask | format.greenMask | format.blueMask;
  const size_t bpp = static_cast<size_t>(format.bitsPerPixel / 8);
  for (size_t j = rowBegin; j < rowEnd; ++j) {
    uint8_t* out = target.Row(rows.first + static_cast<int>(j)) + static_cast<size_t>(cols.first) * bpp;
    const uint32_t* line = cursor.argb.data() + static_cast<size_t>(rows.samples[j] - cursor.y) * cursor.width;
    for (size_t k = colBegin; k < colEnd; ++k) {
      const uint32_t p = line[cols.samples[k] - cursor.x];
      const uint32_t alpha = p >> 24;
      if (p == 0) continue;  // transparent
      uint32_t pixel = 0;
      std::memcpy(&pixel, out + k * bpp, bpp);
      // Premultiplied: the picture's colour plus what shows through it.
      auto over = [&](const ColourField& f, uint32_t c) {
        return f.Put(std::min(255u, c + f.Get(pixel) * (255 - alpha) / 255));
      };
      const uint32_t blended = over(red, (p >> 16) & 0xFF) | over(green, (p >> 8) & 0xFF) | over(blue, p & 0xFF);
      pixel = (pixel & ~colours) | blended;
      std::memcpy(out + k * bpp, &pixel, bpp);
    }
  }
}

struct Request {
  int xDest, yDest, wDest, hDest;
  int xSrc, ySrc, wSrc, hSrc;
};

BOOL FromScreen(Display::Screen& screen, Gdi::Bitmap& target, const Gdi::PixelFormat& targetFormat, const Request& r) {
  // The screen may shrink between asking its size and grabbing; then the
  // grab is refused and the plan is made again with the new size.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int width = 0, height = 0;
    if (!screen.Size(&width, &height)) return FALSE;
    // The plan and the pointer's picture are kept by the thread, so that a
    // grab like the last one (a recorder's every grab) allocates nothing.
    thread_local Axis cols, rows;
    thread_local Display::CursorImage cursor;
    MakeAxis(&cols, r.xDest, r.wDest, target.width, r.xSrc, r.wSrc, width);
    MakeAxis(&rows, r.yDest, r.hDest, target.height, r.ySrc, r.hSrc, height);
    if (cols.Empty() || rows.Empty()) return TRUE;  // nothing of the target rectangle is in the bitmap
    const int bpp = targetFormat.bitsPerPixel / 8;
    const uint32_t opaque = Pixels::UnusedBits(targetFormat);
    if (!cols.AnyInside() || !rows.AnyInside()) {
      Draw(target, bpp, cols, rows, Source{}, nullptr, false, opaque);
      return TRUE;
    }
    const int x = cols.LowSample(), y = rows.LowSample();
    Display::ImageView image;
    const bool withCursor = Display::CursorWanted();
    if (!screen.GrabWithCursor(x, y, cols.HighSample() - x + 1, rows.HighSample() - y + 1, &image,
                               withCursor ? &cursor : nullptr)) {
      continue;
    }
    auto converter = Pixels::RowConverter::For(image.format, targetFormat, opaque);
    if (converter == nullptr) return FALSE;
    const Source source{image.data, static_cast<ptrdiff_t>(image.stride), x, y, image.format.bitsPerPixel / 8};
    Draw(target, bpp, cols, rows, source, converter.get(), r.wSrc == r.wDest, opaque);
    if (withCursor) ComposeCursor(target, targetFormat, cols, rows, cursor);
    return TRUE;
  }
  return FALSE;
}

BOOL FromBitmap(Gdi::Bitmap& from, Gdi::Bitmap& target, const Gdi::PixelFormat& targetFormat, const Request& r) {
  const Gdi::PixelFormat fromFormat = Gdi::FormatOf(from);
  auto converter = Pixels::RowConverter::For(fromFormat, targetFormat);
  if (converter == nullptr) return FALSE;
  Axis cols, rows;
  MakeAxis(&cols, r.xDest, r.wDest, target.width, r.xSrc, r.wSrc, from.width);
  MakeAxis(&rows, r.yDest, r.hDest, target.height, r.ySrc, r.hSrc, from.height);
  if (cols.Empty() || rows.Empty()) return TRUE;
  const ptrdiff_t stride = from.topDown ? static_cast<ptrdiff_t>(from.stride) : -static_cast<ptrdiff_t>(from.stride);
  const uint8_t* top = from.Row(0);
  // Copying a bitmap onto itself reads from a copy, so that rows already
  // drawn are not read again as source.
  std::vector<uint8_t> copy;
  if (&from == &target) {
    const size_t bytes = static_cast<size_t>(from.stride) * static_cast<size_t>(from.height);
    copy.assign(from.bits.get(), from.bits.get() + bytes);
    top = copy.data() + (top - from.bits.get());
  }
  const Source source{top, stride, 0, 0, fromFormat.bitsPerPixel / 8};
  Draw(target, targetFormat.bitsPerPixel / 8, cols, rows, source, converter.get(), r.wSrc == r.wDest, 0);
  return TRUE;
}

}  // namespace

extern "C" {

BOOL StretchBlt(HDC hdcDest, int xDest, int yDest, int wDest, int hDest, HDC hdcSrc, int xSrc, int ySrc, int wSrc,
                int hSrc, DWORD rop) {
  if (wDest <= 0 || hDest <= 0 || wSrc <= 0 || hSrc <= 0) return FALSE;
  // Only a plain copy is drawn; CAPTUREBLT asks for layered windows too, and
  // the screen's image always holds them.
  if ((rop & ~CAPTUREBLT) != SRCCOPY) return FALSE;
  auto dst = Gdi::FindDeviceContext(hdcDest);
  auto src = Gdi::FindDeviceContext(hdcSrc);
  if (dst == nullptr || src == nullptr || dst->isDisplay) return FALSE;

  std::unique_lock dstLock(dst->mutex, std::defer_lock);
  std::unique_lock srcLock(src->mutex, std::defer_lock);
  if (dst == src) {
    dstLock.lock();
  } else {
    std::lock(dstLock, srcLock);
  }
  std::shared_ptr<Gdi::Bitmap> target, from;
  {
    std::lock_guard table(Gdi::TableMutex());
    target = Gdi::FindBitmapLocked(dst->selected);
    if (!src->isDisplay) from = Gdi::FindBitmapLocked(src->selected);
  }
  if (target == nullptr || (!src->isDisplay && from == nullptr)) return FALSE;
  const Gdi::PixelFormat targetFormat = Gdi::FormatOf(*target);
  if (targetFormat.bitsPerPixel == 0) return FALSE;  // monochrome targets are not drawn into

  const Request request{xDest, yDest, wDest, hDest, xSrc, ySrc, wSrc, hSrc};
  if (src->isDisplay) {
    if (src->screen == nullptr) return FALSE;
    return FromScreen(*src->screen, *target, targetFormat, request);
  }
  return FromBitmap(*from, *target, targetFormat, request);
}

BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop) {
  return StretchBlt(hdc, x, y, cx, cy, hdcSrc, x1, y1, cx, cy, rop);
}

}  // extern "C"
