// How MJPG cuts a frame into strips and joins the strips' images: the plans
// for common and extreme sizes, and a joined image's segments, restart
// markers and frame height, with images that are not as libjpeg writes them
// refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/codecs/mjpg_strips.h"

namespace Vartel::Testing {
namespace {

namespace Codecs = Vartel::Platform::Codecs;

TEST(MjpgStripsTest, PlansSpreadTheFrameOverTheWorkersWithinA16BitRestartInterval) {
  const struct {
    const char* description;
    int width, height, mcuWidth, mcuHeight, workers;
    int strips, rowsPerStrip;
    uint32_t restartInterval;
  } cases[] = {
      {"1080p in 4:2:0 over four workers", 1920, 1080, 16, 16, 4, 4, 272, 17 * 120},
      {"1080p on one worker: one strip of every MCU row", 1920, 1080, 16, 16, 1, 1, 68 * 16, 68 * 120},
      {"720p in 4:4:4 over three workers", 1280, 720, 8, 8, 3, 3, 240, 30 * 160},
      {"rows that do not divide evenly: the last strip is shorter", 640, 100, 16, 16, 3, 3, 48, 3 * 40},
      {"more workers than MCU rows: one strip a row", 64, 40, 16, 16, 8, 3, 16, 4},
      {"a frame one MCU row high", 320, 16, 16, 16, 4, 1, 16, 20},
      {"a wide frame: the interval would pass 16 bits, so more strips than workers", 60000, 1600, 16, 16, 2, 6, 17 * 16,
       17 * 3750},
      {"the widest frame in 4:4:4 on one worker: strips of 7 MCU rows", 65535, 160, 8, 8, 1, 3, 56, 7 * 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const Codecs::StripPlan plan = Codecs::PlanStrips(c.width, c.height, c.mcuWidth, c.mcuHeight, c.workers);
    EXPECT_EQ(plan.strips, c.strips);
    EXPECT_EQ(plan.rowsPerStrip, c.rowsPerStrip);
    EXPECT_EQ(plan.restartInterval, c.restartInterval);
    // Every row in exactly one strip, and the interval fits DRI.
    EXPECT_GE(plan.strips * plan.rowsPerStrip, c.height);
    EXPECT_LT((plan.strips - 1) * plan.rowsPerStrip, c.height);
    EXPECT_LE(plan.restartInterval, Codecs::kMaxRestartInterval);
  }
}

// A marker segment: FF, the marker, the length (2 + the payload) and the payload.
std::vector<uint8_t> Segment(uint8_t marker, const std::vector<uint8_t>& payload) {
  const size_t length = payload.size() + 2;
  std::vector<uint8_t> s = {0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

// A strip's image up to its scan header, as libjpeg writes one: SOI, APP0,
// DQT, SOF0 of the strip's height (16), its own DHT, and SOS.
std::vector<uint8_t> StripHeaders() {
  std::vector<uint8_t> image = {0xFF, 0xD8};
  for (const auto& s :
       {Segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}), Segment(0xDB, std::vector<uint8_t>(65, 3)),
        Segment(0xC0, {8, 0, 16, 0x01, 0x40, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}),
        Segment(0xC4, {0x00, 0xAB, 0xAB, 0xAB}), Segment(0xDA, {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0})}) {
    image.insert(image.end(), s.begin(), s.end());
  }
  return image;
}

// Tables with one code each, so that the frame's DHT is known.
Codecs::JpegTableSet OneCodeTables() {
  Codecs::JpegTableSet tables;
  for (size_t i = 0; i < tables.size(); ++i) {
    std::array<uint32_t, 256> counts{};
    counts[i + 1] = 5;
    Codecs::BuildJpegHuffmanTable(counts, &tables[i]);
  }
  return tables;
}

// The markers of the segments from the start of image up to and including SOS.
std::vector<uint8_t> HeaderMarkers(const std::vector<uint8_t>& image, size_t* scanEnd) {
  std::vector<uint8_t> markers;
  size_t i = 2;
  while (i + 4 <= image.size() && image[i] == 0xFF) {
    markers.push_back(image[i + 1]);
    const size_t length = (static_cast<size_t>(image[i + 2]) << 8) | image[i + 3];
    i += 2 + length;
    if (markers.back() == 0xDA) break;
  }
  *scanEnd = i;
  return markers;
}

TEST(MjpgStripsTest, JoinedImageHasTheFramesHeightTablesAndARestartMarkerBeforeEveryLaterStrip) {
  const std::vector<uint8_t> headers = StripHeaders();
  const Codecs::JpegTableSet tables = OneCodeTables();
  // Ten strips: the restart markers count 0..7 and start again at 0.
  std::vector<std::vector<uint8_t>> data;
  for (int i = 0; i < 10; ++i) data.push_back(std::vector<uint8_t>(static_cast<size_t>(i) + 1, 0x40 + i));
  const struct {
    const char* description;
    size_t strips;
    uint32_t restartInterval;
  } cases[] = {{"one strip: no DRI, no restart marker", 1, 0}, {"ten strips with an interval of 300", 10, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<uint8_t> out(4096);
    const size_t size = Codecs::JoinStrips(
        headers, headers.size(), 1080, tables, c.restartInterval, c.strips,
        [&](size_t i) {
          return Codecs::StripData{data[i].data(), data[i].size()};
        },
        out.data());
    ASSERT_GT(size, 0u);
    out.resize(size);
    ASSERT_GE(size, 4u);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xD8);
    size_t scanEnd = 0;
    const std::vector<uint8_t> markers = HeaderMarkers(out, &scanEnd);
    if (c.restartInterval > 0) {
      EXPECT_EQ(markers, (std::vector<uint8_t>{0xE0, 0xDB, 0xC0, 0xC4, 0xDD, 0xDA}));
    } else {
      EXPECT_EQ(markers, (std::vector<uint8_t>{0xE0, 0xDB, 0xC0, 0xC4, 0xDA}));
    }
    // SOF0 holds the frame's height, not the strip's: its segment starts after SOI, APP0 (18) and DQT (69).
    const size_t sof = 2 + 18 + 69;
    ASSERT_EQ(out[sof + 1], 0xC0);
    EXPECT_EQ((out[sof + 5] << 8) | out[sof + 6], 1080);
    // The frame's DHT in place of the strip's: four tables of one code each.
    const size_t dht = sof + 2 + 17;
    ASSERT_EQ(out[dht + 1], 0xC4);
    EXPECT_EQ((out[dht + 2] << 8) | out[dht + 3], 2 + 4 * (1 + 16 + 1));
    for (size_t t = 0; t < 4; ++t) {
      const size_t at = dht + 4 + t * 18;
      EXPECT_EQ(out[at], (std::vector<uint8_t>{0x00, 0x10, 0x01, 0x11})[t]) << "table " << t;
      EXPECT_EQ(out[at + 17], t + 1) << "table " << t << "'s one symbol";
    }
    if (c.restartInterval > 0) {
      const size_t dri = dht + 2 + 2 + 4 * 18;
      EXPECT_EQ(std::vector<uint8_t>(out.begin() + static_cast<ptrdiff_t>(dri),
                                     out.begin() + static_cast<ptrdiff_t>(dri + 6)),
                (std::vector<uint8_t>{0xFF, 0xDD, 0x00, 0x04, 0x01, 0x2C}));
    }
    // Then each strip's data, the later ones after RST0..RST7, RST0, ...; EOI.
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < c.strips; ++i) {
      if (i > 0) {
        expected.push_back(0xFF);
        expected.push_back(static_cast<uint8_t>(0xD0 + (i - 1) % 8));
      }
      expected.insert(expected.end(), data[i].begin(), data[i].end());
    }
    expected.push_back(0xFF);
    expected.push_back(0xD9);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + static_cast<ptrdiff_t>(scanEnd), out.end()), expected);
  }
}

TEST(MjpgStripsTest, ImagesNotAsLibjpegWritesThemAreRefused) {
  const std::vector<uint8_t> good = StripHeaders();
  const size_t sofAt = 2 + 18 + 69;
  auto without = [&](size_t from, size_t length) {
    std::vector<uint8_t> image = good;
    image.erase(image.begin() + static_cast<ptrdiff_t>(from), image.begin() + static_cast<ptrdiff_t>(from + length));
    return image;
  };
  std::vector<uint8_t> longSegment = good;
  longSegment[2 + 2] = 0x7F;  // APP0's length reaches far past the end
  std::vector<uint8_t> shortSegment = good;
  shortSegment[2 + 3] = 1;  // APP0's length below its own two bytes
  shortSegment[2 + 2] = 0;
  const struct {
    const char* description;
    std::vector<uint8_t> image;
  } cases[] = {
      {"no start of image", std::vector<uint8_t>(good.begin() + 2, good.end())},
      {"nothing but the start of image", {0xFF, 0xD8}},
      {"a scan before the frame header", without(sofAt, 19)},
      {"no scan header", std::vector<uint8_t>(good.begin(), good.end() - 12)},
      {"a segment longer than the image", longSegment},
      {"a segment shorter than its length field", shortSegment},
  };
  const Codecs::JpegTableSet tables = OneCodeTables();
  const uint8_t data[1] = {0x55};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<uint8_t> out(4096);
    EXPECT_EQ(Codecs::JoinStrips(
                  c.image, c.image.size(), 1080, tables, 0, 1,
                  [&](size_t) {
                    return Codecs::StripData{data, 1};
                  },
                  out.data()),
              0u);
  }
}

// A strip's scan lies between its scan header and the EOI libjpeg ends its
// image with; an image without either gives none.
TEST(MjpgStripsTest, ScanDataIsFoundBetweenTheScanHeaderAndTheEnd) {
  std::vector<uint8_t> image = StripHeaders();
  const size_t scanAt = image.size();
  const std::vector<uint8_t> data = {0x12, 0xFF, 0x00, 0x34};  // a stuffed 0xFF inside
  image.insert(image.end(), data.begin(), data.end());
  image.push_back(0xFF);
  image.push_back(0xD9);
  size_t begin = 0, end = 0;
  ASSERT_TRUE(Codecs::FindScanData(image, image.size(), &begin, &end));
  EXPECT_EQ(begin, scanAt);
  EXPECT_EQ(end, scanAt + data.size());

  std::vector<uint8_t> noScan = StripHeaders();
  noScan.resize(noScan.size() - 12);  // without its scan header
  noScan.push_back(0xFF);
  noScan.push_back(0xD9);
  const struct {
    const char* description;
    std::vector<uint8_t> image;
    size_t size;
  } cases[] = {
      {"no end of image", image, image.size() - 2},
      {"no scan header", noScan, noScan.size()},
      {"no start of image", std::vector<uint8_t>(image.begin() + 2, image.end()), image.size() - 2},
      {"a size past the buffer", image, image.size() + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_FALSE(Codecs::FindScanData(c.image, c.size, &begin, &end));
  }
}

}  // namespace
}  // namespace Vartel::Testing
