// A host that records frames and is then killed: killed_host FILE EVENT.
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

int main(int argc, char** argv) {
  using Vartel::Multimedia::Video::Avi;
  using namespace Vartel::Testing;
  if (argc != 3) return 2;
  const std::string file = argv[1], event = argv[2];
  RecorderTime clock(5000);
  if (!clock.ok()) return 2;
  Avi rec;
  if (rec.InitAvi(std::wstring(file.begin(), file.end()).c_str(), 10, 64, 24, 24, nullptr, nullptr, 100, true, false) !=
          AVIERR_OK ||
      rec.StartRec(L"") != AVIERR_OK || !clock.WaitForPause()) {
    return 2;
  }
  // Paused, the host's frames are still written and the position it skips
  // stays an empty sample, instead of repeating the frame before it.
  if (rec.PauseRec() != AVIERR_OK) return 2;
  const DWORD positions[] = {0, 1, 2, 4, 5, 6};
  for (int n = 0; n < 6; ++n) {
    clock.SetMs(5000 + 100 * positions[n]);
    std::vector<uint8_t> frame = MakeFrame(64, 24, 24, n + 1);
    if (rec.AddBitmap(static_cast<int>(frame.size()), frame.data()) != AVIERR_OK) return 2;
  }
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, event.c_str());
  if (ready == nullptr || !SetEvent(ready)) return 2;
  // The recorder's own thread stays stopped between passes; this one waits for the end.
  for (;;) ::Sleep(1000);
}
