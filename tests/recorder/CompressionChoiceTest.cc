// The options made from a choice, and ChooseCompression without a terminal or a display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <vartel/multimedia/video/Avi.h>

#include "recorder/CompressionChoice.h"

namespace Vartel::Multimedia::Video {
namespace {

// Checks how OptionsFromChoice turns a filled COMPVARS into AVICOMPRESSOPTIONS, and that
// ChooseCompression returns false and writes nothing when it has nowhere to ask. The first test is
// a plain conversion; the second depends on environment variables, which it changes for the whole
// process.
TEST(CompressionChoiceTest, FlagsFollowKeyFramesAndDataRate) {
  struct Case {
    const char* description;
    LONG key, dataRate;
    DWORD flags;
  };
  const Case cases[] = {
      {"neither", 0, 0, 0},
      {"key frames every 15", 15, 0, AVICOMPRESSF_KEYFRAMES},
      {"a data rate", 0, 300, AVICOMPRESSF_DATARATE},
      {"both", 15, 300, AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_DATARATE},
      {"negative values set nothing", -1, -5, 0},
  };
  // Only its address matters: lpParms must be this same pointer, so the options borrow the state
  // and it has to outlive them.
  int state = 42;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    COMPVARS cv{};
    cv.cbSize = sizeof cv;
    cv.fccHandler = mmioFOURCC('M', 'J', 'P', 'G');
    cv.lKey = c.key;
    cv.lDataRate = c.dataRate;
    cv.lQ = 7500;
    cv.lpState = &state;
    cv.cbState = sizeof state;
    AVICOMPRESSOPTIONS o = OptionsFromChoice(cv);
    EXPECT_EQ(o.dwFlags, c.flags);
    EXPECT_EQ(o.fccType, streamtypeVIDEO);
    EXPECT_EQ(o.fccHandler, cv.fccHandler);
    // The number is copied even when its flag stays clear: a key of -1 arrives as 4294967295 with
    // dwFlags 0.
    EXPECT_EQ(o.dwKeyFrameEvery, static_cast<DWORD>(c.key));
    EXPECT_EQ(o.dwBytesPerSecond, static_cast<DWORD>(c.dataRate));  // passed across unconverted
    EXPECT_EQ(o.dwQuality, 7500u);
    EXPECT_EQ(o.lpParms, &state);
    EXPECT_EQ(o.cbParms, sizeof state);
    EXPECT_EQ(o.lpFormat, nullptr);
    EXPECT_EQ(o.cbFormat, 0u);
    EXPECT_EQ(o.dwInterleaveEvery, 0u);
  }
}

TEST(CompressionChoiceTest, WithoutATerminalNothingIsChosen) {
  // No terminal and no display to show a chooser on: the caller's record
  // stays as it was.
  ::setenv("VARTEL_CHOOSER_TTY", "/nonexistent/tty", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  Avi rec;
  AVICOMPRESSOPTIONS options;
  // The non-zero fill makes a write show up in the comparison below, even one that only clears a
  // field.
  std::memset(&options, 0xAB, sizeof options);
  AVICOMPRESSOPTIONS before = options;
  EXPECT_FALSE(rec.ChooseCompression(&options));
  EXPECT_EQ(std::memcmp(&options, &before, sizeof options), 0);
  // A null record also has to give false here, without a crash.
  EXPECT_FALSE(rec.ChooseCompression(nullptr));
  ::unsetenv("VARTEL_CHOOSER_TTY");
}

}  // namespace
}  // namespace Vartel::Multimedia::Video
