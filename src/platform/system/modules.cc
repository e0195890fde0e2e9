// Built-in modules. Nothing named by a caller is ever loaded from disk: a name
// either matches a module compiled into the layer or the load fails.
#include <cwctype>
#include <string>

#include <vartel/platform/system.h>

#include "platform/env.h"
#include "platform/window/dwm_module.h"

namespace {

// A row of the table that loading, lookup and freeing all search; the handle alone identifies a
// module once it is loaded.
struct BuiltinModule {
  const wchar_t* name;  // lower case, with the extension
  bool (*available)();
  FARPROC (*lookup)(const char* entry);
  HMODULE handle;
};

// The handle is a made-up number, not an address: index 1 gives 0x4D001. Each module needs an
// index of its own, since FindByHandle returns the first match.
HMODULE ModuleHandle(int index) { return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x4D000 + index)); }

BuiltinModule g_modules[] = {
    {L"dwmapi.dll", Vartel::Platform::Window::DwmModuleAvailable, Vartel::Platform::Window::DwmModuleLookup,
     ModuleHandle(1)},
};

std::wstring Lower(const wchar_t* s) {
  std::wstring out;
  for (; *s != L'\0'; ++s) out += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(*s)));
  return out;
}

BuiltinModule* FindByHandle(HMODULE h) {
  for (auto& m : g_modules) {
    if (m.handle == h) return &m;
  }
  return nullptr;
}

}  // namespace

extern "C" {

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
  if (lpLibFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A nonzero result from the current Env makes the load fail before the name is looked at.
  if (Vartel::Platform::CurrentEnv()->OnCall(Vartel::Platform::Op::LoadLibrary) != 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::wstring name = Lower(lpLibFileName);
  // "DwmApi" becomes "dwmapi.dll" and matches; a name with a folder in front does not, as the
  // whole string is compared.
  if (name.find(L'.') == std::wstring::npos) name += L".dll";
  for (auto& m : g_modules) {
    if (name == m.name && m.available()) return m.handle;
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  constexpr DWORD kSearchFlags =
      LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  // The search flags are accepted but change nothing, as no folder is searched; any other flag, or
  // a file handle, is refused.
  if (hFile != nullptr || (dwFlags & ~kSearchFlags) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryW(lpLibFileName);
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  BuiltinModule* m = FindByHandle(hModule);
  if (m == nullptr || lpProcName == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  FARPROC proc = m->lookup(lpProcName);
  if (proc == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return proc;
}

// Loads are not counted and nothing is unloaded, so a handle still works in GetProcAddress
// afterwards.
BOOL FreeLibrary(HMODULE hLibModule) { return FindByHandle(hLibModule) != nullptr ? TRUE : FALSE; }

}  // extern "C"
