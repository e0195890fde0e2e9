// The bad-input table of the Linux suites, run on the real platform: every
// public operation of the recorder given what it must refuse, and the
// platform operations the recorder calls, given the same inputs as the
// platform layer is on Linux. The table (support/BadInputTable.h) holds the
// real platform's answer in its Windows column; rows where the platform layer
// on Linux answers otherwise are the README's table of differences. Rows the
// real platform cannot take at all (made-up pointers passed as COM objects,
// a thread with no code) are not run here: they end the process, as they may
// on Windows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/BadInputTable.h"
#include "support/Expectations.h"
#include "support/Windows.h"

namespace Vartel::Testing {
namespace {

constexpr auto kWindows = BadInputPlatform::kWindows;

// A class id that no one registers.
const CLSID kUnregistered = {0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};

// Handles that were never made: numbers no object of this process has.
BadInputs Inputs() {
  BadInputs in;
  in.file = [](const std::string& name) { return TestFile(name); };
  in.madeUpBitmap = reinterpret_cast<HBITMAP>(static_cast<uintptr_t>(0x7654321));
  in.madeUpDc = reinterpret_cast<HDC>(static_cast<uintptr_t>(0x7654321));
  in.otherMadeUpBitmap = reinterpret_cast<HBITMAP>(static_cast<uintptr_t>(0x7654329));
  in.madeUpHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7654320));
  in.madeUpWindow = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7654322));
  in.unregisteredClass = &kUnregistered;
  return in;
}

TEST(BadInputTest, TheRecorder) {
  RecorderBadInputs table(Inputs());
  ASSERT_TRUE(table.ready());
  RunRows(table.Rows(), kWindows);
  EXPECT_EQ(FileSize(TestFile("no\\x.avi")), -1);
  EXPECT_TRUE(table.DeleteBitmaps());
}

TEST(BadInputTest, TheAviFileLibrary) {
  AviLibraryBadInputs table(Inputs());
  ASSERT_TRUE(table.ready());
  RunRows(table.Rows(), kWindows);
  EXPECT_EQ(table.leftOver(), nullptr);
}

TEST(BadInputTest, BitmapsAndDeviceContexts) {
  GdiBadInputs table(Inputs());
  ASSERT_TRUE(table.ready());
  RunRows(table.Rows(), kWindows);
  EXPECT_TRUE(table.Release());
}

TEST(BadInputTest, WindowsThreadsFilesAndModules) {
  SystemBadInputs table(Inputs());
  RunRows(table.Rows(), kWindows);
}

}  // namespace
}  // namespace Vartel::Testing
