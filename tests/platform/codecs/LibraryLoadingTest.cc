// libavcodec is loaded by the first compressor that needs it, not with the
// platform library. This suite runs in a process of its own: nothing else may
// have made an H.264 or ZMBV stream before it looks.
#include <link.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/codecs/CodecFixtures.h"
#include "platform/codecs/av_library.h"
#include "support/TempDir.h"

namespace Vartel::Testing {
namespace {

bool Loaded(const char* namePart) {
  struct Search {
    const char* part;
    bool found;
  } search{namePart, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, s->part) != nullptr) s->found = true;
        return 0;
      },
      &search);
  return search.found;
}

TEST(LibraryLoadingTest, LibavcodecComesWithTheFirstCompressorThatUsesIt) {
  ASSERT_FALSE(Loaded("libavcodec")) << "linked in, not loaded on demand";
  TempDir dir;
  const FrameShape shape{64, 48, 24};
  const std::vector<Shot> shots = {{0, 0}, {1, 1}};
  for (FOURCC handler : {comptypeDIB, mmioFOURCC('M', 'J', 'P', 'G')}) {
    const RecordResult r = Record(dir.File("built-in.avi"), Options(handler), shape, shots);
    ASSERT_EQ(r.make, AVIERR_OK);
    ASSERT_EQ(r.setFormat, AVIERR_OK);
  }
  EXPECT_FALSE(Loaded("libavcodec")) << "an uncompressed or MJPG recording loaded it";

  const RecordResult h264 = Record(dir.File("h264.avi"), Options(mmioFOURCC('H', '2', '6', '4')), shape, shots);
  ASSERT_EQ(h264.make, AVIERR_OK);
  ASSERT_EQ(h264.setFormat, AVIERR_OK);
  for (HRESULT hr : h264.writes) EXPECT_EQ(hr, AVIERR_OK);
  EXPECT_TRUE(Loaded("libavcodec"));
  EXPECT_EQ(ProbeStream(dir.File("h264.avi"))["codec_name"], "h264");
}

TEST(LibraryLoadingTest, AMissingLibraryLeavesNoFunctions) {
  using Platform::Codecs::LoadAv;
  EXPECT_EQ(
      LoadAv("libvartel-no-such-library.so.1", Platform::Codecs::SwscaleSoname(), Platform::Codecs::AvcodecSoname()),
      nullptr);
  EXPECT_EQ(
      LoadAv(Platform::Codecs::AvutilSoname(), Platform::Codecs::SwscaleSoname(), "libvartel-no-such-library.so.1"),
      nullptr);
  // A library that is there but is not the one asked for lacks the functions.
  EXPECT_EQ(
      LoadAv(Platform::Codecs::AvutilSoname(), Platform::Codecs::SwscaleSoname(), Platform::Codecs::AvutilSoname()),
      nullptr);
  const auto api =
      LoadAv(Platform::Codecs::AvutilSoname(), Platform::Codecs::SwscaleSoname(), Platform::Codecs::AvcodecSoname());
  ASSERT_NE(api, nullptr);
  EXPECT_NE(api->avcodec_find_encoder_by_name("libx264"), nullptr);
}

}  // namespace
}  // namespace Vartel::Testing
