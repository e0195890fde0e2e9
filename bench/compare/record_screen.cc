// The library's side of bench/compare/run for the screen: a recorder of the
// root window of an X display, at 25 frames per second (or --fps up to 60),
// for a fixed time.
//
//   record_screen --display :N --output O --milliseconds T [--codec DIB|MJPG|H264] [--quality 0..10000]
//                 [--state recording|paused] [--max-mb 1..1850] [--fps 1..60] [--crf 0..51]
//
// H264 is the encoder's veryfast preset at CRF 23 (--crf), 4:2:0, as FFmpeg's
// libx264 is run beside it.
//
// Prints one line of JSON: the screen's size, wall seconds and processor
// seconds (user and system, all threads) from InitAvi to the completed file,
// bytes of the output (every file of a rollover chain), the files, and what
// the capture thread's writes say about gaps: pictures written, the longest
// wall-clock gap between two pictures as they reached the file, and the
// longest such gap across a rollover. When the platform has no display context
// for the display (no X11 backend, or no server), prints {"unavailable": ...}
// and exits with status 3.
#include <sys/resource.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vartel/multimedia/video/Avi.h>
#include <vartel/platform/avi_writes.h>
#include <vartel/platform/codec_settings.h>

#include "platform/x11/xcb_util.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "record_screen: %s\n", message.c_str());
  std::exit(1);
}

long long FileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// When each picture (a sample of more than 0 bytes) reached its file, by the
// wall clock, and in which file: filled by the write reports, read after
// StopRec.
struct SampleLog {
  struct Picture {
    double at_s;  // since the log was made
    LONG position;
    int file;  // 0 for the first file, 1 after the first rollover, ...
  };
  std::mutex mutex;
  Clock::time_point start = Clock::now();
  std::vector<Picture> pictures;
  std::wstring lastFile;
  int file = -1;

  static void OnWrite(const VARTEL_AVI_WRITE* w, void* context) {
    auto* self = static_cast<SampleLog*>(context);
    if (w->dwKind != VARTEL_AVI_WRITE_SAMPLE || w->hr != AVIERR_OK || w->cbSample == 0) return;
    const double at = std::chrono::duration<double>(Clock::now() - self->start).count();
    std::lock_guard lock(self->mutex);
    if (self->file < 0 || self->lastFile != w->szFile) {
      self->lastFile = w->szFile;
      ++self->file;
    }
    self->pictures.push_back({at, w->lPosition, self->file});
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) Fail(std::string("bad argument ") + argv[i]);
    args[argv[i] + 2] = argv[i + 1];
  }
  auto get = [&](const std::string& key, const std::string& fallback) {
    auto it = args.find(key);
    if (it != args.end()) return it->second;
    if (fallback.empty()) Fail("missing --" + key);
    return fallback;
  };
  const std::string display = get("display", ""), output = get("output", ""), codec = get("codec", "DIB");
  const std::string state = get("state", "recording");
  const int maxMb = static_cast<int>(std::strtol(get("max-mb", "1850").c_str(), nullptr, 10));
  if (maxMb < 1 || maxMb > 1850) Fail("--max-mb is 1 to 1850");
  const int fps = static_cast<int>(std::strtol(get("fps", "25").c_str(), nullptr, 10));
  if (fps < 1 || fps > 60) Fail("--fps is 1 to 60");
  const int crf = static_cast<int>(std::strtol(get("crf", "23").c_str(), nullptr, 10));
  if (crf < 0 || crf > 51) Fail("--crf is 0 to 51");
  const long milliseconds = std::strtol(get("milliseconds", "").c_str(), nullptr, 10);
  if (milliseconds <= 0) Fail("--milliseconds must be above 0");

  // The root window's id and size, from a connection of our own.
  const xcb_screen_t* screen = nullptr;
  if (Vartel::Platform::X11::ConnectToScreen(display.c_str(), &screen) == nullptr) {
    Fail("cannot connect to " + display);
  }
  const uint32_t root = screen->root;
  const int width = screen->width_in_pixels, height = screen->height_in_pixels;

  // The library opens the display named by DISPLAY.
  ::setenv("DISPLAY", display.c_str(), 1);
  HDC probe = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
  if (probe == nullptr) {
    std::printf("{\"unavailable\": \"CreateDCW(DISPLAY) returned null: no X11 backend or no server\"}\n");
    return 3;
  }
  DeleteDC(probe);

  AVICOMPRESSOPTIONS options{};
  options.fccType = streamtypeVIDEO;
  options.dwQuality = args.count("quality") != 0
                          ? static_cast<DWORD>(std::strtoul(args["quality"].c_str(), nullptr, 10))
                          : ICQUALITY_DEFAULT;
  MJPGSETTINGS mjpg = {{mmioFOURCC('M', 'J', 'P', 'G'), MJPGSETTINGS_VERSION, sizeof mjpg}, MJPG_SUBSAMPLING_420};
  H264SETTINGS h264 = {{mmioFOURCC('H', '2', '6', '4'), H264SETTINGS_VERSION, sizeof h264},
                       H264_MODE_YUV420,
                       H264_PRESET_VERYFAST,
                       H264_RC_CRF,
                       static_cast<DWORD>(crf),
                       23,
                       8000,
                       0};
  AVICOMPRESSOPTIONS* pOptions = nullptr;
  if (codec == "MJPG") {
    options.fccHandler = mjpg.hdr.fccHandler;
    options.lpParms = &mjpg;
    options.cbParms = sizeof mjpg;
    pOptions = &options;
  } else if (codec == "H264") {
    options.fccHandler = h264.hdr.fccHandler;
    options.lpParms = &h264;
    options.cbParms = sizeof h264;
    pOptions = &options;
  } else if (codec != "DIB") {
    Fail("unknown codec " + codec);
  }

  const std::wstring name(output.begin(), output.end());
  SampleLog samples;
  const DWORD cookie = VartelSubscribeAviWrites(VARTEL_AVI_WRITE_SAMPLES, &SampleLog::OnWrite, &samples);
  if (cookie == 0) Fail("VartelSubscribeAviWrites failed");
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  {
    Vartel::Multimedia::Video::Avi rec;
    HWND hWnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(root));
    if (rec.SetMaxFrameRate(60) != AVIERR_OK) Fail("SetMaxFrameRate failed");
    if (rec.InitAvi(name.c_str(), fps, width, height, 24, hWnd, pOptions, maxMb, true, false) != AVIERR_OK) {
      Fail("InitAvi failed");
    }
    if (rec.StartRec(L"") != AVIERR_OK) Fail("StartRec failed");
    if (state == "paused") rec.PauseRec();
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    rec.StopRec();
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu0;
  VartelUnsubscribeAviWrites(cookie);

  // The files of the chain: the name given, then "(n)" before its last four
  // characters, as the recorder numbers them.
  long long bytes = FileBytes(output);
  std::string files = "\"" + output + "\"";
  for (int n = 1; n <= samples.file; ++n) {
    std::string next = output;
    next.insert(next.size() >= 4 ? next.size() - 4 : next.size(), "(" + std::to_string(n) + ")");
    if (const long long more = FileBytes(next); more >= 0) bytes += more;
    files += ", \"" + next + "\"";
  }
  // The longest gap, where it ended (seconds into the recording), and the longest across a rollover.
  double longestGap = 0, longestGapAt = 0, longestRolloverGap = 0;
  for (size_t i = 1; i < samples.pictures.size(); ++i) {
    const double gap = samples.pictures[i].at_s - samples.pictures[i - 1].at_s;
    if (gap > longestGap) {
      longestGap = gap;
      longestGapAt = samples.pictures[i].at_s;
    }
    if (samples.pictures[i].file != samples.pictures[i - 1].file) {
      longestRolloverGap = std::max(longestRolloverGap, gap);
    }
  }
  std::printf(
      "{\"width\": %d, \"height\": %d, \"wall_s\": %.6f, \"cpu_s\": %.6f, \"bytes\": %lld, \"files\": [%s], "
      "\"written\": %zu, \"longest_gap_s\": %.6f, \"longest_gap_at_s\": %.3f, \"longest_rollover_gap_s\": %.6f}\n",
      width, height, wall, cpu, bytes, files.c_str(), samples.pictures.size(), longestGap, longestGapAt,
      longestRolloverGap);
  return 0;
}
