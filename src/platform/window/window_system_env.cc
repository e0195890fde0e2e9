// The real Env's answers about the screen and its windows: the selected
// screen cast or the X server's screen, and the X server's window queries,
// with the handles of screen casts answered by the cast table (they never
// reach the X server). The calls of <vartel/platform/user.h>, gdi.h and the
// window manager's module ask these through the Env in force.
#include <algorithm>
#include <cstdint>

#include "platform/display/wayland/casts.h"
#include "platform/env.h"

namespace Vartel::Platform {
namespace {

LONG Clamp(int64_t v) { return static_cast<LONG>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// The visible bounds of a window: client-side decorations draw shadows inside
// the window and say how wide with _GTK_FRAME_EXTENTS, so those are taken
// off; a window manager's frame lies outside and is given by
// _NET_FRAME_EXTENTS, so that is added.
RECT VisibleBounds(const Window::ClientGeometry& g) {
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

// A cast is a screen of its own: its rectangle starts at (0, 0) and it has
// no frame.
Window::Status CastRect(uint64_t window, RECT* rect) {
  int width = 0, height = 0;
  if (!Cast::CastSize(window, &width, &height)) return Window::Status::NoWindow;
  *rect = RECT{0, 0, width, height};
  return Window::Status::Ok;
}

}  // namespace

std::unique_ptr<Display::Screen> Env::OpenScreen() {
  auto screen = Cast::OpenSelectedCastScreen();
  if (!screen) screen = Display::OpenScreen();
  return screen;
}

bool Env::WindowSystemReachable() { return Window::ServerReachable(); }

Window::Status Env::WindowRect(uint64_t window, RECT* rect) {
  if (Cast::IsCastHandle(window)) return CastRect(window, rect);
  return Window::OuterRect(window, rect);
}

Window::Status Env::WindowFrameBounds(uint64_t window, RECT* bounds) {
  if (Cast::IsCastHandle(window)) return CastRect(window, bounds);
  Window::ClientGeometry g;
  const Window::Status status = Window::QueryClient(window, &g);
  if (status == Window::Status::Ok) *bounds = VisibleBounds(g);
  return status;
}

Window::Status Env::WindowMaximized(uint64_t window, bool* maximized) {
  if (Cast::IsCastHandle(window)) {
    *maximized = false;
    return Window::Status::Ok;
  }
  return Window::QueryMaximized(window, maximized);
}

Window::Status Env::ScreenSize(bool virtualScreen, int* width, int* height) {
  // The whole screen is the root window; its size is asked each time, since
  // it changes when monitors come and go.
  int rootWidth = 0, rootHeight = 0;
  const Window::Status root = Window::RootSize(&rootWidth, &rootHeight);
  if (virtualScreen) {
    // Running screen casts are screens too, each with its origin at (0, 0):
    // the virtual screen is large enough for the largest of them.
    int castWidth = 0, castHeight = 0;
    if (Cast::CastExtent(&castWidth, &castHeight)) {
      const bool withRoot = root == Window::Status::Ok;
      *width = withRoot ? std::max(rootWidth, castWidth) : castWidth;
      *height = withRoot ? std::max(rootHeight, castHeight) : castHeight;
      return Window::Status::Ok;
    }
  }
  if (root != Window::Status::Ok) return root;
  *width = rootWidth;
  *height = rootHeight;
  return Window::Status::Ok;
}

}  // namespace Vartel::Platform
