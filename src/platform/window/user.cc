// Window rectangles, the maximised state and the screen's size, answered by
// the window system of the Env in force (platform/window/window_system.h).
#include <vartel/platform/user.h>

#include "platform/env.h"
#include "platform/window/window_system.h"

namespace Platform = Vartel::Platform;
namespace Window = Vartel::Platform::Window;

namespace {

// The handle's value is itself the window's id, so the pointer is never read through.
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
  // The answer goes into a local first, so the caller's rectangle stays untouched when the
  // question fails.
  RECT rect;
  if (Platform::CurrentEnv()->Windows()->WindowRect(WindowId(hWnd), &rect) != Window::Status::Ok) return FALSE;
  *lpRect = rect;
  return TRUE;
}

// FALSE also covers an unknown window and a window system that does not answer.
BOOL IsZoomed(HWND hWnd) {
  bool maximized = false;
  return Platform::CurrentEnv()->Windows()->WindowMaximized(WindowId(hWnd), &maximized) == Window::Status::Ok &&
                 maximized
             ? TRUE
             : FALSE;
}

int GetSystemMetrics(int nIndex) {
  const bool virtualScreen = nIndex == SM_CXVIRTUALSCREEN || nIndex == SM_CYVIRTUALSCREEN;
  // Other metrics return 0 without asking the window system, the same value as a failed question.
  if (nIndex != SM_CXSCREEN && nIndex != SM_CYSCREEN && !virtualScreen) return 0;
  int width = 0, height = 0;
  if (Platform::CurrentEnv()->Windows()->ScreenSize(virtualScreen, &width, &height) != Window::Status::Ok) return 0;
  // Both sizes come from one question and the index picks one: SM_CYVIRTUALSCREEN on a 1920 by
  // 1080 virtual screen returns 1080.
  return nIndex == SM_CXSCREEN || nIndex == SM_CXVIRTUALSCREEN ? width : height;
}

}  // extern "C"

BOOL Vartel::Platform::GetWindowPlacementForGrab(HWND hWnd, bool frameBounds, WindowPlacement* placement) {
  if (placement == nullptr) return FALSE;
  Window::Placement p;
  // Only a failed rectangle makes this fail. A failed maximised or screen question still gives
  // TRUE, with false or 0 in those fields.
  if (CurrentEnv()->Windows()->AskPlacement(WindowId(hWnd), frameBounds, &p) != Window::Status::Ok) return FALSE;
  *placement = WindowPlacement{p.rect, p.maximized ? TRUE : FALSE, p.screenWidth, p.screenHeight};
  return TRUE;
}
