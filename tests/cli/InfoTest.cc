// `avirec info` on files avirec wrote, checked against the strict RIFF
// reader, and on damaged files.
#include <algorithm>
#include <cstdint>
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
      {"uncompressed", "raw.avi", {"--codec", "DIB"}, "320x240, 24 bits, RGB, 10 fps"},
      {"uncompressed 16-bit", "raw16.avi", {"--codec", "DIB", "--bits", "16"}, "320x240, 16 bits, RGB, 10 fps"},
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

// Damaged files fail, and exactly those that `avirec repair` completes (as a
// recording that was killed, cut off or never completed leaves them) are
// named with the repair command: the repair itself is run on each to tell.
TEST_F(InfoTest, DamagedFilesFail) {
  const std::string good = Record("good.avi", {"--codec", "DIB"});
  AviInfo avi;
  ASSERT_EQ(ReadAvi(good, &avi), "");
  ASSERT_GE(avi.chunks.size(), 4u);
  const size_t size = static_cast<size_t>(FileSize(good));
  const size_t indexBytes = 16 * avi.index.size() + 8;
  CopyCut(good, File("half.avi"), size / 2);
  CopyCut(good, File("noindex.avi"), size - indexBytes);
  CopyCut(good, File("midindex.avi"), size - indexBytes / 2);
  CopyCut(good, File("header.avi"), 100);
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  const size_t movi = bytes.find("movi");
  const size_t index = bytes.rfind("idx1");
  const size_t avih = bytes.find("avih");
  const size_t strh = bytes.find("strh");
  ASSERT_NE(movi, std::string::npos);
  ASSERT_NE(index, std::string::npos);
  ASSERT_NE(avih, std::string::npos);
  ASSERT_NE(strh, std::string::npos);
  auto write = [this](const std::string& name, const std::string& data) {
    std::ofstream(File(name), std::ios::binary) << data;
  };
  auto withLe32 = [](std::string data, std::initializer_list<std::pair<size_t, uint32_t>> fields) {
    for (const auto& [at, v] : fields) {
      for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
    return data;
  };
  const std::string frames = bytes.substr(0, index);  // the headers and every chunk, no index
  // As a recording killed before its first checkpoint leaves it: headers that
  // give the sizes of an empty recording, then its frames, no index.
  write("early.avi", withLe32(frames, {{4, static_cast<uint32_t>(movi + 4 - 8)}, {movi - 4, 4}}));
  {
    // As a recording killed after a checkpoint leaves it: the headers count
    // the first half of the frames, the checkpoint's index went after them,
    // and the frames that came later were written over that index.
    const uint32_t counted = static_cast<uint32_t>(avi.chunks.size() / 2);
    const size_t next = avi.chunks[counted].offset;  // where the checkpoint's index began
    const std::string killed = withLe32(frames, {{4, static_cast<uint32_t>(next + 16 * counted)},
                                                 {movi - 4, static_cast<uint32_t>(next - movi)},
                                                 {avih + 8 + 16, counted},    // dwTotalFrames
                                                 {strh + 8 + 32, counted}});  // dwLength
    write("checkpoint.avi", killed);
    write("checkpointcut.avi", killed.substr(0, killed.size() - 1000));
  }
  // Sizes as a completed file's, but no index after the frames.
  write("indexless.avi", withLe32(frames, {{4, static_cast<uint32_t>(frames.size() - 8)}}));
  {
    // A completed file whose index points one entry at the wrong place.
    std::string damaged = bytes;
    const size_t entry = index + 8 + 16 * 2 + 8;  // the third entry's dwChunkOffset
    damaged = withLe32(damaged, {{entry, avi.index[2].offset + 2}});
    write("badentry.avi", damaged);
  }
  write("trailing.avi", bytes + "and then some other program's bytes");
  write("foreign.avi", withLe32(frames, {{4, static_cast<uint32_t>(movi + 4 - 8)}, {movi - 4, 4}}) +
                           "these are notes written over the end of a recording");
  write("notes.avi", "these are notes, not a video\n");
  const struct {
    const char* description;
    const char* name;
    const char* problem;
    bool repairable;  // the message names avirec repair, which completes the file
  } cases[] = {
      {"cut in half", "half.avi", "shorter than its RIFF header", true},
      {"cut before the index", "noindex.avi", "shorter than its RIFF header", true},
      {"cut in the middle of the index", "midindex.avi", "shorter than its RIFF header", true},
      {"only the start of the headers", "header.avi", "shorter than its RIFF header", false},
      {"killed before its first checkpoint", "early.avi", "never completed", true},
      {"killed after a checkpoint, frames over its index", "checkpoint.avi", "frames follow its last checkpoint", true},
      {"the same, the last frame cut short", "checkpointcut.avi", "frames follow its last checkpoint", true},
      {"sizes of a completed file but no index", "indexless.avi", "no index (idx1)", true},
      {"an index entry that points elsewhere", "badentry.avi", "index entry 2 does not match its chunk", true},
      {"other bytes after the index", "trailing.avi", "bytes follow the end of the RIFF form", false},
      {"other bytes after the frames", "foreign.avi", "never completed", false},
      {"not a video", "notes.avi", "not an AVI file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const Result r = RunAvirec({"info", File(c.name)}, Env());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(File(c.name) + ": "), std::string::npos) << "names the file: " << r.err;
    EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
    const std::string advice = "; avirec repair " + File(c.name) + " completes it\n";
    EXPECT_EQ(r.err.find(advice) != std::string::npos, c.repairable) << r.err;
    // The repair, into a copy, does what the advice says.
    const std::string fixed = File("fixed-" + std::string(c.name));
    const Result repaired = RunAvirec({"repair", File(c.name), fixed}, Env());
    EXPECT_EQ(repaired.exitCode == 0, c.repairable) << repaired.err;
    if (c.repairable) {
      EXPECT_EQ(CheckComplete(fixed, 2), "");
    }
  }
  // Several files: the sound ones are described, the damaged named, and the exit code tells.
  const Result r = RunAvirec({"info", good, File("half.avi")}, Env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find(good + "\n"), std::string::npos);
  EXPECT_NE(r.err.find(File("half.avi")), std::string::npos);
}

TEST_F(InfoTest, RepairCompletesACutFileAndKeepsWhatExists) {
  const std::string good = Record("whole.avi", {"--codec", "DIB"});
  AviInfo avi;
  ASSERT_EQ(ReadAvi(good, &avi), "");
  // The index and the last picture lost, as when a process is killed.
  CopyCut(good, File("cut.avi"), static_cast<size_t>(FileSize(good)) - 16 * avi.index.size() - 8 - 1000);
  const std::string fixed = File("fixed.avi");
  Result r = RunAvirec({"repair", File("cut.avi"), fixed}, Env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(fixed + "\n"), std::string::npos) << "says what the repaired file holds: " << r.out;
  EXPECT_EQ(CheckComplete(fixed, 3), "");
  const long long fixedSize = FileSize(fixed);

  // Once it exists, OUT is replaced only with -y.
  r = RunAvirec({"repair", File("cut.avi"), fixed}, Env());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find(fixed + " exists; add -y"), std::string::npos) << r.err;
  r = RunAvirec({"repair", "-y", File("cut.avi"), fixed}, Env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FileSize(fixed), fixedSize);

  // In place.
  r = RunAvirec({"repair", File("cut.avi")}, Env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(CheckComplete(File("cut.avi"), 3), "");
}

// What a recording killed on Windows leaves: its first bytes zero where the
// headers were to go, its chunks, and beside it the recovery header (the
// stream's avih, strh and strf in a RIFF AVI of headers only). info points at
// repair, and repair completes it and removes the recovery header; without
// one the file is no AVI file.
TEST_F(InfoTest, RepairCompletesAKilledWindowsRecordingFromItsRecoveryHeader) {
  const std::string good = Record("whole.avi", {"--codec", "DIB"});
  AviInfo avi;
  ASSERT_EQ(ReadAvi(good, &avi), "");
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto chunk = [&](const char* id) {  // the first chunk of this id in the headers, whole
    const auto at =
        std::search(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(avi.moviFourccOffset), id, id + 4);
    const uint32_t size = static_cast<uint32_t>(at[4] | at[5] << 8 | at[6] << 16 | at[7] << 24);
    return std::vector<uint8_t>(at, at + 8 + size + (size & 1));
  };
  auto list = [](const char* id, const char* type, const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> out(id, id + 4);
    size_t size = 4;
    for (const auto& part : parts) size += part.size();
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
    out.insert(out.end(), type, type + 4);
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const std::vector<uint8_t> header = list(
      "RIFF", "AVI ", {list("LIST", "hdrl", {chunk("avih"), list("LIST", "strl", {chunk("strh"), chunk("strf")})})});
  const uint64_t moviEnd = avi.chunks.back().offset + 8 + avi.chunks.back().size;
  std::vector<uint8_t> killed(static_cast<size_t>(avi.moviFourccOffset + 4), 0);
  killed.insert(killed.end(), bytes.begin() + static_cast<ptrdiff_t>(killed.size()),
                bytes.begin() + static_cast<ptrdiff_t>(moviEnd));
  const std::string path = File("killed.avi");
  auto write = [](const std::string& to, const std::vector<uint8_t>& b) {
    std::ofstream out(to, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  write(path, killed);
  Result r = RunAvirec({"repair", path}, Env());
  EXPECT_EQ(r.exitCode, 2) << "no recovery header: " << r.err;
  EXPECT_NE(r.err.find("is not an AVI file"), std::string::npos) << r.err;

  write(path + ".hdrl", header);
  r = RunAvirec({"info", path}, Env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("avirec repair " + path + " completes it"), std::string::npos) << r.err;
  r = RunAvirec({"repair", path}, Env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(CheckComplete(path, static_cast<int>(avi.chunks.size())), "");
  EXPECT_EQ(FileSize(path + ".hdrl"), -1) << "the file has its own headers now";
}

// A file of nearly 2 GiB whose 'movi' list is mostly a hole (a sparse file):
// info reads its headers and index and the chunk headers they point at.
TEST_F(InfoTest, AFileOf2GiBIsChecked) {
  const std::string small = Record("small.avi", {"--codec", "DIB"});
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(small, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  AviInfo avi;
  ASSERT_EQ(ReadAvi(small, &avi), "");
  // The last chunk ends where the index begins.
  const std::string idx1 = "idx1";
  const auto at = std::search(bytes.begin(), bytes.end(), idx1.begin(), idx1.end());
  ASSERT_NE(at, bytes.end());
  const size_t indexAt = static_cast<size_t>(at - bytes.begin());
  const std::vector<uint8_t> index(bytes.begin() + static_cast<ptrdiff_t>(indexAt), bytes.end());
  const std::string moviTag = "movi";
  const size_t moviAt =
      static_cast<size_t>(std::search(bytes.begin(), bytes.end(), moviTag.begin(), moviTag.end()) - bytes.begin());
  ASSERT_LT(moviAt, indexAt);
  constexpr uint64_t kTotal = 0x7FF00000;  // just under 2 GiB
  const uint64_t junk = kTotal - bytes.size() - 8;
  auto put32 = [](std::vector<uint8_t>* b, size_t where, uint64_t v) {
    for (int i = 0; i < 4; ++i) (*b)[where + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  std::vector<uint8_t> head(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(indexAt));
  put32(&head, 4, kTotal - 8);                            // RIFF size
  put32(&head, moviAt - 4, indexAt + 8 + junk - moviAt);  // 'movi' list size, the hole inside it
  const std::string big = File("big.avi");
  {
    std::ofstream out(big, std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    uint8_t junkHeader[8] = {'J', 'U', 'N', 'K', 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) junkHeader[4 + i] = static_cast<uint8_t>(junk >> (8 * i));
    out.write(reinterpret_cast<const char*>(junkHeader), 8);
    out.seekp(static_cast<std::streamoff>(head.size() + 8 + junk));
    out.write(reinterpret_cast<const char*>(index.data()), static_cast<std::streamsize>(index.size()));
  }
  ASSERT_EQ(FileSize(big), static_cast<long long>(kTotal));
  const Result r = RunAvirec({"info", big}, Env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("frames   " + std::to_string(avi.index.size()) + " ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("size     2146.4 MB"), std::string::npos) << r.out;
  // How much memory that took is a figure, not a test: it is recorded here
  // (a reader that held the file would hold its 2 GiB).
  RecordProperty("avirec_info_peak_rss_kb", static_cast<int>(r.maxRssKb));
}

}  // namespace
}  // namespace Vartel::Testing::Cli
