// Grabs of the screen into DIB sections, checked pixel for pixel against
// windows of known colours, on servers of every depth the recorder meets,
// with and without shared memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <vartel/platform/gdi.h>

#include "support/DibTestModel.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace Vartel::Testing {
namespace {

enum class SharedMemory { Works, Missing, Refused };

struct ServerConfig {
  const char* name;
  const char* screen;
  std::vector<std::string> extraArgs;
  SharedMemory sharedMemory = SharedMemory::Works;
  std::vector<std::string> wrapper;  // runs Xvfb
};

void PrintTo(const ServerConfig& c, std::ostream* os) { *os << c.name << " (" << c.screen << ")"; }

const ServerConfig kServers[] = {
    {"Depth24", "1920x1080x24", {}, SharedMemory::Works, {}},
    {"Depth16", "1920x1080x16", {}, SharedMemory::Works, {}},
    {"Depth30", "1920x1080x30", {}, SharedMemory::Works, {}},
    {"Wide3840", "3840x1080x24", {}, SharedMemory::Works, {}},
    {"NoSharedMemory", "1920x1080x24", {"-extension", "MIT-SHM"}, SharedMemory::Missing, {}},
    // A server in an IPC namespace of its own has the extension but cannot
    // see this process's segments, as in containers that do not share one.
    {"SharedMemoryRefused",
     "1920x1080x24",
     {},
     SharedMemory::Refused,
     {"unshare", "--user", "--map-root-user", "--ipc"}},
};

// Colours whose low bits differ, so that a channel taken from the wrong
// place or shifted by one shows.
const Quadrants kColours = {{0xF0, 0x1C, 0x3A}, {0x2B, 0xD6, 0x47}, {0x35, 0x49, 0xE2}, {0xC5, 0xB3, 0x0F}};
const Quadrants kOtherColours = {{0x80, 0x80, 0x08}, {0x11, 0x22, 0x99}, {0xFF, 0xFF, 0xFF}, {0x6C, 0x07, 0xA1}};

struct Placed {
  RECT rect;  // in root coordinates
  Quadrants colours;
};

// A rectangle as (x, y, width, height) placed relative to the root's size.
using Placement = RECT (*)(int rootWidth, int rootHeight);

RECT Xywh(int x, int y, int w, int h) { return RECT{x, y, x + w, y + h}; }

struct GrabCase {
  const char* description;
  Placement window;  // the test window under the grab
  Placement source;  // the rectangle grabbed
  int destWidth;     // 0: the source's size
  int destHeight;
};

class ScreenGrab : public ::testing::TestWithParam<ServerConfig> {
 protected:
  void SetUp() override {
    if (!XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    const ServerConfig& config = GetParam();
    if (!config.wrapper.empty() && !HaveProgram(config.wrapper[0]))
      GTEST_SKIP() << config.wrapper[0] << " is not installed";
    XvfbServer& server = SharedXvfb(config.screen, config.extraArgs, config.wrapper);
    if (!server.ok() && !config.wrapper.empty())
      GTEST_SKIP() << "Xvfb cannot run under the wrapper: " << server.error();
    ASSERT_TRUE(server.ok()) << server.error();
    m_client = std::make_unique<XTestClient>();
    ASSERT_TRUE(m_client->ok());
    // The server must offer what the suite is about.
    switch (config.sharedMemory) {
      case SharedMemory::Works:
        break;
      case SharedMemory::Missing:
        ASSERT_FALSE(m_client->HasExtension("MIT-SHM"));
        break;
      case SharedMemory::Refused:
        ASSERT_TRUE(m_client->HasExtension("MIT-SHM"));
        ASSERT_FALSE(m_client->SharedMemoryAttaches());
        break;
    }
    m_rootWidth = m_client->RootWidth();
    m_rootHeight = m_client->RootHeight();
    m_screenDc = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
    ASSERT_NE(m_screenDc, nullptr);
    m_memDc = CreateCompatibleDC(m_screenDc);
    ASSERT_NE(m_memDc, nullptr);
  }

  void TearDown() override {
    for (uint32_t w : m_windows) m_client->DestroyWindow(w);
    if (m_memDc != nullptr) DeleteDC(m_memDc);
    if (m_screenDc != nullptr) DeleteDC(m_screenDc);
  }

  void Show(const RECT& r, const Quadrants& colours) {
    uint32_t w = m_client->CreateWindow(r.left, r.top, r.right - r.left, r.bottom - r.top, colours);
    ASSERT_NE(w, 0u);
    m_windows.push_back(w);
    m_placed.push_back(Placed{r, colours});
  }

  void HideAll() {
    for (uint32_t w : m_windows) m_client->DestroyWindow(w);
    m_windows.clear();
    m_placed.clear();
    m_lastFormat = nullptr;
  }

  // The colour at screen pixel (x, y): null outside the root (black), else
  // that of the topmost test window there. False when no test window is
  // there (the root's own background).
  bool ColourAt(int x, int y, const Rgb** colour) const {
    *colour = nullptr;
    if (x < 0 || y < 0 || x >= m_rootWidth || y >= m_rootHeight) return true;
    for (auto it = m_placed.rbegin(); it != m_placed.rend(); ++it) {
      const RECT& r = it->rect;
      if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) {
        *colour = &it->colours.At(x - r.left, y - r.top, r.right - r.left, r.bottom - r.top);
        return true;
      }
    }
    return false;
  }

  // What the target pixel must hold when screen pixel (x, y) is copied into
  // format f: the screen's pixel for the colour there, reduced to f; in a
  // 32-bit format every bit that holds no colour is set (an opaque alpha
  // byte), black outside the screen included.
  bool Expected(int x, int y, const DibFormat& f, uint32_t* pixel) const {
    const Rgb* colour = nullptr;
    if (!ColourAt(x, y, &colour)) return false;
    if (colour != m_lastColour || &f != m_lastFormat) {
      m_lastColour = colour;
      m_lastFormat = &f;
      const uint32_t opaque = f.bitCount == 32 ? ~(f.masks.r | f.masks.g | f.masks.b) : 0;
      m_lastPixel =
          opaque | (colour == nullptr ? 0 : ConvertPixel(m_client->PixelOf(*colour), m_client->ScreenMasks(), f.masks));
    }
    *pixel = m_lastPixel;
    return true;
  }

  // Grabs source into a new section of format f and compares every pixel.
  void ExpectGrab(const RECT& source, int dw, int dh, const DibFormat& f) {
    SCOPED_TRACE(f.name);
    const DibInfo info = MakeDibInfo(f, dw, dh);
    void* bits = nullptr;
    HBITMAP bmp =
        CreateDIBSection(m_memDc, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(bmp, nullptr);
    const size_t bytes = DibStride(dw, f.bitCount) * static_cast<size_t>(dh);
    std::memset(bits, 0xA5, bytes);  // black must be drawn, not left over
    HGDIOBJ previous = SelectObject(m_memDc, bmp);
    ASSERT_NE(previous, nullptr);
    const int sw = source.right - source.left, sh = source.bottom - source.top;
    EXPECT_TRUE(StretchBlt(m_memDc, 0, 0, dw, dh, m_screenDc, source.left, source.top, sw, sh, SRCCOPY | CAPTUREBLT));
    SelectObject(m_memDc, previous);

    int mismatches = 0;
    for (int y = 0; y < dh; ++y) {
      const int sy = static_cast<int>(NearestSample(y, dh, source.top, sh));
      for (int x = 0; x < dw; ++x) {
        const int sx = static_cast<int>(NearestSample(x, dw, source.left, sw));
        uint32_t want = 0;
        ASSERT_TRUE(Expected(sx, sy, f, &want)) << "the case samples no test window at " << sx << "," << sy;
        const uint32_t got = ReadDibPixel(bits, f, dw, dh, x, y);
        if (got != want && ++mismatches <= 5) {
          ADD_FAILURE() << "pixel " << x << "," << y << " (screen " << sx << "," << sy << "): got 0x" << std::hex << got
                        << ", want 0x" << want;
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
    DeleteObject(bmp);
  }

  void RunCases(const GrabCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const GrabCase& c = cases[i];
      SCOPED_TRACE(c.description);
      Show(c.window(m_rootWidth, m_rootHeight), kColours);
      const RECT source = c.source(m_rootWidth, m_rootHeight);
      const int dw = c.destWidth != 0 ? c.destWidth : source.right - source.left;
      const int dh = c.destHeight != 0 ? c.destHeight : source.bottom - source.top;
      for (const DibFormat& f : kDibFormats) ExpectGrab(source, dw, dh, f);
      HideAll();
    }
  }

  std::unique_ptr<XTestClient> m_client;
  int m_rootWidth = 0;
  int m_rootHeight = 0;
  HDC m_screenDc = nullptr;
  HDC m_memDc = nullptr;
  std::vector<uint32_t> m_windows;
  std::vector<Placed> m_placed;
  // The last colour converted, as neighbouring pixels mostly share it.
  mutable const Rgb* m_lastColour = nullptr;
  mutable const DibFormat* m_lastFormat = nullptr;
  mutable uint32_t m_lastPixel = 0;
};

TEST_P(ScreenGrab, WindowInsideTheScreen) {
  const GrabCase cases[] = {
      {"same size", [](int, int) { return Xywh(100, 50, 300, 170); }, [](int, int) { return Xywh(100, 50, 300, 170); },
       0, 0},
      {"part of the window, same size", [](int, int) { return Xywh(100, 50, 300, 170); },
       [](int, int) { return Xywh(130, 60, 211, 97); }, 0, 0},
      {"scaled down by uneven factors", [](int, int) { return Xywh(100, 50, 300, 170); },
       [](int, int) { return Xywh(100, 50, 300, 170); }, 199, 113},
      {"scaled up by uneven factors", [](int, int) { return Xywh(100, 50, 300, 170); },
       [](int, int) { return Xywh(100, 50, 300, 170); }, 457, 301},
      {"wider but shorter", [](int, int) { return Xywh(100, 50, 300, 170); },
       [](int, int) { return Xywh(100, 50, 300, 170); }, 350, 90},
      {"near the far corner of the screen", [](int w, int h) { return Xywh(w - 300, h - 170, 300, 170); },
       [](int w, int h) { return Xywh(w - 300, h - 170, 300, 170); }, 0, 0},
  };
  RunCases(cases, std::size(cases));
}

TEST_P(ScreenGrab, PartsOutsideTheScreenAreBlack) {
  const GrabCase cases[] = {
      {"left edge at -1, as the recorder clamps", [](int, int) { return Xywh(-60, -40, 300, 200); },
       [](int, int) {
         return RECT{-1, 0, 240, 160};
       },
       0, 0},
      {"right and bottom one past the edge, as the recorder clamps",
       [](int w, int h) { return Xywh(w - 200, h - 150, 300, 250); },
       [](int w, int h) {
         return RECT{w - 200, h - 150, w + 1, h + 1};
       },
       0, 0},
      {"above and left of the screen, scaled", [](int, int) { return Xywh(-100, -80, 400, 300); },
       [](int, int) { return Xywh(-50, -40, 250, 190); }, 120, 97},
      {"past the right edge, scaled up", [](int w, int) { return Xywh(w - 120, 300, 300, 200); },
       [](int w, int) { return Xywh(w - 100, 320, 200, 100); }, 333, 171},
      {"wholly right of the screen", [](int, int) { return Xywh(10, 10, 50, 50); },
       [](int w, int) { return Xywh(w + 5, 10, 100, 60); }, 0, 0},
      {"wholly above and left of the screen, scaled", [](int, int) { return Xywh(10, 10, 50, 50); },
       [](int, int) { return Xywh(-300, -200, 100, 60); }, 50, 30},
  };
  RunCases(cases, std::size(cases));
}

TEST_P(ScreenGrab, WholeScreen) {
  const GrabCase cases[] = {
      {"into 1280 x 720", [](int w, int h) { return Xywh(0, 0, w, h); }, [](int w, int h) { return Xywh(0, 0, w, h); },
       1280, 720},
      {"same size", [](int w, int h) { return Xywh(0, 0, w, h); }, [](int w, int h) { return Xywh(0, 0, w, h); }, 0, 0},
  };
  RunCases(cases, std::size(cases));
}

// A window over another: the grab shows what is on top, as the screen does.
TEST_P(ScreenGrab, OverlappingWindowsShowTheTopOne) {
  Show(Xywh(200, 200, 300, 200), kColours);
  Show(Xywh(350, 260, 200, 100), kOtherColours);  // reaches past the grab on the right
  for (const DibFormat& f : kDibFormats) ExpectGrab(Xywh(200, 200, 300, 200), 300, 200, f);
}

// A target rectangle reaching past the bitmap draws only the part inside it
// and leaves the rest of the bitmap as it was.
TEST_P(ScreenGrab, TargetRectangleIsClippedToTheBitmap) {
  Show(Xywh(100, 100, 200, 200), kColours);
  const DibFormat& f = kDibFormats[4];  // 32-bit bottom-up
  const DibInfo info = MakeDibInfo(f, 100, 100);
  void* bits = nullptr;
  HBITMAP bmp =
      CreateDIBSection(nullptr, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bmp, nullptr);
  std::memset(bits, 0xA5, DibStride(100, 32) * 100);
  HGDIOBJ previous = SelectObject(m_memDc, bmp);
  // Target (-50, 60) to (150, 260): only x 0..99, y 60..99 is in the bitmap.
  EXPECT_TRUE(BitBlt(m_memDc, -50, 60, 200, 200, m_screenDc, 100, 100, SRCCOPY));
  SelectObject(m_memDc, previous);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 100; ++x) {
      uint32_t want = 0xA5A5A5A5;
      if (y >= 60) {
        ASSERT_TRUE(Expected(100 + x + 50, 100 + y - 60, f, &want));
      }
      ASSERT_EQ(ReadDibPixel(bits, f, 100, 100, x, y), want) << "at " << x << "," << y;
    }
  }
  DeleteObject(bmp);
}

INSTANTIATE_TEST_SUITE_P(Servers, ScreenGrab, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<ServerConfig>& p) { return p.param.name; });

}  // namespace
}  // namespace Vartel::Testing
