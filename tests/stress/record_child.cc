// Records host frames with the real recorder until it is killed, for the kill
// tests: record_child FILE raw|mjpg|sound SEED LOG
//
// With sound, the frames are uncompressed and 8 kHz mono sound goes with
// them, handed in every 20 ms of the clocks with its capture time; each
// sample holds 1 + (the millisecond it was captured at, from the start,
// modulo 30000). The recording is not paused then, so positions the host
// skips repeat the frame before them.
//
// The clocks are run by hand (the first frame 20 ms into the recording, then
// one or more frame intervals of 40 ms per frame, by a schedule drawn from
// SEED), so that frame k lands at a known position. The pixels of the frame at
// position p are MakeFrame(32, 16, 24, p). After each frame is handed in its
// position is appended to LOG. Between frames the program sleeps for a random
// moment, so that a kill lands anywhere. Exits 3 when MJPG is not installed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <vartel/multimedia/video/Avi.h>

#include "support/FaultEnv.h"
#include "support/Frames.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s FILE raw|mjpg SEED LOG\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const bool mjpg = std::string(argv[2]) == "mjpg";
  const bool sound = std::string(argv[2]) == "sound";
  std::mt19937 random(static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
  const int log = ::open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return 2;

  Vartel::Testing::FaultEnv env;
  env.UseManualClocks(1000, 0);
  env.FailAlways(Vartel::Testing::Op::RunThread, 1);  // host frames only, no capture thread
  Vartel::Platform::ScopedEnv guard(&env);

  AVICOMPRESSOPTIONS options{};
  options.fccType = ICTYPE_VIDEO;
  options.fccHandler = mmioFOURCC('M', 'J', 'P', 'G');
  options.dwQuality = ICQUALITY_DEFAULT;
  Vartel::Multimedia::Video::Avi rec;
  const std::wstring name(path.begin(), path.end());
  if (sound && rec.SetSoundFormat(8000, 1) != AVIERR_OK) return 1;
  const HRESULT hr = rec.InitAvi(name.c_str(), 25, 32, 16, 24, nullptr, mjpg ? &options : nullptr, 1850, true, false);
  if (hr == AVIERR_NOCOMPRESSOR) return 3;
  if (hr != AVIERR_OK || rec.StartRec(L"") != AVIERR_OK) return 1;
  // Paused, host frames are still written, and the positions the host skips
  // stay empty instead of repeating the frame before them.
  if (!sound && rec.PauseRec() != AVIERR_OK) return 1;

  env.AdvanceMs(20);
  uint32_t position = 0;
  uint32_t soundMs = 0;  // of the recording, handed in so far
  for (;;) {
    // The sound up to now, in blocks of 20 ms, each handed in once it is over.
    for (; sound && soundMs + 20 <= 20 + 40 * position; soundMs += 20) {
      int16_t block[160];
      for (int i = 0; i < 160; ++i) block[i] = static_cast<int16_t>(1 + (soundMs + i / 8) % 30000);
      if (rec.AddSound(block, 160, 1000.0 + soundMs) != AVIERR_OK) return 1;
    }
    std::vector<uint8_t> frame = Vartel::Testing::MakeFrame(32, 16, 24, static_cast<int>(position));
    if (rec.AddBitmap(static_cast<int>(frame.size()), frame.data()) != AVIERR_OK) return 1;
    const std::string line = std::to_string(position) + "\n";
    if (::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    // Mostly the next position; now and then a few are skipped.
    const uint32_t step = random() % 8 == 0 ? 1 + random() % 3 : 1;
    position += step;
    env.AdvanceMs(40 * step);
    ::usleep(random() % 1500);
  }
}
