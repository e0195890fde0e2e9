// Window queries without a screen backend: every window is unknown.
#include <vartel/platform/user.h>

extern "C" {

BOOL SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom) {
  if (lprc == nullptr) return FALSE;
  lprc->left = xLeft;
  lprc->top = yTop;
  lprc->right = xRight;
  lprc->bottom = yBottom;
  return TRUE;
}

BOOL GetWindowRect(HWND, LPRECT) { return FALSE; }
BOOL IsZoomed(HWND) { return FALSE; }
int GetSystemMetrics(int) { return 0; }

}  // extern "C"
