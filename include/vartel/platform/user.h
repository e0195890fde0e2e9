// Windows and the screen. HWND is an X11 window id.
#pragma once

#include <vartel/platform/types.h>

inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr int SM_CXVIRTUALSCREEN = 78;
inline constexpr int SM_CYVIRTUALSCREEN = 79;

extern "C" {

// Sets the four edges of *lprc. Returns FALSE for a null pointer.
VARTEL_PLATFORM_API BOOL SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom);

// The window's rectangle in root coordinates (its frame under a reparenting
// window manager). Returns FALSE and leaves *lpRect as it was when the window
// does not exist or no screen is reachable.
VARTEL_PLATFORM_API BOOL GetWindowRect(HWND hWnd, LPRECT lpRect);

// Non-zero when the window is maximised both ways.
VARTEL_PLATFORM_API BOOL IsZoomed(HWND hWnd);

// Screen metrics; 78 and 79 give the size of the whole screen, asked afresh.
// Returns 0 when no screen is reachable or for an unknown index.
VARTEL_PLATFORM_API int GetSystemMetrics(int nIndex);

}  // extern "C"

namespace Vartel::Platform {

// What a grab of a window asks of the window system, answered together.
struct WindowPlacement {
  RECT rect;          // see GetWindowPlacementForGrab
  BOOL maximized;     // as IsZoomed
  int virtualWidth;   // as GetSystemMetrics(SM_CXVIRTUALSCREEN): 0 when not known
  int virtualHeight;  // as GetSystemMetrics(SM_CYVIRTUALSCREEN)
};

// The window's rectangle, maximised state and the virtual screen's size in
// one exchange with the window system, as they stand at one moment, the
// screen's size as the server last told it. With frameBounds the rectangle
// is the window's visible frame bounds (DwmGetWindowAttribute's
// DWMWA_EXTENDED_FRAME_BOUNDS), or where those cannot be had its rectangle
// (GetWindowRect); without, its rectangle. Returns FALSE and leaves
// *placement as it was when no rectangle can be had (the window does not
// exist, no screen is reachable) or placement is null.
VARTEL_PLATFORM_API BOOL GetWindowPlacementForGrab(HWND hWnd, bool frameBounds, WindowPlacement* placement);

}  // namespace Vartel::Platform
