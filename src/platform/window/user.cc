// Window rectangles, the maximised state and the screen's size. Handles of
// screen casts (<vartel/platform/screencast.h>) are answered by the cast
// table and never reach the X server.
#include <vartel/platform/user.h>

#include <algorithm>

#include "platform/display/wayland/casts.h"
#include "platform/window/window_server.h"

namespace Window = Vartel::Platform::Window;
namespace Cast = Vartel::Platform::Cast;

namespace {

uint64_t WindowId(HWND hWnd) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hWnd)); }

}  // namespace

extern "C" {

BOOL SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom) {
  if (lprc == nullptr) return FALSE;
  lprc->left = xLeft;
  lprc->top = yTop;
  lprc->right = xRight;
  lprc->bottom = yBottom;
  return TRUE;
}

BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
  if (lpRect == nullptr) return FALSE;
  if (Cast::IsCastHandle(WindowId(hWnd))) {
    // A cast is a screen of its own: its rectangle starts at (0, 0).
    int width = 0, height = 0;
    if (!Cast::CastSize(WindowId(hWnd), &width, &height)) return FALSE;
    *lpRect = RECT{0, 0, width, height};
    return TRUE;
  }
  RECT rect;
  if (Window::OuterRect(WindowId(hWnd), &rect) != Window::Status::Ok) return FALSE;
  *lpRect = rect;
  return TRUE;
}

BOOL IsZoomed(HWND hWnd) {
  if (Cast::IsCastHandle(WindowId(hWnd))) return FALSE;
  bool maximized = false;
  return Window::QueryMaximized(WindowId(hWnd), &maximized) == Window::Status::Ok && maximized ? TRUE : FALSE;
}

int GetSystemMetrics(int nIndex) {
  // The whole screen is the root window; its size is asked each time, since
  // it changes when monitors come and go.
  if (nIndex != SM_CXSCREEN && nIndex != SM_CYSCREEN && nIndex != SM_CXVIRTUALSCREEN && nIndex != SM_CYVIRTUALSCREEN) {
    return 0;
  }
  int width = 0, height = 0;
  const bool root = Window::RootSize(&width, &height) == Window::Status::Ok;
  if (nIndex == SM_CXVIRTUALSCREEN || nIndex == SM_CYVIRTUALSCREEN) {
    // Running screen casts are screens too, each with its origin at (0, 0):
    // the virtual screen is large enough for the largest of them.
    int castWidth = 0, castHeight = 0;
    if (Cast::CastExtent(&castWidth, &castHeight)) {
      width = root ? std::max(width, castWidth) : castWidth;
      height = root ? std::max(height, castHeight) : castHeight;
      return nIndex == SM_CXVIRTUALSCREEN ? width : height;
    }
  }
  if (!root) return 0;
  return nIndex == SM_CXSCREEN || nIndex == SM_CXVIRTUALSCREEN ? width : height;
}

}  // extern "C"
