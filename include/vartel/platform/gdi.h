// Bitmaps and device contexts.
//
// Memory device contexts and DIB sections need no X server. A display device
// context (CreateDCW with "DISPLAY") covers the whole screen and is null when
// no screen is reachable. Handles are checked: a null, stale or deleted handle
// makes an operation fail instead of touching freed memory.
#pragma once

#include <vartel/platform/types.h>

inline constexpr DWORD BI_RGB = 0;
inline constexpr DWORD BI_BITFIELDS = 3;
inline constexpr UINT DIB_RGB_COLORS = 0;
inline constexpr UINT DIB_PAL_COLORS = 1;

// Raster operations. CAPTUREBLT includes layered windows in a screen copy.
inline constexpr DWORD SRCCOPY = 0x00CC0020;
inline constexpr DWORD CAPTUREBLT = 0x40000000;

// Stretching modes (SetStretchBltMode). A new device context uses BLACKONWHITE;
// every mode scales by nearest neighbour here.
inline constexpr int BLACKONWHITE = 1;
inline constexpr int WHITEONBLACK = 2;
inline constexpr int COLORONCOLOR = 3;
inline constexpr int HALFTONE = 4;

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;  // positive: bottom-up rows
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
typedef BITMAPINFOHEADER* LPBITMAPINFOHEADER;
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");

struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};

struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};
typedef BITMAPINFO* LPBITMAPINFO;

struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;  // pixel memory of a DIB section; null for a device-dependent bitmap
};

struct DIBSECTION {
  BITMAP dsBm;
  BITMAPINFOHEADER dsBmih;
  DWORD dsBitfields[3];
  HANDLE dshSection;
  DWORD dsOffset;
};

extern "C" {

// Creates a device context. Only the driver "DISPLAY" is known: the whole
// screen, all monitors, in screen coordinates. Returns null when no screen is
// reachable or for any other driver.
VARTEL_PLATFORM_API HDC CreateDCW(LPCWSTR pwszDriver, LPCWSTR pwszDevice, LPCWSTR pszPort, const void* pdm);

// Creates a memory device context compatible with hdc (or with the screen when
// hdc is null). A new context has a 1 x 1 monochrome bitmap selected.
VARTEL_PLATFORM_API HDC CreateCompatibleDC(HDC hdc);

// Deletes a device context. Returns FALSE for a null or unknown handle.
VARTEL_PLATFORM_API BOOL DeleteDC(HDC hdc);

// Creates a DIB section of 16 (RGB555, or BI_BITFIELDS 555/565), 24 or 32 bits
// per pixel. Rows are padded to 4 bytes, bottom-up for a positive height; the
// pixel memory is zeroed and owned by the bitmap. *ppvBits receives it.
// hdc may be null. hSection must be null and offset 0. Returns null on a
// format it cannot make.
VARTEL_PLATFORM_API HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, void** ppvBits,
                                             HANDLE hSection, DWORD offset);

// Creates a device-dependent bitmap of the screen's format (32 bits per pixel).
VARTEL_PLATFORM_API HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy);

// Creates a device-dependent bitmap with the given format, optionally filled
// from lpBits (rows padded to 2 bytes, top-down, as the platform defines).
VARTEL_PLATFORM_API HBITMAP CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount, const void* lpBits);

// Selects a bitmap into a memory device context and returns the bitmap that was
// selected before, or null on failure (bad handle, bitmap selected elsewhere).
VARTEL_PLATFORM_API HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h);

// Deletes a bitmap. A bitmap still selected into a context is not deleted
// (FALSE). Returns FALSE for a null or unknown handle.
VARTEL_PLATFORM_API BOOL DeleteObject(HGDIOBJ ho);

// Describes a bitmap. With pv null returns the size of the full record. For a
// DIB section and c >= sizeof(DIBSECTION) fills a DIBSECTION and returns its
// size; otherwise fills up to sizeof(BITMAP) bytes and returns that count.
// Returns 0 for an invalid handle or a buffer too small for a BITMAP.
VARTEL_PLATFORM_API int GetObjectW(HANDLE h, int c, LPVOID pv);

// Copies (and scales by nearest neighbour) a rectangle of hdcSrc into hdcDest.
// A zero or negative size on either side draws nothing and returns FALSE.
VARTEL_PLATFORM_API BOOL StretchBlt(HDC hdcDest, int xDest, int yDest, int wDest, int hDest, HDC hdcSrc, int xSrc,
                                    int ySrc, int wSrc, int hSrc, DWORD rop);

// Copies a rectangle of hdcSrc into hdcDest without scaling.
VARTEL_PLATFORM_API BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop);

// Sets the context's stretching mode and returns the previous one (0 on failure).
VARTEL_PLATFORM_API int SetStretchBltMode(HDC hdc, int mode);

}  // extern "C"
