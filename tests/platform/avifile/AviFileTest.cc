// The AVI file library through its public operations: the time line rules,
// errors on disk and at the size limit, bad arguments, reference counting.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <vartel/platform/vfw.h>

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

AVISTREAMINFOW Info(DWORD rate = 10) {
  AVISTREAMINFOW si{};
  si.fccType = streamtypeVIDEO;
  si.dwScale = 1;
  si.dwRate = rate;
  si.rcFrame = {0, 0, kWidth, kHeight};
  return si;
}

std::vector<uint8_t> Frame(uint8_t value, size_t size = kFrameBytes) { return std::vector<uint8_t>(size, value); }

// An open file with its stream and an uncompressed compressing stream.
class Chain {
 public:
  explicit Chain(const std::wstring& name, BITMAPINFOHEADER bih = Format()) {
    AVIFileInit();
    m_inited = true;
    m_open = AVIFileOpenW(&m_file, name.c_str(), OF_WRITE | OF_CREATE | OF_SHARE_DENY_NONE, nullptr);
    if (m_open != AVIERR_OK) return;
    AVISTREAMINFOW si = Info();
    EXPECT_EQ(AVIFileCreateStreamW(m_file, &m_stream, &si), AVIERR_OK);
    AVICOMPRESSOPTIONS options{};
    options.fccHandler = comptypeDIB;
    EXPECT_EQ(AVIMakeCompressedStream(&m_compressed, m_stream, &options, nullptr), AVIERR_OK);
    EXPECT_EQ(AVIStreamSetFormat(m_compressed, 0, &bih, sizeof bih), AVIERR_OK);
  }
  ~Chain() { Close(); }

  HRESULT Write(LONG position, std::vector<uint8_t> bytes) {
    return AVIStreamWrite(m_compressed, position, 1, bytes.empty() ? nullptr : bytes.data(),
                          static_cast<LONG>(bytes.size()), 0, nullptr, nullptr);
  }
  void Close() {
    if (m_compressed != nullptr) AVIStreamRelease(m_compressed);
    if (m_stream != nullptr) AVIStreamRelease(m_stream);
    if (m_file != nullptr) AVIFileRelease(m_file);
    if (m_inited) AVIFileExit();
    m_compressed = m_stream = nullptr;
    m_file = nullptr;
    m_inited = false;
  }
  // The test released the objects itself.
  void Forget() {
    m_compressed = m_stream = nullptr;
    m_file = nullptr;
  }
  HRESULT open() const { return m_open; }
  PAVIFILE file() const { return m_file; }
  PAVISTREAM stream() const { return m_stream; }
  PAVISTREAM compressed() const { return m_compressed; }

 private:
  bool m_inited = false;
  HRESULT m_open = AVIERR_ERROR;
  PAVIFILE m_file = nullptr;
  PAVISTREAM m_stream = nullptr;
  PAVISTREAM m_compressed = nullptr;
};

TEST(AviFileTest, TimeLineHoldsOnePicturePerPositionWithEmptySamplesBetween) {
  TempDir dir;
  const std::string path = dir.File("line.avi");
  {
    Chain chain(Widen(path));
    ASSERT_EQ(chain.open(), AVIERR_OK);
    EXPECT_EQ(chain.Write(5, {}), AVIERR_OK);             // empty before the first picture: nothing to hold
    EXPECT_EQ(chain.Write(5, Frame(1)), AVIERR_OK);       // the first picture, at a later position
    EXPECT_EQ(chain.Write(5, Frame(2, 500)), AVIERR_OK);  // replaced by a larger one
    EXPECT_EQ(chain.Write(5, {}), AVIERR_OK);             // an empty write replaces no picture
    EXPECT_EQ(chain.Write(6, Frame(3)), AVIERR_OK);
    EXPECT_EQ(chain.Write(9, Frame(4, 301)), AVIERR_OK);   // odd size, padded
    EXPECT_EQ(chain.Write(9, Frame(5, 99)), AVIERR_OK);    // replaced by a smaller one: the tail goes
    EXPECT_EQ(chain.Write(8, Frame(6)), AVIERR_BADPARAM);  // before the latest
  }
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(info.start, 5u);
  ASSERT_EQ(info.index.size(), 5u);  // positions 5 to 9
  EXPECT_EQ(ChunkBytes(path, info.chunks[0]), Frame(2, 500));
  EXPECT_EQ(ChunkBytes(path, info.chunks[1]), Frame(3));
  EXPECT_EQ(info.index[2].size, 0u);
  EXPECT_EQ(info.index[3].size, 0u);
  EXPECT_EQ(ChunkBytes(path, info.chunks[4]), Frame(5, 99));
  for (size_t i : {0u, 1u, 4u}) EXPECT_EQ(info.index[i].flags, AVIIF_KEYFRAME) << i;
  EXPECT_EQ(info.suggestedBufferSize, 500u);
  EXPECT_EQ(info.width, static_cast<uint32_t>(kWidth));
  EXPECT_EQ(info.height, static_cast<uint32_t>(kHeight));
  EXPECT_EQ(info.microSecPerFrame, 100000u);

  if (!HaveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  std::vector<int64_t> pts;
  for (const Packet& p : ProbePackets(path)) {
    if (p.size > 0) pts.push_back(p.pts);
  }
  EXPECT_EQ(pts, (std::vector<int64_t>{5, 6, 9}));
}

TEST(AviFileTest, ALongRunOfSkippedPositions) {
  TempDir dir;
  const std::string path = dir.File("gap.avi");
  {
    Chain chain(Widen(path));
    ASSERT_EQ(chain.Write(0, Frame(1)), AVIERR_OK);
    ASSERT_EQ(chain.Write(3, Frame(2)), AVIERR_OK);
    ASSERT_EQ(chain.Write(20004, Frame(3)), AVIERR_OK);  // more empty chunks than one write carries
    ASSERT_EQ(chain.Write(20010, Frame(4)), AVIERR_OK);
  }
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  ASSERT_EQ(info.index.size(), 20011u);
  EXPECT_EQ(ChunkBytes(path, info.chunks[20004]), Frame(3));
  EXPECT_EQ(ChunkBytes(path, info.chunks[20010]), Frame(4));
  size_t pictures = 0;
  for (const AviIndexEntry& e : info.index) pictures += e.size > 0 ? 1 : 0;
  EXPECT_EQ(pictures, 4u);
}

TEST(AviFileTest, AnEmptyFileIsStillComplete) {
  TempDir dir;
  const std::string path = dir.File("empty.avi");
  { Chain chain(Widen(path)); }
  AviInfo info;
  EXPECT_EQ(ReadAvi(path, &info), "");
  EXPECT_TRUE(info.index.empty());
}

TEST(AviFileTest, BackslashSeparatesFolders) {
  TempDir dir;
  { Chain chain(Widen(dir.path()) + L"\\slash.avi"); }
  AviInfo info;
  EXPECT_EQ(ReadAvi(dir.File("slash.avi"), &info), "");
}

TEST(AviFileTest, TheFileIsCompletedWhenItsLastReferenceGoes) {
  TempDir dir;
  const std::string path = dir.File("refs.avi");
  Chain chain(Widen(path));
  ASSERT_EQ(chain.Write(0, Frame(1)), AVIERR_OK);
  // The file goes first; its stream still holds it.
  PAVIFILE file = chain.file();
  EXPECT_EQ(AVIFileRelease(file), 1u);
  AviInfo info;
  EXPECT_NE(ReadAvi(path, &info), "");
  EXPECT_EQ(AVIStreamRelease(chain.compressed()), 0u);
  EXPECT_EQ(AVIStreamRelease(chain.stream()), 0u);
  chain.Forget();
  EXPECT_EQ(ReadAvi(path, &info), "");
  EXPECT_EQ(info.index.size(), 1u);
}

TEST(AviFileTest, BadArguments) {
  TempDir dir;
  Chain chain(dir.WFile("args.avi"));
  ASSERT_EQ(chain.open(), AVIERR_OK);
  std::vector<uint8_t> frame = Frame(1);
  BITMAPINFOHEADER bih = Format();
  AVISTREAMINFOW si = Info();
  AVISTREAMINFOW zeroRate = Info(0);
  AVICOMPRESSOPTIONS options{};
  PAVIFILE file = nullptr;
  PAVISTREAM stream = nullptr;
  auto bogusStream = reinterpret_cast<PAVISTREAM>(frame.data());
  struct Case {
    const char* description;
    HRESULT result;
    HRESULT expected;
  };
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
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(AVIStreamRelease(nullptr), 0u);
  EXPECT_EQ(AVIFileRelease(nullptr), 0u);
}

TEST(AviFileTest, OpeningInAMissingFolderFails) {
  TempDir dir;
  PAVIFILE file = nullptr;
  EXPECT_EQ(AVIFileOpenW(&file, dir.WFile("no/such/folder.avi").c_str(), OF_WRITE | OF_CREATE, nullptr),
            AVIERR_FILEOPEN);
  EXPECT_EQ(file, nullptr);
}

// Files whose writes can be made to fail, or whose bytes are dropped while
// their length is tracked (for files of gigabytes).
class DiskEnv : public FaultEnv {
 public:
  int failWriteAt = 0;   // the nth write fails with ENOSPC (0: none)
  bool discard = false;  // keep no bytes
  uint64_t largest = 0;  // the longest a discarded file grew

  int NewWritableFile(const std::string& path, std::unique_ptr<WritableFile>* file) override {
    std::unique_ptr<WritableFile> real;
    if (!discard) {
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
      if (++m_writes == m_env->failWriteAt) return ENOSPC;
      if (!m_real) {
        uint64_t end = offset;
        for (size_t i = 0; i < count; ++i) end += parts[i].size;
        m_env->largest = std::max(m_env->largest, end);
        return 0;
      }
      return m_real->WriteAt(offset, parts, count);
    }
    int Truncate(uint64_t length) override { return m_real ? m_real->Truncate(length) : 0; }
    int Sync() override { return m_real ? m_real->Sync() : 0; }

   private:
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
    Chain chain(Widen(path));
    EXPECT_EQ(chain.Write(0, Frame(1)), AVIERR_OK);
    EXPECT_EQ(chain.Write(1, Frame(2)), AVIERR_OK);
    EXPECT_EQ(chain.Write(2, Frame(3)), AVIERR_FILEWRITE);
    EXPECT_EQ(chain.Write(3, Frame(4)), AVIERR_OK);  // space came back
  }
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  ASSERT_EQ(info.index.size(), 4u);  // position 2 is an empty sample
  EXPECT_EQ(ChunkBytes(path, info.chunks[1]), Frame(2));
  EXPECT_EQ(info.index[2].size, 0u);
  EXPECT_EQ(ChunkBytes(path, info.chunks[3]), Frame(4));
}

TEST(AviFileTest, FilesStopShortOf2GiB) {
  TempDir dir;
  DiskEnv env;
  Vartel::Platform::ScopedEnv guard(&env);
  env.discard = true;
  constexpr size_t kBig = 64u << 20;
  std::vector<uint8_t> big(kBig, 0);
  HRESULT last = AVIERR_OK;
  LONG position = 0;
  {
    Chain chain(dir.WFile("big.avi"));
    for (; position < 100 && last == AVIERR_OK; ++position) last = chain.Write(position, big);
  }
  EXPECT_EQ(last, AVIERR_FILEWRITE);
  EXPECT_EQ(position, 32);  // 31 frames of 64 MiB fit below 2 GiB, the 32nd does not
  EXPECT_LE(env.largest, 0x7FFFFFFFull);
  EXPECT_GT(env.largest, 31ull * kBig);
}

}  // namespace
}  // namespace Vartel::Testing
