// The 4:2:0 conversion of H.264's lossy mode: BT.601 values within a step of
// the exact ones, the same bytes whatever the thread count (16-bit frames go
// through libswscale's slices), odd sizes whose last chroma row and column
// cover one row or column of pixels, and no read past the frame.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/codecs/CodecFixtures.h"
#include "platform/codecs/av_encoder.h"
#include "platform/codecs/av_library.h"

namespace Vartel::Testing {
namespace {

namespace Codecs = Vartel::Platform::Codecs;

// Y, U and V planes, rows padded past their width as libavcodec's are (the
// conversion may store into the padding).
struct Planes {
  static constexpr int kPad = 64;

  Planes(int width, int height) {
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    const int planeWidths[3] = {width + (width & 1), cw, cw}, planeRows[3] = {height, ch, ch};
    for (int i = 0; i < 3; ++i) {
      widths[i] = planeWidths[i];
      rows[i] = planeRows[i];
      strides[i] = widths[i] + kPad;
      bytes[i].assign(static_cast<size_t>(strides[i]) * rows[i], 0);
      data[i] = bytes[i].data();
    }
  }
  std::vector<uint8_t> bytes[3];
  uint8_t* data[3];
  int strides[3];
  int widths[3];
  int rows[3];
};

// The frame format of a shape, as the compressors parse it; false if it does
// not parse.
bool ParseShape(const FrameShape& shape, Codecs::FrameFormat* in) {
  const BITMAPINFOHEADER bih = FormatOf(shape);
  return Codecs::ParseFrameFormat(&bih, sizeof bih, in) == AVIERR_OK;
}

// The first differing pixel of two conversions, or an empty string.
std::string FirstDifference(const Planes& a, const Planes& b) {
  static const char* const kNames[] = {"Y", "U", "V"};
  for (int i = 0; i < 3; ++i) {
    for (int y = 0; y < a.rows[i]; ++y) {
      for (int x = 0; x < a.widths[i]; ++x) {
        const size_t at = static_cast<size_t>(y) * a.strides[i] + x;
        if (a.bytes[i][at] != b.bytes[i][at]) {
          return std::string(kNames[i]) + " at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                 std::to_string(a.bytes[i][at]) + " vs " + std::to_string(b.bytes[i][at]);
        }
      }
    }
  }
  return "";
}

TEST(Yuv420ConverterTest, SlicesGiveTheBytesOfOneThread) {
  if (Codecs::Av() == nullptr) GTEST_SKIP() << "libavcodec's libraries are not installed";
  struct Case {
    const char* description;
    FrameShape shape;
    int threads;
  };
  const Case cases[] = {
      {"1080p, 24 bits, 4 threads", {1920, 1080, 24}, 4},
      {"1080p, 32 bits, 3 threads (slices of unequal height)", {1920, 1080, 32}, 3},
      {"720p, 16 bits, 6 threads", {1280, 720, 16}, 6},
      {"odd width and height, 24 bits", {161, 121, 24}, 4},
      {"odd width and height, 32 bits", {161, 121, 32}, 4},
      {"odd height, 16 bits", {320, 181, 16}, 4},
      {"more threads than row pairs", {64, 6, 24}, 8},
      {"automatic thread count", {640, 360, 24}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Codecs::FrameFormat in;
    ASSERT_TRUE(ParseShape(c.shape, &in));
    const auto serial = Codecs::Yuv420Converter::Make(in, 1);
    const auto sliced = Codecs::Yuv420Converter::Make(in, c.threads);
    ASSERT_NE(serial, nullptr);
    ASSERT_NE(sliced, nullptr);
    // Two pictures through the same converters: nothing of the first is left
    // in the second.
    for (int n : {3, 40}) {
      SCOPED_TRACE("picture " + std::to_string(n));
      const std::vector<uint8_t> frame = MakeFrame(c.shape, n);
      Planes one(c.shape.width, c.shape.height), many(c.shape.width, c.shape.height);
      ASSERT_TRUE(serial->Convert(frame.data(), one.data, one.strides));
      ASSERT_TRUE(sliced->Convert(frame.data(), many.data, many.strides));
      EXPECT_EQ(FirstDifference(one, many), "");
    }
  }
}

// BT.601 in limited range, exactly: luma of each pixel and chroma of the mean
// of each 2 x 2 block (an odd edge's block repeats its last row or column),
// from the pixels as a lossless reader gives them back.
struct ReferenceYuv {
  ReferenceYuv(const FrameShape& shape, int n) : planes(shape.width, shape.height) {
    const std::vector<uint8_t> bgr = ReferenceBgr(shape, n);
    const int w = shape.width, h = shape.height;
    auto at = [&](int x, int y, int c) {
      return static_cast<double>(bgr[(static_cast<size_t>(std::min(y, h - 1)) * w + std::min(x, w - 1)) * 3 + c]);
    };
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const double luma = 16 + (65.481 * at(x, y, 2) + 128.553 * at(x, y, 1) + 24.966 * at(x, y, 0)) / 255;
        planes.bytes[0][static_cast<size_t>(y) * planes.strides[0] + x] = static_cast<uint8_t>(luma + 0.5);
      }
    }
    for (int y = 0; y < planes.rows[1]; ++y) {
      for (int x = 0; x < planes.widths[1]; ++x) {
        double b = 0, g = 0, r = 0;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            b += at(2 * x + dx, 2 * y + dy, 0) / 4, g += at(2 * x + dx, 2 * y + dy, 1) / 4;
            r += at(2 * x + dx, 2 * y + dy, 2) / 4;
          }
        }
        const double u = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255;
        const double v = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255;
        planes.bytes[1][static_cast<size_t>(y) * planes.strides[1] + x] = static_cast<uint8_t>(u + 0.5);
        planes.bytes[2][static_cast<size_t>(y) * planes.strides[2] + x] = static_cast<uint8_t>(v + 0.5);
      }
    }
  }
  Planes planes;
};

// The largest difference between two conversions over the picture's own
// pixels (not an odd width's extra luma column), and where it is.
std::string LargestDifference(const Planes& a, const Planes& b, int width, int* largest) {
  static const char* const kNames[] = {"Y", "U", "V"};
  std::string where;
  *largest = 0;
  for (int i = 0; i < 3; ++i) {
    const int columns = i == 0 ? width : a.widths[i];
    for (int y = 0; y < a.rows[i]; ++y) {
      for (int x = 0; x < columns; ++x) {
        const size_t at = static_cast<size_t>(y) * a.strides[i] + x;
        const int d = std::abs(a.bytes[i][at] - b.bytes[i][at]);
        if (d > *largest) {
          *largest = d;
          where = std::string(kNames[i]) + " at " + std::to_string(x) + "," + std::to_string(y);
        }
      }
    }
  }
  return where;
}

TEST(Yuv420ConverterTest, NaturalPicturesMatchBt601) {
  if (Codecs::Av() == nullptr) GTEST_SKIP() << "libavcodec's libraries are not installed";
  struct Case {
    const char* description;
    FrameShape shape;
    int tolerance;
  };
  const Case cases[] = {
      // Rounded once from exact products: one step at most.
      {"24 bits", {640, 360, 24}, 1},
      {"32 bits", {640, 360, 32}, 1},
      {"24 bits, odd width and height", {161, 121, 24}, 1},
      {"32 bits, odd width and height", {161, 121, 32}, 1},
      {"24 bits, 2 x 2", {2, 2, 24}, 1},
      // libswscale widens 5-bit channels by a rule of its own: luma within
      // 5 steps of the reference's widening (v << 3 | v >> 2).
      {"16 bits", {640, 360, 16}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Codecs::FrameFormat in;
    ASSERT_TRUE(ParseShape(c.shape, &in));
    const auto converter = Codecs::Yuv420Converter::Make(in, 2);
    ASSERT_NE(converter, nullptr);
    for (int n : {0, 25}) {
      SCOPED_TRACE("picture " + std::to_string(n));
      const std::vector<uint8_t> frame = MakeFrame(c.shape, n);
      Planes planes(c.shape.width, c.shape.height);
      ASSERT_TRUE(converter->Convert(frame.data(), planes.data, planes.strides));
      const ReferenceYuv reference(c.shape, n);
      int largest = 0;
      const std::string where = LargestDifference(planes, reference.planes, c.shape.width, &largest);
      EXPECT_LE(largest, c.tolerance) << where;
    }
  }
}

// The planes hold the picture, top row first, in limited range: a frame of
// one colour gives one luma and one chroma value everywhere, as BT.601 has them.
TEST(Yuv420ConverterTest, PlainColoursConvertAsBt601) {
  if (Codecs::Av() == nullptr) GTEST_SKIP() << "libavcodec's libraries are not installed";
  struct Case {
    const char* description;
    uint8_t b, g, r;
    int y, u, v;  // BT.601, limited range
  };
  const Case cases[] = {
      {"black", 0, 0, 0, 16, 128, 128},
      {"white", 255, 255, 255, 235, 128, 128},
      {"red", 0, 0, 255, 81, 90, 240},
      {"blue", 255, 0, 0, 41, 240, 110},
  };
  const FrameShape shape{99, 67, 24};
  Codecs::FrameFormat in;
  ASSERT_TRUE(ParseShape(shape, &in));
  const auto converter = Codecs::Yuv420Converter::Make(in, 4);
  ASSERT_NE(converter, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<uint8_t> frame(in.frameSize, 0);
    for (int y = 0; y < shape.height; ++y) {
      uint8_t* row = frame.data() + static_cast<size_t>(y) * in.stride;
      for (int x = 0; x < shape.width; ++x) {
        row[3 * x] = c.b, row[3 * x + 1] = c.g, row[3 * x + 2] = c.r;
      }
    }
    Planes planes(shape.width, shape.height);
    ASSERT_TRUE(converter->Convert(frame.data(), planes.data, planes.strides));
    const int expected[3] = {c.y, c.u, c.v};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("plane " + std::to_string(i));
      int lo = 255, hi = 0;
      for (int y = 0; y < planes.rows[i]; ++y) {
        for (int x = 0; x < planes.widths[i]; ++x) {
          const int v = planes.bytes[i][static_cast<size_t>(y) * planes.strides[i] + x];
          lo = std::min(lo, v), hi = std::max(hi, v);
        }
      }
      EXPECT_NEAR(lo, expected[i], 1);
      EXPECT_NEAR(hi, expected[i], 1);
    }
  }
}

// Bottom-up frames land top row first: a frame whose top half is white and
// bottom half black gives white luma in the planes' upper half.
TEST(Yuv420ConverterTest, BottomUpRowsLandTopFirst) {
  if (Codecs::Av() == nullptr) GTEST_SKIP() << "libavcodec's libraries are not installed";
  const FrameShape shape{64, 48, 32};
  Codecs::FrameFormat in;
  ASSERT_TRUE(ParseShape(shape, &in));
  std::vector<uint8_t> frame(in.frameSize, 0);
  // Memory rows 24..47 are the picture's top half.
  std::memset(frame.data() + 24 * in.stride, 0xFF, 24 * in.stride);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const auto converter = Codecs::Yuv420Converter::Make(in, threads);
    ASSERT_NE(converter, nullptr);
    Planes planes(shape.width, shape.height);
    ASSERT_TRUE(converter->Convert(frame.data(), planes.data, planes.strides));
    EXPECT_NEAR(planes.bytes[0][0], 235, 1);
    EXPECT_NEAR(planes.bytes[0][static_cast<size_t>(47) * planes.strides[0]], 16, 1);
  }
}

// A frame that ends where a page no one may read begins: any read past its
// last byte ends the test with SIGSEGV.
class GuardedFrame {
 public:
  explicit GuardedFrame(size_t size) : m_size(size) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    m_mapped = (size + page - 1) / page * page + page;
    void* p = ::mmap(nullptr, m_mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    m_base = static_cast<uint8_t*>(p);
    if (::mprotect(m_base + m_mapped - page, page, PROT_NONE) != 0) {
      ::munmap(m_base, m_mapped);
      m_base = nullptr;
    }
  }
  ~GuardedFrame() {
    if (m_base != nullptr) ::munmap(m_base, m_mapped);
  }
  GuardedFrame(const GuardedFrame&) = delete;
  GuardedFrame& operator=(const GuardedFrame&) = delete;
  // The frame's bytes, or null when the mapping failed.
  uint8_t* data() const {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return m_base != nullptr ? m_base + m_mapped - page - m_size : nullptr;
  }

 private:
  size_t m_size;
  size_t m_mapped = 0;
  uint8_t* m_base = nullptr;
};

// Odd widths: the last chroma column covers the last pixel alone, and nothing
// past the frame is read, though a 32-bit bottom-up frame has no padding after
// its top row, the last in memory. The luma plane's extra column repeats the
// last one.
TEST(Yuv420ConverterTest, OddWidthsReadNothingPastTheFrame) {
  if (Codecs::Av() == nullptr) GTEST_SKIP() << "libavcodec's libraries are not installed";
  struct Case {
    const char* description;
    FrameShape shape;
    int threads;
  };
  const Case cases[] = {
      {"32 bits, one thread", {161, 121, 32}, 1},
      {"32 bits, slices", {161, 121, 32}, 4},
      {"24 bits (row padding of 1 byte)", {161, 120, 24}, 1},
      {"24 bits, 3 pixels wide (no padding)", {3, 8, 24}, 1},
      {"16 bits, slices", {163, 9, 16}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Codecs::FrameFormat in;
    ASSERT_TRUE(ParseShape(c.shape, &in));
    GuardedFrame frame(in.frameSize);
    ASSERT_NE(frame.data(), nullptr);
    // Pure red: its chroma is far from that of the black a read past a row
    // would mix in.
    for (int y = 0; y < c.shape.height; ++y) {
      uint8_t* row = frame.data() + static_cast<size_t>(y) * in.stride;
      std::memset(row, 0, in.stride);
      for (int x = 0; x < c.shape.width; ++x) {
        uint8_t* p = row + static_cast<size_t>(x) * in.bytesPerPixel;
        if (c.shape.bits == 16) {
          p[0] = 0x00, p[1] = 0x7C;
        } else {
          p[2] = 0xFF;
        }
      }
    }
    const auto converter = Codecs::Yuv420Converter::Make(in, c.threads);
    ASSERT_NE(converter, nullptr);
    Planes planes(c.shape.width, c.shape.height);
    ASSERT_TRUE(converter->Convert(frame.data(), planes.data, planes.strides));
    // Red's V is near 240 (a little less from 5-bit red); black's is 128.
    for (int y = 0; y < planes.rows[2]; ++y) {
      const uint8_t* row = planes.bytes[2].data() + static_cast<size_t>(y) * planes.strides[2];
      EXPECT_GE(row[0], 230) << "V of the first column, row " << y;
      EXPECT_NEAR(row[planes.widths[2] - 1], row[0], 1) << "V of the last column, row " << y;
    }
    for (int y = 0; y < c.shape.height; ++y) {
      const uint8_t* row = planes.bytes[0].data() + static_cast<size_t>(y) * planes.strides[0];
      EXPECT_EQ(row[c.shape.width], row[c.shape.width - 1]) << "luma row " << y;
    }
  }
}

}  // namespace
}  // namespace Vartel::Testing
