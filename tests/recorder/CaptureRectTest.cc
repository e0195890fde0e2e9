// The clamps of the window grab, on their own: no screen needed.
#include <gtest/gtest.h>

#include "capture/CaptureRect.h"

namespace Vartel::Multimedia::Video {
namespace {

// Runs window rectangles through ClampCaptureRect and compares the result with hand-worked edges,
// so the table records the clamping rules. A maximised window loses what overhangs the left, top
// or right of the screen, while any other window has each edge limited to a range reaching just
// past it.
TEST(CaptureRectTest, Clamps) {
  struct Case {
    const char* description;
    RECT window;
    bool maximised;
    LONG vw, vh;
    RECT expected;
  };
  // For windows not maximised, x is held to -1..vw + 1 and y to 0..vh + 1, so 2000 becomes 1921 at
  // a width of 1920; an inverted rectangle collapses onto its left and bottom edges. For maximised
  // ones an overhang also moves the opposite edge: top -8 becomes 0 and bottom 1048 becomes 1040.
  const Case cases[] = {
      {"maximised on a single 1920 x 1080 screen", {-8, -8, 1928, 1048}, true, 1920, 1080, {0, 0, 1920, 1040}},
      {"maximised on the right of two screens", {1912, -8, 3848, 1048}, true, 3840, 1080, {1920, 0, 3840, 1040}},
      {"maximised: the bottom is not limited", {0, 0, 1920, 1200}, true, 1920, 1080, {0, 0, 1920, 1200}},
      {"maximised inside the screen stays", {100, 50, 900, 650}, true, 1920, 1080, {100, 50, 900, 650}},
      {"maximised left of the primary screen", {-1928, -8, 8, 1048}, true, 1920, 1080, {0, 0, -1920, 1040}},
      {"partly left of the screen", {-300, 100, 500, 600}, false, 1920, 1080, {-1, 100, 500, 600}},
      {"entirely right of the screen", {2000, 100, 2400, 500}, false, 1920, 1080, {1921, 100, 1921, 500}},
      {"above the top", {100, -50, 500, 300}, false, 1920, 1080, {100, 0, 500, 300}},
      {"over the lower right corner", {1900, 1000, 2100, 1200}, false, 1920, 1080, {1900, 1000, 1921, 1081}},
      {"far above and left", {-500, -400, -340, -372}, false, 1920, 1080, {-1, 0, -1, 0}},
      {"inside the screen stays", {10, 20, 300, 400}, false, 1920, 1080, {10, 20, 300, 400}},
      {"below the screen collapses onto its bottom", {10, 1200, 300, 1300}, false, 1920, 1080, {10, 1081, 300, 1081}},
      {"an inverted rectangle collapses", {500, 400, 100, 100}, false, 1920, 1080, {500, 100, 500, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    RECT r = ClampCaptureRect(c.window, c.maximised, c.vw, c.vh);
    EXPECT_EQ(r.left, c.expected.left);
    EXPECT_EQ(r.top, c.expected.top);
    EXPECT_EQ(r.right, c.expected.right);
    EXPECT_EQ(r.bottom, c.expected.bottom);
  }
}

}  // namespace
}  // namespace Vartel::Multimedia::Video
