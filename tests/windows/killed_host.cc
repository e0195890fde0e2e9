// A host that records frames and is then killed: killed_host FILE EVENT [sound].
//
// With sound: 8 kHz mono sound as well, 100 ms after each frame, each sample
// KilledHostSample(n) (support/Sound.h), and the recording not paused: the
// frames land at positions 0 to 5.
//
// Records six frames of 64 x 24 at 24 bits (MakeFrame seeds 1 to 6) at
// positions 0, 1, 2, 4, 5 and 6 of a recording at 10 frames per second, on
// the test's time (RecorderTime), paused so that position 3 stays an empty
// sample, then sets the named event and waits to be
// killed: the recording is never stopped. Exits 2 when it cannot record.
#include <windows.h>

#include <string>
#include <vector>

#include <vartel/multimedia/video/Avi.h>

#include "support/Frames.h"
#include "support/ImportHook.h"
#include "support/Sound.h"

int main(int argc, char** argv) {
  using Vartel::Multimedia::Video::Avi;
  using namespace Vartel::Testing;
  if (argc != 3 && argc != 4) return 2;
  const std::string file = argv[1], event = argv[2];
  const bool sound = argc == 4 && std::string(argv[3]) == "sound";
  RecorderTime clock(5000);
  if (!clock.ok()) return 2;
  Avi rec;
  if (sound && rec.SetSoundFormat(8000, 1) != AVIERR_OK) return 2;
  if (rec.InitAvi(std::wstring(file.begin(), file.end()).c_str(), 10, 64, 24, 24, nullptr, nullptr, 100, true, false) !=
          AVIERR_OK ||
      rec.StartRec(L"") != AVIERR_OK || !clock.WaitForPause()) {
    return 2;
  }
  // Paused, the host's frames are still written and the position it skips
  // stays an empty sample, instead of repeating the frame before it.
  if (!sound && rec.PauseRec() != AVIERR_OK) return 2;
  const DWORD positions[] = {0, 1, 2, 4, 5, 6};
  for (int n = 0; n < 6; ++n) {
    const DWORD position = sound ? static_cast<DWORD>(n) : positions[n];
    clock.SetMs(5000 + 100 * position);
    std::vector<uint8_t> frame = MakeFrame(64, 24, 24, n + 1);
    if (rec.AddBitmap(static_cast<int>(frame.size()), frame.data()) != AVIERR_OK) return 2;
    if (sound) {
      // The position's 100 ms of sound, handed in as it ends.
      std::vector<int16_t> block(800);
      for (int i = 0; i < 800; ++i) block[i] = KilledHostSample(800 * n + i);
      clock.SetMs(5000 + 100 * (position + 1));
      if (rec.AddSound(block.data(), 800, 5000.0 + 100 * position) != AVIERR_OK) return 2;
    }
  }
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, event.c_str());
  if (ready == nullptr || !SetEvent(ready)) return 2;
  // The recorder's own thread stays stopped between passes; this one waits for the end.
  for (;;) ::Sleep(1000);
}
