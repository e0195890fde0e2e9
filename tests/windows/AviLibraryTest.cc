// What the platform's own AVI library does with the writes the recorder's
// rules keep away from it, measured so that the README can say where its
// files differ from the platform layer's on Linux: writes at or behind the
// last position, a first write after position 0, empty and short samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <vartel/platform/win32.h>

#include "support/Expectations.h"
#include "support/Frames.h"

namespace Vartel::Testing {
namespace {

constexpr int kWidth = 32, kHeight = 16;
const size_t kFrameBytes = static_cast<size_t>(DibStride(kWidth, 24)) * kHeight;

// A file with one uncompressed 24-bit video stream at 10 frames per second,
// opened as the recorder opens it, and completed on destruction.
class AviFile {
 public:
  explicit AviFile(const std::wstring& name) {
    AVIFileInit();
    m_hr = AVIFileOpenW(&m_file, name.c_str(), OF_WRITE | OF_CREATE | OF_SHARE_DENY_NONE, nullptr);
    AVISTREAMINFOW si{};
    si.fccType = streamtypeVIDEO;
    si.dwScale = 1;
    si.dwRate = 10;
    si.dwSuggestedBufferSize = static_cast<DWORD>(kFrameBytes);
    SetRect(&si.rcFrame, 0, 0, kWidth, kHeight);
    if (m_hr == AVIERR_OK) m_hr = AVIFileCreateStreamW(m_file, &m_stream, &si);
    AVICOMPRESSOPTIONS options{};
    options.fccHandler = comptypeDIB;
    options.dwQuality = ICQUALITY_HIGH;
    if (m_hr == AVIERR_OK) m_hr = AVIMakeCompressedStream(&m_compressed, m_stream, &options, nullptr);
    BITMAPINFOHEADER bih{sizeof(BITMAPINFOHEADER), kWidth, kHeight, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    if (m_hr == AVIERR_OK) m_hr = AVIStreamSetFormat(m_compressed, 0, &bih, sizeof bih);
  }
  ~AviFile() {
    if (m_compressed != nullptr) AVIStreamRelease(m_compressed);
    if (m_stream != nullptr) AVIStreamRelease(m_stream);
    if (m_file != nullptr) AVIFileRelease(m_file);
    AVIFileExit();
  }
  AviFile(const AviFile&) = delete;
  AviFile& operator=(const AviFile&) = delete;

  HRESULT result() const { return m_hr; }
  HRESULT Write(LONG position, void* bytes, LONG size) {
    return AVIStreamWrite(m_compressed, position, 1, bytes, size, AVIIF_KEYFRAME, nullptr, nullptr);
  }

 private:
  HRESULT m_hr = AVIERR_ERROR;
  PAVIFILE m_file = nullptr;
  PAVISTREAM m_stream = nullptr;
  PAVISTREAM m_compressed = nullptr;
};

Expectation Described(const std::string& file) {
  Expectation e;
  e.file = file;
  e.width = kWidth, e.height = kHeight;
  e.checkPts = true;
  return e;
}

// Where each write lands, as FFmpeg reads the file back. The stream starts at
// the first write's position (strh dwStart); a write after the last sample
// written leaves the samples between empty, and a write at or behind it is
// appended as the next sample: positions count from the stream's first
// sample, not from its start.
TEST(AviLibraryTest, WhereWritesLand) {
  struct Case {
    const char* description;
    std::string file;
    std::vector<LONG> positions;
    std::vector<int64_t> pts;
    int64_t start, samples;
  };
  const Case cases[] = {
      {"at or behind the last position", "behind.avi", {3, 5, 5, 0, 6, 2, 9}, {3, 8, 9, 10, 11, 12, 13}, 3, 11},
      {"a first write at 40", "at40.avi", {40, 41, 43}, {40, 81, 83}, 40, 44},
      {"increasing from 0", "from0.avi", {0, 1, 4}, {0, 1, 4}, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Expectation e = Described(c.file);
    {
      AviFile avi(TestFile(c.file));
      ASSERT_EQ(avi.result(), AVIERR_OK);
      int seed = 0;
      for (LONG position : c.positions) {
        std::vector<uint8_t> frame = MakeFrame(kWidth, kHeight, 24, ++seed);
        ASSERT_EQ(avi.Write(position, frame.data(), static_cast<LONG>(frame.size())), AVIERR_OK);
        e.pictures.push_back(frame);
      }
    }
    e.pts = c.pts;
    e.streamStart = c.start;
    e.streamLength = c.samples;
    e.indexEntries = c.samples;
    ASSERT_TRUE(WriteExpectation(e));
  }
}

// An empty sample (0 bytes) is taken from a buffer, not from none; a frame
// shorter than the format is taken as it is.
TEST(AviLibraryTest, EmptyAndShortSamples) {
  std::vector<uint8_t> frame = MakeFrame(kWidth, kHeight, 24, 1);
  Expectation e = Described("samples.avi");
  e.content = "none";  // FFmpeg refuses to decode the short one
  {
    AviFile avi(TestFile("samples.avi"));
    ASSERT_EQ(avi.result(), AVIERR_OK);
    struct Case {
      const char* description;
      LONG position;
      void* bytes;
      LONG size;
      HRESULT expected;
    };
    const Case cases[] = {
        {"a frame", 0, frame.data(), static_cast<LONG>(frame.size()), AVIERR_OK},
        {"0 bytes from a buffer", 1, frame.data(), 0, AVIERR_OK},
        {"0 bytes from no buffer", 2, nullptr, 0, AVIERR_BADPARAM},
        {"a short frame", 3, frame.data(), 100, AVIERR_OK},
        {"a frame after a gap", 5, frame.data(), static_cast<LONG>(frame.size()), AVIERR_OK},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.description);
      EXPECT_EQ(avi.Write(c.position, c.bytes, c.size), c.expected);
    }
  }
  e.pictures = {frame, frame, frame};
  e.pts = {0, 3, 5};
  e.sizes = {static_cast<int64_t>(frame.size()), 100, static_cast<int64_t>(frame.size())};
  e.indexEntries = 6;  // 0, the empty 1, 2 and 4 filled in as empty, 3, 5
  ASSERT_TRUE(WriteExpectation(e));
}

// Past 2 GiB. Writes 2.1 GiB, so it is not run by default
// (--gtest_also_run_disabled_tests runs it): every write is taken, but the
// file stops growing at 2 GiB and what follows is lost.
TEST(AviLibraryTest, DISABLED_PastTwoGiB) {
  const int width = 4096, height = 4096;  // 64 MiB a frame
  const std::wstring name = TestFile("big.avi");
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4, 0x40);
  long long largest = 0;
  {
    AVIFileInit();
    PAVIFILE file = nullptr;
    PAVISTREAM stream = nullptr, compressed = nullptr;
    ASSERT_EQ(AVIFileOpenW(&file, name.c_str(), OF_WRITE | OF_CREATE, nullptr), AVIERR_OK);
    AVISTREAMINFOW si{};
    si.fccType = streamtypeVIDEO;
    si.dwScale = 1;
    si.dwRate = 10;
    ASSERT_EQ(AVIFileCreateStreamW(file, &stream, &si), AVIERR_OK);
    AVICOMPRESSOPTIONS options{};
    options.fccHandler = comptypeDIB;
    ASSERT_EQ(AVIMakeCompressedStream(&compressed, stream, &options, nullptr), AVIERR_OK);
    BITMAPINFOHEADER bih{sizeof(BITMAPINFOHEADER), width, height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    ASSERT_EQ(AVIStreamSetFormat(compressed, 0, &bih, sizeof bih), AVIERR_OK);
    for (LONG n = 0; n < 34; ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(AVIStreamWrite(compressed, n, 1, frame.data(), static_cast<LONG>(frame.size()), AVIIF_KEYFRAME, nullptr,
                               nullptr),
                AVIERR_OK);
      WIN32_FILE_ATTRIBUTE_DATA data;
      ASSERT_TRUE(GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data));
      largest = std::max(largest, (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    }
    AVIStreamRelease(compressed);
    AVIStreamRelease(stream);
    AVIFileRelease(file);
    AVIFileExit();
  }
  EXPECT_LT(largest, (1LL << 31) + static_cast<long long>(frame.size())) << "34 frames would take 2.1 GiB";
  DeleteFileW(name.c_str());
}

}  // namespace
}  // namespace Vartel::Testing
