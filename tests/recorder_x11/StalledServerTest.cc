// A recorder grabbing a window when its X server stops answering without
// going away (stopped with SIGSTOP, as a hung server is): the capture
// thread's calls to the server fail in bounded time, so the host's StopRec and
// the recorder's destruction return, and the file is complete, holding the
// window's pictures from before (the recorder repeats the last one while
// grabs fail). Calls run under a generous hang limit; nothing is timed.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vartel/multimedia/video/Avi.h>

#include "platform/x11/BoundedCall.h"
#include "support/RiffReader.h"
#include "support/TempDir.h"
#include "support/Tools.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace Vartel::Testing {
namespace {

using Vartel::Multimedia::Video::Avi;

// True when the bgr24 picture at frame index of decoded is all near rgb.
bool PictureIs(const std::vector<uint8_t>& decoded, size_t frame, int width, int height, const Rgb& rgb) {
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
  const uint8_t* p = decoded.data() + frame * bytes;
  const int want[3] = {rgb.b, rgb.g, rgb.r};
  for (size_t i = 0; i < bytes; ++i) {
    if (std::abs(p[i] - want[i % 3]) >= 8) return false;
  }
  return true;
}

TEST(StalledServerTest, StopRecAndTheDestructorReturnAndTheFileIsComplete) {
  if (!XvfbServer::Installed() || !HaveProgram("ffprobe") || !HaveProgram("ffmpeg")) {
    GTEST_SKIP() << "Xvfb or FFmpeg is not installed";
  }
  constexpr int kWidth = 160, kHeight = 120;
  constexpr Rgb kGreen{0x00, 0xC0, 0x00};
  XvfbServer server("640x480x24");  // continued, then ended, when the test ends
  ASSERT_TRUE(server.ok()) << server.error();
  XTestClient x;  // only disconnects at the end, which never waits for the stopped server
  ASSERT_TRUE(x.ok());
  const HWND window = AsHwnd(x.CreateWindow(60, 40, kWidth, kHeight, Quadrants::Solid(kGreen)));
  ASSERT_NE(window, nullptr);
  TempDir dir;
  const std::string path = dir.File("stalled.avi");

  // Shared with the calls below, so that one that hangs keeps what it uses.
  auto rec = std::make_shared<Avi>();
  ASSERT_EQ(rec->InitAvi(Widen(path).c_str(), 10, kWidth, kHeight, 24, window, nullptr, 500, true, false), AVIERR_OK);
  ASSERT_EQ(rec->StartRec(L""), AVIERR_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // pictures of the window
  ASSERT_TRUE(server.Pause());
  // Long enough for the capture thread to be inside its calls to the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));

  const std::optional<HRESULT> stopped = ReturnsInTime([rec] { return rec->StopRec(); });
  ASSERT_TRUE(stopped.has_value()) << "StopRec did not return within " << kHangLimit.count() << " s";
  EXPECT_EQ(*stopped, AVIERR_OK);
  const std::optional<bool> destroyed = ReturnsInTime([r = std::move(rec)]() mutable {
    r.reset();
    return true;
  });
  ASSERT_TRUE(destroyed.has_value()) << "the destructor did not return within " << kHangLimit.count() << " s";

  // The file is read while the server is still stopped: it waits for nothing.
  AviInfo info;
  EXPECT_EQ(ReadAvi(path, &info), "");
  const auto stream = ProbeStream(path);
  ASSERT_FALSE(stream.empty()) << "ffprobe cannot read " << path;
  EXPECT_EQ(stream.at("width"), std::to_string(kWidth));
  EXPECT_EQ(stream.at("height"), std::to_string(kHeight));
  std::vector<uint8_t> decoded;
  ASSERT_TRUE(DecodeFrames(path, "bgr24", &decoded));
  const size_t frames = decoded.size() / (static_cast<size_t>(kWidth) * kHeight * 3);
  ASSERT_GE(frames, 1u);
  EXPECT_GE(std::atoi(stream.at("nb_read_frames").c_str()), 1);
  // Every picture is the window: the ones before the stop, and any written
  // while grabs failed, which repeat the last one.
  for (size_t f = 0; f < frames; ++f) EXPECT_TRUE(PictureIs(decoded, f, kWidth, kHeight, kGreen)) << "frame " << f;
}

}  // namespace
}  // namespace Vartel::Testing
