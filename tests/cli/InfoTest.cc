// `avirec info` on files avirec wrote, checked against the strict RIFF
// reader, and on damaged files.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "cli/CliTest.h"
#include "support/RiffReader.h"

namespace Vartel::Testing::Cli {
namespace {

class InfoTest : public CliTest {
 protected:
  // Records the pattern into name and returns its path.
  std::string Record(const std::string& name, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"record", "--pattern", "--size", "320x240", "--fps", "10", "--duration", "1.5"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(File(name));
    const Result r = RunAvirec(args, Env());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return File(name);
  }
};

void CopyCut(const std::string& from, const std::string& to, size_t keep) {
  std::ifstream in(from, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes.resize(std::min(keep, bytes.size()));
  std::ofstream out(to, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(InfoTest, DescribesWhatTheFileHolds) {
  const struct {
    const char* description;
    const char* name;
    std::vector<std::string> args;
    const char* stream;
  } cases[] = {
      {"uncompressed", "raw.avi", {}, "320x240, 24 bits, RGB, 10 fps"},
      {"uncompressed 16-bit", "raw16.avi", {"--bits", "16"}, "320x240, 16 bits, RGB, 10 fps"},
      {"Motion JPEG", "mjpg.avi", {"--codec", "MJPG"}, "320x240, 24 bits, MJPG, 10 fps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    if (c.args.size() > 1 && c.args[0] == "--codec" && !CodecInstalled(c.args[1])) continue;
    const std::string path = Record(c.name, c.args);
    AviInfo avi;
    ASSERT_EQ(ReadAvi(path, &avi), "");
    size_t pictures = 0, keys = 0;
    for (const AviIndexEntry& e : avi.index) {
      if (e.size > 0) ++pictures;
      if ((e.flags & 0x10) != 0) ++keys;
    }
    const Result r = RunAvirec({"info", path}, Env());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(path + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.stream), std::string::npos) << r.out;
    const std::string frames = "frames   " + std::to_string(avi.index.size()) + " (" + std::to_string(pictures) +
                               " pictures, " + std::to_string(avi.index.size() - pictures) +
                               " repeating the previous, " + std::to_string(keys) + " key frames)";
    EXPECT_NE(r.out.find(frames), std::string::npos) << r.out << "\nwanted " << frames;
    char duration[64];
    std::snprintf(duration, sizeof duration, "duration %.2f s, starting at frame %u", avi.index.size() / 10.0,
                  avi.start);
    EXPECT_NE(r.out.find(duration), std::string::npos) << r.out << "\nwanted " << duration;
  }
}

TEST_F(InfoTest, DamagedFilesFail) {
  const std::string good = Record("good.avi", {});
  AviInfo avi;
  ASSERT_EQ(ReadAvi(good, &avi), "");
  const size_t size = static_cast<size_t>(FileSize(good));
  CopyCut(good, File("half.avi"), size / 2);
  CopyCut(good, File("noindex.avi"), size - 16 * avi.index.size() - 8);
  CopyCut(good, File("header.avi"), 100);
  {
    std::ofstream text(File("notes.avi"));
    text << "these are notes, not a video\n";
  }
  const struct {
    const char* description;
    const char* name;
    const char* problem;
  } cases[] = {
      {"cut in half", "half.avi", "shorter than its RIFF header"},
      {"cut before the index", "noindex.avi", "shorter than its RIFF header"},
      {"only the start of the headers", "header.avi", "shorter than its RIFF header"},
      {"not a video", "notes.avi", "not an AVI file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const Result r = RunAvirec({"info", File(c.name)}, Env());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(File(c.name) + ": "), std::string::npos) << "names the file: " << r.err;
    EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
  }
  // Several files: the sound ones are described, the damaged named, and the exit code tells.
  const Result r = RunAvirec({"info", good, File("half.avi")}, Env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find(good + "\n"), std::string::npos);
  EXPECT_NE(r.err.find(File("half.avi")), std::string::npos);
}

}  // namespace
}  // namespace Vartel::Testing::Cli
