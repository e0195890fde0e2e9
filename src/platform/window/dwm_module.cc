// The window manager's built-in module ("dwmapi.dll"): available while an X
// server is reachable, with the one entry "DwmGetWindowAttribute".
#include "platform/window/dwm_module.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <vartel/platform/dwm.h>

#include "platform/display/wayland/casts.h"
#include "platform/window/window_server.h"

namespace Vartel::Platform::Window {
namespace {

// The platform's result for a handle that names no window.
constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);

LONG Clamp(int64_t v) { return static_cast<LONG>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// The visible bounds of a window: client-side decorations draw shadows inside
// the window and say how wide with _GTK_FRAME_EXTENTS, so those are taken
// off; a window manager's frame lies outside and is given by
// _NET_FRAME_EXTENTS, so that is added.
RECT VisibleBounds(const ClientGeometry& g) {
  int64_t left = g.rect.left, top = g.rect.top, right = g.rect.right, bottom = g.rect.bottom;
  if (g.gtk) {
    left += g.gtk->left, top += g.gtk->top, right -= g.gtk->right, bottom -= g.gtk->bottom;
    right = std::max(right, left);
    bottom = std::max(bottom, top);
  } else if (g.frame) {
    left -= g.frame->left, top -= g.frame->top, right += g.frame->right, bottom += g.frame->bottom;
  }
  return RECT{Clamp(left), Clamp(top), Clamp(right), Clamp(bottom)};
}

HRESULT GetWindowAttribute(HWND hwnd, DWORD dwAttribute, void* pvAttribute, DWORD cbAttribute) {
  if (dwAttribute != DWMWA_EXTENDED_FRAME_BOUNDS) return E_INVALIDARG;
  if (pvAttribute == nullptr || cbAttribute != sizeof(RECT)) return E_INVALIDARG;
  const auto window = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hwnd));
  if (Cast::IsCastHandle(window)) {
    // A screen cast has no frame: its bounds are its rectangle.
    int width = 0, height = 0;
    if (!Cast::CastSize(window, &width, &height)) return E_HANDLE;
    const RECT bounds{0, 0, width, height};
    std::memcpy(pvAttribute, &bounds, sizeof bounds);
    return S_OK;
  }
  ClientGeometry g;
  switch (QueryClient(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hwnd)), &g)) {
    case Status::Ok:
      break;
    case Status::NoWindow:
      return E_HANDLE;
    case Status::NoServer:
    case Status::Failed:
      return E_FAIL;
  }
  const RECT bounds = VisibleBounds(g);
  std::memcpy(pvAttribute, &bounds, sizeof bounds);
  return S_OK;
}

}  // namespace

bool DwmModuleAvailable() { return ServerReachable(); }

FARPROC DwmModuleLookup(const char* entry) {
  if (entry == nullptr || std::strcmp(entry, "DwmGetWindowAttribute") != 0) return nullptr;
  // Through void (*)(), the generic function type, which converts to and from
  // any other function pointer without a warning.
  PFN_DwmGetWindowAttribute function = GetWindowAttribute;
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

}  // namespace Vartel::Platform::Window
