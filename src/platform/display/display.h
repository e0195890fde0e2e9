// The screen behind a display device context.
#pragma once

#include <cstdint>
#include <memory>

namespace Vartel::Platform::Display {

// A connection to the screen. Each display device context owns one.
class Screen {
 public:
  virtual ~Screen() = default;
  // The screen's current size in pixels.
  virtual int Width() = 0;
  virtual int Height() = 0;
};

// Connects to the screen, or returns null when none is reachable.
std::unique_ptr<Screen> OpenScreen();

}  // namespace Vartel::Platform::Display
