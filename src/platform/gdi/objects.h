// GDI objects behind the handles: bitmaps and device contexts, and the table
// that turns handles into objects.
//
// Handles are checked: each carries a slot index, a kind and the slot's
// generation, so a deleted or stale handle is refused instead of reaching freed
// memory. A lookup returns a shared reference, so an object stays alive for the
// operation that found it even if another thread deletes its handle meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <vartel/platform/gdi.h>

#include "platform/display/display.h"

namespace Vartel::Platform::Gdi {

struct Bitmap {
  int width = 0;
  int height = 0;  // rows, always positive
  bool topDown = false;
  int bitCount = 0;  // 1, 16, 24 or 32
  bool isDibSection = false;
  uint32_t stride = 0;  // bytes per row, padded (4 bytes for DIBs, 2 for device-dependent bitmaps)
  std::unique_ptr<uint8_t[]> bits;
  BITMAPINFOHEADER header{};   // for DIB sections: the header as made, biSizeImage filled
  DWORD masks[3] = {0, 0, 0};  // colour masks of 16- and 32-bit DIB sections
  HDC selectedInto = nullptr;  // guarded by the table's lock

  uint8_t* Row(int y) { return bits.get() + static_cast<size_t>(topDown ? y : height - 1 - y) * stride; }
};

struct DeviceContext {
  bool isDisplay = false;
  std::unique_ptr<Display::Screen> screen;  // display contexts only
  HBITMAP selected = nullptr;               // memory contexts: guarded by the table's lock
  HBITMAP stockBitmap = nullptr;            // the 1 x 1 bitmap a new memory context starts with
  int stretchMode = BLACKONWHITE;
  std::mutex mutex;  // serialises drawing into or from this context
};

enum class Kind : uint32_t { Bitmap = 1, DeviceContext = 2 };

// Adds an object and returns its handle (null when the table is full).
HGDIOBJ AddObject(std::shared_ptr<Bitmap> bitmap);
HGDIOBJ AddObject(std::shared_ptr<DeviceContext> dc);

std::shared_ptr<Bitmap> FindBitmap(HGDIOBJ h);
std::shared_ptr<DeviceContext> FindDeviceContext(HGDIOBJ h);

// The table's lock, for the selection links between contexts and bitmaps.
std::mutex& TableMutex();

// Removes a handle under the table's lock; returns false for an unknown handle.
// REQUIRES: TableMutex() is held.
bool RemoveLocked(HGDIOBJ h, Kind kind);
std::shared_ptr<Bitmap> FindBitmapLocked(HGDIOBJ h);
std::shared_ptr<DeviceContext> FindDeviceContextLocked(HGDIOBJ h);

// Bytes per row of a DIB of the given width and depth, padded to 4 bytes; 0
// when it would overflow.
uint32_t DibStride(int width, int bitCount);

using Display::PixelFormat;

// The pixel format of a bitmap: its masks for 16- and 32-bit DIB sections,
// RGB555 for other 16-bit bitmaps, 8 bits a colour (blue lowest) for 24 and 32
// bits. A monochrome bitmap has none (bitsPerPixel 0).
PixelFormat FormatOf(const Bitmap& bitmap);

}  // namespace Vartel::Platform::Gdi
