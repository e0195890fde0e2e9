// Under a real reparenting window manager (openbox): the window rectangle is
// the frame, the visible bounds are the client plus the frame extents openbox
// sets, and a maximise openbox carries out shows in IsZoomed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <vartel/platform/dwm.h>
#include <vartel/platform/gdi.h>
#include <vartel/platform/system.h>
#include <vartel/platform/user.h>

#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace Vartel::Testing {
namespace {

constexpr const char* kSystemConfig = "/etc/xdg/openbox/rc.xml";

const Quadrants kColours = {{0xF0, 0x1C, 0x3A}, {0x2B, 0xD6, 0x47}, {0x35, 0x49, 0xE2}, {0xC5, 0xB3, 0x0F}};

class Openbox : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!XvfbServer::Installed() || !HaveProgram("openbox")) return;
    s_server = std::make_unique<XvfbServer>("1920x1080x24");
    if (!s_server->ok()) return;
    // Openbox announces itself on the root before it handles requests to map
    // windows; the command it runs at the end of its start-up tells when it
    // does.
    char ready[] = "/tmp/vartel-openbox-XXXXXX";
    int fd = ::mkstemp(ready);
    if (fd < 0) return;
    ::close(fd);
    ::unlink(ready);
    std::vector<std::string> argv = {"openbox", "--sm-disable", "--startup", std::string("touch ") + ready};
    // The system's configuration, not the user's, so that frames look alike
    // on every machine.
    if (::access(kSystemConfig, R_OK) == 0) argv.insert(argv.end(), {"--config-file", kSystemConfig});
    s_manager = std::make_unique<ChildProcess>();
    if (!s_manager->Start(argv)) return;
    XTestClient client;
    s_running = client.ok() && client.WaitUntil([&] { return ::access(ready, F_OK) == 0 && client.ManagerRunning(); });
    ::unlink(ready);
  }

  static void TearDownTestSuite() {
    s_manager.reset();
    s_server.reset();
  }

  void SetUp() override {
    if (!XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    if (!HaveProgram("openbox")) GTEST_SKIP() << "openbox is not installed";
    ASSERT_TRUE(s_server->ok()) << s_server->error();
    ASSERT_TRUE(s_running) << "openbox did not start; it printed:\n" << s_manager->Log();
    m_client = std::make_unique<XTestClient>();
    ASSERT_TRUE(m_client->ok());
    m_dwm = reinterpret_cast<PFN_DwmGetWindowAttribute>(
        reinterpret_cast<void (*)()>(GetProcAddress(LoadLibraryW(L"dwmapi.dll"), "DwmGetWindowAttribute")));
    ASSERT_NE(m_dwm, nullptr);
  }

  void TearDown() override {
    if (m_window != 0) m_client->DestroyWindow(m_window);
  }

  // A managed window: openbox has put it in a frame and announced the frame's
  // extents.
  void ShowManaged() {
    WindowOptions o;
    o.overrideRedirect = false;
    m_window = m_client->CreateWindow(300, 200, 400, 300, kColours, o);
    ASSERT_NE(m_window, 0u) << "openbox did not map the window; it printed:\n" << s_manager->Log();
    ASSERT_TRUE(m_client->WaitUntil([&] {
      return m_client->Parent(m_window) != m_client->Root() &&
             m_client->Cardinals(m_window, "_NET_FRAME_EXTENTS").size() == 4;
    })) << "openbox did not frame the window";
  }

  std::unique_ptr<XTestClient> m_client;
  PFN_DwmGetWindowAttribute m_dwm = nullptr;
  uint32_t m_window = 0;

  static inline std::unique_ptr<XvfbServer> s_server;
  static inline std::unique_ptr<ChildProcess> s_manager;
  static inline bool s_running = false;
};

TEST_F(Openbox, WindowRectIsTheFrameAndBoundsAddTheExtents) {
  ASSERT_NO_FATAL_FAILURE(ShowManaged());
  RECT frame, client;
  ASSERT_TRUE(m_client->TopLevelRect(m_window, &frame));
  ASSERT_TRUE(m_client->RectOnRoot(m_window, &client));
  const std::vector<uint32_t> e = m_client->Cardinals(m_window, "_NET_FRAME_EXTENTS");  // left, right, top, bottom
  ASSERT_GT(e[0] + e[1] + e[2] + e[3], 0u) << "openbox framed the window without any decoration";
  ASSERT_FALSE(frame == client);

  RECT rect{};
  EXPECT_TRUE(GetWindowRect(AsHwnd(m_window), &rect));
  EXPECT_EQ(rect, frame);

  RECT bounds{};
  ASSERT_EQ(m_dwm(AsHwnd(m_window), DWMWA_EXTENDED_FRAME_BOUNDS, &bounds, sizeof bounds), S_OK);
  const RECT want{client.left - static_cast<LONG>(e[0]), client.top - static_cast<LONG>(e[2]),
                  client.right + static_cast<LONG>(e[1]), client.bottom + static_cast<LONG>(e[3])};
  EXPECT_EQ(bounds, want);
  // Openbox's frame is exactly the client with its extents around it.
  EXPECT_EQ(bounds, frame);
}

// The client area inside openbox's frame is grabbed as the window shows it.
TEST_F(Openbox, ClientAreaGrabsAsDrawn) {
  ASSERT_NO_FATAL_FAILURE(ShowManaged());
  RECT client;
  ASSERT_TRUE(m_client->RectOnRoot(m_window, &client));
  HDC screen = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
  ASSERT_NE(screen, nullptr);
  const int w = client.right - client.left, h = client.bottom - client.top;
  const DibFormat& f = kDibFormats[2];  // 24-bit bottom-up
  const DibInfo info = MakeDibInfo(f, w, h);
  void* bits = nullptr;
  HBITMAP bmp =
      CreateDIBSection(nullptr, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC mem = CreateCompatibleDC(screen);
  HGDIOBJ previous = SelectObject(mem, bmp);
  EXPECT_TRUE(BitBlt(mem, 0, 0, w, h, screen, client.left, client.top, SRCCOPY | CAPTUREBLT));
  SelectObject(mem, previous);
  int mismatches = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t want = GrabbedPixel(m_client->PixelOf(kColours.At(x, y, w, h)), m_client->ScreenMasks(), f);
      if (ReadDibPixel(bits, f, w, h, x, y) != want) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
  DeleteDC(mem);
  DeleteObject(bmp);
  DeleteDC(screen);
}

TEST_F(Openbox, MaximiseShowsInIsZoomed) {
  ASSERT_NO_FATAL_FAILURE(ShowManaged());
  EXPECT_FALSE(IsZoomed(AsHwnd(m_window)));

  auto maximised = [&] {
    const auto states = m_client->AtomNames(m_window, "_NET_WM_STATE");
    bool vert = false, horz = false;
    for (const auto& s : states) {
      vert = vert || s == "_NET_WM_STATE_MAXIMIZED_VERT";
      horz = horz || s == "_NET_WM_STATE_MAXIMIZED_HORZ";
    }
    return vert && horz;
  };
  m_client->RequestMaximize(m_window, true);
  ASSERT_TRUE(m_client->WaitUntil(maximised)) << "openbox did not maximise the window";
  EXPECT_TRUE(IsZoomed(AsHwnd(m_window)));
  // The frame now spans the screen's width, and GetWindowRect follows it.
  RECT frame, rect{};
  ASSERT_TRUE(m_client->WaitUntil(
      [&] { return m_client->TopLevelRect(m_window, &frame) && frame.right - frame.left == m_client->RootWidth(); }));
  EXPECT_TRUE(GetWindowRect(AsHwnd(m_window), &rect));
  EXPECT_EQ(rect, frame);

  m_client->RequestMaximize(m_window, false);
  ASSERT_TRUE(m_client->WaitUntil([&] { return !maximised(); }));
  EXPECT_FALSE(IsZoomed(AsHwnd(m_window)));
}

}  // namespace
}  // namespace Vartel::Testing
