// The driver of bench/wayland/run: starts one screen cast (through the portal,
// or of a wlroots output), records it with the recorder's own capture thread
// in each of the given compressors in turn, and prints, for each recording,
// the pictures written and the processor time this process used meanwhile
// (every thread: the capture thread, PipeWire's loop, the compressor's
// threads). Then keeps the cast for --hold seconds, so that another reader can
// be measured on the same stream.
//
//   cast_record --source monitor|output [--fps 25] [--seconds 10]
//               [--codecs DIB,MJPG] [--hold 0] [--out DIR]
//
// Prints "recorded CODEC pictures N positions N cpu_ms X wall_ms Y user_ms U
// system_ms S stop ok", one line per compressor, then "holding" when the hold
// begins.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vartel/multimedia/video/Avi.h>
#include <vartel/platform/avi_writes.h>
#include <vartel/platform/screencast.h>
#include <vartel/platform/user.h>

namespace {

using Clock = std::chrono::steady_clock;

// Processor milliseconds of the whole process: in user space, in the kernel.
void CpuMs(double* user, double* system) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  *user = u.ru_utime.tv_sec * 1e3 + u.ru_utime.tv_usec / 1e3;
  *system = u.ru_stime.tv_sec * 1e3 + u.ru_stime.tv_usec / 1e3;
}

struct Counts {
  std::atomic<long> pictures{0};
  std::atomic<long> positions{0};
};

void OnWrite(const VARTEL_AVI_WRITE* w, void* context) {
  auto* c = static_cast<Counts*>(context);
  if (w->dwKind != VARTEL_AVI_WRITE_SAMPLE || w->hr != AVIERR_OK) return;
  c->positions += 1 + static_cast<long>(w->dwSkipped);
  if (w->cbSample > 0) ++c->pictures;
}

}  // namespace

int main(int argc, char** argv) {
  std::string source = "monitor", codecs = "DIB,MJPG", out = "/tmp";
  int fps = 25, seconds = 10, hold = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--source")
      source = v;
    else if (a == "--fps")
      fps = std::atoi(v.c_str());
    else if (a == "--seconds")
      seconds = std::atoi(v.c_str());
    else if (a == "--codecs")
      codecs = v;
    else if (a == "--hold")
      hold = std::atoi(v.c_str());
    else if (a == "--out")
      out = v;
  }
  VARTEL_SCREENCAST_OPTIONS o{};
  o.cbSize = sizeof o;
  o.dwSource = source == "output" ? VARTEL_SCREENCAST_SOURCE_OUTPUT : VARTEL_SCREENCAST_SOURCE_MONITOR;
  HWND cast = nullptr;
  const LONG r = VartelStartScreenCast(&o, &cast);
  if (r != VARTEL_SCREENCAST_OK) {
    std::fprintf(stderr, "cast_record: %ls\n", VartelScreenCastResultText(r));
    return 1;
  }
  RECT rc{};
  GetWindowRect(cast, &rc);
  std::printf("cast %dx%d\n", rc.right, rc.bottom);
  std::fflush(stdout);

  Counts counts;
  const DWORD cookie = VartelSubscribeAviWrites(VARTEL_AVI_WRITE_SAMPLES, OnWrite, &counts);
  std::stringstream list(codecs);
  std::string codec;
  int status = 0;
  while (std::getline(list, codec, ',')) {
    AVICOMPRESSOPTIONS options{};
    options.fccType = streamtypeVIDEO;
    std::memcpy(&options.fccHandler, (codec + "    ").c_str(), 4);
    options.dwQuality = 7500;
    const bool raw = codec == "DIB";
    const std::string path = out + "/cast-" + codec + ".avi";
    const std::wstring wide(path.begin(), path.end());
    Vartel::Multimedia::Video::Avi rec;
    if (rec.InitAvi(wide.c_str(), fps, rc.right & ~1, rc.bottom & ~1, 24, cast, raw ? nullptr : &options, 1850, true,
                    false) != AVIERR_OK) {
      std::fprintf(stderr, "cast_record: InitAvi failed for %s\n", codec.c_str());
      status = 1;
      continue;
    }
    counts.pictures = 0;
    counts.positions = 0;
    double user0, system0, user1, system1;
    CpuMs(&user0, &system0);
    const auto t0 = Clock::now();
    rec.StartRec(L"");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const HRESULT stop = rec.StopRec();
    CpuMs(&user1, &system1);
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("recorded %s pictures %ld positions %ld cpu_ms %.1f wall_ms %.1f user_ms %.1f system_ms %.1f stop %s\n",
                codec.c_str(), counts.pictures.load(), counts.positions.load(), user1 - user0 + system1 - system0, wall,
                user1 - user0, system1 - system0, stop == AVIERR_OK ? "ok" : "failed");
    std::fflush(stdout);
    std::remove(path.c_str());
  }
  VartelUnsubscribeAviWrites(cookie);
  std::printf("holding\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  VartelStopScreenCast(cast);
  return status;
}
