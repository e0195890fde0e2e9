// The registry of installed compressors and the state blocks it reads and writes.
#include <gtest/gtest.h>

#include <cstring>

#include <vartel/platform/codec_settings.h>

#include "platform/codecs/CodecFixtures.h"
#include "platform/codecs/registry.h"
#include "support/RiffReader.h"

namespace Vartel::Platform::Codecs {
namespace {

using Vartel::Testing::FourccText;

TEST(RegistryTest, ListsUncompressedFirstThenTheCompressors) {
  const std::vector<CompressorInfo>& list = InstalledCompressors();
  ASSERT_GE(list.size(), 4u);
  std::vector<std::string> handlers;
  for (const CompressorInfo& info : list) handlers.push_back(FourccText(info.handler));
  EXPECT_EQ(handlers, (std::vector<std::string>{"DIB ", "MJPG", "H264", "ZMBV"}));
  EXPECT_STREQ(list[0].name, "Full Frames (Uncompressed)");
  ASSERT_NE(FindCompressor(0), nullptr);
  EXPECT_EQ(FindCompressor(0)->handler, comptypeDIB);
  EXPECT_EQ(FindCompressor(mmioFOURCC('H', '2', '6', '4')), &list[2]);
  EXPECT_EQ(FindCompressor(mmioFOURCC('h', '2', '6', '4')), nullptr);
  for (const CompressorInfo& info : list) {
    SCOPED_TRACE(FourccText(info.handler));
    EXPECT_NE(info.make, nullptr);
    EXPECT_LE(info.defaultQuality, 10000u);
    EXPECT_EQ(info.describeQuality != nullptr, info.quality);
    uint32_t since = 1;
    for (const SettingInfo& s : info.settings) {
      // Fields are appended by later versions, never inserted.
      EXPECT_LE(since, s.sinceVersion) << s.name;
      EXPECT_LE(s.sinceVersion, info.settingsVersion) << s.name;
      since = s.sinceVersion;
      EXPECT_LE(s.minValue, s.defaultValue);
      EXPECT_LE(s.defaultValue, s.maxValue);
      if (!s.labels.empty()) {
        EXPECT_EQ(s.labels.size(), s.maxValue - s.minValue + 1) << s.name;
      }
    }
  }
}

// The blocks the registry writes are the public records byte for byte, and
// what it reads back is what was written.
TEST(RegistryTest, BlocksMatchThePublicRecords) {
  const MJPGSETTINGS mjpg = {
      {mmioFOURCC('M', 'J', 'P', 'G'), MJPGSETTINGS_VERSION, sizeof mjpg}, MJPG_SUBSAMPLING_444, 5};
  const H264SETTINGS h264 = {{mmioFOURCC('H', '2', '6', '4'), H264SETTINGS_VERSION, sizeof h264},
                             H264_MODE_LOSSLESS_RGB,
                             H264_PRESET_SLOW,
                             H264_RC_QP,
                             30,
                             17,
                             2500,
                             3};
  const ZMBVSETTINGS zmbv = {{mmioFOURCC('Z', 'M', 'B', 'V'), ZMBVSETTINGS_VERSION, sizeof zmbv}, 9, 16, 25};
  struct Case {
    const char* name;
    const void* record;
    size_t size;
    std::vector<uint32_t> values;
  };
  const Case cases[] = {
      {"MJPG", &mjpg, sizeof mjpg, {MJPG_SUBSAMPLING_444, 5}},
      {"H264", &h264, sizeof h264, {H264_MODE_LOSSLESS_RGB, H264_PRESET_SLOW, H264_RC_QP, 30, 17, 2500, 3}},
      {"ZMBV", &zmbv, sizeof zmbv, {9, 16, 25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FOURCC handler;
    std::memcpy(&handler, c.record, 4);
    const CompressorInfo* info = FindCompressor(handler);
    ASSERT_NE(info, nullptr);
    const std::vector<uint8_t> block = EncodeSettings(*info, c.values);
    ASSERT_EQ(block.size(), c.size);
    EXPECT_EQ(std::memcmp(block.data(), c.record, c.size), 0);
    std::vector<uint32_t> parsed;
    ASSERT_EQ(ParseSettings(*info, c.record, c.size, &parsed), AVIERR_OK);
    EXPECT_EQ(parsed, c.values);
    // No block at all: the defaults.
    ASSERT_EQ(ParseSettings(*info, nullptr, 0, &parsed), AVIERR_OK);
    EXPECT_EQ(parsed, DefaultSettings(*info));
  }
}

// A block of an earlier version gives its own fields and the defaults of the
// fields added since; the registry always writes the current version.
TEST(RegistryTest, EarlierBlockVersionsTakeDefaultsForLaterFields) {
  const CompressorInfo* mjpg = FindCompressor(mmioFOURCC('M', 'J', 'P', 'G'));
  ASSERT_NE(mjpg, nullptr);
  // Filled field by field as version 1 callers did: the thread count is left out.
  const MJPGSETTINGS filledAsBefore = {{mmioFOURCC('M', 'J', 'P', 'G'), MJPGSETTINGS_VERSION, sizeof filledAsBefore},
                                       MJPG_SUBSAMPLING_422};
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    std::vector<uint32_t> values;
  };
  const Case cases[] = {
      {"version 1, 16 bytes", Vartel::Testing::MjpgSettingsV1(MJPG_SUBSAMPLING_444), {MJPG_SUBSAMPLING_444, 0}},
      {"version 2 without a thread count",
       std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&filledAsBefore),
                            reinterpret_cast<const uint8_t*>(&filledAsBefore) + sizeof filledAsBefore),
       {MJPG_SUBSAMPLING_422, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> parsed = {99, 99};
    ASSERT_EQ(ParseSettings(*mjpg, c.block.data(), c.block.size(), &parsed), AVIERR_OK);
    EXPECT_EQ(parsed, c.values);
    const std::vector<uint8_t> written = EncodeSettings(*mjpg, parsed);
    ASSERT_EQ(written.size(), sizeof(MJPGSETTINGS));
    MJPGSETTINGS record;
    std::memcpy(&record, written.data(), sizeof record);
    EXPECT_EQ(record.hdr.dwVersion, MJPGSETTINGS_VERSION);
    EXPECT_EQ(record.hdr.cbSize, sizeof(MJPGSETTINGS));
    EXPECT_EQ(record.dwSubsampling, c.values[0]);
    EXPECT_EQ(record.dwThreads, 0u);
  }
}

TEST(RegistryTest, DefaultQualityMeansTheCompressorsDefault) {
  const CompressorInfo* mjpg = FindCompressor(mmioFOURCC('M', 'J', 'P', 'G'));
  const CompressorInfo* h264 = FindCompressor(mmioFOURCC('H', '2', '6', '4'));
  ASSERT_NE(mjpg, nullptr);
  ASSERT_NE(h264, nullptr);
  EXPECT_EQ(mjpg->describeQuality(EffectiveQuality(*mjpg, ICQUALITY_DEFAULT), DefaultSettings(*mjpg)),
            "JPEG quality 85");
  EXPECT_EQ(mjpg->describeQuality(0, {}), "JPEG quality 1");
  EXPECT_EQ(mjpg->describeQuality(10000, {}), "JPEG quality 100");
  EXPECT_EQ(h264->describeQuality(EffectiveQuality(*h264, ICQUALITY_DEFAULT), DefaultSettings(*h264)), "CRF 23.0");
  EXPECT_EQ(EffectiveQuality(*mjpg, 20000), 10000u);
}

}  // namespace
}  // namespace Vartel::Platform::Codecs
