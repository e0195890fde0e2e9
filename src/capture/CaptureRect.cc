/*
 * Fetches a window's rectangle, maximised state and screen size in one call, then trims the
 * rectangle by arithmetic alone.
 */
#include "capture/CaptureRect.h"

#include <algorithm>

#include "recorder/Services.h"

namespace Vartel::Multimedia::Video {

RECT ClampCaptureRect(RECT rc, bool maximised, LONG vw, LONG vh) {
  if (maximised) {
    if (rc.left < 0) {
      // The right edge moves first, while left still holds the overhang: with vw 1920, -8..1928
      // becomes 0..1920.
      rc.right = rc.right + rc.left;
      rc.left = 0;
    } else if (rc.right > vw) {
      rc.left = rc.left + (rc.right - vw);
      rc.right = vw;
    }
    if (rc.top < 0) {
      rc.bottom = rc.bottom + rc.top;
      rc.top = 0;
    }
  } else {
    rc.left = std::max<LONG>(rc.left, -1);
    rc.right = std::max(rc.right, rc.left);
    rc.right = std::min<LONG>(rc.right, vw + 1);
    // Pulling left back keeps a window beyond the right edge from inverting: with vw 1920,
    // 2000..2500 collapses to an empty 1921..1921.
    rc.left = std::min(rc.left, rc.right);
    rc.bottom = std::min<LONG>(rc.bottom, vh + 1);
    rc.top = std::min(rc.top, rc.bottom);
    rc.top = std::max<LONG>(rc.top, 0);
    rc.bottom = std::max(rc.bottom, rc.top);
  }
  return rc;
}

bool WindowCaptureRect(HWND hWnd, PFN_DwmGetWindowAttribute query, RECT* rc) {
  *rc = RECT{};
  bool maximised = false;
  LONG vw = 0, vh = 0;
  if (!Services::AskWindowPlacement(hWnd, query, rc, &maximised, &vw, &vh)) return false;
  *rc = ClampCaptureRect(*rc, maximised, vw, vh);
  return true;
}

}  // namespace Vartel::Multimedia::Video
