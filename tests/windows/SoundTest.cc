// Sound handed in by the host, recorded by the DLL through the platform's own
// AVI library beside the pictures, and read back by that library: the sound
// stream's format, where it starts and the samples as they were handed in.
// Wine's library counts a sound stream's length in the writes it took, not in
// samples, and reads back only that many samples; so the whole of the sound
// is also compared on Linux (check_files.py), where FFmpeg decodes the file
// by its index against NAME.sound, the samples handed in.
#include <gtest/gtest.h>

#include <cstdio>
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

// Two seconds of pictures and of sound in blocks of about 50 ms, each handed
// in once it is over with the time it was captured at: what the library reads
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
      // Captured right after the block before: nothing to correct.
      const double capturedMs = kT0 + 1000.0 * kBlock * k / kSoundRate;
      ASSERT_EQ(rec.AddSound(block.data(), kBlock, capturedMs), AVIERR_OK) << "block " << k;
      handedIn.insert(handedIn.end(), block.begin(), block.end());
    }
    ASSERT_EQ(rec.StopRec(), AVIERR_OK);
  }
  FILE* sound = _wfopen((name + L".sound").c_str(), L"wb");
  ASSERT_NE(sound, nullptr);
  ASSERT_EQ(std::fwrite(handedIn.data(), 2, handedIn.size(), sound), handedIn.size());
  std::fclose(sound);

  const ReadBack r = ReadSound(name);
  ASSERT_EQ(r.hr, AVIERR_OK);
  EXPECT_EQ(r.format.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(r.format.nChannels, kChannels);
  EXPECT_EQ(r.format.nSamplesPerSec, kSoundRate);
  EXPECT_EQ(r.format.nBlockAlign, 2 * kChannels);
  EXPECT_EQ(r.format.wBitsPerSample, 16);
  EXPECT_EQ(r.info.fccType, streamtypeAUDIO);
  EXPECT_EQ(r.info.dwSampleSize, 2u * kChannels);
  EXPECT_EQ(r.info.dwStart, 0u);
  // What the library reads is what was handed in, from the first sample on.
  ASSERT_FALSE(r.samples.empty());
  ASSERT_LE(r.samples.size(), handedIn.size());
  EXPECT_EQ(std::memcmp(r.samples.data(), handedIn.data(), r.samples.size() * 2), 0);
}

}  // namespace
}  // namespace Vartel::Testing
