// The cast calls without any cast or desktop: bad options and handles are
// refused, and handles in the casts' range never reach the X server.
#include <gtest/gtest.h>

#include <vartel/platform/dwm.h>
#include <vartel/platform/screencast.h>
#include <vartel/platform/user.h>

#include "platform/window/cast_window_system.h"
#include "support/FaultEnv.h"

namespace {

HWND Handle(uintptr_t value) { return reinterpret_cast<HWND>(value); }

bool Same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST(CastHandleTest, BadOptionsAndHandlesAreRefused) {
  struct Row {
    const char* description;
    DWORD cbSize, source, cursor, persist;
  };
  const Row rows[] = {
      {"a record too short", sizeof(VARTEL_SCREENCAST_OPTIONS) - 4, VARTEL_SCREENCAST_SOURCE_MONITOR, 0, 0},
      {"no source", sizeof(VARTEL_SCREENCAST_OPTIONS), 0, 0, 0},
      {"an unknown source", sizeof(VARTEL_SCREENCAST_OPTIONS), 7, 0, 0},
      {"an unknown cursor mode", sizeof(VARTEL_SCREENCAST_OPTIONS), VARTEL_SCREENCAST_SOURCE_WINDOW, 4, 0},
      {"an unknown persist mode", sizeof(VARTEL_SCREENCAST_OPTIONS), VARTEL_SCREENCAST_SOURCE_MONITOR, 0, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    VARTEL_SCREENCAST_OPTIONS o{};
    o.cbSize = row.cbSize;
    o.dwSource = row.source;
    o.dwCursor = row.cursor;
    o.dwPersist = row.persist;
    HWND hwnd = Handle(1);
    EXPECT_EQ(VartelStartScreenCast(&o, &hwnd), VARTEL_SCREENCAST_BADPARAM);
    EXPECT_EQ(hwnd, nullptr);
  }
  HWND hwnd = nullptr;
  EXPECT_EQ(VartelStartScreenCast(nullptr, &hwnd), VARTEL_SCREENCAST_BADPARAM);
  EXPECT_EQ(VartelProbeScreenCast(0), VARTEL_SCREENCAST_BADPARAM);

  // Handles that name no cast: one in the casts' range, an X11 window id, null.
  for (HWND h : {Handle(0x40000001u), Handle(0x3a00007u), Handle(0)}) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
    EXPECT_EQ(VartelStopScreenCast(h), VARTEL_SCREENCAST_BADPARAM);
    EXPECT_EQ(VartelGetScreenCastStatus(h), VARTEL_SCREENCAST_BADPARAM);
    EXPECT_EQ(VartelGetScreenCastRestoreToken(h, nullptr, 0), 0u);
    if (h != nullptr) {
      EXPECT_EQ(VartelSelectScreenCast(h), nullptr);
    }
  }
  EXPECT_STRNE(VartelScreenCastResultText(VARTEL_SCREENCAST_CANCELLED), VartelScreenCastResultText(9999));
}

// A handle in the casts' range that names no cast is a window that is not
// there, whether or not an X server is reachable.
TEST(CastHandleTest, UnknownCastHandlesAreWindowsThatDoNotExist) {
  const HWND h = Handle(0x40000001u);
  RECT rc{1, 2, 3, 4};
  EXPECT_FALSE(GetWindowRect(h, &rc));
  EXPECT_EQ(rc.left, 1);
  EXPECT_FALSE(IsZoomed(h));
}

// The casts in front of another window system: a handle in the casts' range
// is answered by the cast table even where the system behind has a window of
// that id, and every other question goes on to the system behind, reachable
// or not.
TEST(CastHandleTest, CastsAnswerTheirHandlesAndPassTheRestOn) {
  using Vartel::Platform::Window::Status;
  using Vartel::Testing::ScriptedScreen;
  constexpr uint64_t kWindow = 0x3a00007;
  constexpr uint64_t kCastHandle = 0x40000001;
  auto behind = std::make_shared<ScriptedScreen>(320, 240);
  ScriptedScreen::Window w;
  w.rect = RECT{10, 20, 110, 220};
  w.maximized = true;
  w.frameBounds = RECT{12, 22, 108, 218};
  behind->SetWindow(kWindow, w);
  behind->SetWindow(kCastHandle, w);
  Vartel::Platform::Window::CastWindowSystem casts(behind.get());

  struct Row {
    const char* description;
    bool reachable;
    uint64_t window;
    Status rect, bounds, maximized;
    bool isMaximized;
  };
  const Row rows[] = {
      {"a window behind", true, kWindow, Status::Ok, Status::Ok, Status::Ok, true},
      {"a cast handle that names no cast", true, kCastHandle, Status::NoWindow, Status::NoWindow, Status::Ok, false},
      {"a window behind, with nothing answering", false, kWindow, Status::NoServer, Status::NoServer, Status::NoServer,
       false},
      {"a cast handle, with nothing answering behind", false, kCastHandle, Status::NoWindow, Status::NoWindow,
       Status::Ok, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    behind->SetReachable(row.reachable);
    EXPECT_EQ(casts.Reachable(), row.reachable);
    RECT rect{1, 2, 3, 4};
    EXPECT_EQ(casts.WindowRect(row.window, &rect), row.rect);
    EXPECT_TRUE(Same(rect, row.rect == Status::Ok ? RECT{10, 20, 110, 220} : RECT{1, 2, 3, 4}));
    RECT bounds{1, 2, 3, 4};
    EXPECT_EQ(casts.WindowFrameBounds(row.window, &bounds), row.bounds);
    EXPECT_TRUE(Same(bounds, row.bounds == Status::Ok ? RECT{12, 22, 108, 218} : RECT{1, 2, 3, 4}));
    bool maximized = !row.isMaximized;
    EXPECT_EQ(casts.WindowMaximized(row.window, &maximized), row.maximized);
    if (row.maximized == Status::Ok) {
      EXPECT_EQ(maximized, row.isMaximized);
    }
  }

  // With no cast running, the screen and the virtual screen are those behind.
  for (bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "reachable" : "unreachable");
    behind->SetReachable(reachable);
    for (bool virtualScreen : {false, true}) {
      int width = 0, height = 0;
      EXPECT_EQ(casts.ScreenSize(virtualScreen, &width, &height), reachable ? Status::Ok : Status::NoServer);
      if (reachable) {
        EXPECT_EQ(width, 320);
        EXPECT_EQ(height, 240);
      }
    }
  }

  // With no cast selected, a new screen is the one behind.
  behind->SetReachable(false);
  EXPECT_EQ(casts.OpenScreen(), nullptr);
  behind->SetReachable(true);
  auto screen = casts.OpenScreen();
  ASSERT_NE(screen, nullptr);
  Vartel::Platform::Display::ImageView image;
  EXPECT_TRUE(screen->Grab(10, 20, 4, 4, &image));
  EXPECT_EQ(behind->Grabs(), 1);
}

}  // namespace
