// Window recording end to end: the recorder's own capture thread grabs a real
// window on Xvfb, and the file shows that window as it moved and changed.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <vartel/multimedia/video/Avi.h>

#include "recorder/RecorderTestUtil.h"
#include "support/RiffReader.h"
#include "support/TempDir.h"
#include "support/Tools.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace Vartel::Testing {
namespace {

using Vartel::Multimedia::Video::Avi;

struct Bgr {
  int b, g, r;
};
Bgr PixelAt(const std::vector<uint8_t>& frames, size_t frame, int width, int height, int x, int y) {
  const uint8_t* p = frames.data() + (frame * width * height + static_cast<size_t>(y) * width + x) * 3;
  return {p[0], p[1], p[2]};
}
bool Near(Bgr a, Bgr b) { return std::abs(a.b - b.b) < 8 && std::abs(a.g - b.g) < 8 && std::abs(a.r - b.r) < 8; }

TEST(WindowRecordingTest, TheFileShowsTheWindowAsItMovedAndChanged) {
  if (!XvfbServer::Installed() || !HaveProgram("ffmpeg")) GTEST_SKIP() << "Xvfb or ffmpeg is not installed";
  XvfbServer server("1280x720x24");
  ASSERT_TRUE(server.ok()) << server.error();
  XTestClient client;
  ASSERT_TRUE(client.ok());
  const uint32_t window = client.CreateWindow(100, 80, 320, 240, Quadrants::Solid({0xFF, 0, 0}));
  ASSERT_NE(window, 0u);

  TempDir dir;
  const std::string path = dir.File("window.avi");
  const auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  {
    Avi rec;
    ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), 10, 320, 240, 24, AsHwnd(window), nullptr, 500, true, false), AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    client.Move(window, 700, 300);
    client.Paint(window, {0, 0, 0xFF});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    rec.StopRec();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  // The time line follows wall time; a loaded machine may skip positions
  // (empty samples) but never adds any.
  const double expected = seconds * 10;
  EXPECT_LE(info.index.size(), static_cast<size_t>(expected) + 2);
  EXPECT_GE(info.index.size(), static_cast<size_t>(expected * 0.7));
  size_t pictures = 0;
  for (const AviIndexEntry& e : info.index) pictures += e.size > 0 ? 1 : 0;
  EXPECT_GE(pictures, info.index.size() / 2);

  std::vector<uint8_t> decoded;
  ASSERT_TRUE(DecodeFrames(path, "bgr24", &decoded));
  const size_t frames = decoded.size() / (320 * 240 * 3);
  ASSERT_GE(frames, 4u);
  const Bgr red{0, 0, 255}, blue{255, 0, 0};
  // The first pictures are red, the last blue: the grab followed the window
  // to its new place. Every corner of the picture is the window's own colour.
  for (size_t f : {size_t{0}, frames - 1}) {
    const Bgr want = f == 0 ? red : blue;
    for (auto [x, y] : {std::pair{2, 2}, {317, 2}, {2, 237}, {317, 237}, {160, 120}}) {
      EXPECT_TRUE(Near(PixelAt(decoded, f, 320, 240, x, y), want)) << "frame " << f << " at " << x << "," << y;
    }
  }
}

// The capture thread on test time (each pass sleeps 10 ms of it): the first
// cycle after the start captures position 0, and every position after it
// gets a picture of its own, whatever the rate.
TEST(WindowRecordingTest, EveryPositionHoldsAPictureFromPositionZeroOn) {
  if (!XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbServer server("640x480x24");
  ASSERT_TRUE(server.ok()) << server.error();
  XTestClient client;
  ASSERT_TRUE(client.ok());
  const uint32_t window = client.CreateWindow(40, 30, 64, 48, Quadrants::Solid({0, 0xFF, 0}));
  ASSERT_NE(window, 0u);
  ScopedFaultEnv env;
  env->UseManualClocks(5000, 0);
  env->SetSleepAdvancesClocks(true);
  TempDir dir;
  for (int rate : {7, 25}) {
    SCOPED_TRACE(testing::Message() << rate << " frames per second");
    const std::string path = dir.File("positions.avi");
    {
      Avi rec;
      ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), rate, 64, 48, 24, AsHwnd(window), nullptr, 500, true, false),
                AVIERR_OK);
      const uint32_t start = env->MillisecondCounter();
      ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
      while (env->MillisecondCounter() - start < 4000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(rec.StopRec(), AVIERR_OK);
    }
    AviInfo info;
    ASSERT_EQ(ReadAvi(path, &info), "");
    EXPECT_EQ(info.start, 0u);
    ASSERT_GE(info.index.size(), 4u * rate);
    for (size_t i = 0; i < info.index.size(); ++i) {
      EXPECT_EQ(info.index[i].size, 64u * 48 * 3) << "position " << i << " holds no picture";
    }
    if (HaveProgram("ffprobe")) {
      std::vector<int64_t> pts;
      for (const Packet& p : ProbePackets(path)) pts.push_back(p.pts);
      ASSERT_FALSE(pts.empty());
      EXPECT_EQ(pts.front(), 0);
      for (size_t i = 1; i < pts.size(); ++i) EXPECT_EQ(pts[i], pts[i - 1] + 1) << "packet " << i;
    }
  }
}

// Several capture threads reach the window manager's module at once: it is
// loaded once for the process, and every recorder grabs its own window.
TEST(WindowRecordingTest, RecordersOnManyThreadsLoadTheWindowManagerOnce) {
  if (!XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbServer server("1280x720x24");
  ASSERT_TRUE(server.ok()) << server.error();
  ScopedFaultEnv env;  // real clocks and threads; counts the loads
  constexpr int kRecorders = 4;
  const Rgb colours[kRecorders] = {{0xFF, 0, 0}, {0, 0xFF, 0}, {0, 0, 0xFF}, {0xFF, 0xFF, 0}};
  XTestClient client;
  ASSERT_TRUE(client.ok());
  std::vector<uint32_t> windows;
  std::vector<std::unique_ptr<Avi>> recorders;
  TempDir dir;
  // Appended piece by piece: GCC 12 warns falsely about "r" + string at -O3.
  auto name = [](int i) {
    std::string n = "r";
    n += std::to_string(i);
    n += ".avi";
    return n;
  };
  for (int i = 0; i < kRecorders; ++i) {
    windows.push_back(client.CreateWindow(40 + 300 * i, 100, 200, 150, Quadrants::Solid(colours[i])));
    ASSERT_NE(windows.back(), 0u);
    recorders.push_back(std::make_unique<Avi>());
    ASSERT_EQ(recorders[i]->InitAvi(dir.WFile(name(i)).c_str(), 25, 200, 150, 24, AsHwnd(windows[i]), nullptr, 500,
                                    true, false),
              AVIERR_OK);
  }
  std::vector<std::thread> hosts;
  for (auto& rec : recorders) hosts.emplace_back([&rec] { EXPECT_EQ(rec->StartRec(L""), AVIERR_OK); });
  for (auto& t : hosts) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  recorders.clear();  // each completes its file and ends its thread

  EXPECT_LE(env->Calls(Op::LoadLibrary), 1);
  EXPECT_TRUE(AviInspector::DwmLoaded());
  EXPECT_FALSE(AviInspector::DwmFailed());
  if (!HaveProgram("ffmpeg")) return;
  for (int i = 0; i < kRecorders; ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(DecodeFrames(dir.File(name(i)), "bgr24", &decoded));
    ASSERT_GE(decoded.size(), 200u * 150 * 3);
    const Bgr want{colours[i].b, colours[i].g, colours[i].r};
    EXPECT_TRUE(Near(PixelAt(decoded, 0, 200, 150, 100, 75), want));
  }
}

}  // namespace
}  // namespace Vartel::Testing
