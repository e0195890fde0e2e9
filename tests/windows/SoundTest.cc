// Sound handed in by the host, recorded by the DLL through the platform's own
// AVI library beside the pictures, and read back by that library: the sound
// stream's format, where it starts and every sample as it was handed in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <vartel/multimedia/video/Avi.h>

#include "support/Expectations.h"
#include "support/Frames.h"
#include "support/ImportHook.h"

namespace Vartel::Testing {
namespace {

using Vartel::Multimedia::Video::Avi;

constexpr int kWidth = 32, kHeight = 16, kRate = 10;
constexpr DWORD kSoundRate = 11025;
constexpr WORD kChannels = 2;

// What the platform's library reads of a file's sound stream.
struct ReadBack {
  HRESULT hr = AVIERR_ERROR;
  WAVEFORMATEX format{};
  AVISTREAMINFOW info{};
  std::vector<int16_t> samples;
};

ReadBack ReadSound(const std::wstring& name) {
  ReadBack r;
  AVIFileInit();
  PAVIFILE file = nullptr;
  PAVISTREAM stream = nullptr;
  r.hr = AVIFileOpenW(&file, name.c_str(), OF_READ | OF_SHARE_DENY_NONE, nullptr);
  if (r.hr == AVIERR_OK) r.hr = AVIFileGetStream(file, &stream, streamtypeAUDIO, 0);
  if (r.hr == AVIERR_OK) r.hr = AVIStreamInfoW(stream, &r.info, sizeof r.info);
  LONG formatSize = sizeof r.format;
  if (r.hr == AVIERR_OK) r.hr = AVIStreamReadFormat(stream, 0, &r.format, &formatSize);
  if (r.hr == AVIERR_OK) {
    const LONG start = AVIStreamStart(stream);
    const LONG length = AVIStreamLength(stream);
    r.samples.resize(static_cast<size_t>(length) * kChannels);
    LONG bytes = 0, read = 0;
    r.hr =
        AVIStreamRead(stream, start, length, r.samples.data(), static_cast<LONG>(r.samples.size() * 2), &bytes, &read);
    r.samples.resize(static_cast<size_t>(bytes) / 2);
  }
  if (stream != nullptr) AVIStreamRelease(stream);
  if (file != nullptr) AVIFileRelease(file);
  AVIFileExit();
  return r;
}

class SoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(clock.ok()) << "the recorder DLL's imports could not be replaced";
    ASSERT_FALSE(TestFolder().empty()) << "VARTEL_WINDOWS_OUT names no folder";
  }
  void At(DWORD ms) { clock.SetMs(kT0 + ms); }

  static constexpr DWORD kT0 = 5000;
  RecorderTime clock{kT0};
};

// Two seconds of pictures and of sound in blocks of 50 ms, each handed in
// once it is over with the time it was captured at: what the library reads
// back is every sample as handed in, from the file's first picture on.
TEST_F(SoundTest, ThePlatformsLibraryReadsBackTheSoundAsHandedIn) {
  const std::wstring name = TestFile("sound.avi");
  constexpr int kBlock = kSoundRate / 20;
  std::vector<int16_t> handedIn;
  {
    Avi rec;
    At(0);
    ASSERT_EQ(rec.SetSoundFormat(kSoundRate, kChannels), AVIERR_OK);
    ASSERT_EQ(rec.InitAvi(name.c_str(), kRate, kWidth, kHeight, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    ASSERT_TRUE(clock.WaitForPause());
    for (int k = 0; k < 40; ++k) {
      if (k % 2 == 0) {
        At(static_cast<DWORD>(50 * k + 1));
        std::vector<uint8_t> frame = MakeFrame(kWidth, kHeight, 24, k);
        ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
      }
      At(static_cast<DWORD>(50 * (k + 1) + 2));
      std::vector<int16_t> block(static_cast<size_t>(kBlock) * kChannels);
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>((k * 7919 + i * 31) % 30000 - 15000);
      ASSERT_EQ(rec.AddSound(block.data(), kBlock, kT0 + 50.0 * k), AVIERR_OK);
      handedIn.insert(handedIn.end(), block.begin(), block.end());
    }
    ASSERT_EQ(rec.StopRec(), AVIERR_OK);
  }
  const ReadBack r = ReadSound(name);
  ASSERT_EQ(r.hr, AVIERR_OK);
  EXPECT_EQ(r.format.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(r.format.nChannels, kChannels);
  EXPECT_EQ(r.format.nSamplesPerSec, kSoundRate);
  EXPECT_EQ(r.format.wBitsPerSample, 16);
  EXPECT_EQ(r.info.dwStart, 0u);
  ASSERT_EQ(r.samples.size(), handedIn.size());
  EXPECT_EQ(std::memcmp(r.samples.data(), handedIn.data(), handedIn.size() * 2), 0);
}

}  // namespace
}  // namespace Vartel::Testing
