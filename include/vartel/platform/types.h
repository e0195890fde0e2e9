// Basic types, handles and small records of the platform layer.
//
// Fields the platform defines as 32-bit stay 32-bit here (DWORD is uint32_t,
// LONG is int32_t, WORD is uint16_t); handles are pointer-sized and opaque.
// Host-facing strings are wchar_t; WCHAR inside records is char16_t so that
// the records keep their documented sizes.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(VARTEL_PLATFORM_BUILD)
#define VARTEL_PLATFORM_API __attribute__((visibility("default")))
#else
#define VARTEL_PLATFORM_API
#endif

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t UINT;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef int32_t BOOL;
typedef int32_t HRESULT;
typedef char16_t WCHAR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef const wchar_t* LPCWSTR;
typedef wchar_t* LPWSTR;
typedef const char* LPCSTR;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef ULONG_PTR SIZE_T;
typedef DWORD FOURCC;

// The calling convention of the platform's callbacks and entries; the
// default one here.
#define WINAPI

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

// Opaque handles. Distinct pointer types keep a bitmap from being passed where
// a device context is wanted; the generic object handle accepts any of them.
struct HWND__;
struct HDC__;
struct HBITMAP__;
struct HINSTANCE__;
struct HIC__;
typedef HWND__* HWND;
typedef HDC__* HDC;
typedef HBITMAP__* HBITMAP;
typedef void* HGDIOBJ;
typedef void* HANDLE;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef HIC__* HIC;
typedef LONG_PTR (*FARPROC)();

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
typedef RECT* LPRECT;
static_assert(sizeof(RECT) == 16, "RECT is four 32-bit edges");

struct POINT {
  LONG x;
  LONG y;
};

// Builds a four-character code from its characters, first character lowest.
constexpr FOURCC mmioFOURCC(char c0, char c1, char c2, char c3) {
  return static_cast<DWORD>(static_cast<BYTE>(c0)) | (static_cast<DWORD>(static_cast<BYTE>(c1)) << 8) |
         (static_cast<DWORD>(static_cast<BYTE>(c2)) << 16) | (static_cast<DWORD>(static_cast<BYTE>(c3)) << 24);
}

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
