// The registry of installed compressors and the state blocks it reads and writes.
#include <gtest/gtest.h>

#include <cstring>

#include <vartel/platform/codec_registry.h>
#include <vartel/platform/codec_settings.h>

#include "platform/codecs/CodecFixtures.h"
#include "platform/codecs/registry.h"
#include "support/RiffReader.h"

namespace Vartel::Platform::Codecs {
namespace {

using Vartel::Testing::FourccText;

// Walks the registry's own descriptions, so a compressor added later meets the same checks on its
// quality and settings. The handler list is compared whole and in order, so adding or moving an
// entry means changing it here too.
TEST(RegistryTest, ListsUncompressedFirstThenTheCompressors) {
  const std::vector<CompressorInfo>& list = InstalledCompressors();
  // Must stop the test if it fails, because list[0] and list[2] are indexed below.
  ASSERT_GE(list.size(), 4u);
  std::vector<std::string> handlers;
  for (const CompressorInfo& info : list) handlers.push_back(FourccText(info.handler));
  EXPECT_EQ(handlers, (std::vector<std::string>{"DIB ", "MJPG", "H264", "ZMBV"}));
  EXPECT_STREQ(list[0].name, "Full Frames (Uncompressed)");
  // Handler 0 stands for no compression and finds the same entry as comptypeDIB. The null check
  // comes first because the next line dereferences the result.
  ASSERT_NE(FindCompressor(0), nullptr);
  EXPECT_EQ(FindCompressor(0)->handler, comptypeDIB);
  // Compares addresses, not contents: the lookup has to return the element of the installed list
  // itself, here the third one.
  EXPECT_EQ(FindCompressor(mmioFOURCC('H', '2', '6', '4')), &list[2]);
  // Handlers match by exact case here. FindFormat, tested further down, does take the lower-case
  // code.
  EXPECT_EQ(FindCompressor(mmioFOURCC('h', '2', '6', '4')), nullptr);
  for (const CompressorInfo& info : list) {
    SCOPED_TRACE(FourccText(info.handler));
    EXPECT_NE(info.make, nullptr);
    EXPECT_LE(info.defaultQuality, 10000u);
    // describeQuality is set exactly when the compressor has a quality, so a caller must look at
    // one of the two before calling it.
    EXPECT_EQ(info.describeQuality != nullptr, info.quality);
    // Holds the version of the setting before. Versions 1, 1, 2 pass; 1, 2, 1 fails at the third,
    // since a field put in before a newer one would shift that one's place in blocks already
    // written.
    uint32_t since = 1;
    for (const SettingInfo& s : info.settings) {
      // Fields are appended by later versions, never inserted.
      EXPECT_LE(since, s.sinceVersion) << s.name;
      EXPECT_LE(s.sinceVersion, info.settingsVersion) << s.name;
      since = s.sinceVersion;
      EXPECT_LE(s.minValue, s.defaultValue);
      EXPECT_LE(s.defaultValue, s.maxValue);
      if (!s.labels.empty()) {
        // One label for each value, both ends included: a setting from 0 to 2 needs three.
        EXPECT_EQ(s.labels.size(), s.maxValue - s.minValue + 1) << s.name;
      }
    }
  }
}

// The blocks the registry writes are the public records byte for byte, and
// what it reads back is what was written.
TEST(RegistryTest, BlocksMatchThePublicRecords) {
  // sizeof may name the record inside its own initializer because its operand is not evaluated.
  // The header carries the record's full size.
  const MJPGSETTINGS mjpg = {
      {mmioFOURCC('M', 'J', 'P', 'G'), MJPGSETTINGS_VERSION, sizeof mjpg}, MJPG_SUBSAMPLING_444, 5};
  // The numbers 30, 17, 2500 and 3 all differ, so an encoder that swapped two of these fields
  // would fail the byte comparison.
  const H264SETTINGS h264 = {{mmioFOURCC('H', '2', '6', '4'), H264SETTINGS_VERSION, sizeof h264},
                             H264_MODE_LOSSLESS_RGB,
                             H264_PRESET_SLOW,
                             H264_RC_QP,
                             30,
                             17,
                             2500,
                             3,
                             H264_TUNE_ZEROLATENCY};
  const ZMBVSETTINGS zmbv = {{mmioFOURCC('Z', 'M', 'B', 'V'), ZMBVSETTINGS_VERSION, sizeof zmbv}, 9, 16, 25};
  struct Case {
    const char* name;
    const void* record;
    size_t size;
    // The settings alone, in the order of the record's fields after the header; EncodeSettings has
    // to supply the header from the compressor's description.
    std::vector<uint32_t> values;
  };
  const Case cases[] = {
      {"MJPG", &mjpg, sizeof mjpg, {MJPG_SUBSAMPLING_444, 5}},
      {"H264",
       &h264,
       sizeof h264,
       {H264_MODE_LOSSLESS_RGB, H264_PRESET_SLOW, H264_RC_QP, 30, 17, 2500, 3, H264_TUNE_ZEROLATENCY}},
      {"ZMBV", &zmbv, sizeof zmbv, {9, 16, 25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FOURCC handler;
    // Each record begins with its handler code, so the first four bytes tell which compressor to
    // look up.
    std::memcpy(&handler, c.record, 4);
    const CompressorInfo* info = FindCompressor(handler);
    ASSERT_NE(info, nullptr);
    const std::vector<uint8_t> block = EncodeSettings(*info, c.values);
    // Has to hold before memcmp, which reads c.size bytes from the block.
    ASSERT_EQ(block.size(), c.size);
    EXPECT_EQ(std::memcmp(block.data(), c.record, c.size), 0);
    std::vector<uint32_t> parsed;
    ASSERT_EQ(ParseSettings(*info, c.record, c.size, &parsed), AVIERR_OK);
    EXPECT_EQ(parsed, c.values);
    // No block at all: the defaults.
    ASSERT_EQ(ParseSettings(*info, nullptr, 0, &parsed), AVIERR_OK);
    // parsed still held the values of the block read before, so this also shows that they are
    // replaced and not kept.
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
  // Both cases end with 0 threads, by different ways. The 16-byte block has no such field, so the
  // default fills it in. The second has the current size and holds a 0, because aggregate
  // initialization zeroes a member that is left out.
  const Case cases[] = {
      {"version 1, 16 bytes", Vartel::Testing::MjpgSettingsV1(MJPG_SUBSAMPLING_444), {MJPG_SUBSAMPLING_444, 0}},
      {"version 2 without a thread count",
       std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&filledAsBefore),
                            reinterpret_cast<const uint8_t*>(&filledAsBefore) + sizeof filledAsBefore),
       {MJPG_SUBSAMPLING_422, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from values neither case expects, so a field the parser left untouched would show up
    // as 99.
    std::vector<uint32_t> parsed = {99, 99};
    ASSERT_EQ(ParseSettings(*mjpg, c.block.data(), c.block.size(), &parsed), AVIERR_OK);
    EXPECT_EQ(parsed, c.values);
    const std::vector<uint8_t> written = EncodeSettings(*mjpg, parsed);
    // The 16-byte block must grow to the current size when written again; the copy below reads a
    // full record from it.
    ASSERT_EQ(written.size(), sizeof(MJPGSETTINGS));
    MJPGSETTINGS record;
    std::memcpy(&record, written.data(), sizeof record);
    EXPECT_EQ(record.hdr.dwVersion, MJPGSETTINGS_VERSION);
    EXPECT_EQ(record.hdr.cbSize, sizeof(MJPGSETTINGS));
    EXPECT_EQ(record.dwSubsampling, c.values[0]);
    EXPECT_EQ(record.dwThreads, 0u);
  }
}

// EffectiveQuality turns the requested quality into one from 0 to 10000, and describeQuality words
// the result.
TEST(RegistryTest, DefaultQualityMeansTheCompressorsDefault) {
  const CompressorInfo* mjpg = FindCompressor(mmioFOURCC('M', 'J', 'P', 'G'));
  const CompressorInfo* h264 = FindCompressor(mmioFOURCC('H', '2', '6', '4'));
  ASSERT_NE(mjpg, nullptr);
  ASSERT_NE(h264, nullptr);
  EXPECT_EQ(mjpg->describeQuality(EffectiveQuality(*mjpg, ICQUALITY_DEFAULT), DefaultSettings(*mjpg)),
            "JPEG quality 85");
  // The lowest quality gives JPEG quality 1, not 0. The empty list shows that MJPG's description
  // must not index into the settings.
  EXPECT_EQ(mjpg->describeQuality(0, {}), "JPEG quality 1");
  EXPECT_EQ(mjpg->describeQuality(10000, {}), "JPEG quality 100");
  EXPECT_EQ(h264->describeQuality(EffectiveQuality(*h264, ICQUALITY_DEFAULT), DefaultSettings(*h264)), "CRF 23.0");
  // A quality above the range is cut to 10000 and not refused.
  EXPECT_EQ(EffectiveQuality(*mjpg, 20000), 10000u);
}

// What frame sizes each compressor records as they are, as hosts ask it (the
// command line refuses an odd size for H264 in 4:2:0 by it).
TEST(RegistryTest, SizeStepsAsHostsAskThem) {
  constexpr FOURCC kH264 = mmioFOURCC('H', '2', '6', '4');
  H264SETTINGS lossless = Vartel::Testing::H264Settings(H264_MODE_LOSSLESS_RGB);
  H264SETTINGS yuv = Vartel::Testing::H264Settings(H264_MODE_YUV420);
  MJPGSETTINGS mjpg = Vartel::Testing::MjpgSettings(MJPG_SUBSAMPLING_444);
  const struct {
    const char* description;
    FOURCC handler;
    // Points at the records above, or is null to ask about the compressor's defaults.
    const void* block;
    DWORD size;
    BOOL known;
    // The number a frame's sides must be multiples of: 2 for 4:2:0, where one chroma sample covers
    // two pixels each way, and 1 where odd sizes are fine.
    DWORD step;
  } cases[] = {
      {"H264 with its defaults is 4:2:0", kH264, nullptr, 0, TRUE, 2},
      {"H264 4:2:0 chosen", kH264, &yuv, sizeof yuv, TRUE, 2},
      {"H264 lossless RGB takes any size", kH264, &lossless, sizeof lossless, TRUE, 1},
      {"MJPG takes any size", mmioFOURCC('M', 'J', 'P', 'G'), nullptr, 0, TRUE, 1},
      {"MJPG with a block takes any size", mmioFOURCC('M', 'J', 'P', 'G'), &mjpg, sizeof mjpg, TRUE, 1},
      {"ZMBV takes any size", mmioFOURCC('Z', 'M', 'B', 'V'), nullptr, 0, TRUE, 1},
      {"uncompressed takes any size", comptypeDIB, nullptr, 0, TRUE, 1},
      {"0 is uncompressed", 0, nullptr, 0, TRUE, 1},
      {"a block of another compressor", kH264, &mjpg, sizeof mjpg, FALSE, 0},
      {"a compressor that is not installed", mmioFOURCC('N', 'O', 'N', 'E'), nullptr, 0, FALSE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    DWORD step = 99;
    EXPECT_EQ(VartelCodecSizeStep(c.handler, c.block, c.size, &step), c.known);
    // The step is compared only after a successful call, so the 0 in the refused cases is a filler
    // and promises nothing about the output.
    if (c.known) {
      EXPECT_EQ(step, c.step);
    }
  }
  // H264 with defaults succeeds above, so it is the null output pointer that gets this call
  // refused.
  EXPECT_EQ(VartelCodecSizeStep(kH264, nullptr, 0, nullptr), FALSE);
}

// Each file format is told by the compressor that makes it, installed or not,
// under the codes other programs give the same format too.
TEST(RegistryTest, FormatsFindTheirCompressorsDescription) {
  const struct {
    const char* description;
    FOURCC compression;   // strf biCompression
    const char* handler;  // of the description found, or null for none
    bool rule;            // it tells key frames by a rule of its own
  } cases[] = {
      {"uncompressed", BI_RGB, "DIB ", false},
      {"uncompressed with masks", BI_BITFIELDS, "DIB ", false},
      {"Motion JPEG: every frame a key frame", mmioFOURCC('M', 'J', 'P', 'G'), "MJPG", false},
      {"H.264", mmioFOURCC('H', '2', '6', '4'), "H264", true},
      {"H.264 in lower case", mmioFOURCC('h', '2', '6', '4'), "H264", true},
      {"H.264 named for x264", mmioFOURCC('X', '2', '6', '4'), "H264", true},
      {"H.264 named for x264 in lower case", mmioFOURCC('x', '2', '6', '4'), "H264", true},
      {"H.264 named avc1", mmioFOURCC('a', 'v', 'c', '1'), "H264", true},
      {"ZMBV", mmioFOURCC('Z', 'M', 'B', 'V'), "ZMBV", true},
      {"a format made elsewhere", mmioFOURCC('X', 'V', 'I', 'D'), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // Unlike FindCompressor, this lookup accepts several codes for one format; x264 and avc1 both
    // lead to the entry whose handler is H264.
    const CompressorInfo* info = FindFormat(c.compression);
    if (c.handler == nullptr) {
      EXPECT_EQ(info, nullptr);
      // An unknown format has no description to look into, so the checks below are skipped.
      continue;
    }
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(FourccText(info->handler), c.handler);
    // A description without a rule has a null isKeyFrame, as for MJPG and uncompressed video, so
    // callers must test the pointer before calling it.
    EXPECT_EQ(info->isKeyFrame != nullptr, c.rule);
  }
}

// The rules by the bytes of frames as the encoders' formats lay them out (the
// frames the encoders make are checked against them in CodecTest).
TEST(RegistryTest, KeyFrameRulesReadTheFramesOwnMarks) {
  const CompressorInfo* h264 = FindFormat(mmioFOURCC('H', '2', '6', '4'));
  const CompressorInfo* zmbv = FindFormat(mmioFOURCC('Z', 'M', 'B', 'V'));
  ASSERT_TRUE(h264 != nullptr && h264->isKeyFrame != nullptr);
  ASSERT_TRUE(zmbv != nullptr && zmbv->isKeyFrame != nullptr);
  const struct {
    const char* description;
    const CompressorInfo* codec;
    // In H.264 the low five bits of the byte after 00 00 01 give the unit's type: 0x67 is 7, a
    // parameter set; 0x65 is 5, an IDR slice; 0x41 is 1, another slice. The second case begins
    // with 0x09, type 9, so the search must go on past it. Where the start code ends the bytes,
    // there is no type left to read. For ZMBV the lowest bit of the first byte decides: 0x02 is
    // not zero and still no key frame.
    std::vector<uint8_t> head;
    bool key;
  } cases[] = {
      {"H.264: a sequence parameter set first", h264, {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e}, true},
      {"H.264: an IDR slice after other units", h264, {0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x65, 0x88}, true},
      {"H.264: a non-IDR slice", h264, {0, 0, 0, 1, 0x41, 0x9a, 0x02}, false},
      {"H.264: an IDR type cut off by the end of the bytes", h264, {0x41, 0, 0, 1}, false},
      {"H.264: no start code", h264, {0x65, 0x65, 0x65, 0x65}, false},
      {"ZMBV: the intra flag set", zmbv, {0x01, 0x00, 0x01}, true},
      {"ZMBV: the intra flag clear", zmbv, {0x02, 0x55}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(c.codec->isKeyFrame(c.head.data(), c.head.size()), c.key);
  }
}

}  // namespace
}  // namespace Vartel::Platform::Codecs
