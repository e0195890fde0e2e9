// A host that hands in its own frames: two seconds of a moving bar, 640 x 360
// x 24 at 10 frames per second, into the file named on the command line.
#include <vartel/multimedia/video/Avi.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.avi\n", argv[0]);
    return 2;
  }
  const std::string name = argv[1];
  const std::wstring file(name.begin(), name.end());
  const int width = 640, height = 360, stride = ((width * 24 + 31) / 32) * 4;

  Vartel::Multimedia::Video::Avi recorder;
  HRESULT hr = recorder.InitAvi(file.c_str(), 10, width, height, 24, nullptr, nullptr, 500, true, false);
  if (hr == AVIERR_OK) hr = recorder.StartRec(L"");
  std::vector<unsigned char> frame(static_cast<size_t>(stride) * height);
  for (int n = 0; hr == AVIERR_OK && n < 20; ++n) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        unsigned char* p = &frame[static_cast<size_t>(y) * stride + 3 * x];
        const bool bar = x / 32 == n % (width / 32);
        p[0] = bar ? 255 : 40, p[1] = static_cast<unsigned char>(y), p[2] = bar ? 0 : 90;
      }
    }
    hr = recorder.AddBitmap(static_cast<int>(frame.size()), frame.data());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const HRESULT stopped = recorder.StopRec();  // completes the file, or says why it could not
  if (hr == AVIERR_OK) hr = stopped;
  if (hr != AVIERR_OK) {
    std::fprintf(stderr, "recording failed: 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("wrote %s\n", name.c_str());
  return 0;
}
