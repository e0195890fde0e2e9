// The screen casts of this process in front of another window system.
#pragma once

#include "platform/window/window_system.h"

namespace Vartel::Platform::Window {

// Answers for the handles of screen casts from the cast table (they never
// reach the window system behind) and passes every other handle on to
// target. A new screen is the selected cast's when one is selected
// (<vartel/platform/screencast.h>), else target's; the virtual screen holds
// the target's screen and every running cast.
class VARTEL_WINDOW_API CastWindowSystem final : public WindowSystem {
 public:
  // REQUIRES: target outlives this.
  explicit CastWindowSystem(WindowSystem* target) : m_target(target) {}

  std::unique_ptr<Display::Screen> OpenScreen() override;
  bool Reachable() override;
  Status WindowRect(uint64_t window, RECT* rect) override;
  Status WindowFrameBounds(uint64_t window, RECT* bounds) override;
  Status WindowMaximized(uint64_t window, bool* maximized) override;
  Status ScreenSize(bool virtualScreen, int* width, int* height) override;
  Status AskPlacement(uint64_t window, bool frameBounds, Placement* placement) override;

 private:
  WindowSystem* m_target;
};

}  // namespace Vartel::Platform::Window
