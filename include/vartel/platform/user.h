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
