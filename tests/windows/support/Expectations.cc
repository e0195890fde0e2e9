/*
 * Leaves a recording's expected contents on disk for a reader outside the test: a text description
 * and, beside it, the raw frames. Paths come from the environment's output root and the running
 * test's name, built narrow and widened for callers. WriteExpectation goes through TestFolder
 * before it opens anything, as that call empties and makes the folder. With no root set, the
 * folder is an empty string and nothing is written.
 */
#include "support/Expectations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace Vartel::Testing {
namespace {

std::string OutRoot() {
  const char* root = std::getenv("VARTEL_WINDOWS_OUT");
  return root != nullptr ? root : "";
}

std::string TestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "outside-a-test";
}

// The folder in narrow form for the test's own file writes (ASCII paths).
std::string NarrowFolder() {
  const std::string root = OutRoot();
  if (root.empty()) return "";
  return root + "\\" + TestName() + "\\";
}

void WriteList(std::ofstream& out, const char* key, const std::vector<int64_t>& values) {
  out << key;
  for (int64_t v : values) out << ' ' << v;
  out << '\n';
}

}  // namespace

std::wstring TestFolder() {
  // Holds the folder last prepared, so a second TestFile in the same test keeps what is already
  // there, while the next test's different name brings a fresh wipe.
  static std::string made;  // the folder is emptied once per test
  const std::string folder = NarrowFolder();
  if (folder.empty()) return L"";
  if (made != folder) {
    // Errors are not thrown here; a folder that could not be made shows when WriteExpectation
    // fails to open its file.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder, ec);
    made = folder;
  }
  return std::wstring(folder.begin(), folder.end());
}

std::wstring TestFile(const std::string& name) { return TestFolder() + std::wstring(name.begin(), name.end()); }

bool WriteExpectation(const Expectation& e) {
  const std::wstring folder = TestFolder();
  if (folder.empty()) return false;
  const std::string base = NarrowFolder() + e.file;
  std::ofstream out(base + ".expect", std::ios::trunc);
  out << "test " << TestName() << '\n';
  out << "file " << e.file << '\n';
  out << "size " << e.width << ' ' << e.height << ' ' << e.bits << '\n';
  out << "rate " << e.rate << '\n';
  out << "codec " << e.codec << '\n';
  out << "content " << e.content << '\n';
  if (!e.anyCount) out << "pictures " << e.pictures.size() << '\n';
  if (e.checkPts) WriteList(out, "pts", e.pts);
  if (e.firstPts >= 0) out << "first_pts " << e.firstPts << '\n';
  if (!e.sizes.empty()) WriteList(out, "sizes", e.sizes);
  if (e.streamStart >= 0) out << "stream_start " << e.streamStart << '\n';
  if (e.streamLength >= 0) out << "stream_length " << e.streamLength << '\n';
  if (e.indexEntries >= 0) out << "index_entries " << e.indexEntries << '\n';
  if (e.repair) out << "repair 1\n";
  for (const ColourSpan& span : e.spans) {
    out << "span " << span.fromPts << ' ' << span.toPts;
    for (const ColourPoint& p : span.points) {
      // int{} prints a channel as a number, where a uint8_t would stream as a character: pure red
      // at 10,5 gives 10,5,255,0,0.
      out << ' ' << p.x << ',' << p.y << ',' << int{p.r} << ',' << int{p.g} << ',' << int{p.b};
    }
    out << '\n';
  }
  // Closing flushes the buffer, so the check below also catches a write that failed late.
  out.close();
  if (!out) return false;
  if (e.pictures.empty()) return true;
  std::ofstream pictures(base + ".pictures", std::ios::binary | std::ios::trunc);
  for (const std::vector<uint8_t>& picture : e.pictures) {
    pictures.write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
  }
  pictures.close();
  return static_cast<bool>(pictures);
}

}  // namespace Vartel::Testing
