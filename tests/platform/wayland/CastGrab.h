// A display context over a cast and one copy from it, as the recorder makes
// them: CreateDCW("DISPLAY") while the cast is selected, StretchBlt into a
// 24-bit DIB section.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vartel/platform/gdi.h>
#include <vartel/platform/screencast.h>

#include "platform/wayland/WaylandStack.h"

namespace Vartel::Testing {

class CastGrab {
 public:
  // A display context made now, and a bitmap of width x height.
  CastGrab(int width, int height) : m_width(width), m_height(height) {
    m_screen = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
    m_memory = CreateCompatibleDC(m_screen);
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = width;
    h.biHeight = -height;  // top-down, so that row y is row y
    h.biPlanes = 1;
    h.biBitCount = 24;
    m_bitmap = CreateDIBSection(m_memory, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &m_bits, nullptr, 0);
    m_previous = SelectObject(m_memory, m_bitmap);
  }
  ~CastGrab() {
    if (m_memory != nullptr) SelectObject(m_memory, m_previous);
    if (m_bitmap != nullptr) DeleteObject(m_bitmap);
    if (m_memory != nullptr) DeleteDC(m_memory);
    if (m_screen != nullptr) DeleteDC(m_screen);
  }
  CastGrab(const CastGrab&) = delete;
  CastGrab& operator=(const CastGrab&) = delete;

  bool ok() const { return m_screen != nullptr && m_bits != nullptr; }

  // Copies the source rectangle (0, 0, srcWidth, srcHeight) scaled onto the
  // whole bitmap.
  bool Copy(int srcWidth, int srcHeight) {
    return StretchBlt(m_memory, 0, 0, m_width, m_height, m_screen, 0, 0, srcWidth, srcHeight, SRCCOPY) != FALSE;
  }

  // The pixel at (x, y) as 0xRRGGBB.
  uint32_t At(int x, int y) const {
    const auto* row = static_cast<const uint8_t*>(m_bits) + static_cast<size_t>(y) * Stride();
    const uint8_t* p = row + static_cast<size_t>(x) * 3;
    return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
  }

 private:
  size_t Stride() const { return (static_cast<size_t>(m_width) * 3 + 3) & ~size_t{3}; }

  int m_width, m_height;
  HDC m_screen = nullptr;
  HDC m_memory = nullptr;
  HBITMAP m_bitmap = nullptr;
  HGDIOBJ m_previous = nullptr;
  void* m_bits = nullptr;
};

// A started cast, stopped at the end.
struct Cast {
  HWND hwnd = nullptr;
  LONG result = VARTEL_SCREENCAST_FAILED;
  explicit Cast(const VARTEL_SCREENCAST_OPTIONS& o) { result = VartelStartScreenCast(&o, &hwnd); }
  ~Cast() {
    if (hwnd != nullptr) VartelStopScreenCast(hwnd);
  }
};

// Stops the cast once another thread has made grabsFirst copies of it
// (width x height) through a display context of its own: the stop succeeds,
// that thread's copies fail from then on, and nothing else breaks.
inline void StopWhileAnotherThreadGrabs(Cast* cast, int width, int height, int grabsFirst) {
  CastGrab grab(width, height);
  ASSERT_TRUE(grab.ok());
  std::atomic<int> grabbed{0};
  std::atomic<bool> stopped{false}, failedAfterStop{false};
  std::thread grabber([&] {
    while (!failedAfterStop) {
      const bool was = stopped.load();
      if (grab.Copy(width, height)) {
        ++grabbed;
      } else if (was) {
        failedAfterStop = true;
      }
    }
  });
  EXPECT_TRUE(WaitUntil([&] { return grabbed.load() >= grabsFirst; }));
  EXPECT_EQ(VartelStopScreenCast(cast->hwnd), VARTEL_SCREENCAST_OK);
  cast->hwnd = nullptr;
  stopped = true;
  EXPECT_TRUE(WaitUntil([&] { return failedAfterStop.load(); }));
  failedAfterStop = true;
  grabber.join();
}

}  // namespace Vartel::Testing
