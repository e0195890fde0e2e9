// An X server that stops answering without going away (stopped with
// SIGSTOP, as a hung server is): grabs, window questions and new connections
// fail instead of waiting for it, from one thread or many, and once the
// server answers again everything works again on new connections. Every call
// runs under a generous hang limit, so a call that waits without end fails
// the test instead of hanging it; nothing is timed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vartel/platform/dwm.h>
#include <vartel/platform/gdi.h>
#include <vartel/platform/system.h>
#include <vartel/platform/user.h>

#include "platform/x11/BoundedCall.h"
#include "support/DibTestModel.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace Vartel::Testing {
namespace {

const Quadrants kColours = {{0xF0, 0x1C, 0x3A}, {0x2B, 0xD6, 0x47}, {0x35, 0x49, 0xE2}, {0xC5, 0xB3, 0x0F}};
constexpr RECT kUntouched = {-12345, -12345, -12345, -12345};
constexpr int kRootWidth = 640;
constexpr int kRootHeight = 480;
// The test window, in root coordinates.
constexpr RECT kPlace = {40, 30, 104, 78};
constexpr int kWidth = kPlace.right - kPlace.left;
constexpr int kHeight = kPlace.bottom - kPlace.top;
const DibFormat& kFormat = kDibFormats[4];  // 32-bit bottom-up
constexpr uint8_t kFill = 0xA5;             // what a grab that draws nothing leaves

PFN_DwmGetWindowAttribute LoadDwm() {
  HMODULE module = LoadLibraryW(L"dwmapi.dll");
  if (module == nullptr) return nullptr;
  return reinterpret_cast<PFN_DwmGetWindowAttribute>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "DwmGetWindowAttribute")));
}

// A DIB section (of the test window's size unless told), selected into a
// memory context.
class Canvas {
 public:
  explicit Canvas(int width = kWidth, int height = kHeight) : m_width(width), m_height(height) {
    const DibInfo info = MakeDibInfo(kFormat, width, height);
    m_dc = CreateCompatibleDC(nullptr);
    m_bitmap = CreateDIBSection(m_dc, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, &m_bits, nullptr, 0);
    if (m_dc != nullptr && m_bitmap != nullptr) m_previous = SelectObject(m_dc, m_bitmap);
  }
  ~Canvas() {
    if (m_previous != nullptr) SelectObject(m_dc, m_previous);
    if (m_bitmap != nullptr) DeleteObject(m_bitmap);
    if (m_dc != nullptr) DeleteDC(m_dc);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  bool ok() const { return m_previous != nullptr; }
  HDC dc() const { return m_dc; }
  void Fill() const { std::memset(m_bits, kFill, Bytes()); }
  bool Untouched() const {
    const auto* p = static_cast<const uint8_t*>(m_bits);
    for (size_t i = 0; i < Bytes(); ++i) {
      if (p[i] != kFill) return false;
    }
    return true;
  }
  // Pixels that differ from want, row by row from the top.
  int Mismatches(const std::vector<uint32_t>& want) const {
    int mismatches = 0;
    for (int y = 0; y < m_height; ++y) {
      for (int x = 0; x < m_width; ++x) {
        if (ReadDibPixel(m_bits, kFormat, m_width, m_height, x, y) != want[static_cast<size_t>(y * m_width + x)]) {
          ++mismatches;
        }
      }
    }
    return mismatches;
  }

 private:
  size_t Bytes() const { return DibStride(m_width, kFormat.bitCount) * static_cast<size_t>(m_height); }

  int m_width;
  int m_height;
  HDC m_dc = nullptr;
  HBITMAP m_bitmap = nullptr;
  HGDIOBJ m_previous = nullptr;
  void* m_bits = nullptr;
};

enum class Outcome {
  Answered,  // the running server's answer
  Failed,    // the failure the platform gives without a server
  Other,     // anything else: a wrong answer, or a failure that wrote its output
};

const char* Name(Outcome o) {
  switch (o) {
    case Outcome::Answered:
      return "answered";
    case Outcome::Failed:
      return "failed";
    case Outcome::Other:
      return "something else";
  }
  return "?";
}

struct Call {
  const char* description;
  std::function<Outcome()> run;
};

// Every call that asks the server, as the recorder's capture thread and a
// host make them. They capture only values, as ReturnsInTime requires.
std::vector<Call> ServerCalls(HWND hwnd, PFN_DwmGetWindowAttribute dwm) {
  return {
      {"GetWindowRect",
       [hwnd] {
         RECT r = kUntouched;
         if (!GetWindowRect(hwnd, &r)) return r == kUntouched ? Outcome::Failed : Outcome::Other;
         return r == kPlace ? Outcome::Answered : Outcome::Other;
       }},
      {"IsZoomed of a maximised window", [hwnd] { return IsZoomed(hwnd) ? Outcome::Answered : Outcome::Failed; }},
      {"GetSystemMetrics(SM_CXVIRTUALSCREEN)",
       [] {
         const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
         if (width == 0) return Outcome::Failed;
         return width == kRootWidth ? Outcome::Answered : Outcome::Other;
       }},
      {"GetSystemMetrics(SM_CYSCREEN)",
       [] {
         const int height = GetSystemMetrics(SM_CYSCREEN);
         if (height == 0) return Outcome::Failed;
         return height == kRootHeight ? Outcome::Answered : Outcome::Other;
       }},
      {"DwmGetWindowAttribute(DWMWA_EXTENDED_FRAME_BOUNDS)",
       [hwnd, dwm] {
         RECT r = kUntouched;
         if (FAILED(dwm(hwnd, DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof r))) {
           return r == kUntouched ? Outcome::Failed : Outcome::Other;
         }
         return r == kPlace ? Outcome::Answered : Outcome::Other;
       }},
      {"LoadLibraryW(\"dwmapi.dll\")",
       [] { return LoadLibraryW(L"dwmapi.dll") != nullptr ? Outcome::Answered : Outcome::Failed; }},
      {"CreateDCW(\"DISPLAY\"), a new connection",
       [] {
         HDC dc = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
         if (dc == nullptr) return Outcome::Failed;
         DeleteDC(dc);
         return Outcome::Answered;
       }},
  };
}

// The test window's pixels as a grab into the canvas must show them.
std::vector<uint32_t> WindowPixels(const XTestClient& client) {
  std::vector<uint32_t> pixels;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      pixels.push_back(GrabbedPixel(client.PixelOf(kColours.At(x, y, kWidth, kHeight)), client.ScreenMasks(), kFormat));
    }
  }
  return pixels;
}

// A grab of the test window through the display context into the canvas:
// answered when the canvas then shows the window.
Call GrabCall(HDC screen, std::shared_ptr<const Canvas> canvas, std::vector<uint32_t> want) {
  return {"StretchBlt from the display context", [screen, canvas, want] {
            if (!StretchBlt(canvas->dc(), 0, 0, kWidth, kHeight, screen, kPlace.left, kPlace.top, kWidth, kHeight,
                            SRCCOPY | CAPTUREBLT)) {
              return Outcome::Failed;
            }
            return canvas->Mismatches(want) == 0 ? Outcome::Answered : Outcome::Other;
          }};
}

// Runs each call under the hang limit and expects want of it. False when a
// call hung: the calls after it would only wait behind it.
bool ExpectAll(const std::vector<Call>& calls, Outcome want) {
  for (const Call& c : calls) {
    SCOPED_TRACE(c.description);
    const std::optional<Outcome> got = ReturnsInTime(c.run);
    if (!got.has_value()) {
      ADD_FAILURE() << "did not return within " << kHangLimit.count() << " s";
      return false;
    }
    EXPECT_EQ(*got, want) << Name(*got) << ", not " << Name(want);
  }
  return true;
}

// True once every call gives the running server's answer, as it does after
// the back-off that follows a timeout has passed.
bool EventuallyAllAnswer(const std::vector<Call>& calls) {
  return Eventually([calls] {
    for (const Call& c : calls) {
      if (c.run() != Outcome::Answered) return false;
    }
    return true;
  });
}

struct ServerConfig {
  const char* name;
  std::vector<std::string> extraArgs;
};

void PrintTo(const ServerConfig& c, std::ostream* os) { *os << c.name; }

const ServerConfig kServers[] = {
    {"SharedMemory", {}},
    {"PlainImages", {"-extension", "MIT-SHM"}},  // grabs as image replies of the pixels themselves
};

class StalledServer : public ::testing::TestWithParam<ServerConfig> {
 protected:
  void SetUp() override {
    if (!XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    m_server = std::make_unique<XvfbServer>(std::to_string(kRootWidth) + "x" + std::to_string(kRootHeight) + "x24",
                                            GetParam().extraArgs);
    ASSERT_TRUE(m_server->ok()) << m_server->error();
    m_client = std::make_unique<XTestClient>();
    ASSERT_TRUE(m_client->ok());
    m_window = m_client->CreateWindow(kPlace.left, kPlace.top, kWidth, kHeight, kColours);
    ASSERT_NE(m_window, 0u);
    // Maximised, so that IsZoomed answers TRUE and its failure shows.
    m_client->SetAtoms(m_window, "_NET_WM_STATE", {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"});
  }

  void TearDown() override {
    // Continued before anything else, even after a failure, so that no call
    // left waiting and no server is left stopped.
    if (m_server != nullptr) m_server->Resume();
  }

  std::unique_ptr<XvfbServer> m_server;
  std::unique_ptr<XTestClient> m_client;
  uint32_t m_window = 0;
};

// The server stops while every connection is open and in use: the first
// calls run into the timeout, the later ones find their connections dropped
// and fail at once; a failed grab draws nothing. Once the server runs again,
// the connections are made again and every call answers.
TEST_P(StalledServer, CallsFailWhileItIsStoppedAndAnswerOnceItRuns) {
  HDC screen = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
  ASSERT_NE(screen, nullptr);
  const PFN_DwmGetWindowAttribute dwm = LoadDwm();
  ASSERT_NE(dwm, nullptr);
  auto canvas = std::make_shared<Canvas>();
  ASSERT_TRUE(canvas->ok());
  std::vector<Call> calls = ServerCalls(AsHwnd(m_window), dwm);
  calls.insert(calls.begin(), GrabCall(screen, canvas, WindowPixels(*m_client)));
  {
    SCOPED_TRACE("while the server runs");
    ASSERT_TRUE(ExpectAll(calls, Outcome::Answered));
  }

  ASSERT_TRUE(m_server->Pause());
  canvas->Fill();
  for (const char* round : {"first calls, which time out", "later calls, while backing off"}) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(ExpectAll(calls, Outcome::Failed));
  }
  EXPECT_TRUE(canvas->Untouched());

  m_server->Resume();
  EXPECT_TRUE(EventuallyAllAnswer(calls));
  DeleteDC(screen);
}

// The server is stopped before the platform has any connection to it: the
// kernel accepts the connections, but their setup is never answered. Making
// them fails, a display context is not made, and once the server runs
// again they are made.
TEST_P(StalledServer, ConnectionsToAStoppedServerFail) {
  PFN_DwmGetWindowAttribute dwm = nullptr;
  {
    // The module is loaded through a server that answers, another one, so
    // that the window questions' connection is not to the test's server.
    XvfbServer other("320x240x24");
    ASSERT_TRUE(other.ok()) << other.error();
    dwm = LoadDwm();
    ASSERT_NE(dwm, nullptr);
  }
  ASSERT_TRUE(m_server->Pause());
  const std::vector<Call> calls = ServerCalls(AsHwnd(m_window), dwm);
  for (const char* round : {"first calls, which time out", "later calls"}) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(ExpectAll(calls, Outcome::Failed));
  }

  m_server->Resume();
  EXPECT_TRUE(EventuallyAllAnswer(calls));
  HDC screen = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
  ASSERT_NE(screen, nullptr);
  auto canvas = std::make_shared<Canvas>();
  ASSERT_TRUE(canvas->ok());
  const Call grab = GrabCall(screen, canvas, WindowPixels(*m_client));
  EXPECT_EQ(ReturnsInTime(grab.run), Outcome::Answered);
  DeleteDC(screen);
}

// Threads that each grab through their own display context and ask about the
// window, all at once while the server is stopped, all return; afterwards
// each context grabs the window again.
TEST_P(StalledServer, ManyThreadsAtOnceAllReturn) {
  constexpr int kThreads = 4;
  std::vector<HDC> screens;
  std::vector<std::shared_ptr<Canvas>> canvases;
  for (int i = 0; i < kThreads; ++i) {
    screens.push_back(CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr));
    ASSERT_NE(screens.back(), nullptr);
    canvases.push_back(std::make_shared<Canvas>());
    ASSERT_TRUE(canvases.back()->ok());
  }
  const PFN_DwmGetWindowAttribute dwm = LoadDwm();
  ASSERT_NE(dwm, nullptr);
  std::vector<std::vector<Call>> perThread;
  for (int i = 0; i < kThreads; ++i) {
    perThread.push_back(ServerCalls(AsHwnd(m_window), dwm));
    perThread.back().insert(perThread.back().begin(), GrabCall(screens[i], canvases[i], WindowPixels(*m_client)));
    SCOPED_TRACE(i);
    ASSERT_TRUE(ExpectAll(perThread.back(), Outcome::Answered));
  }

  ASSERT_TRUE(m_server->Pause());
  // One bounded call runs them all; it returns only when every thread has.
  const std::optional<int> answered = ReturnsInTime([perThread] {
    std::vector<int> counts(perThread.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < perThread.size(); ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 2; ++round) {
          for (const Call& c : perThread[i]) counts[i] += c.run() == Outcome::Failed ? 0 : 1;
        }
      });
    }
    for (auto& t : threads) t.join();
    int total = 0;
    for (int n : counts) total += n;
    return total;
  });
  ASSERT_TRUE(answered.has_value()) << "the threads did not return within " << kHangLimit.count() << " s";
  EXPECT_EQ(*answered, 0) << "calls that did not fail while the server was stopped";

  m_server->Resume();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(EventuallyAllAnswer(perThread[i]));
  }
  for (HDC screen : screens) DeleteDC(screen);
}

// Without shared memory a grab's pixels come in the image reply itself, 8 MB
// for this screen, which the server sends as the socket drains. Grabs of the
// whole screen follow one another while the server is stopped, so that it
// mostly stops halfway through sending one: the grab under way still returns
// (libxcb reads the rest of a reply it has begun as one blocking read, which
// only a connection cut at the deadline ends). Each row stops the server at
// another moment after the grabs began.
TEST(StalledServerMidReply, AGrabUnderWayReturns) {
  if (!XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
  constexpr int kScreenWidth = 1920, kScreenHeight = 1080;
  XvfbServer server("1920x1080x24", {"-extension", "MIT-SHM"});
  ASSERT_TRUE(server.ok()) << server.error();
  HDC screen = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
  ASSERT_NE(screen, nullptr);
  auto canvas = std::make_shared<Canvas>(kScreenWidth, kScreenHeight);
  ASSERT_TRUE(canvas->ok());
  auto grab = [screen, canvas] {
    return StretchBlt(canvas->dc(), 0, 0, kScreenWidth, kScreenHeight, screen, 0, 0, kScreenWidth, kScreenHeight,
                      SRCCOPY) != FALSE;
  };
  const struct {
    const char* description;
    int stopAfterMs;
  } cases[] = {
      {"stopped 100 ms after the grabs began", 100},
      {"stopped 107 ms after the grabs began", 107},
      {"stopped 119 ms after the grabs began", 119},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::thread stopper([&server, c] {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.stopAfterMs));
      EXPECT_TRUE(server.Pause());
    });
    const std::optional<bool> ended = ReturnsInTime([grab] {
      while (grab()) {
      }
      return true;
    });
    stopper.join();
    ASSERT_TRUE(ended.has_value()) << "a grab did not return within " << kHangLimit.count() << " s";
    server.Resume();
    ASSERT_TRUE(Eventually(grab)) << "no grab worked again after the server was continued";
  }
  DeleteDC(screen);
}

INSTANTIATE_TEST_SUITE_P(Servers, StalledServer, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<ServerConfig>& p) { return p.param.name; });

}  // namespace
}  // namespace Vartel::Testing
