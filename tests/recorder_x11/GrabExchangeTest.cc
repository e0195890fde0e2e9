// What a window grab asks of the X server, counted on the sockets between the
// library and the server: after the first grab, which connects, each grab
// costs at most two round trips (the window's questions in one exchange, the
// pixels in another) and no new connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <vartel/multimedia/video/Avi.h>
#include <vartel/platform/cursor.h>

#include "recorder/RecorderTestUtil.h"
#include "recorder_x11/XCountingProxy.h"
#include "support/RiffReader.h"
#include "support/TempDir.h"
#include "support/Tools.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace Vartel::Testing {
namespace {

// Sets $DISPLAY while it lives and restores it after.
class DisplayOverride {
 public:
  explicit DisplayOverride(const std::string& display) {
    if (const char* old = std::getenv("DISPLAY")) m_old = old, m_had = true;
    setenv("DISPLAY", display.c_str(), 1);
  }
  ~DisplayOverride() {
    if (m_had) {
      setenv("DISPLAY", m_old.c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

 private:
  std::string m_old;
  bool m_had = false;
};

TEST(GrabExchangeTest, AGrabCostsAtMostTwoRoundTrips) {
  if (!XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbServer server("800x600x24");
  ASSERT_TRUE(server.ok()) << server.error();
  // The test's own window talks to the server directly, so that only the
  // library's connections go through the proxy.
  XTestClient client;
  ASSERT_TRUE(client.ok());
  const uint32_t window = client.CreateWindow(100, 80, 320, 240, Quadrants::Solid({0x33, 0x66, 0xCC}));
  ASSERT_NE(window, 0u);
  const HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(window));
  XCountingProxy proxy(server.display());
  ASSERT_TRUE(proxy.ok());
  DisplayOverride display(proxy.display());

  constexpr int kGrabs = 30;
  const struct {
    const char* description;
    bool cursor;
    int rate;
    int width, height;  // of the frame: 320 x 240 is the window's own size, the rest scale it
  } cases[] = {
      {"the pointer drawn in, at the window's own size", true, 25, 320, 240},
      {"no pointer, scaled down", false, 25, 160, 120},
      {"the pointer drawn in, scaled up, 60 frames a second", true, 60, 480, 360},
  };
  const BOOL cursorWas = VartelGetScreenCursor();
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    VartelSetScreenCursor(c.cursor ? TRUE : FALSE);
    const std::string path = dir.File("grabs.avi");
    {
      ScopedFaultEnv env;
      env->UseManualClocks(1000, 0);
      env->FailAlways(Op::RunThread, 1);
      Avi rec;
      ASSERT_EQ(rec.SetMaxFrameRate(60), AVIERR_OK);
      ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), c.rate, c.width, c.height, 24, hwnd, nullptr, 500, true, false),
                AVIERR_OK);
      ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
      const uint32_t interval = 1000 / static_cast<uint32_t>(c.rate) + 1;
      // The first grab connects and attaches its shared memory.
      AviInspector(rec).Poll();
      const XCountingProxy::Counts before = proxy.Totals();
      for (int i = 0; i < kGrabs; ++i) {
        env->AdvanceMs(interval);
        AviInspector(rec).Poll();
      }
      const XCountingProxy::Counts grabs = proxy.Totals() - before;
      ASSERT_EQ(rec.StopRec(), AVIERR_OK);
      EXPECT_EQ(grabs.connections, 0);
      EXPECT_LE(grabs.roundTrips, 2 * kGrabs);
      // One exchange each way still asks the five window questions and the
      // image (and the pointer); that is what the library may ask, not more.
      EXPECT_LE(grabs.requests, (c.cursor ? 7 : 6) * kGrabs);
      ::testing::Test::RecordProperty(std::string("requests per grab, ") + c.description,
                                      std::to_string(static_cast<double>(grabs.requests) / kGrabs));
    }
    // The grabs were made, one picture each, so the counts above are of real grabs.
    AviInfo info;
    ASSERT_EQ(ReadAvi(path, &info), "");
    size_t pictures = 0;
    for (const AviIndexEntry& e : info.index) pictures += e.size > 0 ? 1 : 0;
    EXPECT_EQ(pictures, static_cast<size_t>(kGrabs + 1));
  }
  VartelSetScreenCursor(cursorWas);
}

}  // namespace
}  // namespace Vartel::Testing
