// Every public operation of the recorder, and every platform operation a host
// can call, given what it must refuse: each returns its code and nothing
// crashes (these suites run under AddressSanitizer and UndefinedBehaviorSanitizer too).
// The rows are the table the Windows suite runs too (support/BadInputTable.h);
// the README lists where the two platforms answer differently, and the last
// test here holds that list to the table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <vartel/platform/win32.h>

#include "support/BadInputTable.h"
#include "support/FaultEnv.h"
#include "support/TempDir.h"

namespace Vartel::Testing {
namespace {

constexpr auto kLinux = BadInputPlatform::kLinux;

class StressBadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No screen: display contexts are null, and nothing waits for a server.
    ::unsetenv("DISPLAY");
    env->UseManualClocks(1000, 0);
    env->FailAlways(Op::RunThread, 1);
  }

  // Made-up handles point at bytes of the test's own, so that a platform
  // layer that looked into them would read memory it may read, and the
  // sanitizers would see whatever it did with them.
  BadInputs Inputs() {
    BadInputs in;
    in.file = [this](const std::string& name) { return dir.WFile(name); };
    in.madeUpBitmap = reinterpret_cast<HBITMAP>(m_bytes.data());
    in.madeUpDc = reinterpret_cast<HDC>(m_bytes.data());
    in.otherMadeUpBitmap = reinterpret_cast<HBITMAP>(m_bytes.data() + 8);
    in.madeUpHandle = static_cast<HANDLE>(m_bytes.data());
    in.madeUpWindow = reinterpret_cast<HWND>(0x400001);  // a window id, and no screen to ask
    in.madeUpFile = reinterpret_cast<PAVIFILE>(m_bytes.data());
    in.madeUpStream = reinterpret_cast<PAVISTREAM>(m_bytes.data());
    in.unregisteredClass = reinterpret_cast<const CLSID*>(m_bytes.data());
    return in;
  }

  ScopedFaultEnv env;
  TempDir dir;

 private:
  std::vector<uint8_t> m_bytes = std::vector<uint8_t>(256, 0);
};

TEST_F(StressBadInputTest, TheRecorder) {
  RecorderBadInputs table(Inputs());
  ASSERT_TRUE(table.ready());
  RunRows(table.Rows(), kLinux);
  EXPECT_TRUE(table.DeleteBitmaps());
}

TEST_F(StressBadInputTest, TheAviFileLibrary) {
  AviLibraryBadInputs table(Inputs());
  ASSERT_TRUE(table.ready());
  RunRows(table.Rows(), kLinux);
  EXPECT_EQ(table.leftOver(), nullptr);
}

TEST_F(StressBadInputTest, BitmapsAndDeviceContexts) {
  GdiBadInputs table(Inputs());
  ASSERT_TRUE(table.ready());
  RunRows(table.Rows(), kLinux);
  EXPECT_TRUE(table.Release());
}

TEST_F(StressBadInputTest, WindowsThreadsFilesAndModules) {
  env->ClearFaults();  // CreateThread itself is under test here
  SystemBadInputs table(Inputs());
  RunRows(table.Rows(), kLinux);
}

// One row of the README's table of answers that differ: the call, and the
// answers on Linux and on Windows as the README writes them.
using Difference = std::tuple<std::string, std::string, std::string>;

// The table that follows the line naming the bad-input table, without its
// header and rule, backticks dropped.
std::vector<Difference> ReadmeDifferences(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line) && line.find("from the bad-input table") == std::string::npos) {
  }
  std::vector<Difference> rows;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '|') {
      if (inTable) break;
      continue;
    }
    inTable = true;
    std::vector<std::string> cells;
    size_t start = 1;
    for (size_t bar = line.find('|', start); bar != std::string::npos; bar = line.find('|', start)) {
      std::string cell = line.substr(start, bar - start);
      std::string plain;
      for (char c : cell) {
        if (c != '`') plain += c;
      }
      const size_t first = plain.find_first_not_of(' ');
      const size_t last = plain.find_last_not_of(' ');
      cells.push_back(first == std::string::npos ? "" : plain.substr(first, last - first + 1));
      start = bar + 1;
    }
    if (cells.size() != 3 || cells[0] == "call" || cells[0].find("---") != std::string::npos) continue;
    rows.emplace_back(cells[0], cells[1], cells[2]);
  }
  return rows;
}

TEST_F(StressBadInputTest, TheReadmeListsEveryAnswerThatDiffers) {
  const BadInputs in = Inputs();
  RecorderBadInputs recorder(in);
  AviLibraryBadInputs library(in);
  GdiBadInputs gdi(in);
  SystemBadInputs system(in);
  std::vector<Difference> fromTable;
  for (const auto& rows : {recorder.Rows(), library.Rows(), gdi.Rows(), system.Rows()}) {
    for (const BadInputRow& row : rows) {
      if (row.Differs()) {
        fromTable.emplace_back(row.description, ShowAnswer(*row.onLinux, row.shown),
                               ShowAnswer(*row.onWindows, row.shown));
      }
    }
  }
  ASSERT_FALSE(fromTable.empty());
  const std::vector<Difference> readme = ReadmeDifferences(VARTEL_README);
  EXPECT_EQ(readme, fromTable) << "README.md's table of answers that differ is not the bad-input table's";
  EXPECT_TRUE(recorder.DeleteBitmaps());
  EXPECT_TRUE(gdi.Release());
}

}  // namespace
}  // namespace Vartel::Testing
