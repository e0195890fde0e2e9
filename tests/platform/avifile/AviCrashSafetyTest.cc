// Files that survive the process: checkpoints while recording, and writes
// that fail on a full disk. A copy of the file taken between two operations is
// what a process killed there leaves behind (the kernel keeps what was written).
#include <gtest/gtest.h>

#include <map>

#include <vartel/platform/repair.h>

#include "platform/avifile/AviTestHelpers.h"
#include "platform/avifile/avi_writer.h"
#include "support/RiffReader.h"
#include "support/TempDir.h"

namespace Vartel::Testing {
namespace {

using Vartel::Platform::AviFile::AviWriter;
using Vartel::Platform::AviFile::kIdx1;

constexpr uint32_t kFrameMs = 40;  // 25 frames per second
constexpr uint32_t kFramesPerCheckpoint = AviWriter::kCheckpointMs / kFrameMs;

std::vector<uint8_t> Frame(int n, size_t size = 0) {
  std::vector<uint8_t> f = MakeFrame(kRecordingWidth, kRecordingHeight, 24, n);
  if (size != 0) f.resize(size, static_cast<uint8_t>(n));
  return f;
}

// What a copy of the file holds after 'movi': true when an index follows it.
bool IndexFollowsMovi(const std::vector<uint8_t>& file) {
  const uint64_t moviEnd = AviWriter::kMoviListOffset + 8 + LoadLe32(file, AviWriter::kMoviListOffset + 4);
  return file.size() >= moviEnd + 8 && LoadLe32(file, moviEnd) == kIdx1;
}

// Walks the chunks from the start of 'movi' to the end of the file, whatever
// the headers say: the ids and sizes a reader scanning the file would see.
std::vector<AviChunk> ScanToEnd(const std::vector<uint8_t>& file) {
  std::vector<AviChunk> chunks;
  for (uint64_t at = AviWriter::kMoviListOffset + 12; at + 8 <= file.size();) {
    AviChunk c{LoadLe32(file, at), at, LoadLe32(file, at + 4)};
    chunks.push_back(c);
    at += 8 + c.size + (c.size & 1);
  }
  return chunks;
}

class AviFileCheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override { env.UseManualClocks(0, 0); }

  std::string Snapshot(const std::string& from, const std::string& name) {
    const std::string to = dir.File(name);
    WriteFileBytes(to, ReadFileBytes(from));
    return to;
  }

  DiskFaultEnv env;
  Vartel::Platform::ScopedEnv guard{&env};
  TempDir dir;
};

TEST_F(AviFileCheckpointTest, ACheckpointLeavesACompleteFileAndLaterChunksLeaveNoStaleIndex) {
  const std::string path = dir.File("rec.avi");
  AviChain rec(Widen(path), RecordingChain(comptypeDIB));
  ASSERT_TRUE(rec.ready());
  // Frame n is written at n x 40 ms; the checkpoint comes with the frame at 2 s.
  for (uint32_t n = 0; n < kFramesPerCheckpoint; ++n, env.AdvanceMs(kFrameMs)) ASSERT_EQ(WriteFrame(rec, n, n), 0);
  EXPECT_EQ(env.syncs.load(), 0) << "no flush before the first checkpoint";
  AviInfo info;
  EXPECT_NE(ReadAvi(Snapshot(path, "before.avi"), &info), "");

  ASSERT_EQ(WriteFrame(rec, kFramesPerCheckpoint, kFramesPerCheckpoint), 0);
  const std::string at = Snapshot(path, "at.avi");
  ASSERT_EQ(ReadAvi(at, &info), "");
  ASSERT_EQ(info.index.size(), kFramesPerCheckpoint + 1);
  const std::vector<uint8_t> atBytes = ReadFileBytes(at);
  for (uint32_t n = 0; n <= kFramesPerCheckpoint; ++n) {
    ASSERT_EQ(ChunkBody(atBytes, info.chunks[n].offset, info.chunks[n].size), Frame(n)) << n;
  }

  // Chunks written after the checkpoint go where its index was.
  env.AdvanceMs(kFrameMs);
  for (uint32_t n = kFramesPerCheckpoint + 1; n < kFramesPerCheckpoint + 6; ++n, env.AdvanceMs(kFrameMs)) {
    ASSERT_EQ(WriteFrame(rec, n, n), 0);
    const std::vector<uint8_t> after = ReadFileBytes(path);
    const std::vector<AviChunk> chunks = ScanToEnd(after);
    ASSERT_EQ(chunks.size(), n + 1) << "after frame " << n;
    for (const AviChunk& c : chunks) ASSERT_EQ(FourccText(c.id), "00db") << "at " << c.offset;
    EXPECT_EQ(chunks.back().offset + 8 + chunks.back().size, after.size());
  }
  const std::string later = Snapshot(path, "later.avi");

  rec.Close();
  EXPECT_GE(env.syncs.load(), 2) << "the checkpoint's flush and the one at completion";
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(info.index.size(), kFramesPerCheckpoint + 6);

  if (!HaveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  EXPECT_EQ(ProbeStream(at)["nb_read_frames"], std::to_string(kFramesPerCheckpoint + 1));
  // The headers count what the checkpoint held; readers that scan find the rest.
  std::map<std::string, std::string> probe = ProbeStream(later);
  EXPECT_EQ(probe["nb_frames"], std::to_string(kFramesPerCheckpoint + 1));
  EXPECT_EQ(probe["nb_read_frames"], std::to_string(kFramesPerCheckpoint + 6));
}

TEST_F(AviFileCheckpointTest, TheIndexGoesWithACheckpointOnlyWhileItIsCheap) {
  struct Case {
    const char* description;
    size_t frameBytes;
    bool index;
  };
  const Case cases[] = {
      {"frames of 8 bytes: the index is as large as the chunks", 8, false},
      {"frames of 100 bytes: the index is a seventh of the chunks", 100, true},
      {"uncompressed frames", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string path = dir.File("cheap.avi");
    AviChain rec(Widen(path), RecordingChain(comptypeDIB));
    for (uint32_t n = 0; n <= kFramesPerCheckpoint; ++n, env.AdvanceMs(kFrameMs)) {
      ASSERT_EQ(rec.Write(n, Frame(n, c.frameBytes)), 0);
    }
    const std::vector<uint8_t> file = ReadFileBytes(path);
    EXPECT_EQ(IndexFollowsMovi(file), c.index);
    AviInfo info;
    ReadAvi(Snapshot(path, "cheap-copy.avi"), &info);
    EXPECT_EQ(info.length, kFramesPerCheckpoint + 1);
    EXPECT_EQ(info.totalFrames, kFramesPerCheckpoint + 1);
    EXPECT_EQ(info.chunks.size(), kFramesPerCheckpoint + 1) << "the 'movi' size covers every chunk";
    rec.Close();
    EXPECT_EQ(ReadAvi(path, &info), "");
  }
}

TEST_F(AviFileCheckpointTest, ManyBytesInLittleTimeMakeACheckpointToo) {
  const std::string path = dir.File("volume.avi");
  AviChain rec(Widen(path), RecordingChain(comptypeDIB));
  const std::vector<uint8_t> big(1 << 20, 7);
  const uint32_t frames = static_cast<uint32_t>(AviWriter::kCheckpointBytes / big.size());
  for (uint32_t n = 0; n + 1 < frames; ++n) ASSERT_EQ(rec.Write(n, big), 0);  // the clock stands still
  EXPECT_FALSE(IndexFollowsMovi(ReadFileBytes(path)));
  ASSERT_EQ(rec.Write(frames - 1, big), 0);
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(info.index.size(), frames);
}

TEST_F(AviFileCheckpointTest, AnIndexThatCannotBeWrittenLeavesARepairableFile) {
  const std::string path = dir.File("noindex.avi");
  env.failIndexWrites = true;
  env.partial = true;  // half of each index reaches the disk
  const uint32_t frames = 2 * kFramesPerCheckpoint + 7;
  {
    AviChain rec(Widen(path), RecordingChain(comptypeDIB));
    for (uint32_t n = 0; n < frames; ++n, env.AdvanceMs(kFrameMs)) {
      ASSERT_EQ(WriteFrame(rec, n, n), 0) << "frames go on after a checkpoint's index failed";
      ASSERT_EQ(FourccText(ScanToEnd(ReadFileBytes(path)).back().id), "00db") << "no index cut short left behind";
    }
  }
  AviInfo info;
  EXPECT_EQ(ReadAvi(path, &info), "missing idx1");
  EXPECT_EQ(info.chunks.size(), frames);
  EXPECT_EQ(info.length, frames);
  if (HaveProgram("ffprobe")) {
    EXPECT_EQ(ProbeStream(path)["nb_read_frames"], std::to_string(frames));
  }

  env.failIndexWrites = false;
  ASSERT_EQ(AVIFileRepairW(Widen(path).c_str(), nullptr), AVIERR_OK);
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(info.index.size(), frames);
}

// Scripts of writes where the disk fails for some of them; every file must
// end complete, holding exactly the pictures that were written whole.
TEST_F(AviFileCheckpointTest, AFullDiskLosesOnlyTheSamplesItCut) {
  struct Step {
    LONG position;
    int seed;  // the frame's pixels; 0 for a frame of 5000 bytes
  };
  struct Case {
    const char* description;
    std::vector<Step> steps;
    int failStep;                                    // the first write that fails (0-based step)
    int failCount;                                   // writes that fail from there
    std::vector<std::pair<uint32_t, int>> expected;  // (position, seed) of the pictures; other positions are empty
    uint32_t start;
    uint32_t samples;
  };
  const Case cases[] = {
      {"a new frame fails half-written; the next one lands",
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}},
       2,
       1,
       {{0, 1}, {1, 2}, {3, 4}},
       0,
       4},
      {"a rewrite of the latest position fails half-way: that picture is lost",
       {{0, 1}, {1, 2}, {1, 3}, {2, 4}},
       2,
       1,
       {{0, 1}, {2, 4}},
       0,
       3},
      {"a larger rewrite of the latest position fails half-way",
       {{0, 1}, {1, 2}, {1, 0}, {2, 4}},
       2,
       1,
       {{0, 1}, {2, 4}},
       0,
       3},
      {"the rewrite fails and the recording ends there", {{0, 1}, {1, 2}, {1, 3}}, 2, 1, {{0, 1}}, 0, 1},
      {"a rewrite of the only picture fails: the file starts at the next one",
       {{3, 1}, {3, 2}, {5, 3}},
       1,
       1,
       {{5, 3}},
       5,
       1},
      {"the disk stays full for three frames, then has room again",
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}},
       2,
       3,
       {{0, 1}, {1, 2}, {5, 6}},
       0,
       6},
      {"the disk stays full to the end", {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, 2, -1, {{0, 1}, {1, 2}}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string path = dir.File("full.avi");
    env.writes = 0;
    env.failFrom = c.failStep + 1;  // one chunk write per step
    env.failCount = c.failCount;
    env.partial = true;
    {
      AviChain rec(Widen(path), RecordingChain(comptypeDIB));
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        const bool fails =
            static_cast<int>(i) >= c.failStep && (c.failCount < 0 || static_cast<int>(i) < c.failStep + c.failCount);
        EXPECT_EQ(rec.Write(s.position, Frame(s.seed, s.seed == 0 ? 5000 : 0)), fails ? AVIERR_FILEWRITE : AVIERR_OK)
            << "step " << i;
      }
      // Once the disk has room again, the index and headers can go.
      env.failFrom = 0;
    }
    AviInfo info;
    ASSERT_EQ(ReadAvi(path, &info), "");
    EXPECT_EQ(info.start, c.start);
    ASSERT_EQ(info.index.size(), c.samples);
    const std::vector<uint8_t> file = ReadFileBytes(path);
    size_t pictures = 0;
    for (const auto& [position, seed] : c.expected) {
      const size_t i = position - c.start;
      ASSERT_LT(i, info.chunks.size());
      EXPECT_EQ(ChunkBody(file, info.chunks[i].offset, info.chunks[i].size), Frame(seed)) << "position " << position;
    }
    for (const AviIndexEntry& e : info.index) pictures += e.size > 0 ? 1 : 0;
    EXPECT_EQ(pictures, c.expected.size());
  }
}

}  // namespace
}  // namespace Vartel::Testing
