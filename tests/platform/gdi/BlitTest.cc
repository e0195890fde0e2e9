// Copies between memory device contexts: every pair of pixel formats, with
// and without scaling, clipping on both sides, and the calls that must draw
// nothing. No X server is needed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vartel/platform/gdi.h>

#include "support/DibTestModel.h"

namespace Vartel::Testing {
namespace {

// The tests here build small bitmaps, run BitBlt or StretchBlt between their contexts, and check
// the returned value and, where a picture is expected, the pixels or bytes of the target. Section
// supplies the DIB bitmaps, prefilled with this byte so that a pixel the copy left alone can be
// told from one it drew. A source therefore has to be filled, by FillPattern or Set, before the
// copy. ExpectStretch recomputes the target from the source with the helpers of DibTestModel.h,
// while KnownConversions relies on fixed numbers instead. Device-dependent bitmaps are made and
// released by hand in the tests that use them.
constexpr uint8_t kSentinel = 0xA5;

// Formats beyond the recorder's own, to reach every conversion: colours
// narrower than 5 bits, wider than 8, and in another order.
constexpr DibFormat kMoreFormats[] = {
    {"16-bit 444 bit fields bottom-up", 16, true, {0x0F00, 0x00F0, 0x000F}, false},
    {"32-bit 10-bit colours top-down", 32, true, {0x3FF00000, 0x000FFC00, 0x000003FF}, true},
    {"32-bit red lowest bottom-up", 32, true, {0x0000FF, 0x00FF00, 0xFF0000}, false},
};

// Returned by value: a range-for over the call keeps the temporary vector alive for the whole
// loop, so references to its elements stay valid inside the body.
std::vector<DibFormat> AllFormats() {
  std::vector<DibFormat> all(std::begin(kDibFormats), std::end(kDibFormats));
  all.insert(all.end(), std::begin(kMoreFormats), std::end(kMoreFormats));
  return all;
}

// A DIB section selected into its own memory context.
class Section {
 public:
  // A failed step leaves its member null instead of throwing, so a test has to check ok() before
  // it touches pixels. The memset covers the row padding as well as the pixels, which lets tests
  // compare whole buffers byte for byte.
  Section(const DibFormat& f, int width, int height) : m_format(f), m_width(width), m_height(height) {
    m_dc = CreateCompatibleDC(nullptr);
    const DibInfo info = MakeDibInfo(f, width, height);
    m_bitmap = CreateDIBSection(m_dc, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, &m_bits, nullptr, 0);
    if (m_bitmap != nullptr) m_previous = SelectObject(m_dc, m_bitmap);
    if (m_bits != nullptr) std::memset(m_bits, kSentinel, Bytes());
  }
  // The order matters: a bitmap that is still selected cannot be deleted, so the context's
  // original bitmap goes back in first. The null checks let a half-built section be torn down too.
  ~Section() {
    if (m_previous != nullptr) SelectObject(m_dc, m_previous);
    if (m_bitmap != nullptr) DeleteObject(m_bitmap);
    if (m_dc != nullptr) DeleteDC(m_dc);
  }
  // A copy would hold the same handles, and both destructors would release them.
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

  // SelectObject returns null when it refuses, so a null m_previous means the bitmap never got
  // into the context, even if both handles exist.
  bool ok() const { return m_dc != nullptr && m_bitmap != nullptr && m_previous != nullptr; }
  HDC dc() const { return m_dc; }
  HBITMAP bitmap() const { return m_bitmap; }
  void* bits() const { return m_bits; }
  // Counts whole rows with their padding. A 24-bit row of 10 pixels has 30 bytes of colour but
  // takes 32, as DIB rows are padded to 4 bytes.
  size_t Bytes() const { return DibStride(m_width, m_format.bitCount) * static_cast<size_t>(m_height); }
  uint32_t Get(int x, int y) const { return ReadDibPixel(m_bits, m_format, m_width, m_height, x, y); }
  void Set(int x, int y, uint32_t v) { WriteDibPixel(m_bits, m_format, m_width, m_height, x, y, v); }
  // The value Get gives for a pixel nobody has written: 0xA5A5 at 16 bits, 0xA5A5A5 at 24 and
  // 0xA5A5A5A5 at 32.
  uint32_t Sentinel() const {
    uint32_t v;
    std::memset(&v, kSentinel, sizeof v);
    // 32 bits need their own branch because shifting a 32-bit value by 32 is undefined in C++.
    return m_format.bitCount == 32 ? v : v & ((1u << m_format.bitCount) - 1);
  }

  // Fills every pixel with a different mix of colours, only in the format's
  // colour bits.
  void FillPattern() {
    // Spare bits, such as the top byte of a 32-bit pixel, stay zero. A copy clears them in its
    // target, so a source with spare bits set could not come back identical from a round trip.
    const uint32_t colourBits = m_format.masks.r | m_format.masks.g | m_format.masks.b;
    for (int y = 0; y < m_height; ++y) {
      for (int x = 0; x < m_width; ++x) {
        // Hashing the position makes neighbouring pixels differ in all colours, so a copy that is
        // off by one column or row shows up. The result depends on x and y alone, which makes
        // failures repeatable. Pixel (0, 0) hashes to 0 and is black.
        uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x85EBCA77u;
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        h ^= h >> 12;
        Set(x, y, h & colourBits);
      }
    }
  }

 private:
  // Held by value, so the section does not depend on the lifetime of the format it was made from.
  DibFormat m_format;
  int m_width, m_height;
  HDC m_dc = nullptr;
  HBITMAP m_bitmap = nullptr;
  // The bitmap the context held before ours; null as long as nothing has been selected, which both
  // ok() and the destructor rely on.
  HGDIOBJ m_previous = nullptr;
  // Points into memory that belongs to the bitmap and goes away with it, so it is not freed
  // separately.
  void* m_bits = nullptr;
};

// Checks the target rectangle (dx, dy, dw, dh) against the reference: each
// pixel inside the target bitmap holds the converted source pixel it
// samples, or black where that lies outside the source; every other pixel
// keeps the sentinel.
void ExpectStretch(const Section& src, const DibFormat& sf, int sw0, int sh0, const Section& dst, const DibFormat& df,
                   int dw0, int dh0, int dx, int dy, int dw, int dh, int sx, int sy, int sw, int sh) {
  int mismatches = 0;
  for (int y = 0; y < dh0; ++y) {
    for (int x = 0; x < dw0; ++x) {
      // Pixels outside the target rectangle keep this expectation, so a copy that writes beyond
      // its rectangle is caught as well as one that draws wrongly inside it.
      uint32_t want = dst.Sentinel();
      if (x >= dx && x < dx + dw && y >= dy && y < dy + dh) {
        // Sampling counts from the rectangle's own corner, not from the visible part: with dx =
        // -7, target column 0 is step 7 of the stretch. The source position may be negative or
        // past the bitmap.
        const int64_t px = NearestSample(x - dx, dw, sx, sw), py = NearestSample(y - dy, dh, sy, sh);
        // The range test has to come before Get, which would otherwise read outside the source's
        // memory.
        want = px < 0 || py < 0 || px >= sw0 || py >= sh0
                   ? 0
                   : ConvertPixel(src.Get(static_cast<int>(px), static_cast<int>(py)), sf.masks, df.masks);
      }
      const uint32_t got = dst.Get(x, y);
      // The counter rises for every wrong pixel, but only the first three are printed; the check
      // after the loops reports the total.
      if (got != want && ++mismatches <= 3) {
        ADD_FAILURE() << "pixel " << x << "," << y << ": got 0x" << std::hex << got << ", want 0x" << want;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(MemoryBlit, EveryFormatIntoEveryFormat) {
  const struct {
    const char* description;
    // The odd widths 37 and 61 give padded rows at 16 and 24 bits: 37 pixels of 3 bytes make 111,
    // stored as 112. A copy that ignored the stride would skew the picture.
    int dw, dh;
  } sizes[] = {{"same size", 37, 23}, {"scaled down", 20, 9}, {"scaled up, width and height apart", 61, 50}};
  for (const DibFormat& sf : AllFormats()) {
    SCOPED_TRACE(std::string("from ") + sf.name);
    Section src(sf, 37, 23);
    ASSERT_TRUE(src.ok());
    src.FillPattern();
    for (const DibFormat& df : AllFormats()) {
      SCOPED_TRACE(std::string("into ") + df.name);
      for (const auto& size : sizes) {
        SCOPED_TRACE(size.description);
        // A new target for each size starts out as sentinel again, so nothing drawn by an earlier
        // copy can pass for a result of this one.
        Section dst(df, size.dw, size.dh);
        ASSERT_TRUE(dst.ok());
        EXPECT_TRUE(StretchBlt(dst.dc(), 0, 0, size.dw, size.dh, src.dc(), 0, 0, 37, 23, SRCCOPY));
        ExpectStretch(src, sf, 37, 23, dst, df, size.dw, size.dh, 0, 0, size.dw, size.dh, 0, 0, 37, 23);
      }
    }
  }
}

// Conversions worked out by hand, so that the reference above is not the
// only judge of what a colour becomes.
TEST(MemoryBlit, KnownConversions) {
  // Formats are picked by position, so the pixel values below hold only while both tables keep
  // their order.
  const DibFormat& f555 = kDibFormats[0];
  const DibFormat& f565 = kDibFormats[1];
  const DibFormat& f24 = kDibFormats[2];
  const DibFormat& f32 = kDibFormats[4];
  const DibFormat& f444 = kMoreFormats[0];
  const DibFormat& f101010 = kMoreFormats[1];
  // Widening repeats a colour's top bits below it: in 0x8410 red is 0x10, giving 0x80 | 0x04 =
  // 0x84, and green is 0x20, giving 0x80 | 0x02 = 0x82. Narrowing drops low bits: 0x123456 becomes
  // 2, 6 and 10 in 555, which is 0x0800 | 0x00C0 | 0x000A = 0x08CA.
  const struct {
    const char* description;
    const DibFormat& from;
    uint32_t pixel;
    const DibFormat& to;
    uint32_t want;
  } cases[] = {
      {"565 white stays white in 24 bits", f565, 0xFFFF, f24, 0xFFFFFF},
      {"565 mid grey: 5 and 6 bits repeated into 8", f565, 0x8410, f24, 0x848284},
      {"555 white into 32 bits, reserved byte clear", f555, 0x7FFF, f32, 0x00FFFFFF},
      {"32 bits into 555 keeps the top bits", f32, 0x00123456, f555, 0x08CA},
      {"the reserved byte of a 32-bit source is dropped", f32, 0xFF123456, f32, 0x00123456},
      {"24 bits into 565", f24, 0x563412, f565, 0x51A2},
      {"565 green into 555 drops its lowest bit", f565, 0x07E0, f555, 0x03E0},
      {"444 into 24 bits repeats each nibble", f444, 0x0A5C, f24, 0xAA55CC},
      {"8-bit colours into 10 bits repeat their top bits", f32, 0x00FF8001, f101010, 0x3FF80804},
      {"10-bit colours into 8 bits keep their top bits", f101010, 0x3FF80804, f32, 0x00FF8001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Section src(c.from, 3, 2);
    Section dst(c.to, 3, 2);
    ASSERT_TRUE(src.ok() && dst.ok());
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) src.Set(x, y, c.pixel);
    }
    EXPECT_TRUE(BitBlt(dst.dc(), 0, 0, 3, 2, src.dc(), 0, 0, SRCCOPY));
    // Both rows and two different columns are sampled; since the source has a single colour, the
    // row order of either format does not matter here.
    EXPECT_EQ(dst.Get(1, 1), c.want) << std::hex << dst.Get(1, 1);
    EXPECT_EQ(dst.Get(2, 0), c.want);
  }
}

// Clipping is not a failure: even a rectangle wholly outside the target or source returns TRUE. In
// the first row, target columns 0 to 4 sample source columns -5 to -1 and turn black, 5 to 36 show
// the 32 source columns, and 37 to 39 are black again.
TEST(MemoryBlit, ClippedOnBothSides) {
  const struct {
    const char* description;
    int dx, dy, dw, dh;  // in a 40 x 30 target
    int sx, sy, sw, sh;  // in a 32 x 24 source
  } cases[] = {
      {"source above and left of the bitmap", 0, 0, 40, 30, -5, -3, 40, 30},
      {"source past the right and bottom", 0, 0, 40, 30, 10, 8, 40, 30},
      {"source wholly outside", 0, 0, 40, 30, 100, 0, 20, 20},
      {"source partly outside, scaled", 0, 0, 40, 30, -10, 4, 21, 13},
      {"target reaching past every edge", -7, -4, 50, 40, 0, 0, 32, 24},
      {"target inside, leaving a margin", 5, 6, 20, 11, 3, 2, 20, 11},
      {"target wholly outside", 41, 0, 10, 10, 0, 0, 10, 10},
  };
  const DibFormat& sf = kDibFormats[3];  // 24-bit top-down
  const DibFormat& df = kDibFormats[4];  // 32-bit bottom-up
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Section src(sf, 32, 24);
    Section dst(df, 40, 30);
    ASSERT_TRUE(src.ok() && dst.ok());
    src.FillPattern();
    // The target is bottom-up and the source top-down, so clipping in y is also tested across a
    // change of row order.
    EXPECT_TRUE(StretchBlt(dst.dc(), c.dx, c.dy, c.dw, c.dh, src.dc(), c.sx, c.sy, c.sw, c.sh, SRCCOPY));
    ExpectStretch(src, sf, 32, 24, dst, df, 40, 30, c.dx, c.dy, c.dw, c.dh, c.sx, c.sy, c.sw, c.sh);
  }
}

// These calls return FALSE and leave the target untouched, unlike clipped ones, which succeed. The
// rows with another operation use sizes that would be copied under SRCCOPY, so only the operation
// can be the reason.
TEST(MemoryBlit, NothingDrawnForEmptyOrNegativeSizesOrOtherOperations) {
  const struct {
    const char* description;
    int dw, dh, sw, sh;
    DWORD rop;
  } cases[] = {
      {"zero target width", 0, 10, 10, 10, SRCCOPY},       {"zero target height", 10, 0, 10, 10, SRCCOPY},
      {"negative target width", -10, 10, 10, 10, SRCCOPY}, {"negative target height", 10, -10, 10, 10, SRCCOPY},
      {"zero source width", 10, 10, 0, 10, SRCCOPY},       {"negative source height", 10, 10, 10, -10, SRCCOPY},
      {"an inverting copy", 10, 10, 10, 10, 0x00330008},   {"painting (OR)", 10, 10, 10, 10, 0x00EE0086},
      {"no operation at all", 10, 10, 10, 10, 0},
  };
  Section src(kDibFormats[4], 10, 10);
  ASSERT_TRUE(src.ok());
  src.FillPattern();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Section dst(kDibFormats[2], 10, 10);
    ASSERT_TRUE(dst.ok());
    EXPECT_FALSE(StretchBlt(dst.dc(), 0, 0, c.dw, c.dh, src.dc(), 0, 0, c.sw, c.sh, c.rop));
    // Comparing the raw buffer also catches stray writes into the row padding, which Get cannot
    // see.
    std::vector<uint8_t> untouched(dst.Bytes(), kSentinel);
    EXPECT_EQ(std::memcmp(dst.bits(), untouched.data(), untouched.size()), 0);
  }
  // CAPTUREBLT beside SRCCOPY is a plain copy.
  Section dst(kDibFormats[2], 10, 10);
  // CAPTUREBLT is a flag on top of the operation, so a comparison of the whole value with SRCCOPY
  // would wrongly refuse this call.
  EXPECT_TRUE(BitBlt(dst.dc(), 0, 0, 10, 10, src.dc(), 0, 0, SRCCOPY | CAPTUREBLT));
  EXPECT_EQ(dst.Get(3, 4), ConvertPixel(src.Get(3, 4), kMasks888, kMasks888));
}

// Each bad handle is paired with a good one, as target and then mostly as source, so that a
// refusal can come only from the bad side.
TEST(MemoryBlit, BadHandlesFail) {
  Section good(kDibFormats[4], 8, 8);
  ASSERT_TRUE(good.ok());
  HDC deleted = CreateCompatibleDC(nullptr);
  ASSERT_TRUE(DeleteDC(deleted));
  // Has to be created after the deletion: if it does take over the slot, the old handle must still
  // be refused instead of reaching this context.
  HDC reused = CreateCompatibleDC(nullptr);      // may take the deleted one's slot
  HDC monochrome = CreateCompatibleDC(nullptr);  // still holds its 1 x 1 monochrome bitmap
  const struct {
    const char* description;
    HDC target, source;
  } cases[] = {
      {"null target", nullptr, good.dc()},
      {"null source", good.dc(), nullptr},
      {"deleted target", deleted, good.dc()},
      {"deleted source", good.dc(), deleted},
      {"a bitmap handle as target", reinterpret_cast<HDC>(good.bitmap()), good.dc()},
      {"a bitmap handle as source", good.dc(), reinterpret_cast<HDC>(good.bitmap())},
      {"a made-up handle", reinterpret_cast<HDC>(static_cast<uintptr_t>(0x12345678)), good.dc()},
      {"a monochrome target", monochrome, good.dc()},
      {"a monochrome source", good.dc(), monochrome},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_FALSE(BitBlt(c.target, 0, 0, 8, 8, c.source, 0, 0, SRCCOPY));
    EXPECT_FALSE(StretchBlt(c.target, 0, 0, 4, 4, c.source, 0, 0, 8, 8, SRCCOPY));
  }
  DeleteDC(reused);
  DeleteDC(monochrome);
}

// Copying a bitmap onto itself reads the picture as it was before the copy.
TEST(MemoryBlit, OntoItselfOverlapping) {
  const DibFormat& f = kDibFormats[2];
  Section s(f, 16, 8);
  ASSERT_TRUE(s.ok());
  s.FillPattern();
  // A snapshot in row order, 16 values per row, so the old pixel (x, y) is at y * 16 + x.
  std::vector<uint32_t> before;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) before.push_back(s.Get(x, y));
  }
  // Source and target overlap: pixel (4, 2) is read from (2, 1), which is itself overwritten. A
  // plain top-down, left-to-right copy would pick up new values there.
  EXPECT_TRUE(BitBlt(s.dc(), 2, 1, 14, 7, s.dc(), 0, 0, SRCCOPY));
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      // The picture moves right by 2 and down by 1, so pixel (5, 3) expects before[2 * 16 + 3].
      // Row 0 and columns 0 and 1 are outside the target and stay as they were.
      const uint32_t want = x >= 2 && y >= 1 ? before[static_cast<size_t>((y - 1) * 16 + x - 2)]
                                             : before[static_cast<size_t>(y * 16 + x)];
      ASSERT_EQ(s.Get(x, y), want) << "at " << x << "," << y;
    }
  }
}

// Device-dependent bitmaps are sources and targets too: a picture sent from a
// DIB section into one and back comes out as it went in.
TEST(MemoryBlit, ThroughADeviceDependentBitmap) {
  const struct {
    const char* description;
    const DibFormat& format;
  } cases[] = {{"32 bits", kDibFormats[4]}, {"24 bits", kDibFormats[3]}, {"16 bits", kDibFormats[0]}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Section src(c.format, 13, 7);
    Section back(c.format, 13, 7);
    ASSERT_TRUE(src.ok() && back.ok());
    src.FillPattern();
    // The context passed in decides the depth. A new memory context holds a monochrome bitmap, so
    // passing one of those would give a 1-bit bitmap that loses the colours.
    HBITMAP device = CreateCompatibleBitmap(src.dc(), 13, 7);  // like the section selected there
    ASSERT_NE(device, nullptr);
    BITMAP bm{};
    ASSERT_EQ(GetObjectW(device, sizeof bm, &bm), static_cast<int>(sizeof(BITMAP)));
    EXPECT_EQ(bm.bmBitsPixel, c.format.bitCount);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ previous = SelectObject(dc, device);
    EXPECT_TRUE(BitBlt(dc, 0, 0, 13, 7, src.dc(), 0, 0, SRCCOPY));
    EXPECT_TRUE(BitBlt(back.dc(), 0, 0, 13, 7, dc, 0, 0, SRCCOPY));
    // Whole buffers can be compared because both sections began with the same padding bytes and
    // FillPattern left the spare bits clear.
    EXPECT_EQ(std::memcmp(src.bits(), back.bits(), src.Bytes()), 0);
    // The bitmap has to leave the context before DeleteObject can succeed.
    SelectObject(dc, previous);
    DeleteDC(dc);
    DeleteObject(device);
  }
}

// CreateBitmap's rows are top-down and padded to 2 bytes.
TEST(MemoryBlit, FromCreateBitmapRows) {
  // The first row is the top of the picture. At 32 bits a row takes 12 bytes, so there is no
  // padding to add to the array.
  const uint32_t pixels[2][3] = {{0x00112233, 0x00445566, 0x00778899}, {0x00AABBCC, 0x00DDEEFF, 0x00010203}};
  HBITMAP device = CreateBitmap(3, 2, 1, 32, pixels);
  ASSERT_NE(device, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ previous = SelectObject(dc, device);
  Section dst(kDibFormats[4], 3, 2);  // bottom-up
  ASSERT_TRUE(dst.ok());
  EXPECT_TRUE(BitBlt(dst.dc(), 0, 0, 3, 2, dc, 0, 0, SRCCOPY));
  // The target stores its rows in the opposite order, so a copy that took the memory as it lies
  // would put 0x00AABBCC at (0, 0) instead of 0x00112233.
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(dst.Get(x, y), pixels[y][x]) << x << "," << y;
  }
  SelectObject(dc, previous);
  DeleteDC(dc);
  DeleteObject(device);
}

}  // namespace
}  // namespace Vartel::Testing
