// Screen casts in front of the X server: a cast's handle is answered from the
// cast table, any other goes on to the window system behind.
#include "platform/window/cast_window_system.h"

#include <algorithm>
#include <cstdint>

#include "platform/display/wayland/casts.h"

namespace Vartel::Platform::Window {
namespace {

// A cast is a screen of its own: its rectangle starts at (0, 0) and it has
// no frame.
Status CastRect(uint64_t window, RECT* rect) {
  int width = 0, height = 0;
  if (!Cast::CastSize(window, &width, &height)) return Status::NoWindow;
  *rect = RECT{0, 0, width, height};
  return Status::Ok;
}

}  // namespace

std::unique_ptr<Display::Screen> CastWindowSystem::OpenScreen() {
  auto screen = Cast::OpenSelectedCastScreen();
  if (!screen) screen = m_target->OpenScreen();
  return screen;
}

bool CastWindowSystem::Reachable() { return m_target->Reachable(); }

Status CastWindowSystem::WindowRect(uint64_t window, RECT* rect) {
  if (Cast::IsCastHandle(window)) return CastRect(window, rect);
  return m_target->WindowRect(window, rect);
}

Status CastWindowSystem::WindowFrameBounds(uint64_t window, RECT* bounds) {
  if (Cast::IsCastHandle(window)) return CastRect(window, bounds);
  return m_target->WindowFrameBounds(window, bounds);
}

Status CastWindowSystem::WindowMaximized(uint64_t window, bool* maximized) {
  if (Cast::IsCastHandle(window)) {
    *maximized = false;
    return Status::Ok;
  }
  return m_target->WindowMaximized(window, maximized);
}

Status CastWindowSystem::ScreenSize(bool virtualScreen, int* width, int* height) {
  int screenWidth = 0, screenHeight = 0;
  const Status screen = m_target->ScreenSize(virtualScreen, &screenWidth, &screenHeight);
  if (virtualScreen) {
    // Running screen casts are screens too, each with its origin at (0, 0):
    // the virtual screen is large enough for the largest of them.
    int castWidth = 0, castHeight = 0;
    if (Cast::CastExtent(&castWidth, &castHeight)) {
      const bool withScreen = screen == Status::Ok;
      *width = withScreen ? std::max(screenWidth, castWidth) : castWidth;
      *height = withScreen ? std::max(screenHeight, castHeight) : castHeight;
      return Status::Ok;
    }
  }
  if (screen != Status::Ok) return screen;
  *width = screenWidth;
  *height = screenHeight;
  return Status::Ok;
}

Status CastWindowSystem::AskPlacement(uint64_t window, bool frameBounds, Placement* placement) {
  if (Cast::IsCastHandle(window)) return WindowSystem::AskPlacement(window, frameBounds, placement);
  Placement p;
  const Status status = m_target->AskPlacement(window, frameBounds, &p);
  if (status != Status::Ok) return status;
  // The virtual screen holds the running casts too, as in ScreenSize.
  int castWidth = 0, castHeight = 0;
  if (Cast::CastExtent(&castWidth, &castHeight)) {
    p.screenWidth = std::max(p.screenWidth, castWidth);
    p.screenHeight = std::max(p.screenHeight, castHeight);
  }
  *placement = p;
  return Status::Ok;
}

}  // namespace Vartel::Platform::Window
