// The window manager's built-in module ("dwmapi.dll"): available while the
// window system answers, with the one entry "DwmGetWindowAttribute", both
// asked of the window system of the Env in force.
#include "platform/window/dwm_module.h"

#include <cstdint>
#include <cstring>

#include <vartel/platform/dwm.h>

#include "platform/env.h"
#include "platform/window/window_system.h"

namespace Vartel::Platform::Window {
namespace {

// The platform's result for a handle that names no window.
constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);

HRESULT GetWindowAttribute(HWND hwnd, DWORD dwAttribute, void* pvAttribute, DWORD cbAttribute) {
  if (dwAttribute != DWMWA_EXTENDED_FRAME_BOUNDS) return E_INVALIDARG;
  if (pvAttribute == nullptr || cbAttribute != sizeof(RECT)) return E_INVALIDARG;
  RECT bounds;
  switch (
      CurrentEnv()->Windows()->WindowFrameBounds(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hwnd)), &bounds)) {
    case Status::Ok:
      break;
    case Status::NoWindow:
      return E_HANDLE;
    case Status::NoServer:
    case Status::Failed:
      return E_FAIL;
  }
  std::memcpy(pvAttribute, &bounds, sizeof bounds);
  return S_OK;
}

}  // namespace

bool DwmModuleAvailable() { return CurrentEnv()->Windows()->Reachable(); }

FARPROC DwmModuleLookup(const char* entry) {
  if (entry == nullptr || std::strcmp(entry, "DwmGetWindowAttribute") != 0) return nullptr;
  // Through void (*)(), the generic function type, which converts to and from
  // any other function pointer without a warning.
  PFN_DwmGetWindowAttribute function = GetWindowAttribute;
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

}  // namespace Vartel::Platform::Window
