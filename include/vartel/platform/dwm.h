// The window manager's module. Its entry is reached through
// LoadLibraryW(L"dwmapi.dll") and GetProcAddress(module, "DwmGetWindowAttribute").
#pragma once

#include <vartel/platform/types.h>

inline constexpr DWORD DWMWA_EXTENDED_FRAME_BOUNDS = 9;

// Signature of "DwmGetWindowAttribute": a negative result on failure.
typedef HRESULT(WINAPI* PFN_DwmGetWindowAttribute)(HWND hwnd, DWORD dwAttribute, void* pvAttribute, DWORD cbAttribute);
