// Casts through the real xdg-desktop-portal frontend, PipeWire and
// WirePlumber, over the test backend (portal_backend.py) and the test source
// (pw_test_source): what the recorder records, the pixel layouts, the pointer,
// the restore token, and every way a cast can fail or end.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <vartel/platform/screencast.h>
#include <vartel/platform/user.h>

#include "platform/wayland/CastGrab.h"
#include "platform/wayland/CastRecording.h"
#include "platform/wayland/Palette.h"
#include "platform/wayland/WaylandStack.h"
#include "support/Tools.h"

namespace Vartel::Testing {
namespace {

using namespace std::chrono_literals;

// The source's colours change every kPeriod.
constexpr int kPeriodMs = 500;

#define PORTAL_REQUIRE()                                                                          \
  WAYLAND_REQUIRE("pipewire", "wireplumber", "pw-cli", "dbus-send", "ffmpeg", "/usr/bin/python3", \
                  "/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-permission-store")

VARTEL_SCREENCAST_OPTIONS Options(DWORD source = VARTEL_SCREENCAST_SOURCE_MONITOR,
                                  DWORD cursor = VARTEL_SCREENCAST_CURSOR_HIDDEN) {
  VARTEL_SCREENCAST_OPTIONS o{};
  o.cbSize = sizeof o;
  o.dwSource = source;
  o.dwCursor = cursor;
  return o;
}

class PortalCastTest : public testing::Test {
 protected:
  bool StartStack(const std::string& mode, const std::vector<std::string>& sourceArgs) {
    std::string error;
    if (StartPortalStack(pipewire, portal, mode, sourceArgs, &error)) return true;
    ADD_FAILURE() << error;
    return false;
  }

  PipeWireStack pipewire;
  PortalStack portal;
};

TEST_F(PortalCastTest, RecordsTheMonitorAsItChanges) {
  PORTAL_REQUIRE();
  ASSERT_TRUE(StartStack("ok", {"--size", "320x240", "--fps", "30", "--period", std::to_string(kPeriodMs)}));
  Cast cast(Options());
  ASSERT_EQ(cast.result, VARTEL_SCREENCAST_OK) << VartelScreenCastResultText(cast.result) << "\n"
                                               << portal.BackendLog();
  // The stream is a window of its size at (0, 0), never maximised, and the
  // virtual screen is large enough for it.
  RECT rc{};
  ASSERT_TRUE(GetWindowRect(cast.hwnd, &rc));
  EXPECT_EQ(rc.left, 0);
  EXPECT_EQ(rc.top, 0);
  EXPECT_EQ(rc.right, 320);
  EXPECT_EQ(rc.bottom, 240);
  EXPECT_FALSE(IsZoomed(cast.hwnd));
  EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 320);
  EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), 240);
  // A cast's handle is never an X11 window id (29 bits).
  EXPECT_GE(reinterpret_cast<uintptr_t>(cast.hwnd), uintptr_t{1} << 29);

  for (DWORD handler : {DWORD{0}, mmioFOURCC('M', 'J', 'P', 'G')}) {
    SCOPED_TRACE(handler == 0 ? "uncompressed" : "MJPG");
    const CastRecording r = RecordCast(cast.hwnd, SessionWork("monitor.avi"), 10, 160, 120, handler, 3000ms);
    ASSERT_EQ(r.init, AVIERR_OK);
    EXPECT_EQ(r.stop, AVIERR_OK);
    ASSERT_EQ(r.problem, "");
    // The time line follows wall time; a loaded machine may skip positions
    // but never adds any.
    EXPECT_LE(r.info.index.size(), static_cast<size_t>(r.seconds * 10) + 2);
    EXPECT_GE(r.info.index.size(), static_cast<size_t>(r.seconds * 10 * 0.7));
    EXPECT_GE(r.pictures, r.info.index.size() / 2);
    EXPECT_EQ(ScheduleProblem(r.colours, kPeriodMs / 100.0), "");
  }
  EXPECT_EQ(VartelGetScreenCastStatus(cast.hwnd), VARTEL_SCREENCAST_OK);
}

// Every 32-bit layout the stream may come in, in buffers that PipeWire or the
// source allocates, gives the source's colours.
TEST_F(PortalCastTest, EveryPixelLayoutGivesTheSourcesColours) {
  PORTAL_REQUIRE();
  struct Row {
    const char* description;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"BGRx, allocated by PipeWire", {"--format", "BGRx"}},
      {"RGBx, allocated by PipeWire", {"--format", "RGBx"}},
      {"xRGB, memfds of the source's", {"--format", "xRGB", "--alloc"}},
      {"xBGR, memfds of the source's", {"--format", "xBGR", "--alloc"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    std::vector<std::string> args = {"--size", "64x48", "--period", "60000"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    ASSERT_TRUE(StartStack("ok", args));
    Cast cast(Options());
    ASSERT_EQ(cast.result, VARTEL_SCREENCAST_OK) << VartelScreenCastResultText(cast.result);
    CastGrab grab(32, 24);
    ASSERT_TRUE(grab.ok());
    ASSERT_TRUE(grab.Copy(64, 48));
    // The first period's colour, exactly: 32-bit pixels of 8 bits a colour
    // convert without loss.
    EXPECT_EQ(grab.At(16, 12), kPalette[0]);
    EXPECT_EQ(grab.At(0, 0), kPalette[0]);
    EXPECT_EQ(grab.At(31, 23), kPalette[0]);
  }
}

// The cursor mode reaches the portal; a source that draws the pointer in
// (embedded) shows it, one asked to hide it does not.
TEST_F(PortalCastTest, ThePointerIsDrawnOnlyWhenAskedFor) {
  PORTAL_REQUIRE();
  for (DWORD cursor : {VARTEL_SCREENCAST_CURSOR_EMBEDDED, VARTEL_SCREENCAST_CURSOR_HIDDEN}) {
    const bool embedded = cursor == VARTEL_SCREENCAST_CURSOR_EMBEDDED;
    SCOPED_TRACE(embedded ? "embedded" : "hidden");
    ASSERT_TRUE(StartStack("ok", {"--size", "128x96", "--period", "60000"}));
    Cast cast(Options(VARTEL_SCREENCAST_SOURCE_MONITOR, cursor));
    ASSERT_EQ(cast.result, VARTEL_SCREENCAST_OK) << VartelScreenCastResultText(cast.result);
    EXPECT_NE(portal.BackendLog().find(embedded ? "cursor=2" : "cursor=1"), std::string::npos) << portal.BackendLog();
    CastGrab grab(128, 96);
    ASSERT_TRUE(grab.ok());
    ASSERT_TRUE(grab.Copy(128, 96));
    // The test source draws its pointer as a white square at a quarter of the
    // picture's width and height.
    EXPECT_EQ(grab.At(32 + 8, 24 + 8), embedded ? 0xFFFFFFu : kPalette[0]);
    EXPECT_EQ(grab.At(100, 80), kPalette[0]);
  }
}

// With a restore token from the first cast, the second skips the dialog.
TEST_F(PortalCastTest, ARestoreTokenSkipsTheDialog) {
  PORTAL_REQUIRE();
  ASSERT_TRUE(StartStack("ok", {"--size", "64x48"}));
  std::wstring token;
  {
    VARTEL_SCREENCAST_OPTIONS o = Options();
    o.dwPersist = VARTEL_SCREENCAST_PERSIST_ALWAYS;
    Cast first(o);
    ASSERT_EQ(first.result, VARTEL_SCREENCAST_OK) << VartelScreenCastResultText(first.result);
    const DWORD length = VartelGetScreenCastRestoreToken(first.hwnd, nullptr, 0);
    ASSERT_GT(length, 1u);
    token.resize(length);
    ASSERT_EQ(VartelGetScreenCastRestoreToken(first.hwnd, token.data(), length), length);
    token.resize(length - 1);
  }
  VARTEL_SCREENCAST_OPTIONS o = Options();
  o.dwPersist = VARTEL_SCREENCAST_PERSIST_ALWAYS;
  o.pszRestoreToken = token.c_str();
  Cast second(o);
  ASSERT_EQ(second.result, VARTEL_SCREENCAST_OK) << VartelScreenCastResultText(second.result);
  const std::string log = portal.BackendLog();
  EXPECT_NE(log.find("start dialog"), std::string::npos) << log;
  EXPECT_NE(log.find("restore=yes"), std::string::npos) << log;
  EXPECT_NE(log.find("start restored"), std::string::npos) << log;
  // A cast without persistence has no token.
  Cast plain(Options());
  ASSERT_EQ(plain.result, VARTEL_SCREENCAST_OK);
  EXPECT_EQ(VartelGetScreenCastRestoreToken(plain.hwnd, nullptr, 0), 0u);
}

// A portal that is missing, refuses, is cancelled or never answers gives its
// own result, at once or within the bound given, and no handle.
TEST_F(PortalCastTest, APortalThatCannotCastSaysWhy) {
  PORTAL_REQUIRE();
  struct Row {
    const char* description;
    const char* mode;  // nullptr: no portal at all
    DWORD source;
    LONG expected;
  };
  const Row rows[] = {
      {"no portal on the bus", nullptr, VARTEL_SCREENCAST_SOURCE_MONITOR, VARTEL_SCREENCAST_NO_PORTAL},
      {"a portal without a screen-cast backend", "none", VARTEL_SCREENCAST_SOURCE_MONITOR, VARTEL_SCREENCAST_NO_PORTAL},
      {"the portal refuses", "deny", VARTEL_SCREENCAST_SOURCE_MONITOR, VARTEL_SCREENCAST_DENIED},
      {"the user cancels", "cancel", VARTEL_SCREENCAST_SOURCE_WINDOW, VARTEL_SCREENCAST_CANCELLED},
      {"the dialog is never answered", "stall", VARTEL_SCREENCAST_SOURCE_MONITOR, VARTEL_SCREENCAST_TIMED_OUT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    if (row.mode != nullptr) {
      ASSERT_TRUE(StartStack(row.mode, {"--size", "64x48"}));
    }
    EXPECT_EQ(VartelProbeScreenCast(row.source),
              row.expected == VARTEL_SCREENCAST_NO_PORTAL ? VARTEL_SCREENCAST_NO_PORTAL : VARTEL_SCREENCAST_OK);
    VARTEL_SCREENCAST_OPTIONS o = Options(row.source);
    o.dwTimeoutMs = 1500;
    Cast cast(o);
    EXPECT_EQ(cast.result, row.expected) << VartelScreenCastResultText(cast.result);
    EXPECT_EQ(cast.hwnd, nullptr);
    if (row.expected == VARTEL_SCREENCAST_TIMED_OUT) {
      // The dialog was taken away.
      EXPECT_TRUE(WaitUntil([&] { return portal.BackendLog().find("request closed") != std::string::npos; }))
          << portal.BackendLog();
    }
  }
}

// However the cast ends while it is recorded (the source goes away, the
// portal closes the session or leaves the bus, PipeWire dies), the cast says why, the window
// calls fail as for a closed window, and the file is complete: the pictures
// from before, and nothing invented after (players go on showing the last).
TEST_F(PortalCastTest, ACastThatEndsWhileRecordedLeavesACompleteFile) {
  PORTAL_REQUIRE();
  struct Row {
    const char* description;
    std::vector<std::string> sourceArgs;
    int action;  // 0: none (the source ends by itself), 1: the portal closes, 2: the portal dies, 3: PipeWire dies
    LONG status;
  };
  const Row rows[] = {
      {"the source ends", {"--duration", "2500"}, 0, VARTEL_SCREENCAST_ENDED},
      {"the portal closes the session", {}, 1, VARTEL_SCREENCAST_ENDED},
      {"the portal leaves the bus", {}, 2, VARTEL_SCREENCAST_ENDED},
      {"PipeWire is killed", {}, 3, VARTEL_SCREENCAST_LOST},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    std::vector<std::string> args = {"--size", "160x120", "--period", std::to_string(kPeriodMs)};
    args.insert(args.end(), row.sourceArgs.begin(), row.sourceArgs.end());
    ASSERT_TRUE(StartStack("ok", args));
    Cast cast(Options());
    ASSERT_EQ(cast.result, VARTEL_SCREENCAST_OK) << VartelScreenCastResultText(cast.result);
    const CastRecording r = RecordCast(cast.hwnd, SessionWork("ended.avi"), 10, 160, 120, 0, 4000ms, [&] {
      if (row.action == 1) portal.CloseSessions();
      if (row.action == 2) portal.frontend().Kill(SIGKILL);
      if (row.action == 3) pipewire.pipewire().Kill(SIGKILL);
    });
    ASSERT_EQ(r.init, AVIERR_OK);
    EXPECT_EQ(r.stop, AVIERR_OK);
    EXPECT_EQ(r.problem, "");
    // The cast ends about halfway: the positions before it hold its pictures,
    // and no grab writes a picture after it.
    EXPECT_GE(r.info.index.size(), static_cast<size_t>(r.seconds / 2 * 10 * 0.5));
    EXPECT_LT(r.info.index.size(), static_cast<size_t>(r.seconds * 10 * 0.9));
    EXPECT_TRUE(WaitUntil([&] { return VartelGetScreenCastStatus(cast.hwnd) == row.status; }))
        << VartelGetScreenCastStatus(cast.hwnd);
    RECT rc{1, 2, 3, 4};
    EXPECT_FALSE(GetWindowRect(cast.hwnd, &rc));
    EXPECT_EQ(rc.right, 3);  // left as it was
    // Before the end the pictures follow the source (the file holds no other colour).
    ASSERT_GE(r.colours.size(), 4u);
    for (int c : r.colours) EXPECT_GE(c, 0);
  }
}

// A stream whose size changes is followed: the window's rectangle and the
// pictures take the new size.
TEST_F(PortalCastTest, TheStreamsSizeIsFollowed) {
  PORTAL_REQUIRE();
  ASSERT_TRUE(StartStack("ok", {"--size", "320x240", "--period", "60000", "--resize-at", "1000", "200x150"}));
  Cast cast(Options());
  ASSERT_EQ(cast.result, VARTEL_SCREENCAST_OK) << VartelScreenCastResultText(cast.result);
  RECT rc{};
  ASSERT_TRUE(GetWindowRect(cast.hwnd, &rc));
  EXPECT_EQ(rc.right, 320);
  EXPECT_TRUE(WaitUntil([&] { return GetWindowRect(cast.hwnd, &rc) && rc.right == 200 && rc.bottom == 150; }))
      << rc.right << "x" << rc.bottom;
  CastGrab grab(20, 15);
  ASSERT_TRUE(grab.ok());
  ASSERT_TRUE(grab.Copy(200, 150));
  EXPECT_EQ(grab.At(10, 7), kPalette[0]);
  // A rectangle of the old size reaches past the stream: what lies outside is black.
  ASSERT_TRUE(grab.Copy(400, 300));
  EXPECT_EQ(grab.At(5, 3), kPalette[0]);
  EXPECT_EQ(grab.At(15, 11), 0u);
}

// A cast stopped while another thread grabs from it: the grab in flight
// reads memory that is still mapped, and every grab after fails.
TEST_F(PortalCastTest, StoppingWhileAnotherThreadGrabsIsSafe) {
  PORTAL_REQUIRE();
  ASSERT_TRUE(StartStack("ok", {"--size", "640x480", "--fps", "60", "--alloc"}));
  Cast cast(Options());
  ASSERT_EQ(cast.result, VARTEL_SCREENCAST_OK) << VartelScreenCastResultText(cast.result);
  StopWhileAnotherThreadGrabs(&cast, 640, 480, 20);
}

// Display contexts show the selected cast; with none selected they show the
// X screen, which this session does not have.
TEST_F(PortalCastTest, DisplayContextsShowTheSelectedCast) {
  PORTAL_REQUIRE();
  ASSERT_TRUE(StartStack("ok", {"--size", "64x48", "--period", "60000"}));
  ::unsetenv("DISPLAY");
  Cast cast(Options());
  ASSERT_EQ(cast.result, VARTEL_SCREENCAST_OK) << VartelScreenCastResultText(cast.result);
  EXPECT_EQ(VartelSelectScreenCast(nullptr), cast.hwnd);  // starting it selected it
  HDC none = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
  EXPECT_EQ(none, nullptr);
  if (none != nullptr) DeleteDC(none);
  EXPECT_EQ(VartelSelectScreenCast(cast.hwnd), nullptr);
  CastGrab grab(8, 6);
  ASSERT_TRUE(grab.ok());
  ASSERT_TRUE(grab.Copy(64, 48));
  EXPECT_EQ(grab.At(4, 3), kPalette[0]);
  // Stopping the cast ends its display contexts' grabs and selects none.
  HWND handle = cast.hwnd;
  EXPECT_EQ(VartelStopScreenCast(handle), VARTEL_SCREENCAST_OK);
  cast.hwnd = nullptr;
  EXPECT_FALSE(grab.Copy(64, 48));
  EXPECT_EQ(VartelGetScreenCastStatus(handle), VARTEL_SCREENCAST_BADPARAM);
  EXPECT_EQ(VartelSelectScreenCast(nullptr), nullptr);
}

}  // namespace
}  // namespace Vartel::Testing
