// Casts of an output of headless sway through wlroots screencopy, with a
// Wayland client of the test's own (wl_colour_client) on the screen: what the
// recorder records, outputs by name, size changes, and the compositor
// stopping or going away.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <vartel/platform/screencast.h>
#include <vartel/platform/user.h>

#include "platform/wayland/CastGrab.h"
#include "platform/wayland/CastRecording.h"
#include "platform/wayland/Palette.h"
#include "platform/wayland/WaylandStack.h"

namespace Vartel::Testing {
namespace {

using namespace std::chrono_literals;

constexpr int kPeriodMs = 500;

#define WLR_REQUIRE() WAYLAND_REQUIRE("sway", "swaymsg", "ffmpeg")

VARTEL_SCREENCAST_OPTIONS OutputOptions(const wchar_t* name = nullptr) {
  VARTEL_SCREENCAST_OPTIONS o{};
  o.cbSize = sizeof o;
  o.dwSource = VARTEL_SCREENCAST_SOURCE_OUTPUT;
  o.pszOutput = name;
  return o;
}

class WlrCastTest : public testing::Test {
 protected:
  // Sway with the colour client fullscreen on its output.
  // A fresh sway and client each time, the previous ones ended.
  bool Start(int width, int height) {
    std::string error;
    if (StartSwayWithColourClient(width, height, kPeriodMs, &sway, &client, &error)) return true;
    ADD_FAILURE() << error;
    return false;
  }

  void TearDown() override {
    client.reset();
    sway.reset();
  }

  std::unique_ptr<SwayServer> sway;
  std::unique_ptr<ChildProcess> client;
};

TEST_F(WlrCastTest, RecordsTheOutputAsItChanges) {
  WLR_REQUIRE();
  ASSERT_TRUE(Start(320, 240));
  EXPECT_EQ(VartelProbeScreenCast(VARTEL_SCREENCAST_SOURCE_OUTPUT), VARTEL_SCREENCAST_OK);
  Cast cast(OutputOptions());
  ASSERT_EQ(cast.result, VARTEL_SCREENCAST_OK) << VartelScreenCastResultText(cast.result);
  RECT rc{};
  ASSERT_TRUE(GetWindowRect(cast.hwnd, &rc));
  EXPECT_EQ(rc.left, 0);
  EXPECT_EQ(rc.top, 0);
  EXPECT_EQ(rc.right, 320);
  EXPECT_EQ(rc.bottom, 240);
  EXPECT_FALSE(IsZoomed(cast.hwnd));
  EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 320);
  EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), 240);
  EXPECT_EQ(VartelGetScreenCastRestoreToken(cast.hwnd, nullptr, 0), 0u);  // no portal, no token

  const CastRecording r = RecordCast(cast.hwnd, SessionWork("output.avi"), 10, 160, 120, 0, 3000ms);
  ASSERT_EQ(r.init, AVIERR_OK);
  EXPECT_EQ(r.stop, AVIERR_OK);
  ASSERT_EQ(r.problem, "");
  EXPECT_LE(r.info.index.size(), static_cast<size_t>(r.seconds * 10) + 2);
  EXPECT_GE(r.info.index.size(), static_cast<size_t>(r.seconds * 10 * 0.7));
  EXPECT_GE(r.pictures, r.info.index.size() / 2);
  EXPECT_EQ(ScheduleProblem(r.colours, kPeriodMs / 100.0), "");
}

// An output is found by its name; a name that is not there, or no compositor
// at all, says so.
TEST_F(WlrCastTest, OutputsAreFoundByName) {
  WLR_REQUIRE();
  ASSERT_TRUE(Start(128, 96));
  struct Row {
    const char* description;
    const wchar_t* name;
    LONG expected;
  };
  const Row rows[] = {
      {"the output by its name", L"HEADLESS-1", VARTEL_SCREENCAST_OK},
      {"the first output", nullptr, VARTEL_SCREENCAST_OK},
      {"an output that is not there", L"HDMI-A-9", VARTEL_SCREENCAST_NO_OUTPUT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    Cast cast(OutputOptions(row.name));
    EXPECT_EQ(cast.result, row.expected) << VartelScreenCastResultText(cast.result);
    EXPECT_EQ(cast.hwnd != nullptr, row.expected == VARTEL_SCREENCAST_OK);
  }
  ::setenv("WAYLAND_DISPLAY", "wayland-none", 1);
  EXPECT_EQ(VartelProbeScreenCast(VARTEL_SCREENCAST_SOURCE_OUTPUT), VARTEL_SCREENCAST_NO_COMPOSITOR);
  Cast none(OutputOptions());
  EXPECT_EQ(none.result, VARTEL_SCREENCAST_NO_COMPOSITOR);
  ::setenv("WAYLAND_DISPLAY", sway->display().c_str(), 1);
}

// The output's new size is followed by the window's rectangle and the grabs.
TEST_F(WlrCastTest, TheOutputsSizeIsFollowed) {
  WLR_REQUIRE();
  ASSERT_TRUE(Start(320, 240));
  Cast cast(OutputOptions());
  ASSERT_EQ(cast.result, VARTEL_SCREENCAST_OK) << VartelScreenCastResultText(cast.result);
  ASSERT_EQ(sway->Message({"output", "HEADLESS-1", "resolution", "200x150"}), 0);
  CastGrab grab(20, 15);
  ASSERT_TRUE(grab.ok());
  RECT rc{};
  // Each grab copies the output as it is now: the rectangle follows it.
  EXPECT_TRUE(WaitUntil([&] {
    grab.Copy(200, 150);
    return GetWindowRect(cast.hwnd, &rc) && rc.right == 200 && rc.bottom == 150;
  })) << rc.right
      << "x" << rc.bottom;
  // The client fills the new size too (sway tells it to).
  EXPECT_TRUE(WaitUntil([&] {
    const uint32_t p = grab.Copy(200, 150) ? grab.At(19, 14) : 0;
    return PaletteIndex(static_cast<int>(p >> 16), static_cast<int>(p >> 8) & 0xFF, static_cast<int>(p) & 0xFF) >= 0;
  }));
}

// A cast stopped while another thread grabs from it: the grab in flight
// finishes on memory that is still there, and every grab after fails.
TEST_F(WlrCastTest, StoppingWhileAnotherThreadGrabsIsSafe) {
  WLR_REQUIRE();
  ASSERT_TRUE(Start(320, 240));
  Cast cast(OutputOptions());
  ASSERT_EQ(cast.result, VARTEL_SCREENCAST_OK) << VartelScreenCastResultText(cast.result);
  StopWhileAnotherThreadGrabs(&cast, 320, 240, 3);
}

// A compositor that stops answering holds no grab for long: the grabs fail
// within their bound while it is stopped, the recording goes on, and the
// pictures come back when it continues. One that goes away ends the cast;
// the file is complete either way.
TEST_F(WlrCastTest, ACompositorThatStopsOrGoesAwayLeavesACompleteFile) {
  WLR_REQUIRE();
  struct Row {
    const char* description;
    bool kill;
    LONG status;
  };
  const Row rows[] = {
      {"sway stopped for 2 s", false, VARTEL_SCREENCAST_OK},
      {"sway killed", true, VARTEL_SCREENCAST_LOST},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    ASSERT_TRUE(Start(160, 120));
    Cast cast(OutputOptions());
    ASSERT_EQ(cast.result, VARTEL_SCREENCAST_OK) << VartelScreenCastResultText(cast.result);
    const CastRecording r = RecordCast(cast.hwnd, SessionWork("sway.avi"), 10, 160, 120, 0, 5000ms, [&] {
      if (row.kill) {
        sway->process().Kill(SIGKILL);
      } else {
        ASSERT_TRUE(sway->process().Suspend());
        std::this_thread::sleep_for(2s);
        sway->process().Resume();
      }
    });
    ASSERT_EQ(r.init, AVIERR_OK);
    EXPECT_EQ(r.stop, AVIERR_OK);
    EXPECT_EQ(r.problem, "");
    // Stopped or gone halfway, the compositor cost the time line none of the
    // positions before; while it does not answer nothing is written.
    EXPECT_GE(r.info.index.size(), static_cast<size_t>(r.seconds / 2 * 10 * 0.7));
    for (int c : r.colours) EXPECT_GE(c, 0);
    EXPECT_EQ(VartelGetScreenCastStatus(cast.hwnd), row.status);
    RECT rc{};
    EXPECT_EQ(GetWindowRect(cast.hwnd, &rc) != FALSE, !row.kill);
    // A compositor that continued gives pictures again; one that is gone none.
    CastGrab grab(16, 12);
    ASSERT_TRUE(grab.ok());
    if (row.kill) {
      EXPECT_FALSE(grab.Copy(160, 120));
    } else {
      EXPECT_TRUE(WaitUntil([&] { return grab.Copy(160, 120); }));
    }
  }
}

}  // namespace
}  // namespace Vartel::Testing
