// The mouse pointer in copies of the screen: drawn where the server shows it
// when the process-wide setting asks for it, scaled and clipped as the rest
// of the copy, and absent by default.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vartel/platform/cursor.h>
#include <vartel/platform/gdi.h>

#include "support/DibTestModel.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace Vartel::Testing {
namespace {

// Each case puts a window of four colours under a solid square pointer, copies part of the screen
// through Grab, and compares every target pixel with a colour computed from the geometry alone.
// The fixture holds an X client, which sets the scene and supplies the server's pixel values,
// beside the screen and memory DCs that do the copying. The scene must be complete before Grab
// runs. Since the pointer setting is process-wide, both tests change it through a guard that puts
// the old value back.
const Quadrants kColours = {{0xF0, 0x1C, 0x3A}, {0x2B, 0xD6, 0x47}, {0x35, 0x49, 0xE2}, {0xC5, 0xB3, 0x0F}};
const Rgb kPointer{0x10, 0xE0, 0xF0};
constexpr int kPointerSize = 8;

// Restores the setting a test changed.
class CursorSetting {
 public:
  // The setter returns the value it replaces, so one call both applies the new setting and
  // captures the one to restore. Guards nest correctly because they are destroyed in reverse
  // order.
  explicit CursorSetting(BOOL draw) : m_before(VartelSetScreenCursor(draw)) {}
  ~CursorSetting() { VartelSetScreenCursor(m_before); }
  CursorSetting(const CursorSetting&) = delete;
  CursorSetting& operator=(const CursorSetting&) = delete;

 private:
  BOOL m_before;
};

class CursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    XvfbServer& server = SharedXvfb("1920x1080x24");
    ASSERT_TRUE(server.ok()) << server.error();
    m_client = std::make_unique<XTestClient>();
    ASSERT_TRUE(m_client->ok());
    if (!m_client->HasExtension("XFIXES")) GTEST_SKIP() << "the server has no XFixes";
    m_screen = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
    ASSERT_NE(m_screen, nullptr);
    m_memory = CreateCompatibleDC(m_screen);
    ASSERT_NE(m_memory, nullptr);
  }
  void TearDown() override {
    // GoogleTest runs this even after SetUp skips or fails, so each handle may still be unset. A
    // non-zero m_window implies that m_client exists.
    if (m_window != 0) m_client->DestroyWindow(m_window);
    if (m_memory != nullptr) DeleteDC(m_memory);
    if (m_screen != nullptr) DeleteDC(m_screen);
  }

  // Copies the screen rectangle (x, y, w, h) into a new dw x dh section of
  // format f; returns its pixels, top row first.
  std::vector<uint32_t> Grab(int x, int y, int w, int h, int dw, int dh, const DibFormat& f) {
    const DibInfo info = MakeDibInfo(f, dw, dh);
    void* bits = nullptr;
    HBITMAP bmp =
        CreateDIBSection(m_memory, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
    EXPECT_NE(bmp, nullptr);
    // The empty result fails the caller's size assertion, which ends the test before any pixel is
    // indexed.
    if (bmp == nullptr) return {};
    HGDIOBJ previous = SelectObject(m_memory, bmp);
    EXPECT_TRUE(StretchBlt(m_memory, 0, 0, dw, dh, m_screen, x, y, w, h, SRCCOPY | CAPTUREBLT));
    // A bitmap must not be deleted while it is selected into a DC, so the previous one goes back
    // first.
    SelectObject(m_memory, previous);
    std::vector<uint32_t> pixels;
    for (int row = 0; row < dh; ++row) {
      // The section's memory belongs to the bitmap, so the pixels are read out before DeleteObject
      // releases it.
      for (int col = 0; col < dw; ++col) pixels.push_back(ReadDibPixel(bits, f, dw, dh, col, row));
    }
    DeleteObject(bmp);
    return pixels;
  }

  uint32_t PixelIn(const Rgb& c, const DibFormat& f) const {
    // A 32-bit target is expected to have every bit outside its colour masks set: masks 0xFF0000,
    // 0xFF00 and 0xFF give 0xFF000000. Other depths expect no extra bits.
    const uint32_t opaque = f.bitCount == 32 ? ~(f.masks.r | f.masks.g | f.masks.b) : 0;
    return opaque | ConvertPixel(m_client->PixelOf(c), m_client->ScreenMasks(), f.masks);
  }

  std::unique_ptr<XTestClient> m_client;
  HDC m_screen = nullptr;
  HDC m_memory = nullptr;
  // Zero means no window is owned. It is a member so that TearDown can destroy the window when an
  // assertion leaves the test early.
  uint32_t m_window = 0;
};

TEST_F(CursorTest, ThePointerIsDrawnWhereTheServerShowsIt) {
  const int rootWidth = m_client->RootWidth(), rootHeight = m_client->RootHeight();
  const struct {
    const char* description;
    RECT window;             // the window under the pointer, in root coordinates
    int hotX, hotY;          // the cursor's hot spot
    int pointerX, pointerY;  // where the pointer goes
    RECT grab;               // the screen rectangle copied
    int dw, dh;              // the target's size
    bool draw;               // the setting
  } cases[] = {
      {"off by default: no pointer", {100, 100, 300, 300}, 0, 0, 150, 150, {100, 100, 300, 300}, 200, 200, false},
      {"same size", {100, 100, 300, 300}, 0, 0, 150, 150, {100, 100, 300, 300}, 200, 200, true},
      {"a hot spot inside the cursor", {100, 100, 300, 300}, 3, 5, 150, 150, {100, 100, 300, 300}, 200, 200, true},
      {"scaled down by half", {100, 100, 300, 300}, 0, 0, 150, 150, {100, 100, 300, 300}, 100, 100, true},
      {"scaled up by uneven factors", {100, 100, 300, 300}, 0, 0, 150, 150, {100, 100, 300, 300}, 333, 301, true},
      {"cut off at the right and bottom of the copy",
       {100, 100, 300, 300},
       0,
       0,
       296,
       297,
       {100, 100, 300, 300},
       200,
       200,
       true},
      {"cut off at the left and top of the copy",
       {100, 100, 300, 300},
       7,
       7,
       101,
       102,
       {100, 100, 300, 300},
       200,
       200,
       true},
      {"at the screen's corner, the copy reaching past it",
       {rootWidth - 200, rootHeight - 200, rootWidth, rootHeight},
       0,
       0,
       rootWidth - 3,
       rootHeight - 2,
       {rootWidth - 100, rootHeight - 100, rootWidth + 1, rootHeight + 1},
       101,
       101,
       true},
      {"away from the copy", {100, 100, 300, 300}, 0, 0, 280, 120, {100, 200, 200, 300}, 100, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // Lives for one case, so a case with draw false really runs with the pointer off, whatever the
    // case before it used.
    CursorSetting setting(c.draw);
    const int ww = c.window.right - c.window.left, wh = c.window.bottom - c.window.top;
    m_window = m_client->CreateWindow(c.window.left, c.window.top, ww, wh, kColours);
    ASSERT_NE(m_window, 0u);
    m_client->SetSolidCursor(m_window, kPointer, kPointerSize, c.hotX, c.hotY);
    m_client->MovePointer(c.pointerX, c.pointerY);
    const int sw = c.grab.right - c.grab.left, sh = c.grab.bottom - c.grab.top;
    for (const DibFormat& f : kDibFormats) {
      SCOPED_TRACE(f.name);
      const std::vector<uint32_t> pixels = Grab(c.grab.left, c.grab.top, sw, sh, c.dw, c.dh, f);
      ASSERT_EQ(pixels.size(), static_cast<size_t>(c.dw) * static_cast<size_t>(c.dh));
      int mismatches = 0, pointerPixels = 0;
      for (int y = 0; y < c.dh; ++y) {
        const int sy = static_cast<int>(NearestSample(y, c.dh, c.grab.top, sh));
        for (int x = 0; x < c.dw; ++x) {
          const int sx = static_cast<int>(NearestSample(x, c.dw, c.grab.left, sw));
          // The screen pixel this target pixel samples: under the pointer's
          // square, inside the window, or off the screen (black).
          const int px = sx - (c.pointerX - c.hotX), py = sy - (c.pointerY - c.hotY);
          uint32_t want;
          // The screen's edge is tested before the pointer's square, because the square can hang
          // over it. In the corner case the pointer is at rootWidth - 3, so the copy's last
          // column, sx = rootWidth, has px = 3: within the square, yet expected black.
          if (sx < 0 || sy < 0 || sx >= rootWidth || sy >= rootHeight) {
            want = PixelIn(Rgb{0, 0, 0}, f);
          } else if (c.draw && px >= 0 && px < kPointerSize && py >= 0 && py < kPointerSize) {
            // The square starts at the pointer position less the hot spot. With the pointer at
            // 150,150 and hot spot 3,5 it covers columns 147 to 154 and rows 145 to 152.
            want = PixelIn(kPointer, f);
            ++pointerPixels;
          } else {
            want = PixelIn(kColours.At(sx - c.window.left, sy - c.window.top, ww, wh), f);
          }
          const uint32_t got = pixels[static_cast<size_t>(y) * static_cast<size_t>(c.dw) + static_cast<size_t>(x)];
          // The count rises only on a difference, and the first five are described; the rest are
          // still counted for the check below.
          if (got != want && ++mismatches <= 5) {
            ADD_FAILURE() << "pixel " << x << "," << y << " (screen " << sx << "," << sy << "): got 0x" << std::hex
                          << got << ", want 0x" << want;
          }
        }
      }
      EXPECT_EQ(mismatches, 0);
      // Guards against a case that passes without testing the pointer. The exempt case is
      // recognised by its description, so the two strings must stay the same.
      if (c.draw && std::string(c.description) != "away from the copy") {
        EXPECT_GT(pointerPixels, 0) << "the case puts no part of the pointer in the copy";
      }
    }
    m_client->DestroyWindow(m_window);
    // Cleared so that TearDown does not destroy the same window again.
    m_window = 0;
  }
}

TEST_F(CursorTest, TheSettingIsProcessWideAndReportsWhatItWas) {
  // Gives the test a known starting value and restores the earlier one at the end, even though the
  // calls below change the setting directly.
  CursorSetting restore(FALSE);
  EXPECT_FALSE(VartelGetScreenCursor());
  EXPECT_FALSE(VartelSetScreenCursor(TRUE));
  EXPECT_TRUE(VartelGetScreenCursor());
  // The value returned is the TRUE set two lines earlier; the next call's result shows that 7 was
  // taken as on.
  EXPECT_TRUE(VartelSetScreenCursor(7)) << "any non-zero value asks for the pointer";
  EXPECT_TRUE(VartelSetScreenCursor(FALSE));
  EXPECT_FALSE(VartelGetScreenCursor());
}

}  // namespace
}  // namespace Vartel::Testing
