// Window rectangles, the maximised state, the screen's size and the window
// manager's frame bounds, against windows and properties the tests set on a
// real X server without a window manager; and what happens when the server
// or a window goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vartel/platform/cursor.h>
#include <vartel/platform/dwm.h>
#include <vartel/platform/gdi.h>
#include <vartel/platform/system.h>
#include <vartel/platform/user.h>

#include "support/Tools.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace Vartel::Testing {
namespace {

// Checks window questions, screen metrics and grabs by asking the same X server over two separate
// routes: a test client makes windows and properties, and the platform calls must then report
// exactly what the client made. The fixture's tests use one shared server and destroy their
// windows afterwards, while the tests that resize, kill or hide a server work outside the fixture.
// A server has to be running before the client connects and before dwmapi.dll is loaded. Expected
// pixels come from the client's own colours and masks, and outputs are filled with a marker value
// first, so that a failed call which still wrote something shows.
const Quadrants kColours = {{0xF0, 0x1C, 0x3A}, {0x2B, 0xD6, 0x47}, {0x35, 0x49, 0xE2}, {0xC5, 0xB3, 0x0F}};
// No window here is ever placed at these coordinates, so an output that still equals this was not
// written at all, not even with zeros.
constexpr RECT kUntouched = {-12345, -12345, -12345, -12345};

// Right and bottom are exclusive, as in any RECT: Xywh(100, 80, 320, 200) is {100, 80, 420, 280}.
RECT Xywh(int x, int y, int w, int h) { return RECT{x, y, x + w, y + h}; }

// The module's entry, reached as the recorder reaches it.
PFN_DwmGetWindowAttribute LoadDwm() {
  // Loading needs a server that answers and gives null without one, so callers set up the server
  // first and assert on the result.
  HMODULE module = LoadLibraryW(L"dwmapi.dll");
  if (module == nullptr) return nullptr;
  // The step through void (*)() is there because compilers that warn about casts between unlike
  // function types accept that type as a neutral one.
  return reinterpret_cast<PFN_DwmGetWindowAttribute>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "DwmGetWindowAttribute")));
}

// Sets DISPLAY (or removes it, for null) while it lives.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const char* value) {
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv or unsetenv has run.
    if (const char* d = std::getenv("DISPLAY")) m_previous = d;
    if (value != nullptr) {
      ::setenv("DISPLAY", value, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  ~ScopedDisplay() {
    // A variable that was not set before is removed again instead of being set to an empty string,
    // which is a different state.
    if (m_previous) {
      ::setenv("DISPLAY", m_previous->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

 private:
  // Empty when DISPLAY was not set at all.
  std::optional<std::string> m_previous;
};

class WindowQuery : public ::testing::Test {
 protected:
  // The order matters: the client needs the server to connect to, and the module loads only while
  // a server answers. A skip or a failed assertion leaves the later members null, and the test
  // body does not run.
  void SetUp() override {
    if (!XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    XvfbServer& server = SharedXvfb("1920x1080x24");
    ASSERT_TRUE(server.ok()) << server.error();
    m_client = std::make_unique<XTestClient>();
    ASSERT_TRUE(m_client->ok());
    m_dwm = LoadDwm();
    ASSERT_NE(m_dwm, nullptr);
  }

  void TearDown() override {
    // GoogleTest calls this after a skipped or failed SetUp too. The list is empty then, so the
    // null client is not touched. The shared server lives on after the test, so windows left here
    // could cover those of a later one.
    for (uint32_t w : m_windows) m_client->DestroyWindow(w);
  }

  // Makes a window of the given inner size and notes it for TearDown. It uses EXPECT because
  // ASSERT cannot be used in a function that returns a value; on failure the caller gets 0, which
  // is not noted.
  uint32_t Show(const RECT& r, const WindowOptions& o = {}) {
    uint32_t w = m_client->CreateWindow(r.left, r.top, r.right - r.left, r.bottom - r.top, kColours, o);
    EXPECT_NE(w, 0u);
    if (w != 0) m_windows.push_back(w);
    return w;
  }

  std::unique_ptr<XTestClient> m_client;
  PFN_DwmGetWindowAttribute m_dwm = nullptr;
  // Windows that TearDown destroys. A test that destroys one itself has to take it out of the
  // list.
  std::vector<uint32_t> m_windows;
};

TEST_F(WindowQuery, WindowRectIsThePlaceOnTheRoot) {
  const struct {
    const char* description;
    RECT placed;
    // X places a window by the outer corner of its border but gives its size without the border.
    // With a border of 5, a 100x50 window therefore stays at 300,300 and covers 100 + 2 * 5 = 110
    // by 50 + 2 * 5 = 60.
    int border;
    RECT want;
  } cases[] = {
      {"inside the screen", Xywh(100, 80, 320, 200), 0, Xywh(100, 80, 320, 200)},
      {"above and left of the origin", Xywh(-50, -30, 200, 100), 0, Xywh(-50, -30, 200, 100)},
      {"past the right and bottom edges", Xywh(1800, 1000, 300, 200), 0, Xywh(1800, 1000, 300, 200)},
      {"wholly off the screen", Xywh(-500, 2000, 100, 100), 0, Xywh(-500, 2000, 100, 100)},
      {"with a border, which is part of it", Xywh(300, 300, 100, 50), 5, Xywh(300, 300, 110, 60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    WindowOptions o;
    o.borderWidth = c.border;
    uint32_t w = Show(c.placed, o);
    RECT rect = kUntouched;
    EXPECT_TRUE(GetWindowRect(AsHwnd(w), &rect));
    EXPECT_EQ(rect, c.want);
    // Without frame extents, the visible bounds are the same rectangle.
    RECT bounds = kUntouched;
    EXPECT_EQ(m_dwm(AsHwnd(w), DWMWA_EXTENDED_FRAME_BOUNDS, &bounds, sizeof bounds), S_OK);
    EXPECT_EQ(bounds, c.want);
  }
}

TEST_F(WindowQuery, ZoomedOnlyWhenMaximisedBothWays) {
  const struct {
    const char* description;
    std::vector<std::string> states;  // empty: no property at all
    // The type the property is stored under. The same two atoms count when stored as ATOM and not
    // when stored as CARDINAL, so the answer has to depend on the type as well as on the values.
    const char* type;
    BOOL want;
  } cases[] = {
      {"no state", {}, "ATOM", FALSE},
      {"vertically only", {"_NET_WM_STATE_MAXIMIZED_VERT"}, "ATOM", FALSE},
      {"horizontally only", {"_NET_WM_STATE_MAXIMIZED_HORZ"}, "ATOM", FALSE},
      {"full screen, not maximised", {"_NET_WM_STATE_FULLSCREEN"}, "ATOM", FALSE},
      {"both ways", {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}, "ATOM", TRUE},
      {"both ways among other states",
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_MAXIMIZED_VERT"},
       "ATOM",
       TRUE},
      {"both atoms in a property that is not a list of atoms",
       {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"},
       "CARDINAL",
       FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // Each row gets a new window, so no state carries over from the row before.
    uint32_t w = Show(Xywh(100, 100, 200, 100));
    if (!c.states.empty()) {
      std::vector<uint32_t> atoms;
      for (const auto& s : c.states) atoms.push_back(m_client->Atom(s));
      m_client->SetProperty(w, "_NET_WM_STATE", c.type, 32, atoms.data(), static_cast<uint32_t>(atoms.size()));
    }
    EXPECT_EQ(IsZoomed(AsHwnd(w)), c.want);
  }
}

TEST_F(WindowQuery, FrameBoundsFollowTheExtentsProperties) {
  // One property to set on the window, with its values as 32-bit items.
  struct Property {
    const char* name;
    const char* type;
    std::vector<uint32_t> values;
  };
  const RECT placed = Xywh(200, 150, 400, 300);  // {200, 150, 600, 450}
  const struct {
    const char* description;
    std::vector<Property> properties;
    // Values are ordered left, right, top, bottom, unlike a RECT. A frame grows the window: {1, 2,
    // 20, 5} gives 200 - 1 = 199, 150 - 20 = 130, 600 + 2 = 602 and 450 + 5 = 455. Shadows shrink
    // it: {10, 12, 8, 14} gives 210, 158, 588 and 436. With shadows of 300 on each side, left is
    // 500 and top 450, while right would be 300 and bottom 150; these two are raised to left and
    // top, which makes the rectangle empty.
    RECT want;
  } cases[] = {
      {"no extents: the window itself", {}, placed},
      {"a window manager's frame is added (left, right, top, bottom)",
       {{"_NET_FRAME_EXTENTS", "CARDINAL", {1, 2, 20, 5}}},
       RECT{199, 130, 602, 455}},
      {"client-side shadows are taken off",
       {{"_GTK_FRAME_EXTENTS", "CARDINAL", {10, 12, 8, 14}}},
       RECT{210, 158, 588, 436}},
      {"client-side shadows win over a frame",
       {{"_NET_FRAME_EXTENTS", "CARDINAL", {1, 2, 20, 5}}, {"_GTK_FRAME_EXTENTS", "CARDINAL", {10, 12, 8, 14}}},
       RECT{210, 158, 588, 436}},
      {"extents of fewer than four values are ignored", {{"_NET_FRAME_EXTENTS", "CARDINAL", {1, 2}}}, placed},
      {"shadows of the wrong type are ignored, the frame counts",
       {{"_GTK_FRAME_EXTENTS", "INTEGER", {10, 12, 8, 14}}, {"_NET_FRAME_EXTENTS", "CARDINAL", {1, 2, 20, 5}}},
       RECT{199, 130, 602, 455}},
      {"shadows wider than the window leave an empty rectangle, never an inverted one",
       {{"_GTK_FRAME_EXTENTS", "CARDINAL", {300, 300, 300, 300}}},
       RECT{500, 450, 500, 450}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    uint32_t w = Show(placed);
    for (const Property& p : c.properties) {
      m_client->SetProperty(w, p.name, p.type, 32, p.values.data(), static_cast<uint32_t>(p.values.size()));
    }
    RECT bounds = kUntouched;
    EXPECT_EQ(m_dwm(AsHwnd(w), DWMWA_EXTENDED_FRAME_BOUNDS, &bounds, sizeof bounds), S_OK);
    EXPECT_EQ(bounds, c.want);
    // The window's own rectangle does not depend on them.
    RECT rect = kUntouched;
    EXPECT_TRUE(GetWindowRect(AsHwnd(w), &rect));
    EXPECT_EQ(rect, placed);
  }
}

TEST_F(WindowQuery, FrameBoundsRefuseOtherAttributesAndSizes) {
  uint32_t w = Show(Xywh(100, 100, 200, 100));
  const struct {
    const char* description;
    DWORD attribute;
    // Only the exact size of a RECT is accepted: a larger buffer is refused just as a shorter one
    // is.
    DWORD size;
    bool nullBuffer;
  } cases[] = {
      {"attribute 0", 0, sizeof(RECT), false},
      {"attribute 1 (rendering policy)", 1, sizeof(RECT), false},
      {"attribute 14 (cloaked)", 14, sizeof(RECT), false},
      {"attribute past all known", 0xFFFFFFFF, sizeof(RECT), false},
      {"buffer of 8 bytes", DWMWA_EXTENDED_FRAME_BOUNDS, 8, false},
      {"buffer of 15 bytes", DWMWA_EXTENDED_FRAME_BOUNDS, 15, false},
      {"buffer of 32 bytes", DWMWA_EXTENDED_FRAME_BOUNDS, 32, false},
      {"no buffer", DWMWA_EXTENDED_FRAME_BOUNDS, sizeof(RECT), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // Two rectangles, so that the row claiming 32 bytes has that much memory behind it, and a
    // write past the first one would show in the second.
    RECT buffer[2] = {kUntouched, kUntouched};
    HRESULT hr = m_dwm(AsHwnd(w), c.attribute, c.nullBuffer ? nullptr : buffer, c.size);
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(buffer[0], kUntouched);
    EXPECT_EQ(buffer[1], kUntouched);
  }
}

TEST_F(WindowQuery, WindowsThatDoNotExistFail) {
  uint32_t gone = Show(Xywh(100, 100, 200, 100));
  m_client->DestroyWindow(gone);
  // The list held only this window, which is already destroyed, so TearDown must not destroy it
  // again.
  m_windows.clear();
  const struct {
    const char* description;
    HWND hwnd;
  } cases[] = {
      {"a destroyed window", AsHwnd(gone)},
      {"the null window", nullptr},
      {"an id the server never gave out", AsHwnd(0x1FFFFFF7u)},
      {"a value wider than any window id", reinterpret_cast<HWND>(static_cast<uintptr_t>(0x100000000ull | gone))},
  };
  // The capture works on the file descriptor, so it also catches what a C library prints, not just
  // std::cerr. It has to be ended by GetCapturedStderr before another one can begin.
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    RECT rect = kUntouched;
    EXPECT_FALSE(GetWindowRect(c.hwnd, &rect));
    EXPECT_EQ(rect, kUntouched);
    EXPECT_FALSE(IsZoomed(c.hwnd));
    RECT bounds = kUntouched;
    EXPECT_TRUE(FAILED(m_dwm(c.hwnd, DWMWA_EXTENDED_FRAME_BOUNDS, &bounds, sizeof bounds)));
    EXPECT_EQ(bounds, kUntouched);
  }
  // X errors come back to the caller; nothing is printed into the host.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // And the connection still answers for live windows.
  uint32_t live = Show(Xywh(10, 20, 30, 40));
  RECT rect = kUntouched;
  EXPECT_TRUE(GetWindowRect(AsHwnd(live), &rect));
  EXPECT_EQ(rect, Xywh(10, 20, 30, 40));
}

TEST_F(WindowQuery, SystemMetricsGiveTheRootSize) {
  EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 1920);
  EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), 1080);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1080);
  // Zero is also the answer when there is no server, so a caller cannot tell an unsupported index
  // from a failure by the value alone.
  for (int unknown : {-1, 2, 80, 1000}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(GetSystemMetrics(unknown), 0);
  }
}

// Queries from several threads at once are answered one at a time, each
// with its own window's answer.
TEST_F(WindowQuery, QueriesFromManyThreads) {
  std::vector<uint32_t> windows;
  // Each window has its own place and size, so an answer meant for another thread cannot pass:
  // window 3 is at 300,150 and measures 83x63. They are made before the threads start because Show
  // changes the fixture's list without a lock.
  for (int i = 0; i < 4; ++i) windows.push_back(Show(Xywh(100 * i, 50 * i, 80 + i, 60 + i)));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the thread runs. Everything
    // else is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 100; ++n) {
        RECT rect = kUntouched, bounds = kUntouched;
        if (!GetWindowRect(AsHwnd(windows[i]), &rect) || !(rect == Xywh(100 * i, 50 * i, 80 + i, 60 + i))) ++wrong;
        if (m_dwm(AsHwnd(windows[i]), DWMWA_EXTENDED_FRAME_BOUNDS, &bounds, sizeof bounds) != S_OK ||
            !(bounds == rect)) {
          ++wrong;
        }
        if (IsZoomed(AsHwnd(windows[i])) || GetSystemMetrics(SM_CXVIRTUALSCREEN) != 1920) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

// Recorders on several threads, each with its own display context, grab at
// the same time as one of them shares its context with another thread.
TEST_F(WindowQuery, GrabsFromManyThreads) {
  uint32_t w = Show(Xywh(0, 0, 320, 200));
  ASSERT_NE(w, 0u);
  HDC shared = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
  ASSERT_NE(shared, nullptr);
  const DibFormat& f = kDibFormats[2];  // 24-bit bottom-up
  // Worked out once, before the threads start, so that they do not use the client's connection.
  const uint32_t topLeft = GrabbedPixel(m_client->PixelOf(kColours.topLeft), m_client->ScreenMasks(), f);
  const uint32_t bottomRight = GrabbedPixel(m_client->PixelOf(kColours.bottomRight), m_client->ScreenMasks(), f);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Threads 0 and 1 make their own context; threads 2 and 3 leave this null and both grab
      // through the shared one.
      HDC own = i < 2 ? CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr) : nullptr;
      HDC screen = own != nullptr ? own : shared;
      // The 320x200 window is halved to 160x100. Pixel 10,10 then comes from around 20,20 and
      // pixel 150,90 from around 300,180, both far from the edges between the colours, so the way
      // the scaling blends neighbours does not affect the check.
      const DibInfo info = MakeDibInfo(f, 160, 100);
      void* bits = nullptr;
      HBITMAP bmp =
          CreateDIBSection(nullptr, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
      HDC mem = CreateCompatibleDC(screen);
      HGDIOBJ previous = SelectObject(mem, bmp);
      for (int n = 0; n < 30; ++n) {
        if (!StretchBlt(mem, 0, 0, 160, 100, screen, 0, 0, 320, 200, SRCCOPY | CAPTUREBLT) ||
            ReadDibPixel(bits, f, 160, 100, 10, 10) != topLeft ||
            ReadDibPixel(bits, f, 160, 100, 150, 90) != bottomRight) {
          ++wrong;
        }
      }
      // The bitmap is taken out of the context first, since GDI does not delete a bitmap that is
      // still selected.
      SelectObject(mem, previous);
      DeleteObject(bmp);
      DeleteDC(mem);
      if (own != nullptr) DeleteDC(own);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  // Deleted only after the join, because two of the threads grab through it.
  DeleteDC(shared);
}

// Grabs and window queries ask the server afresh: after the root shrinks,
// the metrics give the new size and a display context made before clips to it.
TEST(ScreenResize, MetricsAndGrabsFollowTheRoot) {
  if (!XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
  if (!HaveProgram("xrandr")) GTEST_SKIP() << "xrandr is not installed";
  // A server of its own, since the shared one must keep the 1920x1080 that the fixture's tests
  // expect.
  XvfbServer server("1920x1080x24");
  ASSERT_TRUE(server.ok()) << server.error();
  XTestClient client;
  ASSERT_TRUE(client.ok());
  HDC screen = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
  ASSERT_NE(screen, nullptr);
  // Asked once before the resize, so that a size remembered from this call would show up below.
  ASSERT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 1920);

  // Xvfb lets the frame buffer shrink below its one mode, and xrandr reports
  // an error about the output while doing it; what counts is the new size.
  RunCommand({"xrandr", "--fb", "1280x720"});
  if (client.RootWidth() != 1280) GTEST_SKIP() << "this Xvfb does not resize its screen";
  EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 1280);
  EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), 720);

  // The window ends exactly at the new root's corner: 1100 + 180 = 1280 and 500 + 220 = 720.
  uint32_t w = client.CreateWindow(1100, 500, 180, 220, kColours);
  ASSERT_NE(w, 0u);
  const DibFormat& f = kDibFormats[5];  // 32-bit top-down
  const DibInfo info = MakeDibInfo(f, 200, 200);
  void* bits = nullptr;
  HBITMAP bmp =
      CreateDIBSection(nullptr, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC mem = CreateCompatibleDC(screen);
  HGDIOBJ previous = SelectObject(mem, bmp);
  // The source starts at 1200,600, so only its first 80 columns and 120 rows are on the screen.
  // Column 79 reads x = 1279, and column 80 would read 1280, which is outside. The call still
  // succeeds.
  EXPECT_TRUE(BitBlt(mem, 0, 0, 200, 200, screen, 1200, 600, SRCCOPY));
  SelectObject(mem, previous);
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 200; ++x) {
      const int sx = 1200 + x, sy = 600 + y;
      // Outside the screen: black, opaque.
      uint32_t want = GrabbedPixel(0, client.ScreenMasks(), f);
      if (sx < 1280 && sy < 720) {
        want = GrabbedPixel(client.PixelOf(kColours.At(sx - 1100, sy - 500, 180, 220)), client.ScreenMasks(), f);
      }
      // ASSERT stops at the first wrong pixel; the loop compares 40,000 of them.
      ASSERT_EQ(ReadDibPixel(bits, f, 200, 200, x, y), want) << "at " << x << "," << y;
    }
  }
  DeleteDC(mem);
  DeleteObject(bmp);
  DeleteDC(screen);
}

// Without a reachable X server, nothing that needs one works, and nothing
// that does not need one stops working.
TEST(NoServer, EverythingScreenRelatedFailsQuietly) {
  ScopedDisplay noDisplay(nullptr);
  EXPECT_EQ(CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr), nullptr);
  RECT rect = kUntouched;
  EXPECT_FALSE(GetWindowRect(AsHwnd(0x200001), &rect));
  EXPECT_EQ(rect, kUntouched);
  EXPECT_FALSE(IsZoomed(AsHwnd(0x200001)));
  for (int index : {SM_CXSCREEN, SM_CYSCREEN, SM_CXVIRTUALSCREEN, SM_CYVIRTUALSCREEN}) {
    EXPECT_EQ(GetSystemMetrics(index), 0);
  }
  EXPECT_EQ(LoadLibraryW(L"dwmapi.dll"), nullptr);
  // Read straight after the failed load, before another call can replace the error.
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  // Memory contexts and DIB sections need no server.
  HDC a = CreateCompatibleDC(nullptr);
  HDC b = CreateCompatibleDC(nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const DibFormat& f = kDibFormats[2];  // 24-bit bottom-up
  const DibInfo info = MakeDibInfo(f, 8, 4);
  void* srcBits = nullptr;
  void* dstBits = nullptr;
  HBITMAP src = CreateDIBSection(a, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, &srcBits, nullptr, 0);
  HBITMAP dst = CreateDIBSection(b, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, &dstBits, nullptr, 0);
  ASSERT_NE(src, nullptr);
  ASSERT_NE(dst, nullptr);
  // Pixel 3,1 is off both middle lines of the 8x4 bitmap, so a mirrored copy would put it at
  // column 4 or row 2 and fail the check.
  WriteDibPixel(srcBits, f, 8, 4, 3, 1, 0x123456);
  HGDIOBJ oldA = SelectObject(a, src);
  HGDIOBJ oldB = SelectObject(b, dst);
  EXPECT_TRUE(BitBlt(b, 0, 0, 8, 4, a, 0, 0, SRCCOPY));
  EXPECT_EQ(ReadDibPixel(dstBits, f, 8, 4, 3, 1), 0x123456u);
  SelectObject(a, oldA);
  SelectObject(b, oldB);
  DeleteObject(src);
  DeleteObject(dst);
  DeleteDC(a);
  DeleteDC(b);
}

// A server that goes away under a display context, a module entry and the
// window queries: they fail, the process lives on, and once a server is back
// on $DISPLAY everything answers again.
TEST(ServerGone, FailuresUntilAServerIsBack) {
  if (!XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
  // Held by pointer so that the test can destroy this server and start another one halfway
  // through.
  auto server = std::make_unique<XvfbServer>("1920x1080x24");
  ASSERT_TRUE(server->ok()) << server->error();
  HDC screen = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
  ASSERT_NE(screen, nullptr);
  PFN_DwmGetWindowAttribute dwm = LoadDwm();
  ASSERT_NE(dwm, nullptr);
  uint32_t w = 0;
  bool numberHeld = false;
  {
    XTestClient client;
    ASSERT_TRUE(client.ok());
    w = client.CreateWindow(100, 100, 64, 64, kColours);
    ASSERT_NE(w, 0u);
    // Killed while the client is still connected. The result tells whether the dead server's
    // display number is still kept from others, and decides below whether DISPLAY has to go.
    numberHeld = server->Kill();  // the client's connection breaks with it
  }

  const DibFormat& f = kDibFormats[4];
  const DibInfo info = MakeDibInfo(f, 64, 64);
  void* bits = nullptr;
  HBITMAP bmp =
      CreateDIBSection(nullptr, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC mem = CreateCompatibleDC(nullptr);
  HGDIOBJ previous = SelectObject(mem, bmp);
  // Any byte that a failed grab wrote would differ from this pattern.
  std::memset(bits, 0xA5, DibStride(64, 32) * 64);

  {
    // Should another server have taken the dead one's number, DISPLAY goes,
    // so that reconnecting still finds nothing.
    std::optional<ScopedDisplay> noDisplay;
    // Made only when needed, and gone at the end of this block. It must not live longer: its
    // destructor would put the old DISPLAY back over the one the next server sets.
    if (!numberHeld) noDisplay.emplace(nullptr);
    for (int round = 0; round < 2; ++round) {  // a second call on the broken connection too
      SCOPED_TRACE(round);
      EXPECT_FALSE(BitBlt(mem, 0, 0, 64, 64, screen, 100, 100, SRCCOPY));
      // The whole screen scaled down with the pointer, as a recorder grabs it.
      const BOOL cursorWas = VartelSetScreenCursor(TRUE);
      EXPECT_FALSE(StretchBlt(mem, 0, 0, 64, 64, screen, 0, 0, 1920, 1080, SRCCOPY | CAPTUREBLT));
      // The setting outlasts the call, so the former value is put back to keep the pointer out of
      // later grabs.
      VartelSetScreenCursor(cursorWas);
      RECT rect = kUntouched;
      EXPECT_FALSE(GetWindowRect(AsHwnd(w), &rect));
      EXPECT_FALSE(IsZoomed(AsHwnd(w)));
      EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 0);
      EXPECT_TRUE(FAILED(dwm(AsHwnd(w), DWMWA_EXTENDED_FRAME_BOUNDS, &rect, sizeof rect)));
      EXPECT_EQ(rect, kUntouched);
      // The module was loaded before the server died, yet loading it again fails: each load
      // depends on a server that answers now.
      EXPECT_EQ(LoadLibraryW(L"dwmapi.dll"), nullptr);
    }
  }
  EXPECT_EQ(ReadDibPixel(bits, f, 64, 64, 0, 0), 0xA5A5A5A5u);  // a failed grab draws nothing

  server.reset();  // gives DISPLAY back before the next server takes it
  // A different size from the first server, so that 1280 can only come from the new one and not
  // from a remembered answer.
  server = std::make_unique<XvfbServer>("1280x720x24");
  ASSERT_TRUE(server->ok()) << server->error();
  XTestClient client;
  ASSERT_TRUE(client.ok());
  uint32_t again = client.CreateWindow(10, 10, 64, 64, kColours);
  ASSERT_NE(again, 0u);
  // This is the same display context that was made on the dead server; it has to connect again by
  // itself.
  EXPECT_TRUE(BitBlt(mem, 0, 0, 64, 64, screen, 10, 10, SRCCOPY));
  EXPECT_EQ(ReadDibPixel(bits, f, 64, 64, 0, 0),
            GrabbedPixel(client.PixelOf(kColours.topLeft), client.ScreenMasks(), f));
  EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 1280);
  RECT rect = kUntouched;
  EXPECT_TRUE(GetWindowRect(AsHwnd(again), &rect));
  EXPECT_EQ(rect, Xywh(10, 10, 64, 64));
  EXPECT_NE(LoadLibraryW(L"dwmapi.dll"), nullptr);

  SelectObject(mem, previous);
  DeleteObject(bmp);
  DeleteDC(mem);
  DeleteDC(screen);
}

// The display context is a source only, and only plain copies are drawn.
TEST_F(WindowQuery, DisplayContextRules) {
  HDC screen = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(CreateDCW(L"PRINTER", nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(CreateDCW(nullptr, nullptr, nullptr, nullptr), nullptr);
  // The device name is matched without regard to case.
  HDC lower = CreateDCW(L"display", nullptr, nullptr, nullptr);
  EXPECT_NE(lower, nullptr);
  DeleteDC(lower);

  const DibFormat& f = kDibFormats[4];
  const DibInfo info = MakeDibInfo(f, 16, 16);
  void* bits = nullptr;
  HBITMAP bmp =
      CreateDIBSection(nullptr, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC mem = CreateCompatibleDC(screen);
  HGDIOBJ previous = SelectObject(mem, bmp);
  EXPECT_EQ(SelectObject(screen, bmp), nullptr);  // nothing is selected into the screen
  std::memset(bits, 0xA5, DibStride(16, 32) * 16);
  // Each row departs in one respect from a plain 16x16 copy, so the refusal is due to that. GDI
  // mirrors the image for sizes of opposite sign; here negative sizes are refused.
  const struct {
    const char* description;
    HDC target;
    int w, h, sw, sh;
    DWORD rop;
  } refused[] = {
      {"into the screen", screen, 16, 16, 16, 16, SRCCOPY},
      {"zero target width", mem, 0, 16, 16, 16, SRCCOPY},
      {"negative target height", mem, 16, -16, 16, 16, SRCCOPY},
      {"zero source height", mem, 16, 16, 16, 0, SRCCOPY},
      {"negative source width", mem, 16, 16, -16, 16, SRCCOPY},
      {"an inverting raster operation", mem, 16, 16, 16, 16, 0x00330008 /* NOTSRCCOPY */},
      {"an OR raster operation", mem, 16, 16, 16, 16, 0x00EE0086 /* SRCPAINT */},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.description);
    EXPECT_FALSE(StretchBlt(c.target, 0, 0, c.w, c.h, screen, 0, 0, c.sw, c.sh, c.rop));
    // The first and the last pixel are both checked, so a partial draw from either end of the
    // bitmap would show.
    EXPECT_EQ(ReadDibPixel(bits, f, 16, 16, 0, 0), 0xA5A5A5A5u);
    EXPECT_EQ(ReadDibPixel(bits, f, 16, 16, 15, 15), 0xA5A5A5A5u);
  }
  SelectObject(mem, previous);
  DeleteObject(bmp);
  DeleteDC(mem);
  DeleteDC(screen);
}

}  // namespace
}  // namespace Vartel::Testing
