// The cast calls without any cast or desktop: bad options and handles are
// refused, and handles in the casts' range never reach the X server.
#include <gtest/gtest.h>

#include <vartel/platform/dwm.h>
#include <vartel/platform/screencast.h>
#include <vartel/platform/user.h>

namespace {

HWND Handle(uintptr_t value) { return reinterpret_cast<HWND>(value); }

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

}  // namespace
