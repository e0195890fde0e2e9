// AVIFileRepairW: files never completed become the file the writer would have
// completed, byte for byte; anything that is not such a file is refused and
// left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <vartel/platform/repair.h>

#include "platform/avifile/AviTestHelpers.h"
#include "platform/avifile/avi_writer.h"
#include "support/RiffReader.h"
#include "support/TempDir.h"

namespace Vartel::Testing {
namespace {

using Vartel::Platform::AviFile::AviWriter;

// Twelve bytes take in the list's id, its size and the 'movi' type, so this is the offset of the
// first chunk. MakeSample splices its two versions of the file here.
constexpr size_t kHeaderBytes = AviWriter::kMoviListOffset + 12;

// Takes the characters up to, but not including, the first zero byte.
std::vector<uint8_t> Bytes(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

// The first argument is taken by value, so a sample passed in keeps its bytes and can be used for
// the next tail or case.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Where a fourcc first appears in the file's headers.
size_t Find(const std::vector<uint8_t>& file, const char* id) {
  // Chunk data is not searched, so a picture that happens to contain the same four bytes can't
  // match. The file must hold at least kHeaderBytes bytes; an id that isn't found gives
  // kHeaderBytes itself.
  auto it = std::search(file.begin(), file.begin() + kHeaderBytes, id, id + 4);
  return static_cast<size_t>(it - file.begin());
}

// A recording as the writer completes it, and the same recording as a process
// killed before its first checkpoint leaves it: the headers as they were when
// the first pictures were written, then every chunk.
struct Sample {
  std::vector<uint8_t> complete;
  std::vector<uint8_t> cut;  // no index, no counts
  // The last chunk with its 8-byte header and any pad byte; the tests shorten it to imitate a
  // write that stopped midway.
  std::vector<uint8_t> lastChunk;
};

// Records 30 frames from position 3, with skipped positions and a rewritten
// one. Returns false when the handler is not installed.
bool MakeSample(const TempDir& dir, FOURCC handler, Sample* out) {
  const std::string path = dir.File("sample.avi");
  std::vector<uint8_t> early;
  {
    // The inner scope matters: leaving it destroys the recording, which closes the file, and only
    // then are the completed bytes read.
    Recording rec(Widen(path), handler);
    if (rec.made() == AVIERR_NOCOMPRESSOR) return false;
    EXPECT_TRUE(rec.ready());
    for (int n = 0; n < 30; ++n) {
      // n / 10 adds one more position after every ten pictures: n = 9 gives 12 and n = 10 gives
      // 14. The last, n = 29, gives 34, so 30 pictures are spread over the 32 positions 3 to 34.
      const LONG position = 3 + n + n / 10;  // 13 and 24 are skipped
      EXPECT_EQ(rec.WriteFrame(position, n), AVIERR_OK);
      if (n == 5) {
        // Position 8 gets a second, different picture, so the repair also has to deal with a
        // position written twice.
        EXPECT_EQ(rec.WriteFrame(position, 100), AVIERR_OK);  // rewritten
      }
      // Read while the recording is still open, after three pictures. Only the headers of this
      // snapshot are used, since they don't yet carry what closing the file fills in.
      if (n == 2) early = ReadFileBytes(path);
    }
  }
  out->complete = ReadFileBytes(path);
  AviInfo info;
  EXPECT_EQ(ReadAvi(path, &info), "");
  const AviChunk& last = info.chunks.back();
  // A chunk is an 8-byte header, its data and a pad byte when the size is odd. One of 5 bytes at
  // offset 100 ends at 100 + 8 + 5 + 1 = 114.
  const uint64_t moviEnd = last.offset + 8 + last.size + (last.size & 1);
  // Old headers go in front of the finished file's chunks. Both parts meet at kHeaderBytes, so
  // every chunk keeps the offset it has in the complete file.
  out->cut.assign(early.begin(), early.begin() + kHeaderBytes);
  out->cut.insert(out->cut.end(), out->complete.begin() + kHeaderBytes,
                  out->complete.begin() + static_cast<ptrdiff_t>(moviEnd));
  out->lastChunk.assign(out->complete.begin() + static_cast<ptrdiff_t>(last.offset),
                        out->complete.begin() + static_cast<ptrdiff_t>(moviEnd));
  return true;
}

// Each tail stands for a different moment at which the process or machine stopped. None may
// survive the repair: whatever follows the last whole chunk has to give way to the same index and
// counts that closing the recording writes.
TEST(AviFileRepairTest, ACutRecordingBecomesTheCompletedFile) {
  struct Codec {
    const char* name;
    FOURCC handler;
  };
  const Codec codecs[] = {
      {"uncompressed", comptypeDIB},
      {"MJPG", mmioFOURCC('M', 'J', 'P', 'G')},
      {"H264 (key frames from the stream)", mmioFOURCC('H', '2', '6', '4')},
      {"ZMBV (key frames from the stream)", mmioFOURCC('Z', 'M', 'B', 'V')},
  };
  TempDir dir;
  const std::string path = dir.File("repair.avi");
  for (const Codec& codec : codecs) {
    SCOPED_TRACE(codec.name);
    Sample s;
    // A codec that isn't installed is passed over without failing the test.
    if (!MakeSample(dir, codec.handler, &s)) continue;
    ASSERT_FALSE(HasFatalFailure());
    // The header survives but promises more data than follows. Uncompressed, the chunk is 8 + 32 *
    // 16 * 3 = 1544 bytes, of which 772 stay.
    std::vector<uint8_t> torn = s.lastChunk;
    torn.resize(torn.size() / 2);
    struct Tail {
      const char* description;
      std::vector<uint8_t> bytes;
    };
    // The tail "00d" is too short even for a fourcc. The index tail starts where the cut file ends
    // and has 40 bytes: an 8-byte header and two entries of 16 bytes.
    const Tail tails[] = {
        {"nothing after the last chunk", {}},
        {"a chunk cut short", torn},
        {"a chunk header cut short", Bytes("00d")},
        {"an index cut short", std::vector<uint8_t>(s.complete.begin() + static_cast<ptrdiff_t>(s.cut.size()),
                                                    s.complete.begin() + static_cast<ptrdiff_t>(s.cut.size()) + 40)},
        {"zeros of a write lost with the machine", std::vector<uint8_t>(5000, 0)},
    };
    for (const Tail& tail : tails) {
      SCOPED_TRACE(tail.description);
      // Written afresh for each tail, because the repair before it has turned the file into the
      // complete one.
      WriteFileBytes(path, Concat(s.cut, tail.bytes));
      ASSERT_EQ(AVIFileRepairW(Widen(path).c_str(), nullptr), AVIERR_OK);
      EXPECT_TRUE(ReadFileBytes(path) == s.complete);
    }
    // A complete file is rebuilt as it is.
    WriteFileBytes(path, s.complete);
    ASSERT_EQ(AVIFileRepairW(Widen(path).c_str(), nullptr), AVIERR_OK);
    EXPECT_TRUE(ReadFileBytes(path) == s.complete);
  }
}

TEST(AviFileRepairTest, ACopyLeavesTheOriginalAlone) {
  TempDir dir;
  Sample s;
  ASSERT_TRUE(MakeSample(dir, comptypeDIB, &s));
  const std::string path = dir.File("cut.avi"), copy = dir.File("copy.avi");
  std::vector<uint8_t> torn = Concat(s.cut, std::vector<uint8_t>(s.lastChunk.begin(), s.lastChunk.begin() + 100));
  WriteFileBytes(path, torn);
  // The destination already exists with other contents, which the repair has to replace.
  WriteFileBytes(copy, Bytes("an older file of that name"));
  ASSERT_EQ(AVIFileRepairW(Widen(path).c_str(), Widen(copy).c_str()), AVIERR_OK);
  EXPECT_TRUE(ReadFileBytes(copy) == s.complete);
  EXPECT_TRUE(ReadFileBytes(path) == torn);
  // The same name for both is a repair in place; '\' separates folders.
  ASSERT_EQ(AVIFileRepairW(Widen(path).c_str(), (Widen(dir.path()) + L"\\cut.avi").c_str()), AVIERR_OK);
  // Until this call the original still held its torn bytes, as checked above, so this result comes
  // from the repair in place alone.
  EXPECT_TRUE(ReadFileBytes(path) == s.complete);
}

// Every read, write, cut and flush of the repair goes through the Env. Each
// one that fails makes the repair fail with the code for it, and leaves what
// the repair promises: in place, a file that a second repair completes to the
// very file the writer would have made; into a copy, the original untouched.
TEST(AviFileRepairTest, EachFailingFileOperationLeavesARepairableFile) {
  struct Codec {
    const char* name;
    FOURCC handler;
  };
  const Codec codecs[] = {
      {"uncompressed", comptypeDIB},
      {"H264 (the key-frame marks are read too)", mmioFOURCC('H', '2', '6', '4')},
  };
  struct Step {
    const char* name;
    FileOp op;
    HRESULT expected;
  };
  const Step steps[] = {
      {"a read", FileOp::Read, AVIERR_FILEREAD},
      {"a write", FileOp::Write, AVIERR_FILEWRITE},
      {"a cut", FileOp::Truncate, AVIERR_FILEWRITE},
      {"a flush", FileOp::Sync, AVIERR_FILEWRITE},
  };
  TempDir dir;
  const std::string path = dir.File("cut.avi"), copy = dir.File("copy.avi");
  for (const Codec& codec : codecs) {
    SCOPED_TRACE(codec.name);
    Sample s;
    if (!MakeSample(dir, codec.handler, &s)) continue;
    ASSERT_FALSE(HasFatalFailure());
    // The file as a killed recording leaves it: a chunk cut short at its end.
    const std::vector<uint8_t> cut =
        Concat(s.cut, std::vector<uint8_t>(s.lastChunk.begin(), s.lastChunk.begin() + s.lastChunk.size() / 2));
    for (const bool inPlace : {true, false}) {
      SCOPED_TRACE(inPlace ? "in place" : "into a copy");
      // Empty and unused in place, where the lambda passes a null destination instead.
      const std::wstring out = inPlace ? std::wstring() : Widen(copy);
      auto repair = [&] { return AVIFileRepairW(Widen(path).c_str(), inPlace ? nullptr : out.c_str()); };
      // How many of each operation a repair that succeeds makes.
      ScopedFaultEnv env;
      // A first run without faults counts the operations. Later runs start from the same bytes, so
      // failing numbers 1 to that count reaches each operation once.
      WriteFileBytes(path, cut);
      ASSERT_EQ(repair(), AVIERR_OK);
      // Indexed by FileOp. Only the entries for the operations in steps are filled, and only those
      // are read below.
      int calls[static_cast<int>(FileOp::Count)];
      for (const Step& step : steps) {
        calls[static_cast<int>(step.op)] = env->FileCalls(step.op);
        // With a count of zero the loop below would pass without having tested that operation.
        EXPECT_GT(env->FileCalls(step.op), 0) << step.name;
      }
      for (const Step& step : steps) {
        for (int n = 1; n <= calls[static_cast<int>(step.op)]; ++n) {
          SCOPED_TRACE(testing::Message() << step.name << " fails, number " << n);
          // The previous round ended with a successful repair, which in place has completed this
          // file.
          WriteFileBytes(path, cut);
          env->FailFileNth(step.op, n, step.op == FileOp::Read ? EIO : ENOSPC);
          EXPECT_EQ(repair(), step.expected);
          // Without this the second repair could still run under the planned fault.
          env->ClearFaults();
          if (inPlace) {
            // The file is deliberately not rewritten first: this repair must work on whatever the
            // failed one left behind.
            ASSERT_EQ(repair(), AVIERR_OK);
            EXPECT_TRUE(ReadFileBytes(path) == s.complete);
          } else {
            // What the failed run left in the copy isn't checked; the next repair has to replace
            // it.
            EXPECT_TRUE(ReadFileBytes(path) == cut);
            ASSERT_EQ(repair(), AVIERR_OK);
            EXPECT_TRUE(ReadFileBytes(copy) == s.complete);
          }
        }
      }
    }
  }
}

TEST(AviFileRepairTest, RepairedMjpgPlaysInFfmpegAndOpenCv) {
  TempDir dir;
  Sample s;
  if (!MakeSample(dir, mmioFOURCC('M', 'J', 'P', 'G'), &s)) GTEST_SKIP() << "no MJPG compressor";
  const std::string path = dir.File("mjpg.avi");
  WriteFileBytes(path, s.cut);
  const int before = OpenCvMjpegFrames(path);
  // -1 means that there is no Python with OpenCV, so nothing can be said about the cut file; -2
  // means that the reader refused it.
  if (before != -1) {
    EXPECT_EQ(before, -2) << "OpenCV's reader refuses a file without an index";
  }
  ASSERT_EQ(AVIFileRepairW(Widen(path).c_str(), nullptr), AVIERR_OK);
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  ASSERT_EQ(info.index.size(), 32u);  // positions 3 to 34
  if (HaveProgram("ffprobe")) {
    // ffprobe counts just the 30 pictures, not the two skipped positions that the index also
    // lists.
    EXPECT_EQ(ProbeStream(path)["nb_read_frames"], "30");
  }
  const int opencv = OpenCvMjpegFrames(path);
  // Skips only the final comparison; the checks above have already run.
  if (opencv == -1) GTEST_SKIP() << "no Python with OpenCV";
  EXPECT_EQ(opencv, 32) << "OpenCV repeats the picture for a skipped position";
}

TEST(AviFileRepairTest, WhatIsNotACutRecordingIsRefusedAndLeftAsItWas) {
  TempDir dir;
  Sample s;
  ASSERT_TRUE(MakeSample(dir, comptypeDIB, &s));
  // Overwrites four header bytes, counted from the start of the fourcc: offset 4 is the chunk's
  // size and 8 its first data byte. For "avih", 8 + 24 is the stream count.
  auto patched = [&](const char* id, size_t offset, uint32_t value) {
    std::vector<uint8_t> b = s.cut;
    const size_t at = Find(b, id) + offset;
    // Lowest byte first, as RIFF stores numbers: 40 becomes 28 00 00 00 in hexadecimal.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
    return b;
  };
  // Puts a "00db" chunk of size zero between the headers and the first real picture.
  std::vector<uint8_t> emptyFirst(s.cut.begin(), s.cut.begin() + kHeaderBytes);
  emptyFirst = Concat(Concat(emptyFirst, Bytes("00db")), std::vector<uint8_t>(4, 0));
  emptyFirst.insert(emptyFirst.end(), s.cut.begin() + kHeaderBytes, s.cut.end());
  struct Case {
    const char* description;
    std::vector<uint8_t> bytes;
    HRESULT expected;
  };
  const Case cases[] = {
      {"an empty file", {}, AVIERR_BADFORMAT},
      {"text", Bytes("RIFF is a container format, this is not one"), AVIERR_BADFORMAT},
      {"a RIFF WAVE file", Concat(Bytes("RIFF\x24\x00\x00\x00WAVEfmt "), std::vector<uint8_t>(30, 1)),
       AVIERR_BADFORMAT},
      {"headers without 'movi'", std::vector<uint8_t>(s.cut.begin(), s.cut.begin() + 4000), AVIERR_BADFORMAT},
      {"an avih of 40 bytes", patched("avih", 4, 40), AVIERR_BADFORMAT},
      {"a header list longer than the file", patched("LIST", 4, 0x7FFFFFF0), AVIERR_BADFORMAT},
      {"two streams", patched("avih", 8 + 24, 2), AVIERR_UNSUPPORTED},
      {"an audio stream", patched("strh", 8, mmioFOURCC('a', 'u', 'd', 's')), AVIERR_UNSUPPORTED},
      {"the first sample is empty", emptyFirst, AVIERR_UNSUPPORTED},
      {"another program's chunk after the frames", Concat(Concat(s.cut, Bytes("JUNK\x04\x00\x00\x00")), Bytes("junk")),
       AVIERR_UNSUPPORTED},
      {"more after a whole index",
       Concat(s.complete, Bytes("RIFF\x04\x00\x00\x00"
                                "AVIX")),
       AVIERR_UNSUPPORTED},
  };
  const std::string path = dir.File("bad.avi");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    WriteFileBytes(path, c.bytes);
    EXPECT_EQ(AVIFileRepairW(Widen(path).c_str(), nullptr), c.expected);
    EXPECT_TRUE(ReadFileBytes(path) == c.bytes);
    // The source is still as written, so asking for a copy must give the same refusal as repairing
    // in place.
    EXPECT_EQ(AVIFileRepairW(Widen(path).c_str(), dir.WFile("out.avi").c_str()), c.expected);
  }

  EXPECT_EQ(AVIFileRepairW(nullptr, nullptr), AVIERR_BADPARAM);
  EXPECT_EQ(AVIFileRepairW(dir.WFile("missing.avi").c_str(), nullptr), AVIERR_FILEOPEN);
  // A repairable source, so that the missing destination folder is the only cause left for the
  // error.
  WriteFileBytes(path, s.cut);
  EXPECT_EQ(AVIFileRepairW(Widen(path).c_str(), dir.WFile("no/such/folder.avi").c_str()), AVIERR_FILEOPEN);
  EXPECT_EQ(AVIFileRepairW(Widen(dir.path()).c_str(), nullptr), AVIERR_FILEOPEN) << "a folder";
}

}  // namespace
}  // namespace Vartel::Testing
