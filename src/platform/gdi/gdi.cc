// Device contexts, DIB sections, device-dependent bitmaps and their queries.
#include <cstring>
#include <cwctype>
#include <new>

#include <vartel/platform/gdi.h>

#include "platform/display/display.h"
#include "platform/env.h"
#include "platform/gdi/objects.h"
#include "platform/window/window_system.h"

namespace Gdi = Vartel::Platform::Gdi;

namespace {

// Largest pixel memory a bitmap may have; beyond it creation fails rather than
// trying an allocation that a bad width or height asked for.
constexpr uint64_t kMaxBitmapBytes = 1ull << 30;

// Allocation failure gives a null pointer instead of an exception, so the bitmap makers below can
// answer with a null handle. Fresh pixels start as zero.
std::unique_ptr<uint8_t[]> ZeroedBytes(size_t n) {
  auto bytes = std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n]);
  if (bytes) std::memset(bytes.get(), 0, n);
  return bytes;
}

// The one 1 x 1 monochrome bitmap that every new memory context starts with.
HBITMAP StockBitmap() {
  // Built on the first call and shared from then on. AddObject takes the table's lock, so a caller
  // must not hold that lock here: the mutex isn't recursive. The stride of 2 is one bit padded to
  // 16.
  static HBITMAP stock = [] {
    auto bmp = std::make_shared<Gdi::Bitmap>();
    bmp->width = 1;
    bmp->height = 1;
    bmp->bitCount = 1;
    bmp->stride = 2;
    bmp->bits = ZeroedBytes(2);
    return static_cast<HBITMAP>(Gdi::AddObject(std::move(bmp)));
  }();
  return stock;
}

// Both strings must end together: "DISP" against "DISPLAY" stops with a terminator facing an L,
// and the final comparison gives false.
bool EqualsIgnoreCase(LPCWSTR a, const wchar_t* b) {
  for (; *a != L'\0' && *b != L'\0'; ++a, ++b) {
    if (std::towupper(static_cast<wint_t>(*a)) != std::towupper(static_cast<wint_t>(*b))) return false;
  }
  return *a == *b;
}

// Makes a device-dependent bitmap for CreateCompatibleBitmap and CreateBitmap; a bad size, an
// unsupported depth or a failed allocation gives null.
HBITMAP MakeDeviceBitmap(int width, int height, int bitCount) {
  if (width <= 0 || height <= 0) return nullptr;
  if (bitCount != 1 && bitCount != 16 && bitCount != 24 && bitCount != 32) return nullptr;
  // Rows are padded to 16 bits: 3 pixels of 24 bits are 72 bits, (72 + 15) / 16 = 5 words, so 10
  // bytes. With 64-bit arithmetic neither this nor the product with the height can wrap for int
  // sizes, so the limit below sees the true size.
  uint64_t stride = ((static_cast<uint64_t>(width) * static_cast<uint64_t>(bitCount) + 15) / 16) * 2;
  uint64_t bytes = stride * static_cast<uint64_t>(height);
  if (bytes > kMaxBitmapBytes) return nullptr;
  auto bmp = std::make_shared<Gdi::Bitmap>();
  bmp->width = width;
  bmp->height = height;
  bmp->topDown = true;
  bmp->bitCount = bitCount;
  bmp->stride = static_cast<uint32_t>(stride);
  bmp->bits = ZeroedBytes(static_cast<size_t>(bytes));
  if (!bmp->bits) return nullptr;
  return static_cast<HBITMAP>(Gdi::AddObject(std::move(bmp)));
}

}  // namespace

extern "C" {

// Only the display driver is accepted, in any letter case; the other three arguments are ignored.
// The context owns the screen it opens.
HDC CreateDCW(LPCWSTR pwszDriver, LPCWSTR, LPCWSTR, const void*) {
  if (pwszDriver == nullptr || !EqualsIgnoreCase(pwszDriver, L"DISPLAY")) return nullptr;
  // The real window system's screen is the selected screen cast, when there
  // is one (<vartel/platform/screencast.h>), else the X server's.
  auto screen = Vartel::Platform::CurrentEnv()->Windows()->OpenScreen();
  if (!screen) return nullptr;
  auto dc = std::make_shared<Gdi::DeviceContext>();
  dc->isDisplay = true;
  dc->screen = std::move(screen);
  return static_cast<HDC>(Gdi::AddObject(std::move(dc)));
}

// The given context is only checked, and null is allowed. The new context takes nothing from it
// and starts monochrome, which CreateCompatibleBitmap then follows.
HDC CreateCompatibleDC(HDC hdc) {
  if (hdc != nullptr && Gdi::FindDeviceContext(hdc) == nullptr) return nullptr;
  HBITMAP stock = StockBitmap();
  if (stock == nullptr) return nullptr;
  auto dc = std::make_shared<Gdi::DeviceContext>();
  dc->stockBitmap = stock;
  dc->selected = stock;
  return static_cast<HDC>(Gdi::AddObject(std::move(dc)));
}

// The local reference outlives the locked block, so removing the handle can't run the context's
// destructor while the table is locked.
BOOL DeleteDC(HDC hdc) {
  std::shared_ptr<Gdi::DeviceContext> dc;
  {
    std::lock_guard lock(Gdi::TableMutex());
    dc = Gdi::FindDeviceContextLocked(hdc);
    if (dc == nullptr) return FALSE;
    // The bitmap selected into the context is released from it, not deleted.
    if (auto bmp = Gdi::FindBitmapLocked(dc->selected); bmp != nullptr && bmp->selectedInto == hdc) {
      bmp->selectedInto = nullptr;
    }
    dc->selected = nullptr;
    Gdi::RemoveLocked(hdc, Gdi::Kind::DeviceContext);
  }
  return TRUE;  // dc (and its screen connection) is released here, outside the table's lock
}

HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, void** ppvBits, HANDLE hSection, DWORD offset) {
  // Cleared before any check, so each failure below leaves the caller with a null pointer.
  if (ppvBits != nullptr) *ppvBits = nullptr;
  if (pbmi == nullptr || usage != DIB_RGB_COLORS || hSection != nullptr || offset != 0) return nullptr;
  if (hdc != nullptr && Gdi::FindDeviceContext(hdc) == nullptr) return nullptr;
  const BITMAPINFOHEADER& h = pbmi->bmiHeader;
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biWidth <= 0 || h.biHeight == 0 || h.biPlanes != 1) return nullptr;
  // Negating INT32_MIN would overflow, so it is refused before the height's sign is dropped.
  if (h.biHeight == INT32_MIN) return nullptr;
  DWORD masks[3];
  // BI_RGB implies the masks: 16-bit pixels have five bits a colour with the top bit unused, 24-
  // and 32-bit pixels have eight bits a colour with blue lowest.
  if (h.biBitCount == 16 && h.biCompression == BI_RGB) {
    masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  } else if (h.biBitCount == 32 && h.biCompression == BI_RGB) {
    masks[0] = 0xFF0000, masks[1] = 0x00FF00, masks[2] = 0x0000FF;
  } else if (h.biBitCount == 24 && h.biCompression == BI_RGB) {
    masks[0] = 0xFF0000, masks[1] = 0x00FF00, masks[2] = 0x0000FF;
  } else if ((h.biBitCount == 16 || h.biBitCount == 32) && h.biCompression == BI_BITFIELDS) {
    // The three masks follow the header.
    std::memcpy(masks, reinterpret_cast<const uint8_t*>(pbmi) + h.biSize, sizeof masks);
    if (masks[0] == 0 || masks[1] == 0 || masks[2] == 0) return nullptr;
  } else {
    return nullptr;
  }
  // A negative height means rows stored top first. The sign is kept in topDown, and the height
  // itself is stored positive.
  int height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  uint32_t stride = Gdi::DibStride(h.biWidth, h.biBitCount);
  uint64_t bytes = static_cast<uint64_t>(stride) * static_cast<uint64_t>(height);
  // DibStride answers 0 for a row too long to represent, which would otherwise pass as a bitmap of
  // no bytes.
  if (stride == 0 || bytes > kMaxBitmapBytes) return nullptr;

  auto bmp = std::make_shared<Gdi::Bitmap>();
  bmp->width = h.biWidth;
  bmp->height = height;
  bmp->topDown = h.biHeight < 0;
  bmp->bitCount = h.biBitCount;
  bmp->isDibSection = true;
  bmp->stride = stride;
  bmp->bits = ZeroedBytes(static_cast<size_t>(bytes));
  if (!bmp->bits) return nullptr;
  bmp->header = h;
  // Only the basic header was copied, so a larger biSize from the caller would no longer describe
  // what is kept.
  bmp->header.biSize = sizeof(BITMAPINFOHEADER);
  bmp->header.biSizeImage = static_cast<DWORD>(bytes);
  std::memcpy(bmp->masks, masks, sizeof masks);
  // Taken before the bitmap is moved into the table, which leaves bmp empty. The pixel memory
  // itself doesn't move, so the pointer stays good for as long as the bitmap lives.
  void* bits = bmp->bits.get();
  auto handle = static_cast<HBITMAP>(Gdi::AddObject(std::move(bmp)));
  if (handle != nullptr && ppvBits != nullptr) *ppvBits = bits;
  return handle;
}

HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy) {
  auto dc = Gdi::FindDeviceContext(hdc);
  if (dc == nullptr) return nullptr;
  int bitCount = 32;
  if (!dc->isDisplay) {
    // A memory context makes bitmaps like the one selected into it: a new
    // context still holds the monochrome stock bitmap.
    auto selected = Gdi::FindBitmap(dc->selected);
    bitCount = selected != nullptr ? selected->bitCount : 32;
  }
  return MakeDeviceBitmap(cx, cy, bitCount);
}

// When lpBits is given it must hold the whole image, stride times height bytes, with rows padded
// to 2 bytes and not to a DIB's 4.
HBITMAP CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount, const void* lpBits) {
  if (nPlanes != 1) return nullptr;
  HBITMAP handle = MakeDeviceBitmap(nWidth, nHeight, static_cast<int>(nBitCount));
  if (handle != nullptr && lpBits != nullptr) {
    auto bmp = Gdi::FindBitmap(handle);
    std::memcpy(bmp->bits.get(), lpBits, static_cast<size_t>(bmp->stride) * static_cast<size_t>(bmp->height));
  }
  return handle;
}

// One hold of the table's lock covers the lookups and both links, dc->selected and
// bmp->selectedInto, so no other thread sees just one of them changed. The Locked lookups are
// needed, as the plain ones would take the same mutex again.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
  std::lock_guard lock(Gdi::TableMutex());
  auto dc = Gdi::FindDeviceContextLocked(hdc);
  auto bmp = Gdi::FindBitmapLocked(h);
  if (dc == nullptr || bmp == nullptr || dc->isDisplay) return nullptr;
  HBITMAP previous = dc->selected;
  // Must come before the ownership test, which would refuse a bitmap already selected into this
  // same context.
  if (h == previous) return previous;
  // The stock bitmap is shared by all memory contexts, so it is never marked as selected; a mark
  // from one context would stop the others from selecting it back.
  bool isStock = h == dc->stockBitmap;
  if (!isStock && bmp->selectedInto != nullptr) return nullptr;  // selected into another context
  if (auto old = Gdi::FindBitmapLocked(previous); old != nullptr && old->selectedInto == hdc) {
    old->selectedInto = nullptr;
  }
  if (!isStock) bmp->selectedInto = hdc;
  dc->selected = static_cast<HBITMAP>(h);
  return previous;
}

BOOL DeleteObject(HGDIOBJ ho) {
  const HBITMAP stock = StockBitmap();  // made outside the table's lock, which making it takes
  std::shared_ptr<Gdi::Bitmap> bmp;
  {
    std::lock_guard lock(Gdi::TableMutex());
    bmp = Gdi::FindBitmapLocked(ho);
    if (bmp == nullptr) return FALSE;
    if (ho == stock) return TRUE;  // stock objects are never deleted
    // A selected bitmap can't be deleted: another must be selected in its place, or its context
    // deleted, first.
    if (bmp->selectedInto != nullptr) return FALSE;
    Gdi::RemoveLocked(ho, Gdi::Kind::Bitmap);
  }
  return TRUE;  // the pixel memory is freed here, outside the table's lock
}

// Null pv asks for the size needed. Otherwise the result is the number of bytes written, or 0 for
// an unknown handle or a buffer smaller than BITMAP.
int GetObjectW(HANDLE h, int c, LPVOID pv) {
  auto bmp = Gdi::FindBitmap(h);
  if (bmp == nullptr) return 0;
  const int full = bmp->isDibSection ? static_cast<int>(sizeof(DIBSECTION)) : static_cast<int>(sizeof(BITMAP));
  if (pv == nullptr) return full;
  BITMAP bm{};
  bm.bmType = 0;
  bm.bmWidth = bmp->width;
  bm.bmHeight = bmp->height;
  bm.bmWidthBytes = static_cast<LONG>(bmp->stride);
  bm.bmPlanes = 1;
  bm.bmBitsPixel = static_cast<WORD>(bmp->bitCount);
  // The pixel pointer is given for DIB sections alone; a device-dependent bitmap reports null.
  bm.bmBits = bmp->isDibSection ? bmp->bits.get() : nullptr;
  // With room for a BITMAP but not a DIBSECTION, a DIB section falls through to the shorter
  // answer.
  if (bmp->isDibSection && c >= static_cast<int>(sizeof(DIBSECTION))) {
    DIBSECTION ds{};
    ds.dsBm = bm;
    ds.dsBmih = bmp->header;
    // For BI_RGB the reported masks stay zero, although the bitmap keeps the implied ones
    // internally.
    if (bmp->header.biCompression == BI_BITFIELDS) std::memcpy(ds.dsBitfields, bmp->masks, sizeof ds.dsBitfields);
    std::memcpy(pv, &ds, sizeof ds);
    return static_cast<int>(sizeof(DIBSECTION));
  }
  if (c < static_cast<int>(sizeof(BITMAP))) return 0;
  std::memcpy(pv, &bm, sizeof bm);
  return static_cast<int>(sizeof(BITMAP));
}

// Returns the mode it replaced. Valid modes start at BLACKONWHITE, which is 1, so 0 can only mean
// failure.
int SetStretchBltMode(HDC hdc, int mode) {
  auto dc = Gdi::FindDeviceContext(hdc);
  if (dc == nullptr || mode < BLACKONWHITE || mode > HALFTONE) return 0;
  // The context's own lock guards the mode; the table's lock was already let go when the lookup
  // returned.
  std::lock_guard lock(dc->mutex);
  int previous = dc->stretchMode;
  dc->stretchMode = mode;
  return previous;
}

}  // extern "C"
