// A host that records a window: the window given on the command line (on
// Windows its handle, an HWND; elsewhere its X window id, as xwininfo prints
// it; decimal or 0x hex), for N seconds, into OUT.avi, at the window's size
// rounded down to even sides. The recorder's own thread grabs the window at
// the frame rate.
#include <vartel/multimedia/video/Avi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 4) {
#if defined(_WIN32)
    std::fprintf(stderr, "usage: %s HWND SECONDS OUT.avi\n(HWND: the window's handle, decimal or 0x hex)\n", argv[0]);
#else
    std::fprintf(stderr, "usage: %s WINDOW-ID SECONDS OUT.avi\n(WINDOW-ID: an X window id, decimal or 0x hex)\n",
                 argv[0]);
#endif
    return 2;
  }
  const auto window = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::strtoul(argv[1], nullptr, 0)));
  const std::string name = argv[3];
  const std::wstring file(name.begin(), name.end());

  RECT rc{};
  if (!GetWindowRect(window, &rc) || rc.right - rc.left < 2 || rc.bottom - rc.top < 2) {
    std::fprintf(stderr, "no window %s on the display\n", argv[1]);
    return 1;
  }
  const int width = (rc.right - rc.left) & ~1, height = (rc.bottom - rc.top) & ~1;

  Vartel::Multimedia::Video::Avi recorder;
  HRESULT hr = recorder.InitAvi(file.c_str(), 10, width, height, 24, window, nullptr, 500, true, false);
  if (hr == AVIERR_OK) hr = recorder.StartRec(L"");
  if (hr == AVIERR_OK) std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
  recorder.StopRec();
  if (hr != AVIERR_OK) {
    std::fprintf(stderr, "recording failed: 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("wrote %s\n", name.c_str());
  return 0;
}
