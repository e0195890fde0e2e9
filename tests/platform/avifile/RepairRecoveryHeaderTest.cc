// AVIFileRepairW on a recording killed on Windows: the platform's AVI library
// had written no headers yet (the file's first 2 KiB are zero, then its
// chunks: '00db' pictures, '00dc' empty samples), and the recorder's recovery
// header NAME.hdrl lies beside it. The files here are made as Wine 8 leaves
// them, byte for byte in their layout.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <vartel/platform/repair.h>

#include "platform/avifile/AviTestHelpers.h"
#include "support/RiffReader.h"
#include "support/TempDir.h"

namespace Vartel::Testing {
namespace {

constexpr int kWidth = 32, kHeight = 16;
constexpr size_t kFirstChunk = 2048;  // where Wine's AVI library puts the first chunk

void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void PutChunk(std::vector<uint8_t>& b, FOURCC id, const std::vector<uint8_t>& body) {
  Put32(b, id);
  Put32(b, static_cast<uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() & 1) b.push_back(0);
}
std::vector<uint8_t> List(FOURCC type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> b;
  Put32(b, type);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// What may be varied in a recovery header.
struct HeaderFields {
  uint32_t streams = 1;
  FOURCC type = streamtypeVIDEO;
  uint32_t rate = 10;
  uint32_t strfSize = 40;
};

// A recovery header as the recorder writes it on Windows: RIFF 'AVI ' {
// LIST 'hdrl' { avih, LIST 'strl' { strh, strf } } }.
std::vector<uint8_t> RecoveryHeader(const HeaderFields& f = {}) {
  std::vector<uint8_t> avih;
  for (uint32_t v :
       {100000u, 0u, 0u, 0x810u, 0u, 0u, f.streams, 0u, uint32_t{kWidth}, uint32_t{kHeight}, 0u, 0u, 0u, 0u}) {
    Put32(avih, v);
  }
  std::vector<uint8_t> strh;
  Put32(strh, f.type);
  Put32(strh, 0);  // fccHandler, as Wine reports it for "DIB "
  Put32(strh, 0);
  Put16(strh, 0);
  Put16(strh, 0);
  for (uint32_t v : {0u, 1u, f.rate, 0u, 0u, 0u, 0u, 0u}) Put32(strh, v);
  for (uint16_t v : {uint16_t{0}, uint16_t{0}, uint16_t{kWidth}, uint16_t{kHeight}}) Put16(strh, v);
  std::vector<uint8_t> strf;
  for (uint32_t v : {40u, uint32_t{kWidth}, uint32_t{kHeight}}) Put32(strf, v);
  Put16(strf, 1);
  Put16(strf, 24);
  for (int i = 0; i < 6; ++i) Put32(strf, 0);
  strf.resize(f.strfSize, 0);
  std::vector<uint8_t> strl;
  PutChunk(strl, mmioFOURCC('s', 't', 'r', 'h'), strh);
  PutChunk(strl, mmioFOURCC('s', 't', 'r', 'f'), strf);
  std::vector<uint8_t> hdrl;
  PutChunk(hdrl, mmioFOURCC('a', 'v', 'i', 'h'), avih);
  PutChunk(hdrl, mmioFOURCC('L', 'I', 'S', 'T'), List(mmioFOURCC('s', 't', 'r', 'l'), strl));
  std::vector<uint8_t> riff;
  PutChunk(riff, mmioFOURCC('L', 'I', 'S', 'T'), List(mmioFOURCC('h', 'd', 'r', 'l'), hdrl));
  std::vector<uint8_t> file;
  PutChunk(file, mmioFOURCC('R', 'I', 'F', 'F'), List(mmioFOURCC('A', 'V', 'I', ' '), riff));
  return file;
}

constexpr FOURCC k00db = mmioFOURCC('0', '0', 'd', 'b');
constexpr FOURCC k00dc = mmioFOURCC('0', '0', 'd', 'c');

// A killed recording: positions 0, 1, 4, 5 and 6 hold pictures, 2 and 3 are
// empty samples.
struct Killed {
  std::vector<uint8_t> file;
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<uint32_t> ids;  // of every sample, in order
};

Killed MakeKilled() {
  Killed k;
  k.file.assign(kFirstChunk, 0);
  const int seeds[] = {1, 2, 0, 0, 3, 4, 5};
  for (int seed : seeds) {
    if (seed == 0) {
      PutChunk(k.file, k00dc, {});
      k.ids.push_back(k00dc);
    } else {
      k.pictures.push_back(MakeFrame(kWidth, kHeight, 24, seed));
      PutChunk(k.file, k00db, k.pictures.back());
      k.ids.push_back(k00db);
    }
  }
  return k;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Checks that path holds the killed recording k, completed: the recovery
// header's stream, every sample where it lay, an index that marks the pictures.
void ExpectCompleted(const std::string& path, const Killed& k) {
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(info.width, static_cast<uint32_t>(kWidth));
  EXPECT_EQ(info.height, static_cast<uint32_t>(kHeight));
  EXPECT_EQ(info.rate, 10u);
  EXPECT_EQ(info.scale, 1u);
  EXPECT_EQ(info.totalFrames, k.ids.size());
  ASSERT_EQ(info.chunks.size(), k.ids.size());
  EXPECT_EQ(info.chunks[0].offset, kFirstChunk) << "the chunks stay where they lay";
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  size_t picture = 0;
  for (size_t i = 0; i < k.ids.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "sample " << i);
    EXPECT_EQ(info.chunks[i].id, k.ids[i]);
    EXPECT_EQ(info.index[i].flags, k.ids[i] == k00db ? AVIIF_KEYFRAME : 0u);
    if (k.ids[i] == k00db) {
      EXPECT_TRUE(ChunkBody(bytes, info.chunks[i].offset, info.chunks[i].size) == k.pictures[picture]);
      ++picture;
    }
  }
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(AviFileRepairRecoveryHeaderTest, AKilledWindowsRecordingIsCompleted) {
  const Killed k = MakeKilled();
  const std::vector<uint8_t> lastPicture(k.file.end() - static_cast<ptrdiff_t>(k.pictures.back().size() + 8),
                                         k.file.end());
  // The file with its last picture cut short, and that picture whole again.
  const std::vector<uint8_t> before(k.file.begin(), k.file.end() - static_cast<ptrdiff_t>(lastPicture.size()));
  Killed shorter = k;
  shorter.pictures.pop_back();
  shorter.ids.pop_back();
  struct Case {
    const char* description;
    std::vector<uint8_t> file;
    const Killed* expected;
  };
  // A last sample of odd size, cut just before its pad byte: it is whole.
  Killed odd = k;
  odd.pictures.push_back({1, 2, 3, 4, 5, 6, 7});
  odd.ids.push_back(k00db);
  std::vector<uint8_t> oddFile = k.file;
  Put32(oddFile, k00db);
  Put32(oddFile, 7);
  oddFile.insert(oddFile.end(), odd.pictures.back().begin(), odd.pictures.back().end());
  std::vector<uint8_t> index;
  Put32(index, mmioFOURCC('i', 'd', 'x', '1'));
  Put32(index, 16 * 7);
  index.resize(40, 0x10);
  const Case cases[] = {
      {"every chunk whole", k.file, &k},
      {"the last chunk cut short", Concat(before, std::vector<uint8_t>(lastPicture.begin(), lastPicture.begin() + 700)),
       &shorter},
      {"a chunk header cut short", Concat(before, std::vector<uint8_t>(lastPicture.begin(), lastPicture.begin() + 5)),
       &shorter},
      {"zeros of a write lost with the machine", Concat(k.file, std::vector<uint8_t>(3000, 0)), &k},
      {"the index of a repair that was interrupted, cut short", Concat(k.file, index), &k},
      {"an odd last sample cut before its pad byte", oddFile, &odd},
  };
  TempDir dir;
  const std::string path = dir.File("killed.avi"), copy = dir.File("copy.avi");
  const std::string companion = path + ".hdrl";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    for (const bool inPlace : {true, false}) {
      SCOPED_TRACE(inPlace ? "in place" : "into a copy");
      WriteFileBytes(path, c.file);
      WriteFileBytes(companion, RecoveryHeader());
      ASSERT_EQ(AVIFileRepairW(Widen(path).c_str(), inPlace ? nullptr : Widen(copy).c_str()), AVIERR_OK);
      ExpectCompleted(inPlace ? path : copy, *c.expected);
      if (inPlace) {
        EXPECT_FALSE(Exists(companion)) << "the file has its own headers now";
      } else {
        EXPECT_TRUE(ReadFileBytes(path) == c.file) << "the original is left alone";
        EXPECT_TRUE(ReadFileBytes(companion) == RecoveryHeader());
      }
    }
  }

  // A file that has the recovery header's headers already (completed on
  // Windows just before its recovery header could be removed, or repaired in
  // place up to the removal) is rebuilt to the same bytes.
  WriteFileBytes(path, k.file);
  WriteFileBytes(companion, RecoveryHeader());
  ASSERT_EQ(AVIFileRepairW(Widen(path).c_str(), nullptr), AVIERR_OK);
  const std::vector<uint8_t> repaired = ReadFileBytes(path);
  WriteFileBytes(companion, RecoveryHeader());
  ASSERT_EQ(AVIFileRepairW(Widen(path).c_str(), nullptr), AVIERR_OK);
  EXPECT_TRUE(ReadFileBytes(path) == repaired);
  EXPECT_FALSE(Exists(companion));

  // FFmpeg plays every picture at its position.
  if (!HaveProgram("ffprobe") || !HaveProgram("ffmpeg")) GTEST_SKIP() << "no ffprobe or ffmpeg";
  std::vector<int64_t> pts;
  for (const Packet& p : ProbePackets(path)) {
    if (p.size > 0) pts.push_back(p.pts);
  }
  EXPECT_EQ(pts, (std::vector<int64_t>{0, 1, 4, 5, 6}));
  std::vector<uint8_t> decoded;
  ASSERT_TRUE(DecodeFrames(path, "bgr24", &decoded));
  const size_t pictureBytes = size_t{kWidth} * kHeight * 3;
  ASSERT_EQ(decoded.size(), pictureBytes * k.pictures.size());
  for (size_t i = 0; i < k.pictures.size(); ++i) {
    EXPECT_EQ(CountPixelDiffs(decoded.data() + i * pictureBytes, k.pictures[i], kWidth, kHeight, 24), 0)
        << "picture " << i;
  }
}

// A repair that fails at any read, write, cut or flush leaves a file that a
// second repair completes to the same bytes (in place: the recovery header is
// kept until then), or, into a copy, the original as it was.
TEST(AviFileRepairRecoveryHeaderTest, EachFailingFileOperationLeavesARepairableFile) {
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
  const Killed k = MakeKilled();
  TempDir dir;
  const std::string path = dir.File("killed.avi"), copy = dir.File("copy.avi"), companion = path + ".hdrl";
  WriteFileBytes(path, k.file);
  WriteFileBytes(companion, RecoveryHeader());
  ASSERT_EQ(AVIFileRepairW(Widen(path).c_str(), nullptr), AVIERR_OK);
  const std::vector<uint8_t> complete = ReadFileBytes(path);
  for (const bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "in place" : "into a copy");
    auto repair = [&] { return AVIFileRepairW(Widen(path).c_str(), inPlace ? nullptr : Widen(copy).c_str()); };
    auto reset = [&] {
      WriteFileBytes(path, k.file);
      WriteFileBytes(companion, RecoveryHeader());
    };
    ScopedFaultEnv env;
    reset();
    ASSERT_EQ(repair(), AVIERR_OK);
    int calls[static_cast<int>(FileOp::Count)];
    for (const Step& step : steps) {
      calls[static_cast<int>(step.op)] = env->FileCalls(step.op);
      EXPECT_GT(env->FileCalls(step.op), 0) << step.name;
    }
    for (const Step& step : steps) {
      for (int n = 1; n <= calls[static_cast<int>(step.op)]; ++n) {
        SCOPED_TRACE(testing::Message() << step.name << " fails, number " << n);
        reset();
        env->FailFileNth(step.op, n, step.op == FileOp::Read ? EIO : ENOSPC);
        EXPECT_EQ(repair(), step.expected);
        env->ClearFaults();
        if (inPlace) {
          EXPECT_TRUE(Exists(companion)) << "kept until the file is complete";
          ASSERT_EQ(repair(), AVIERR_OK);
          EXPECT_TRUE(ReadFileBytes(path) == complete);
          EXPECT_FALSE(Exists(companion));
        } else {
          EXPECT_TRUE(ReadFileBytes(path) == k.file);
          ASSERT_EQ(repair(), AVIERR_OK);
          EXPECT_TRUE(ReadFileBytes(copy) == complete);
        }
      }
    }
  }
}

// What is not a killed recording with its recovery header is answered as
// before, and neither the file nor the recovery header is changed.
TEST(AviFileRepairRecoveryHeaderTest, WhatIsNotAKilledRecordingIsRefusedAndLeftAsItWas) {
  const Killed k = MakeKilled();
  const std::vector<uint8_t> header = RecoveryHeader();
  std::vector<uint8_t> longRiff = header;
  longRiff[4] += 2;
  std::vector<uint8_t> emptyFirst(kFirstChunk, 0);
  PutChunk(emptyFirst, k00dc, {});
  emptyFirst.insert(emptyFirst.end(), k.file.begin() + kFirstChunk, k.file.end());
  std::vector<uint8_t> foreign = k.file;
  PutChunk(foreign, mmioFOURCC('J', 'U', 'N', 'K'), {1, 2, 3, 4});
  PutChunk(foreign, k00db, k.pictures[0]);
  std::vector<uint8_t> nearStart(200, 0);
  nearStart.insert(nearStart.end(), k.file.begin() + kFirstChunk, k.file.end());
  struct Case {
    const char* description;
    std::vector<uint8_t> file;
    std::vector<uint8_t> header;  // empty: no recovery header
    HRESULT expected;
  };
  const Case cases[] = {
      {"no recovery header", k.file, {}, AVIERR_BADFORMAT},
      {"a recovery header cut short", k.file, std::vector<uint8_t>(header.begin(), header.end() - 10),
       AVIERR_BADFORMAT},
      {"a recovery header whose RIFF size is wrong", k.file, longRiff, AVIERR_BADFORMAT},
      {"a recovery header with more after its headers", k.file, Concat(header, {0, 0, 0, 0}), AVIERR_BADFORMAT},
      {"a recovery header of two streams", k.file, RecoveryHeader({.streams = 2}), AVIERR_BADFORMAT},
      {"a recovery header of an audio stream", k.file, RecoveryHeader({.type = mmioFOURCC('a', 'u', 'd', 's')}),
       AVIERR_BADFORMAT},
      {"a recovery header of rate 0", k.file, RecoveryHeader({.rate = 0}), AVIERR_BADFORMAT},
      {"a recovery header whose format is too short", k.file, RecoveryHeader({.strfSize = 20}), AVIERR_BADFORMAT},
      {"a file of zeros", std::vector<uint8_t>(5000, 0), header, AVIERR_BADFORMAT},
      {"an empty file", {}, header, AVIERR_BADFORMAT},
      {"text", Concat(std::vector<uint8_t>{'t', 'e', 'x', 't'}, k.file), header, AVIERR_BADFORMAT},
      {"too few zeros for the headers", nearStart, header, AVIERR_BADFORMAT},
      {"the first sample is empty", emptyFirst, header, AVIERR_UNSUPPORTED},
      {"another program's chunk after the frames", foreign, header, AVIERR_UNSUPPORTED},
  };
  TempDir dir;
  const std::string path = dir.File("killed.avi"), companion = path + ".hdrl";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    for (const bool inPlace : {true, false}) {
      SCOPED_TRACE(inPlace ? "in place" : "into a copy");
      WriteFileBytes(path, c.file);
      std::filesystem::remove(companion);
      if (!c.header.empty()) WriteFileBytes(companion, c.header);
      EXPECT_EQ(AVIFileRepairW(Widen(path).c_str(), inPlace ? nullptr : dir.WFile("out.avi").c_str()), c.expected);
      EXPECT_TRUE(ReadFileBytes(path) == c.file);
      EXPECT_EQ(Exists(companion), !c.header.empty());
      if (!c.header.empty()) {
        EXPECT_TRUE(ReadFileBytes(companion) == c.header);
      }
    }
  }
}

// A file that has its own headers is the file's to describe: this library's
// own recording with a recovery header beside it is repaired from its own
// headers, and the recovery header is not touched.
TEST(AviFileRepairRecoveryHeaderTest, AFileWithItsOwnHeadersIsRepairedFromThem) {
  TempDir dir;
  const std::string path = dir.File("own.avi"), companion = path + ".hdrl";
  {
    AviChain rec(Widen(path), RecordingChain(comptypeDIB));
    ASSERT_TRUE(rec.ready());
    for (int n = 0; n < 5; ++n) ASSERT_EQ(WriteFrame(rec, n, n), AVIERR_OK);
  }
  const std::vector<uint8_t> complete = ReadFileBytes(path);
  const std::vector<uint8_t> header = RecoveryHeader({.rate = 7});
  WriteFileBytes(companion, header);
  ASSERT_EQ(AVIFileRepairW(Widen(path).c_str(), nullptr), AVIERR_OK);
  EXPECT_TRUE(ReadFileBytes(path) == complete);
  EXPECT_TRUE(ReadFileBytes(companion) == header);
}

}  // namespace
}  // namespace Vartel::Testing
