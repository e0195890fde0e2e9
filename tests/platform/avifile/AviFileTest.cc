// The AVI file library through its public operations: the time line rules,
// errors on disk and at the size limit, bad arguments, reference counting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <vartel/platform/avi_writes.h>
#include <vartel/platform/repair.h>
#include <vartel/platform/vfw.h>

#include "support/AviChain.h"
#include "support/Bounded.h"
#include "support/FaultEnv.h"
#include "support/Files.h"
#include "support/RiffReader.h"
#include "support/TempDir.h"
#include "support/Tools.h"

namespace Vartel::Testing {
namespace {

using Vartel::Platform::ConstBuffer;
using Vartel::Platform::WritableFile;

constexpr int kWidth = 16, kHeight = 8;
// A row is 16 * 3 = 48 bytes, already a multiple of four, so the DIB needs no row padding and a
// frame is exactly 384 bytes.
constexpr size_t kFrameBytes = kWidth * kHeight * 3;

BITMAPINFOHEADER Format(int width = kWidth, int height = kHeight) {
  BITMAPINFOHEADER bih{};
  bih.biSize = sizeof bih;
  bih.biWidth = width;
  bih.biHeight = height;
  bih.biPlanes = 1;
  bih.biBitCount = 24;
  bih.biCompression = BI_RGB;
  return bih;
}

// The frame rate is dwRate / dwScale, so the default is 10 frames a second, or 100000 microseconds
// a frame. A rate of 0 serves as the invalid case in BadArguments.
AVISTREAMINFOW Info(DWORD rate = 10) {
  AVISTREAMINFOW si{};
  si.fccType = streamtypeVIDEO;
  si.dwScale = 1;
  si.dwRate = rate;
  si.rcFrame = {0, 0, kWidth, kHeight};
  return si;
}

std::vector<uint8_t> Frame(uint8_t value, size_t size = kFrameBytes) { return std::vector<uint8_t>(size, value); }

// The chain these tests record on: uncompressed frames of the format at 10 a
// second, in a file opened for others to read too.
ChainSetup DibChain(BITMAPINFOHEADER bih = Format()) {
  ChainSetup setup;
  setup.options = AVICOMPRESSOPTIONS{};
  setup.options.fccHandler = comptypeDIB;
  setup.info = Info();
  setup.format = bih;
  setup.mode = OF_WRITE | OF_CREATE | OF_SHARE_DENY_NONE;
  return setup;
}

TEST(AviFileTest, TimeLineHoldsOnePicturePerPositionWithEmptySamplesBetween) {
  TempDir dir;
  const std::string path = dir.File("line.avi");
  {
    // The chain lives in an inner scope because the index is written only when the file is let go;
    // reading it before the closing brace would find it incomplete.
    AviChain chain(Widen(path), DibChain());
    ASSERT_TRUE(chain.ready());
    EXPECT_EQ(chain.Write(5, {}), AVIERR_OK);             // empty before the first picture: nothing to hold
    EXPECT_EQ(chain.Write(5, Frame(1)), AVIERR_OK);       // the first picture, at a later position
    EXPECT_EQ(chain.Write(5, Frame(2, 500)), AVIERR_OK);  // replaced by a larger one
    EXPECT_EQ(chain.Write(5, {}), AVIERR_OK);             // an empty write replaces no picture
    EXPECT_EQ(chain.Write(6, Frame(3)), AVIERR_OK);
    EXPECT_EQ(chain.Write(9, Frame(4, 801)), AVIERR_OK);   // odd size, padded; the largest so far
    EXPECT_EQ(chain.Write(9, Frame(5, 99)), AVIERR_OK);    // replaced by a smaller one: the tail goes
    EXPECT_EQ(chain.Write(8, Frame(6)), AVIERR_BADPARAM);  // before the latest
  }
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(info.start, 5u);
  // The count is 9 - 5 + 1. Entry i stands for position 5 + i, so the checks below use entry 1 for
  // position 6 and entry 4 for position 9.
  ASSERT_EQ(info.index.size(), 5u);  // positions 5 to 9
  EXPECT_EQ(ChunkBytes(path, info.chunks[0]), Frame(2, 500));
  EXPECT_EQ(ChunkBytes(path, info.chunks[1]), Frame(3));
  // Positions 7 and 8 were skipped by the jump from 6 to 9. They still take an index entry each,
  // with size 0, so that later pictures keep their time.
  EXPECT_EQ(info.index[2].size, 0u);
  EXPECT_EQ(info.index[3].size, 0u);
  EXPECT_EQ(ChunkBytes(path, info.chunks[4]), Frame(5, 99));
  for (size_t i : {0u, 1u, 4u}) EXPECT_EQ(info.index[i].flags, AVIIF_KEYFRAME) << i;
  // The sizes kept are 500, 384 and 99. The 801 bytes once written at position 9 must not count,
  // since that chunk was replaced.
  EXPECT_EQ(info.suggestedBufferSize, 500u) << "the largest chunk the file keeps, not one replaced";
  EXPECT_EQ(info.width, static_cast<uint32_t>(kWidth));
  EXPECT_EQ(info.height, static_cast<uint32_t>(kHeight));
  EXPECT_EQ(info.microSecPerFrame, 100000u);

  // GTEST_SKIP returns from the test, so it comes after every check that does not need the
  // program.
  if (!HaveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  std::vector<int64_t> pts;
  for (const Packet& p : ProbePackets(path)) {
    // Empty samples may be listed as packets of size 0, so only the pictures are compared. Their
    // timestamps count in positions and include the start at 5.
    if (p.size > 0) pts.push_back(p.pts);
  }
  EXPECT_EQ(pts, (std::vector<int64_t>{5, 6, 9}));
}

TEST(AviFileTest, ALongRunOfSkippedPositions) {
  TempDir dir;
  const std::string path = dir.File("gap.avi");
  {
    AviChain chain(Widen(path), DibChain());
    ASSERT_EQ(chain.Write(0, Frame(1)), AVIERR_OK);
    ASSERT_EQ(chain.Write(3, Frame(2)), AVIERR_OK);
    // The jump from 3 to 20004 leaves 20004 - 3 - 1 = 20000 empty positions to fill before the
    // picture itself.
    ASSERT_EQ(chain.Write(20004, Frame(3)), AVIERR_OK);  // more empty chunks than one write carries
    ASSERT_EQ(chain.Write(20010, Frame(4)), AVIERR_OK);
  }
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  ASSERT_EQ(info.index.size(), 20011u);
  EXPECT_EQ(ChunkBytes(path, info.chunks[20004]), Frame(3));
  EXPECT_EQ(ChunkBytes(path, info.chunks[20010]), Frame(4));
  // Looking up the last two pictures shows that the offsets survived the long gap. Counting the
  // nonempty entries shows in addition that nothing but the four pictures has bytes.
  size_t pictures = 0;
  for (const AviIndexEntry& e : info.index) pictures += e.size > 0 ? 1 : 0;
  EXPECT_EQ(pictures, 4u);
}

// The format is declared but no sample is written, so completion has to produce valid headers and
// an index with no entries.
TEST(AviFileTest, AnEmptyFileIsStillComplete) {
  TempDir dir;
  const std::string path = dir.File("empty.avi");
  {
    AviChain chain(Widen(path), DibChain());
    EXPECT_TRUE(chain.ready());
  }
  AviInfo info;
  EXPECT_EQ(ReadAvi(path, &info), "");
  EXPECT_TRUE(info.index.empty());
}

TEST(AviFileTest, BackslashSeparatesFolders) {
  TempDir dir;
  {
    // On Linux a backslash is an ordinary character in a file name. Without the translation the
    // file would get a different name beside the folder, and the lookup through dir.File below
    // would not find it.
    AviChain chain(Widen(dir.path()) + L"\\slash.avi", DibChain());
    EXPECT_TRUE(chain.ready());
  }
  AviInfo info;
  EXPECT_EQ(ReadAvi(dir.File("slash.avi"), &info), "");
}

TEST(AviFileTest, TheFileIsCompletedWhenItsLastReferenceGoes) {
  TempDir dir;
  const std::string path = dir.File("refs.avi");
  AviChain chain(Widen(path), DibChain());
  ASSERT_EQ(chain.Write(0, Frame(1)), AVIERR_OK);
  // The file goes first; its stream still holds it.
  PAVIFILE file = chain.file();
  // The return value is the number of references left. The one that remains belongs to the stream,
  // so the file must not be completed yet, which the failing read below confirms.
  EXPECT_EQ(AVIFileRelease(file), 1u);
  AviInfo info;
  EXPECT_NE(ReadAvi(path, &info), "");
  // The compressed stream is released before the stream it was made from. Each returns 0 as its
  // own last reference, and the second release also drops the last hold on the file, which writes
  // the index.
  EXPECT_EQ(AVIStreamRelease(chain.compressed()), 0u);
  EXPECT_EQ(AVIStreamRelease(chain.stream()), 0u);
  // All handles were released by hand above, so the chain has to drop them, or its own clean-up
  // would release them a second time.
  chain.Forget();
  EXPECT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(info.index.size(), 1u);
}

TEST(AviFileTest, BadArguments) {
  TempDir dir;
  AviChain chain(dir.WFile("args.avi"), DibChain());
  ASSERT_TRUE(chain.ready());
  std::vector<uint8_t> frame = Frame(1);
  BITMAPINFOHEADER bih = Format();
  AVISTREAMINFOW si = Info();
  AVISTREAMINFOW zeroRate = Info(0);
  AVICOMPRESSOPTIONS options{};
  PAVIFILE file = nullptr;
  PAVISTREAM stream = nullptr;
  // A pointer to readable memory that holds no stream: the bytes are all 1. The library has to
  // recognise from its own knowledge or from the contents that this is not one of its streams.
  auto bogusStream = reinterpret_cast<PAVISTREAM>(frame.data());
  struct Case {
    const char* description;
    HRESULT result;
    HRESULT expected;
  };
  // The calls run while this array is being initialised, in the order written, and the loop
  // afterwards only compares results. The chain must therefore be ready, with its one stream and
  // format in place, before this point; "a second stream" and "a second format" depend on it.
  const Case cases[] = {
      {"open with no out pointer", AVIFileOpenW(nullptr, L"x.avi", OF_WRITE | OF_CREATE, nullptr), AVIERR_BADPARAM},
      {"open with no name", AVIFileOpenW(&file, nullptr, OF_WRITE | OF_CREATE, nullptr), AVIERR_BADPARAM},
      {"open for reading", AVIFileOpenW(&file, dir.WFile("r.avi").c_str(), OF_READ, nullptr), AVIERR_UNSUPPORTED},
      {"a second stream", AVIFileCreateStreamW(chain.file(), &stream, &si), AVIERR_UNSUPPORTED},
      {"a stream with rate 0", AVIFileCreateStreamW(chain.file(), &stream, &zeroRate), AVIERR_BADPARAM},
      {"a stream of no file", AVIFileCreateStreamW(nullptr, &stream, &si), AVIERR_BADPARAM},
      {"compressing no stream", AVIMakeCompressedStream(&stream, nullptr, &options, nullptr), AVIERR_BADPARAM},
      {"compressing a bogus stream", AVIMakeCompressedStream(&stream, bogusStream, &options, nullptr), AVIERR_BADPARAM},
      {"compressing without options", AVIMakeCompressedStream(&stream, chain.stream(), nullptr, nullptr),
       AVIERR_BADPARAM},
      {"a second format", AVIStreamSetFormat(chain.compressed(), 0, &bih, sizeof bih), AVIERR_UNSUPPORTED},
      {"a format later in the stream", AVIStreamSetFormat(chain.compressed(), 3, &bih, sizeof bih), AVIERR_UNSUPPORTED},
      {"a negative position", AVIStreamWrite(chain.compressed(), -1, 1, frame.data(), 10, 0, nullptr, nullptr),
       AVIERR_BADPARAM},
      {"two samples", AVIStreamWrite(chain.compressed(), 0, 2, frame.data(), 10, 0, nullptr, nullptr), AVIERR_BADPARAM},
      {"a negative size", AVIStreamWrite(chain.compressed(), 0, 1, frame.data(), -10, 0, nullptr, nullptr),
       AVIERR_BADPARAM},
      {"no bytes for a size", AVIStreamWrite(chain.compressed(), 0, 1, nullptr, 10, 0, nullptr, nullptr),
       AVIERR_BADPARAM},
      {"a bogus stream", AVIStreamWrite(bogusStream, 0, 1, frame.data(), 10, 0, nullptr, nullptr), AVIERR_BADPARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(c.result, c.expected);
  }
  // Both pointers started as null and were passed to several failing calls, so this shows that a
  // refused call hands out no object.
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(AVIStreamRelease(nullptr), 0u);
  EXPECT_EQ(AVIFileRelease(nullptr), 0u);
}

TEST(AviFileTest, OpeningInAMissingFolderFails) {
  TempDir dir;
  PAVIFILE file = nullptr;
  // Folders are not created on the way: the open fails and leaves the out pointer null.
  EXPECT_EQ(AVIFileOpenW(&file, dir.WFile("no/such/folder.avi").c_str(), OF_WRITE | OF_CREATE, nullptr),
            AVIERR_FILEOPEN);
  EXPECT_EQ(file, nullptr);
}

// A file open for writing is held by that writer alone: opening it for
// writing again, by any of its names, fails before anything is changed, and so
// does a repair in place; the writer goes on and completes it.
TEST(AviFileTest, AFileBeingWrittenCannotBeOpenedForWritingAgain) {
  ScopedFaultEnv env;
  env->UseManualClocks();  // no checkpoint changes the file while it is compared
  TempDir dir;
  const std::string path = dir.File("rec.avi");
  // A symbolic link can be made before its target exists. The hard link further down needs an
  // existing file, so it has to wait until the chain has created it.
  ASSERT_EQ(::symlink(path.c_str(), dir.File("link.avi").c_str()), 0);
  AviChain first(Widen(path), DibChain());
  ASSERT_TRUE(first.ready());
  for (int n = 0; n < 3; ++n) ASSERT_EQ(first.Write(n, Frame(static_cast<uint8_t>(10 + n))), AVIERR_OK);
  ASSERT_EQ(::link(path.c_str(), dir.File("hard.avi").c_str()), 0);
  const std::vector<uint8_t> written = ReadFileBytes(path);
  // Three frames are at least 1152 bytes. The check makes sure that the pictures are already in
  // the file, so that a second open which truncated it would show in the comparisons below.
  ASSERT_GT(written.size(), 3 * kFrameBytes);
  struct Name {
    const char* description;
    std::wstring name;
  };
  // These names differ as text but lead to the same file, and the hard link does not even resolve
  // to the same path. Comparing names, resolved or not, would let that one through.
  const Name names[] = {
      {"the same name", Widen(path)},
      {"with '.' in it", Widen(dir.path() + "/./rec.avi")},
      {"with '//' in it", Widen(dir.path() + "//rec.avi")},
      {"with a backslash", Widen(dir.path()) + L"\\rec.avi"},
      {"a symbolic link to it", dir.WFile("link.avi")},
      {"a hard link to it", dir.WFile("hard.avi")},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.description);
    // Both opens ask for OF_CREATE, which would empty the file if it took effect. The first mode
    // also offers to share the file, and that must not get it past the writer either.
    for (const UINT mode : {UINT{OF_WRITE | OF_CREATE | OF_SHARE_DENY_NONE}, UINT{OF_READWRITE | OF_CREATE}}) {
      // The out pointer starts as a non-null value that is no file, so the null check below holds
      // only if the failed open cleared it.
      PAVIFILE second = reinterpret_cast<PAVIFILE>(&env);
      EXPECT_EQ(AVIFileOpenW(&second, n.name.c_str(), mode, nullptr), AVIERR_FILEOPEN);
      EXPECT_EQ(second, nullptr);
      EXPECT_TRUE(ReadFileBytes(path) == written) << "the file being written was changed";
    }
    EXPECT_EQ(AVIFileRepairW(n.name.c_str(), nullptr), AVIERR_FILEOPEN);
    EXPECT_TRUE(ReadFileBytes(path) == written) << "the repair changed the file being written";
  }
  // The refused opens and repairs must not have loosened the first writer's hold or moved its
  // place in the file: a fourth frame still goes in, and all four read back as 10 to 13.
  ASSERT_EQ(first.Write(3, Frame(13)), AVIERR_OK);
  first.Close();
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  ASSERT_EQ(info.chunks.size(), 4u);
  for (size_t i = 0; i < info.chunks.size(); ++i) {
    EXPECT_TRUE(ChunkBytes(path, info.chunks[i]) == Frame(static_cast<uint8_t>(10 + i))) << "frame " << i;
  }
  if (HaveProgram("ffprobe")) {
    EXPECT_EQ(ProbeStream(path)["nb_read_frames"], "4");
  }
  // Released, the file is free again.
  AviChain again(Widen(path), DibChain());
  EXPECT_TRUE(again.ready());
}

// What is not a regular file is refused at once, without waiting for a
// pipe's other end, and left as it is.
TEST(AviFileTest, NamesThatAreNoRegularFileAreRefusedWithoutBlocking) {
  TempDir dir;
  const std::string pipe = dir.File("pipe"), readPipe = dir.File("read-pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(readPipe.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(pipe.c_str(), dir.File("link").c_str()), 0);
  // With O_NONBLOCK this open returns at once although nothing writes to the pipe. It also gives
  // the pipe a reader, so opening it for writing would succeed, and only a check of the file type
  // can refuse it. The descriptor stays open to see whether bytes arrive.
  const int reader = ::open(readPipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct Case {
    const char* description;
    std::string path;
  };
  const Case cases[] = {
      {"a pipe that no one reads", pipe},
      {"a pipe being read", readPipe},
      {"a symbolic link to a pipe", dir.File("link")},
      {"a folder", dir.path()},
      {"a device", "/dev/null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // Opening a pipe for writing normally waits for a reader. The call runs under a limit so that
    // such a wait fails the case and does not hang the whole suite.
    const BoundedResult run = RunBounded([&] {
      AVIFileInit();
      PAVIFILE file = nullptr;
      const HRESULT hr = AVIFileOpenW(&file, Widen(c.path).c_str(), OF_WRITE | OF_CREATE | OF_SHARE_DENY_NONE, nullptr);
      if (file != nullptr) AVIFileRelease(file);
      AVIFileExit();
      // Only the low byte of the code is handed back, and the expected value is cut the same way.
      // Success would give 0, which differs from the low byte of AVIERR_FILEOPEN.
      return hr & 0xFF;
    });
    ASSERT_TRUE(run.finished) << run.failure;
    EXPECT_EQ(run.result, AVIERR_FILEOPEN & 0xFF);
  }
  struct stat st;
  // lstat does not follow links, so this looks at the entry itself and shows that the pipe was not
  // replaced by a regular file.
  ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  char byte;
  // A result of 0 means end of file: no bytes are waiting and no writer has the pipe open. A
  // writer still attached would make this nonblocking read fail with -1.
  EXPECT_EQ(::read(reader, &byte, 1), 0) << "nothing was written into the pipe";
  ::close(reader);
}

// Files whose writes can be made to fail, or whose bytes are dropped while
// their length is tracked (for files of gigabytes).
class DiskEnv : public FaultEnv {
 public:
  // Counted for each file separately, from 1, and read at every write, unlike discard, which takes
  // effect when the file is opened.
  int failWriteAt = 0;   // the nth write fails with ENOSPC (0: none)
  bool discard = false;  // keep no bytes
  uint64_t largest = 0;  // the longest a discarded file grew

  int NewWritableFile(const std::string& path, std::unique_ptr<WritableFile>* file) override {
    std::unique_ptr<WritableFile> real;
    if (!discard) {
      // With discard set, real stays null, and File takes a null m_real as the sign to keep only
      // lengths. No file is created on disk in that mode.
      if (int err = FaultEnv::NewWritableFile(path, &real); err != 0) return err;
    }
    *file = std::make_unique<File>(this, std::move(real));
    return 0;
  }

 private:
  class File : public WritableFile {
   public:
    File(DiskEnv* env, std::unique_ptr<WritableFile> real) : m_env(env), m_real(std::move(real)) {}
    int WriteAt(uint64_t offset, const ConstBuffer* parts, size_t count) override {
      // The counter goes up before the comparison, so 0 matches no write and any other value fails
      // exactly one. Nothing of the failing write reaches the disk, and the writes after it
      // succeed again, as if space had been freed.
      if (++m_writes == m_env->failWriteAt) return ENOSPC;
      if (!m_real) {
        uint64_t end = offset;
        // The parts are laid end to end from offset: at offset 100, parts of 8 and 20 bytes end at
        // 128.
        for (size_t i = 0; i < count; ++i) end += parts[i].size;
        // The maximum is kept because headers are written again at low offsets, which must not
        // lower the recorded length.
        m_env->largest = std::max(m_env->largest, end);
        return 0;
      }
      return m_real->WriteAt(offset, parts, count);
    }
    // Truncate and Sync do not advance the write counter, so the numbers used in failWriteAt count
    // WriteAt calls alone. In discard mode a truncation leaves largest as it was.
    int Truncate(uint64_t length) override { return m_real ? m_real->Truncate(length) : 0; }
    int Sync() override { return m_real ? m_real->Sync() : 0; }

   private:
    // Not owned. The environment has to outlive its files, which is why the tests declare it
    // before the chain that holds the file open.
    DiskEnv* m_env;
    std::unique_ptr<WritableFile> m_real;
    int m_writes = 0;
  };
};

TEST(AviFileTest, AFailedWriteIsReportedAndTheFileKeepsEveryWholeSample) {
  TempDir dir;
  DiskEnv env;
  Vartel::Platform::ScopedEnv guard(&env);
  env.failWriteAt = 4;  // headers, then frames 0 and 1; the frame at position 2 fails
  const std::string path = dir.File("full.avi");
  {
    AviChain chain(Widen(path), DibChain());
    EXPECT_EQ(chain.Write(0, Frame(1)), AVIERR_OK);
    EXPECT_EQ(chain.Write(1, Frame(2)), AVIERR_OK);
    EXPECT_EQ(chain.Write(2, Frame(3)), AVIERR_FILEWRITE);
    EXPECT_EQ(chain.Write(3, Frame(4)), AVIERR_OK);  // space came back
  }
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  // Positions 0 to 3 make four entries. The failed one cannot simply be left out, or the picture
  // at position 3 would move to position 2 and play too early.
  ASSERT_EQ(info.index.size(), 4u);  // position 2 is an empty sample
  EXPECT_EQ(ChunkBytes(path, info.chunks[1]), Frame(2));
  EXPECT_EQ(info.index[2].size, 0u);
  EXPECT_EQ(ChunkBytes(path, info.chunks[3]), Frame(4));
}

// A frame larger than one write goes out in several: whichever of them fails,
// the file keeps only whole chunks, the failed position becomes an empty
// sample, and every other picture is whole.
TEST(AviFileTest, AFailedPieceOfALargeFrameLeavesOnlyWholeChunks) {
  constexpr int kW = 500, kH = 400;  // 600000 bytes a frame: three writes of at most 256 KiB
  // 1500 * 400 = 600000 bytes, and a piece holds at most 262144, so two full pieces and a shorter
  // third are needed.
  const size_t bytes = static_cast<size_t>(kW) * 3 * kH;
  // Write 1 is the headers, 2 to 13 the three pieces of each of the four frames.
  for (int failAt = 2; failAt <= 13; ++failAt) {
    SCOPED_TRACE(testing::Message() << "write " << failAt << " fails");
    TempDir dir;
    DiskEnv env;
    Vartel::Platform::ScopedEnv guard(&env);
    env.failWriteAt = failAt;
    const std::string path = dir.File("large.avi");
    std::vector<bool> failed;
    {
      AviChain chain(Widen(path), DibChain(Format(kW, kH)));
      ASSERT_TRUE(chain.ready());
      for (uint8_t p = 0; p < 4; ++p) {
        const HRESULT hr = chain.Write(p, Frame(static_cast<uint8_t>(p + 1), bytes));
        // Which frame fails follows from failAt: writes 2 to 4 belong to frame 0, 5 to 7 to frame
        // 1 and so on, so failAt 6 hits the middle piece of frame 1. Either code is accepted here,
        // and what happened is recorded for comparison with the file.
        EXPECT_TRUE(hr == AVIERR_OK || hr == AVIERR_FILEWRITE) << hr;
        failed.push_back(hr != AVIERR_OK);
      }
    }
    // A first or a last frame that fails leaves no sample: the file starts at
    // the next one, or ends with the one before.
    AviInfo info;
    ASSERT_EQ(ReadAvi(path, &info), "");
    ASSERT_LE(info.start + info.index.size(), 4u);
    // If frame 1 fails, the file has start 0 and four entries, with entry 1 empty. If frame 0
    // fails, it has start 1 and three entries, so position p is found at entry p - start. A
    // position outside that range is accepted only when its write reported the failure.
    for (size_t p = 0; p < 4; ++p) {
      if (p < info.start || p >= info.start + info.index.size()) {
        EXPECT_TRUE(failed[p]) << "position " << p;
      } else if (failed[p]) {
        EXPECT_EQ(info.index[p - info.start].size, 0u) << "position " << p;
      } else {
        EXPECT_EQ(ChunkBytes(path, info.chunks[p - info.start]), Frame(static_cast<uint8_t>(p + 1), bytes))
            << "position " << p;
      }
    }
  }
}

// What a subscriber to write reports saw, report by report.
struct SeenWrite {
  // An owning copy of the name, so a record stays valid after the callback that delivered it has
  // returned.
  std::wstring file;
  DWORD kind;
  HRESULT hr;
  LONG position;
  DWORD bytes;
  DWORD skipped;
  bool operator==(const SeenWrite&) const = default;
};

// GoogleTest finds this function by argument-dependent lookup and uses it when a comparison fails.
// The code is printed in hexadecimal, and std::dec restores the stream for the numbers that
// follow.
void PrintTo(const SeenWrite& w, std::ostream* os) {
  *os << "{kind " << w.kind << ", hr 0x" << std::hex << static_cast<uint32_t>(w.hr) << std::dec << ", position "
      << w.position << ", bytes " << w.bytes << ", skipped " << w.skipped << "}";
}

// Collects reports under a lock of its own, as a host would.
class WriteLog {
 public:
  // The address of this object is registered as the context, so it must stay where it is while
  // subscribed. The members are initialised before this body runs, so a report may arrive at once.
  // A cookie of 0 means that the subscription was refused.
  explicit WriteLog(DWORD what) { m_cookie = VartelSubscribeAviWrites(what, OnWrite, this); }
  // Unsubscribing waits for a callback that is still running, so after this call no report can
  // reach the mutex and the vector, which are destroyed next. It must not be called with m_mutex
  // held, since that callback may be waiting for the lock.
  ~WriteLog() {
    if (m_cookie != 0) VartelUnsubscribeAviWrites(m_cookie);
  }
  DWORD cookie() const { return m_cookie; }
  // Returns a copy made under the lock, so the caller can compare it while further reports come
  // in.
  std::vector<SeenWrite> Seen() const {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

 private:
  // A static member, because the subscription takes a plain function pointer; the object comes
  // back through context.
  static void OnWrite(const VARTEL_AVI_WRITE* w, void* context) {
    auto* self = static_cast<WriteLog*>(context);
    std::lock_guard lock(self->m_mutex);
    self->m_seen.push_back({w->szFile, w->dwKind, w->hr, w->lPosition, w->cbSample, w->dwSkipped});
  }
  DWORD m_cookie = 0;
  mutable std::mutex m_mutex;
  std::vector<SeenWrite> m_seen;  // guarded by m_mutex
};

TEST(AviWritesTest, SubscribersSeeWhatReachedTheFileAndWhatFailed) {
  TempDir dir;
  DiskEnv env;
  Vartel::Platform::ScopedEnv guard(&env);
  env.failWriteAt = 4;  // headers, then positions 0 and 3; the write for position 4 fails
  const std::wstring name = Widen(dir.File("seen.avi"));
  // Three subscriptions watch the same writes, so each kind can be checked alone and the combined
  // one for the order between kinds.
  WriteLog all(VARTEL_AVI_WRITE_FAILURES | VARTEL_AVI_WRITE_SAMPLES);
  WriteLog failures(VARTEL_AVI_WRITE_FAILURES);
  WriteLog samples(VARTEL_AVI_WRITE_SAMPLES);
  ASSERT_NE(all.cookie(), 0u);
  ASSERT_NE(failures.cookie(), 0u);
  ASSERT_NE(samples.cookie(), 0u);
  {
    AviChain chain(name, DibChain());
    EXPECT_EQ(chain.Write(0, Frame(1)), AVIERR_OK);
    EXPECT_EQ(chain.Write(3, Frame(2, 100)), AVIERR_OK);  // two positions left empty before it
    EXPECT_EQ(chain.Write(4, Frame(3)), AVIERR_FILEWRITE);
    EXPECT_EQ(chain.Write(2, Frame(4)), AVIERR_BADPARAM);  // refused for its position: the caller has the code
    EXPECT_EQ(chain.Write(5, {}), AVIERR_OK);              // an empty sample
    EXPECT_EQ(chain.Write(5, Frame(5)), AVIERR_OK);        // the latest position's picture replaced
  }
  // A failed sample reports 0 bytes and 0 skipped positions, because nothing of it reached the
  // file. The write at position 2 has no record at all: it was refused before any disk access.
  const SeenWrite failed{name, VARTEL_AVI_WRITE_SAMPLE, AVIERR_FILEWRITE, 4, 0, 0};
  // The skipped count is the number of empty positions since the last sample in the file: 3 - 0 -
  // 1 = 2 for the second record and 5 - 3 - 1 = 1 for the third. Replacing the picture at position
  // 5 skips none.
  const std::vector<SeenWrite> written = {
      {name, VARTEL_AVI_WRITE_SAMPLE, AVIERR_OK, 0, kFrameBytes, 0},
      {name, VARTEL_AVI_WRITE_SAMPLE, AVIERR_OK, 3, 100, 2},
      {name, VARTEL_AVI_WRITE_SAMPLE, AVIERR_OK, 5, 0, 1},  // position 4 failed, so it is empty too
      {name, VARTEL_AVI_WRITE_SAMPLE, AVIERR_OK, 5, kFrameBytes, 0},
  };
  const std::vector<SeenWrite> both = {written[0], written[1], failed, written[2], written[3]};
  EXPECT_EQ(all.Seen(), both);
  EXPECT_EQ(failures.Seen(), std::vector<SeenWrite>{failed});
  EXPECT_EQ(samples.Seen(), written);
}

TEST(AviWritesTest, FailedHeadersAndCompletionAreReported) {
  const struct {
    const char* description;
    // Write 1 is the headers, write 2 the only frame and write 3 the index, so 1 and 3 pick the
    // two failures that belong to no sample.
    int failWriteAt;
    std::vector<DWORD> kinds;  // of the failures reported, in order
  } cases[] = {
      {"the headers, when the format is declared", 1, {VARTEL_AVI_WRITE_HEADERS}},
      {"the index, when the file is completed", 3, {VARTEL_AVI_WRITE_COMPLETION}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    TempDir dir;
    DiskEnv env;
    Vartel::Platform::ScopedEnv guard(&env);
    env.failWriteAt = c.failWriteAt;
    WriteLog log(VARTEL_AVI_WRITE_FAILURES);
    {
      AVIFileInit();
      PAVIFILE file = nullptr;
      ASSERT_EQ(AVIFileOpenW(&file, Widen(dir.File("f.avi")).c_str(), OF_WRITE | OF_CREATE, nullptr), AVIERR_OK);
      PAVISTREAM stream = nullptr;
      AVISTREAMINFOW si = Info();
      ASSERT_EQ(AVIFileCreateStreamW(file, &stream, &si), AVIERR_OK);
      BITMAPINFOHEADER bih = Format();
      const HRESULT format = AVIStreamSetFormat(stream, 0, &bih, sizeof bih);
      // When the headers failed there is no format to write samples for, so the frame is left out
      // and the test goes straight to the releases.
      if (format == AVIERR_OK) {
        std::vector<uint8_t> frame = Frame(7);
        EXPECT_EQ(AVIStreamWrite(stream, 0, 1, frame.data(), static_cast<LONG>(frame.size()), 0, nullptr, nullptr),
                  AVIERR_OK);
      }
      AVIStreamRelease(stream);
      // The stream goes first, so this release drops the last reference and completes the file.
      // Unlike AVIFileRelease, which returns a count, it returns the outcome of the completion.
      // After failed headers it gives AVIERR_OK, and the comparison of kinds below shows that no
      // second failure is reported.
      EXPECT_EQ(Vartel::Platform::ReleaseAviFile(file),
                c.kinds[0] == VARTEL_AVI_WRITE_COMPLETION ? AVIERR_FILEWRITE : AVIERR_OK);
      AVIFileExit();
    }
    std::vector<DWORD> kinds;
    for (const SeenWrite& w : log.Seen()) {
      EXPECT_EQ(w.hr, AVIERR_FILEWRITE);
      // Position -1 marks a report that concerns the file as a whole and not a sample.
      EXPECT_EQ(w.position, -1);
      kinds.push_back(w.kind);
    }
    EXPECT_EQ(kinds, c.kinds);
  }
}

TEST(AviWritesTest, CompressedSamplesAreReportedAtTheirCompressedSize) {
  TempDir dir;
  const std::string path = dir.File("mjpg.avi");
  WriteLog log(VARTEL_AVI_WRITE_SAMPLES);
  {
    AVIFileInit();
    PAVIFILE file = nullptr;
    ASSERT_EQ(AVIFileOpenW(&file, Widen(path).c_str(), OF_WRITE | OF_CREATE, nullptr), AVIERR_OK);
    PAVISTREAM stream = nullptr, compressed = nullptr;
    AVISTREAMINFOW si = Info();
    ASSERT_EQ(AVIFileCreateStreamW(file, &stream, &si), AVIERR_OK);
    AVICOMPRESSOPTIONS options{};
    options.fccHandler = mmioFOURCC('M', 'J', 'P', 'G');
    options.dwQuality = ICQUALITY_DEFAULT;
    // Skipping returns from the test, so the stream, the file and the library are released by hand
    // first, in the order of the normal path.
    if (AVIMakeCompressedStream(&compressed, stream, &options, nullptr) != AVIERR_OK) {
      AVIStreamRelease(stream);
      AVIFileRelease(file);
      AVIFileExit();
      GTEST_SKIP() << "MJPG is not installed";
    }
    BITMAPINFOHEADER bih = Format();
    ASSERT_EQ(AVIStreamSetFormat(compressed, 0, &bih, sizeof bih), AVIERR_OK);
    for (LONG position : {0, 1, 4}) {
      std::vector<uint8_t> frame = Frame(static_cast<uint8_t>(40 * position));
      EXPECT_EQ(
          AVIStreamWrite(compressed, position, 1, frame.data(), static_cast<LONG>(frame.size()), 0, nullptr, nullptr),
          AVIERR_OK);
    }
    AVIStreamRelease(compressed);
    AVIStreamRelease(stream);
    AVIFileRelease(file);
    AVIFileExit();
  }
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  const std::vector<SeenWrite> seen = log.Seen();
  // Five positions end up in the file but only three reports arrive: the empty samples at 2 and 3
  // are not announced one by one, only counted in the report for position 4.
  ASSERT_EQ(seen.size(), 3u);
  const LONG positions[] = {0, 1, 4};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("write " + std::to_string(i));
    EXPECT_EQ(seen[i].position, positions[i]);
    // The first picture is at position 0, so a position is also its place in the index. The
    // reports numbered 0, 1 and 2 belong to entries 0, 1 and 4.
    EXPECT_EQ(seen[i].bytes, info.index[static_cast<size_t>(positions[i])].size) << "the JPEG's size, not the frame's";
  }
  EXPECT_EQ(seen[2].skipped, 2u);
}

// A callback that calls back into the subscriptions is refused rather than
// left waiting for itself.
std::atomic<DWORD> g_insideSubscribe{1};
// Both results start out as success values. The later checks for 0 and FALSE can therefore pass
// only if the callback really ran and was refused.
std::atomic<BOOL> g_insideUnsubscribe{TRUE};
std::atomic<DWORD> g_ownCookie{0};
// The cookie comes from a global, filled after the subscription returns and before the first
// write, so it is set by the time this runs.
void CallsBack(const VARTEL_AVI_WRITE*, void*) {
  g_insideSubscribe = VartelSubscribeAviWrites(VARTEL_AVI_WRITE_SAMPLES, CallsBack, nullptr);
  g_insideUnsubscribe = VartelUnsubscribeAviWrites(g_ownCookie.load());
}
void Ignores(const VARTEL_AVI_WRITE*, void*) {}

TEST(AviWritesTest, SubscriptionsAndTheirLimits) {
  const struct {
    const char* description;
    DWORD what;
    VARTEL_AVI_WRITE_CALLBACK callback;
  } refused[] = {
      {"no callback", VARTEL_AVI_WRITE_FAILURES, nullptr},
      {"asking for nothing", 0, Ignores},
      {"asking for reports that do not exist", 0x4, Ignores},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(VartelSubscribeAviWrites(c.what, c.callback, nullptr), 0u);
  }
  // 0 is what a refused subscription returns, so it must not name a live one.
  EXPECT_FALSE(VartelUnsubscribeAviWrites(0));
  const DWORD a = VartelSubscribeAviWrites(VARTEL_AVI_WRITE_FAILURES, Ignores, nullptr);
  // The same callback and context again make a second, independent subscription. It has its own
  // cookie and is still there after the first one is removed.
  const DWORD b = VartelSubscribeAviWrites(VARTEL_AVI_WRITE_FAILURES, Ignores, nullptr);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(VartelUnsubscribeAviWrites(a));
  EXPECT_FALSE(VartelUnsubscribeAviWrites(a)) << "already unsubscribed";
  EXPECT_TRUE(VartelUnsubscribeAviWrites(b));

  // From inside a callback both are refused, and the write goes on.
  TempDir dir;
  g_ownCookie = VartelSubscribeAviWrites(VARTEL_AVI_WRITE_SAMPLES, CallsBack, nullptr);
  ASSERT_NE(g_ownCookie.load(), 0u);
  {
    AviChain chain(Widen(dir.File("inside.avi")), DibChain());
    EXPECT_EQ(chain.Write(0, Frame(1)), AVIERR_OK);
  }
  EXPECT_EQ(g_insideSubscribe.load(), 0u);
  EXPECT_FALSE(g_insideUnsubscribe.load());
  // The attempt from inside the callback must have changed nothing, so the subscription can still
  // be removed here, once.
  EXPECT_TRUE(VartelUnsubscribeAviWrites(g_ownCookie.load())) << "still subscribed";
}

// Unsubscribing while the callback runs on another thread returns only once
// it has returned; after that it is never called again.
TEST(AviWritesTest, UnsubscribingWaitsForARunningCallback) {
  struct Gate {
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
  } gate;
  // A lambda without captures converts to the plain function pointer the subscription takes, so
  // its state has to come through context.
  auto slow = [](const VARTEL_AVI_WRITE*, void* context) {
    auto* g = static_cast<Gate*>(context);
    ++g->calls;
    g->inside = true;
    while (!g->release) std::this_thread::yield();
    // Cleared as the last step, so finding inside false after the unsubscription shows that the
    // callback had run to its end.
    g->inside = false;
  };
  const DWORD cookie = VartelSubscribeAviWrites(VARTEL_AVI_WRITE_SAMPLES, slow, &gate);
  ASSERT_NE(cookie, 0u);
  TempDir dir;
  AviChain chain(Widen(dir.File("gate.avi")), DibChain());
  // The write has a thread of its own because the callback held at the gate can hold up the write
  // as well, and this thread is needed to open the gate.
  std::thread writer([&] { EXPECT_EQ(chain.Write(0, Frame(1)), AVIERR_OK); });
  while (!gate.inside) std::this_thread::yield();
  std::atomic<bool> unsubscribed{false};
  std::thread unsubscriber([&] {
    EXPECT_TRUE(VartelUnsubscribeAviWrites(cookie));
    unsubscribed = true;
  });
  // Gives an unsubscription that does not wait the time to return and be noticed. On a slow
  // machine the pause may miss such an early return, but it cannot make a correct library fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(unsubscribed.load()) << "returned while the callback still ran";
  // The gate must open before the joins: the unsubscriber waits for the callback, and the callback
  // waits for this flag.
  gate.release = true;
  unsubscriber.join();
  writer.join();
  EXPECT_FALSE(gate.inside.load());
  // The gate is still open, so a callback wrongly made here would return and show up as a second
  // call, not as a hang.
  EXPECT_EQ(chain.Write(1, Frame(2)), AVIERR_OK);
  EXPECT_EQ(gate.calls.load(), 1) << "no call after the unsubscription";
}

TEST(AviFileTest, FilesStopShortOf2GiB) {
  TempDir dir;
  DiskEnv env;
  Vartel::Platform::ScopedEnv guard(&env);
  // Has to be set before the chain opens its file, because the choice between a real file and a
  // counted length is made at that moment.
  env.discard = true;
  constexpr size_t kBig = 64u << 20;
  std::vector<uint8_t> big(kBig, 0);
  HRESULT last = AVIERR_OK;
  LONG position = 0;
  {
    AviChain chain(dir.WFile("big.avi"), DibChain());
    // The increment also follows the failing write, so position ends as the number of attempts.
    // The bound of 100 ends the loop if no limit is ever met.
    for (; position < 100 && last == AVIERR_OK; ++position) last = chain.Write(position, big);
  }
  EXPECT_EQ(last, AVIERR_FILEWRITE);
  // 32 * 64 MiB is 2147483648, one more than the largest signed 32-bit value even before headers
  // are added, while 31 frames take 2080374784 bytes and leave room for the index.
  EXPECT_EQ(position, 32);  // 31 frames of 64 MiB fit below 2 GiB, the 32nd does not
  // Checked after the chain is gone, so the index written at completion counts towards the limit
  // too.
  EXPECT_LE(env.largest, 0x7FFFFFFFull);
  EXPECT_GT(env.largest, 31ull * kBig);
}

}  // namespace
}  // namespace Vartel::Testing
