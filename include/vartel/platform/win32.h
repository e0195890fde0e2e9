// The platform's records, constants and operations, as the recorder and its
// hosts use them.
//
// On Windows they are the operating system's own, from the toolchain's
// headers: windows.h (kernel, GDI, windows), mmsystem.h (timeGetTime), vfw.h
// (the AVI library and the compressor chooser) and dwmapi.h (the window
// manager's attribute constants). The window manager's module is loaded at
// run time, so only the type of its entry is declared here. Elsewhere they are
// the platform layer's.
#pragma once

#if defined(_WIN32)

#include <windows.h>

#include <mmsystem.h>
#include <vfw.h>

#include <dwmapi.h>

// Signature of "DwmGetWindowAttribute" in dwmapi.dll: a negative result on failure.
typedef HRESULT(WINAPI* PFN_DwmGetWindowAttribute)(HWND, DWORD, PVOID, DWORD);

#else

#include <vartel/platform/avi_compressing.h>
#include <vartel/platform/codec_registry.h>
#include <vartel/platform/codec_settings.h>
#include <vartel/platform/dwm.h>
#include <vartel/platform/gdi.h>
#include <vartel/platform/repair.h>
#include <vartel/platform/system.h>
#include <vartel/platform/types.h>
#include <vartel/platform/user.h>
#include <vartel/platform/vfw.h>

#endif
