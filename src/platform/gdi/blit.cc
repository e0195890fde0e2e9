// Copies between device contexts: from the screen or from a memory context's
// bitmap into a memory context's bitmap, scaled by nearest neighbour and
// converted in one pass from the source's pixel format into the target's.
//
// The source rectangle may reach outside the source (the screen or the source
// bitmap); what lies outside is drawn black. The target rectangle is clipped
// to the target bitmap. A copy from the screen asks the server only for the
// part of the screen that is sampled, since asking for pixels outside the
// root window fails.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <vartel/platform/gdi.h>

#include "platform/display/display.h"
#include "platform/gdi/objects.h"
#include "platform/gdi/pixels.h"

namespace Gdi = Vartel::Platform::Gdi;
namespace Display = Vartel::Platform::Display;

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

// REQUIRES: dstLen > 0, srcLen > 0.
Axis MakeAxis(int dstStart, int dstLen, int dstLimit, int srcStart, int srcLen, int srcLimit) {
  Axis axis;
  const int64_t begin = std::max<int64_t>(dstStart, 0);
  const int64_t end = std::min<int64_t>(static_cast<int64_t>(dstStart) + dstLen, dstLimit);
  if (begin >= end) return axis;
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
  return axis;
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

// Draws the planned rectangle into target: rows and columns whose samples lie
// outside the source black, the others converted from their samples. With
// unscaledColumns each column samples the next source column, so rows are
// converted as runs.
// REQUIRES: converter is set when both axes have samples inside the source.
void Draw(Gdi::Bitmap& target, int bytesPerPixel, const Axis& cols, const Axis& rows, const Source& source,
          const Gdi::RowConverter* converter, bool unscaledColumns) {
  const size_t bpp = static_cast<size_t>(bytesPerPixel);
  const size_t width = cols.samples.size();
  const size_t inside = cols.inEnd - cols.inBegin;
  std::vector<int32_t> offsets;
  if (cols.AnyInside() && !unscaledColumns) {
    offsets.resize(inside);
    for (size_t k = 0; k < inside; ++k) offsets[k] = cols.samples[cols.inBegin + k] - cols.LowSample();
  }
  for (size_t j = 0; j < rows.samples.size(); ++j) {
    uint8_t* out = target.Row(rows.first + static_cast<int>(j)) + static_cast<size_t>(cols.first) * bpp;
    if (!cols.AnyInside() || j < rows.inBegin || j >= rows.inEnd) {
      std::memset(out, 0, width * bpp);
      continue;
    }
    const uint8_t* in = source.origin + static_cast<ptrdiff_t>(rows.samples[j] - source.y0) * source.stride +
                        static_cast<ptrdiff_t>(cols.LowSample() - source.x0) * source.bytesPerPixel;
    std::memset(out, 0, cols.inBegin * bpp);
    converter->Convert(in, unscaledColumns ? nullptr : offsets.data(), static_cast<int>(inside),
                       out + cols.inBegin * bpp);
    std::memset(out + cols.inEnd * bpp, 0, (width - cols.inEnd) * bpp);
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
    const Axis cols = MakeAxis(r.xDest, r.wDest, target.width, r.xSrc, r.wSrc, width);
    const Axis rows = MakeAxis(r.yDest, r.hDest, target.height, r.ySrc, r.hSrc, height);
    if (cols.Empty() || rows.Empty()) return TRUE;  // nothing of the target rectangle is in the bitmap
    const int bpp = targetFormat.bitsPerPixel / 8;
    if (!cols.AnyInside() || !rows.AnyInside()) {
      Draw(target, bpp, cols, rows, Source{}, nullptr, false);
      return TRUE;
    }
    const int x = cols.LowSample(), y = rows.LowSample();
    Display::ImageView image;
    if (!screen.Grab(x, y, cols.HighSample() - x + 1, rows.HighSample() - y + 1, &image)) continue;
    auto converter = Gdi::RowConverter::For(image.format, targetFormat);
    if (converter == nullptr) return FALSE;
    const Source source{image.data, static_cast<ptrdiff_t>(image.stride), x, y, image.format.bitsPerPixel / 8};
    Draw(target, bpp, cols, rows, source, converter.get(), r.wSrc == r.wDest);
    return TRUE;
  }
  return FALSE;
}

BOOL FromBitmap(Gdi::Bitmap& from, Gdi::Bitmap& target, const Gdi::PixelFormat& targetFormat, const Request& r) {
  const Gdi::PixelFormat fromFormat = Gdi::FormatOf(from);
  auto converter = Gdi::RowConverter::For(fromFormat, targetFormat);
  if (converter == nullptr) return FALSE;
  const Axis cols = MakeAxis(r.xDest, r.wDest, target.width, r.xSrc, r.wSrc, from.width);
  const Axis rows = MakeAxis(r.yDest, r.hDest, target.height, r.ySrc, r.hSrc, from.height);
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
  Draw(target, targetFormat.bitsPerPixel / 8, cols, rows, source, converter.get(), r.wSrc == r.wDest);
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
