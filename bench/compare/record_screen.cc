// The library's side of bench/compare/run for the screen: a recorder of the
// root window of an X display, at 25 frames per second, for a fixed time.
//
//   record_screen --display :N --output O --milliseconds T [--codec DIB|MJPG] [--quality 0..10000]
//                 [--state recording|paused]
//
// Prints one line of JSON: the screen's size, wall seconds and processor
// seconds (user and system, all threads) from InitAvi to the completed file,
// bytes of the output. When the platform has no display context for the
// display (no X11 backend, or no server), prints {"unavailable": ...} and
// exits with status 3.
#include <sys/resource.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <vartel/multimedia/video/Avi.h>
#include <vartel/platform/codec_settings.h>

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
  const long milliseconds = std::strtol(get("milliseconds", "").c_str(), nullptr, 10);
  if (milliseconds <= 0) Fail("--milliseconds must be above 0");

  // The root window's id and size, from a connection of our own.
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(display.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection)) Fail("cannot connect to " + display);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  const uint32_t root = it.data->root;
  const int width = it.data->width_in_pixels, height = it.data->height_in_pixels;
  xcb_disconnect(connection);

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
  AVICOMPRESSOPTIONS* pOptions = nullptr;
  if (codec == "MJPG") {
    options.fccHandler = mjpg.hdr.fccHandler;
    options.lpParms = &mjpg;
    options.cbParms = sizeof mjpg;
    pOptions = &options;
  } else if (codec != "DIB") {
    Fail("unknown codec " + codec);
  }

  const std::wstring name(output.begin(), output.end());
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  {
    Vartel::Multimedia::Video::Avi rec;
    HWND hWnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(root));
    if (rec.InitAvi(name.c_str(), 25, width, height, 24, hWnd, pOptions, 1850, true, false) != AVIERR_OK) {
      Fail("InitAvi failed");
    }
    if (rec.StartRec(L"") != AVIERR_OK) Fail("StartRec failed");
    if (state == "paused") rec.PauseRec();
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    rec.StopRec();
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu0;
  struct stat st {};
  const long long bytes = ::stat(output.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  std::printf("{\"width\": %d, \"height\": %d, \"wall_s\": %.6f, \"cpu_s\": %.6f, \"bytes\": %lld}\n", width, height,
              wall, cpu, bytes);
  return 0;
}
