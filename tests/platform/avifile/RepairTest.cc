// AVIFileRepairW: files never completed become the file the writer would have
// completed, byte for byte; anything that is not such a file is refused and
// left as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <vartel/platform/repair.h>

#include "platform/avifile/AviTestHelpers.h"
#include "platform/avifile/avi_writer.h"
#include "support/Bounded.h"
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

// The names in the folder, sorted.
std::vector<std::string> FileNames(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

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
    AviChain rec(Widen(path), RecordingChain(handler));
    if (rec.made() == AVIERR_NOCOMPRESSOR) return false;
    EXPECT_TRUE(rec.ready());
    for (int n = 0; n < 30; ++n) {
      const LONG position = 3 + n + n / 10;  // 13 and 24 are skipped
      EXPECT_EQ(WriteFrame(rec, position, n), AVIERR_OK);
      if (n == 5) {
        EXPECT_EQ(WriteFrame(rec, position, 100), AVIERR_OK);  // rewritten
      }
      // The headers as they were once the first picture was in the file (an
      // encoder may hold its first frames back for a while).
      if (early.empty()) {
        std::vector<uint8_t> now = ReadFileBytes(path);
        if (now.size() > kHeaderBytes) early = std::move(now);
      }
    }
  }
  out->complete = ReadFileBytes(path);
  AviInfo info;
  EXPECT_EQ(ReadAvi(path, &info), "");
  const AviChunk& last = info.chunks.back();
  const uint64_t moviEnd = last.offset + 8 + last.size + (last.size & 1);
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

// The platform's own library marks skipped positions with empty '00dc'
// chunks among its '00db' pictures: such a file is repaired to the same
// positions, each empty sample keeping its id.
TEST(AviFileRepairTest, EmptySamplesOfTheOtherIdAreKept) {
  TempDir dir;
  Sample s;
  ASSERT_TRUE(MakeSample(dir, comptypeDIB, &s));
  std::vector<uint8_t> cut = s.cut;
  int renamed = 0;
  for (size_t at = kHeaderBytes; at + 8 <= cut.size();) {
    const uint32_t size = LoadLe32(cut, at + 4);
    if (size == 0) {
      std::memcpy(&cut[at], "00dc", 4);
      ++renamed;
    }
    at += 8 + size + (size & 1);
  }
  ASSERT_EQ(renamed, 2);  // positions 13 and 24
  const std::string path = dir.File("mixed.avi"), copy = dir.File("mixed-copy.avi");
  WriteFileBytes(path, cut);
  ASSERT_EQ(AVIFileRepairW(Widen(path).c_str(), Widen(copy).c_str()), AVIERR_OK);
  AviInfo repaired, complete;
  ASSERT_EQ(ReadAvi(copy, &repaired), "");
  WriteFileBytes(dir.File("complete.avi"), s.complete);
  ASSERT_EQ(ReadAvi(dir.File("complete.avi"), &complete), "");
  ASSERT_EQ(repaired.index.size(), complete.index.size());
  EXPECT_EQ(repaired.start, complete.start);
  for (size_t i = 0; i < repaired.index.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(repaired.index[i].size, complete.index[i].size);
    EXPECT_EQ(repaired.index[i].offset, complete.index[i].offset);
    EXPECT_EQ(repaired.chunks[i].id == mmioFOURCC('0', '0', 'd', 'c'), complete.index[i].size == 0);
  }
}

// Whether out names the input is told by the file both names lead to, not by
// their text: another spelling or a link is a repair in place.
TEST(AviFileRepairTest, AnotherNameOfTheFileIsARepairInPlace) {
  TempDir dir;
  Sample s;
  ASSERT_TRUE(MakeSample(dir, comptypeDIB, &s));
  const std::string path = dir.File("rec.avi");
  ASSERT_EQ(::symlink(path.c_str(), dir.File("link.avi").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.File("folder").c_str()), 0);
  const std::vector<uint8_t> cut =
      Concat(s.cut, std::vector<uint8_t>(s.lastChunk.begin(), s.lastChunk.begin() + s.lastChunk.size() / 2));
  WriteFileBytes(path, cut);
  ASSERT_EQ(::link(path.c_str(), dir.File("hard.avi").c_str()), 0);
  struct Case {
    const char* description;
    std::string in, out;
  };
  const Case cases[] = {
      {"out with '.' in it", path, dir.path() + "/./rec.avi"},
      {"out with '//' in it", path, dir.path() + "//rec.avi"},
      {"out through a link to the folder", path, dir.File("folder/rec.avi")},
      {"out a symbolic link to the file", path, dir.File("link.avi")},
      {"out a hard link to the file", path, dir.File("hard.avi")},
      {"the file named through a link, out by its own name", dir.File("link.avi"), path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    WriteFileBytes(path, cut);  // the same file, rewritten: the hard link still shares it
    ASSERT_EQ(AVIFileRepairW(Widen(c.in).c_str(), Widen(c.out).c_str()), AVIERR_OK);
    EXPECT_TRUE(ReadFileBytes(path) == s.complete);
    EXPECT_TRUE(ReadFileBytes(dir.File("hard.avi")) == s.complete);
    struct stat st;
    ASSERT_EQ(::lstat(dir.File("link.avi").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is still a link";
  }
  EXPECT_EQ(FileNames(dir), (std::vector<std::string>{"folder", "hard.avi", "link.avi", "rec.avi", "sample.avi"}));
}

// A repair into a copy makes the copy beside out and gives it out's name only
// when it is complete: a repair that fails leaves an existing out as it was,
// and nothing else behind.
TEST(AviFileRepairTest, ACopyThatFailsLeavesTheOldOutAsItWas) {
  TempDir dir;
  Sample s;
  ASSERT_TRUE(MakeSample(dir, comptypeDIB, &s));
  const std::string path = dir.File("cut.avi"), copy = dir.File("copy.avi");
  const std::vector<uint8_t> cut =
      Concat(s.cut, std::vector<uint8_t>(s.lastChunk.begin(), s.lastChunk.begin() + s.lastChunk.size() / 2));
  WriteFileBytes(path, cut);
  const std::vector<uint8_t> old = Bytes("an older file of that name");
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
  ScopedFaultEnv env;
  WriteFileBytes(copy, old);
  ASSERT_EQ(AVIFileRepairW(Widen(path).c_str(), Widen(copy).c_str()), AVIERR_OK);
  int calls[static_cast<int>(FileOp::Count)];
  for (const Step& step : steps) calls[static_cast<int>(step.op)] = env->FileCalls(step.op);
  for (const Step& step : steps) {
    for (int n = 1; n <= calls[static_cast<int>(step.op)]; ++n) {
      SCOPED_TRACE(testing::Message() << step.name << " fails, number " << n);
      WriteFileBytes(copy, old);
      env->FailFileNth(step.op, n, step.op == FileOp::Read ? EIO : ENOSPC);
      EXPECT_EQ(AVIFileRepairW(Widen(path).c_str(), Widen(copy).c_str()), step.expected);
      env->ClearFaults();
      EXPECT_TRUE(ReadFileBytes(copy) == old);
      EXPECT_TRUE(ReadFileBytes(path) == cut);
      EXPECT_EQ(FileNames(dir), (std::vector<std::string>{"copy.avi", "cut.avi", "sample.avi"}));
    }
  }
  // What is no recording leaves it as it was too.
  WriteFileBytes(copy, old);
  WriteFileBytes(path, Bytes("RIFF is a container format, this is not one"));
  EXPECT_EQ(AVIFileRepairW(Widen(path).c_str(), Widen(copy).c_str()), AVIERR_BADFORMAT);
  EXPECT_TRUE(ReadFileBytes(copy) == old);
}

// A repair from or into what is no regular file is refused at once, without
// waiting for a pipe's other end, and changes nothing.
TEST(AviFileRepairTest, WhatIsNoRegularFileIsRefusedWithoutBlocking) {
  TempDir dir;
  Sample s;
  ASSERT_TRUE(MakeSample(dir, comptypeDIB, &s));
  const std::string path = dir.File("cut.avi"), pipe = dir.File("pipe");
  WriteFileBytes(path, s.cut);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(pipe.c_str(), dir.File("link").c_str()), 0);
  struct Case {
    const char* description;
    std::string in;
    const char* out;  // null: in place
  };
  const std::string link = dir.File("link");
  const Case cases[] = {
      {"a pipe, in place", pipe, nullptr},
      {"a pipe, into a copy", pipe, "copy.avi"},
      {"a link to a pipe, into a copy", link, "copy.avi"},
      {"into a pipe", path, "pipe"},
      {"into a link to a pipe", path, "link"},
      {"a device, into a copy", "/dev/zero", "copy.avi"},
      {"into a folder", path, "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const BoundedResult run = RunBounded([&] {
      const std::wstring out = c.out != nullptr ? dir.WFile(c.out) : std::wstring();
      return AVIFileRepairW(Widen(c.in).c_str(), c.out != nullptr ? out.c_str() : nullptr) & 0xFF;
    });
    ASSERT_TRUE(run.finished) << run.failure;
    EXPECT_EQ(run.result, AVIERR_FILEOPEN & 0xFF);
    struct stat st;
    ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe is still there";
    EXPECT_TRUE(ReadFileBytes(path) == s.cut);
    EXPECT_EQ(FileNames(dir), (std::vector<std::string>{"cut.avi", "link", "pipe", "sample.avi"}));
  }
}

// A kill often cuts a file just after the body of its last chunk, before the
// pad byte that follows an odd size. The chunk is whole and is kept; the
// repaired file pads it. Other cut points around it keep the chunks that are
// whole.
TEST(AviFileRepairTest, AChunkCutBeforeItsPadByteIsKept) {
  TempDir dir;
  const std::string recorded = dir.File("mjpg.avi");
  std::vector<uint8_t> early;
  constexpr int kFrames = 12;
  {
    AviChain rec(Widen(recorded), RecordingChain(mmioFOURCC('M', 'J', 'P', 'G')));
    if (rec.made() == AVIERR_NOCOMPRESSOR) GTEST_SKIP() << "no MJPG compressor";
    ASSERT_TRUE(rec.ready());
    for (int n = 0; n < kFrames; ++n) {
      ASSERT_EQ(WriteFrame(rec, n, 7 * n), AVIERR_OK);
      if (n == 0) early = ReadFileBytes(recorded);
    }
  }
  AviInfo info;
  ASSERT_EQ(ReadAvi(recorded, &info), "");
  ASSERT_EQ(info.chunks.size(), static_cast<size_t>(kFrames));
  // The first chunk after the first whose size is odd.
  size_t odd = 1;
  while (odd < info.chunks.size() && info.chunks[odd].size % 2 == 0) ++odd;
  ASSERT_LT(odd, info.chunks.size()) << "no odd-sized frame";
  const std::vector<uint8_t> complete = ReadFileBytes(recorded);
  // The recording as a kill leaves it: the headers of its start, then the chunks.
  std::vector<uint8_t> recording(early.begin(), early.begin() + kHeaderBytes);
  recording.insert(recording.end(), complete.begin() + kHeaderBytes, complete.end());
  const uint64_t at = info.chunks[odd].offset;
  const uint64_t bodyEnd = at + 8 + info.chunks[odd].size;
  struct Cut {
    const char* description;
    uint64_t length;
    size_t frames;
  };
  const Cut cuts[] = {
      {"just after the body, before the pad byte", bodyEnd, odd + 1},
      {"after the pad byte", bodyEnd + 1, odd + 1},
      {"inside the next chunk's header", bodyEnd + 1 + 5, odd + 1},
      {"one byte short of the body's end", bodyEnd - 1, odd},
      {"inside the body", at + 8 + info.chunks[odd].size / 2, odd},
      {"inside the chunk's header", at + 3, odd},
      {"just after the chunk's header", at + 8, odd},
  };
  const std::string path = dir.File("cut.avi"), copy = dir.File("copy.avi");
  for (const Cut& cut : cuts) {
    for (const bool inPlace : {true, false}) {
      SCOPED_TRACE(testing::Message() << "cut " << cut.description << (inPlace ? ", in place" : ", into a copy"));
      WriteFileBytes(path, std::vector<uint8_t>(recording.begin(), recording.begin() + cut.length));
      const std::wstring out = Widen(inPlace ? path : copy);
      ASSERT_EQ(AVIFileRepairW(Widen(path).c_str(), out.c_str()), AVIERR_OK);
      const std::string repaired = inPlace ? path : copy;
      AviInfo got;
      ASSERT_EQ(ReadAvi(repaired, &got), "");
      ASSERT_EQ(got.chunks.size(), cut.frames);
      EXPECT_EQ(got.index.size(), cut.frames);
      for (size_t i = 0; i < cut.frames; ++i) {
        EXPECT_TRUE(ChunkBytes(repaired, got.chunks[i]) == ChunkBytes(recorded, info.chunks[i])) << "frame " << i;
      }
      if (HaveProgram("ffprobe")) {
        EXPECT_EQ(ProbeStream(repaired)["nb_read_frames"], std::to_string(cut.frames));
      }
    }
  }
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
