// Cost of one grab of the whole 1920 x 1080 screen into the recorder's
// bitmap, beside the least any grab can cost on the same server in the same
// run: one shared-memory image request of the same area and one copy of its
// pixels. Starts its own Xvfb.
//
// Counters: ms_per_grab (wall clock), cpu_ms_per_grab (this process),
// x_bound (ms_per_grab over the bound's), core_pct_at_25fps (share of one core
// the library's own work takes at 25 grabs a second).
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <vartel/platform/gdi.h>

#include "platform/x11/xcb_util.h"
#include "support/XvfbServer.h"

namespace {

namespace X11 = Vartel::Platform::X11;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

double g_boundMs = 0;  // the bound's wall-clock time per request, once measured

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Times the loop body per iteration and reports the counters.
class Meter {
 public:
  explicit Meter(benchmark::State& state) : m_state(state), m_wall(WallSeconds()), m_cpu(CpuSeconds()) {}
  ~Meter() {
    const double n = static_cast<double>(m_state.iterations());
    if (n == 0) return;
    const double wallMs = (WallSeconds() - m_wall) * 1e3 / n;
    const double cpuMs = (CpuSeconds() - m_cpu) * 1e3 / n;
    m_state.counters["ms_per_grab"] = wallMs;
    m_state.counters["cpu_ms_per_grab"] = cpuMs;
    m_state.counters["core_pct_at_25fps"] = cpuMs * 25 / 1000 * 100;
    if (m_isBound) {
      g_boundMs = wallMs;
    } else if (g_boundMs > 0) {
      m_state.counters["x_bound"] = wallMs / g_boundMs;
    }
  }
  void MarkBound() { m_isBound = true; }

 private:
  benchmark::State& m_state;
  double m_wall, m_cpu;
  bool m_isBound = false;
};

void BM_BoundShmRequestAndCopy(benchmark::State& state) {
  const xcb_screen_t* screen = nullptr;
  const X11::Connection connection = X11::ConnectToScreen(nullptr, &screen);
  if (connection == nullptr) {
    state.SkipWithError("no X server");
    return;
  }
  xcb_connection_t* c = connection.get();
  const xcb_window_t root = screen->root;
  const size_t bytes = size_t{kWidth} * kHeight * 4;
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  const X11::Error error(xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<uint32_t>(id), 0)));
  void* shm = shmat(id, nullptr, 0);
  shmctl(id, IPC_RMID, nullptr);
  if (error != nullptr || shm == reinterpret_cast<void*>(-1)) {
    state.SkipWithError("the server does not attach shared memory");
    return;
  }
  std::vector<uint8_t> result(bytes);
  {
    Meter meter(state);
    meter.MarkBound();
    for (auto _ : state) {
      X11::TakeReply(c, xcb_shm_get_image_reply,
                     xcb_shm_get_image(c, root, 0, 0, kWidth, kHeight, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0));
      std::memcpy(result.data(), shm, bytes);
      benchmark::DoNotOptimize(result.data());
      benchmark::ClobberMemory();
    }
  }
  const X11::Error detached(xcb_request_check(c, xcb_shm_detach_checked(c, seg)));
  shmdt(shm);
}

// One recorder-like grab: the whole screen stretched into a DIB section
// selected into a memory context, as the capture loop does it.
void BM_GrabWholeScreen(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int bitCount = static_cast<int>(state.range(2));
  HDC screen = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = static_cast<WORD>(bitCount);
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(mem, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (screen == nullptr || mem == nullptr || bmp == nullptr) {
    state.SkipWithError("no display context or bitmap");
    return;
  }
  HGDIOBJ previous = SelectObject(mem, bmp);
  // The first grab makes the shared-memory segment; it is not what a
  // recording pays per frame.
  StretchBlt(mem, 0, 0, width, height, screen, 0, 0, kWidth, kHeight, SRCCOPY | CAPTUREBLT);
  {
    Meter meter(state);
    for (auto _ : state) {
      if (!StretchBlt(mem, 0, 0, width, height, screen, 0, 0, kWidth, kHeight, SRCCOPY | CAPTUREBLT)) {
        state.SkipWithError("the grab failed");
        break;
      }
      benchmark::DoNotOptimize(bits);
      benchmark::ClobberMemory();
    }
  }
  SelectObject(mem, previous);
  DeleteObject(bmp);
  DeleteDC(mem);
  DeleteDC(screen);
}

BENCHMARK(BM_BoundShmRequestAndCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrabWholeScreen)
    ->Args({1280, 720, 24})
    ->Args({1920, 1080, 24})
    ->Args({1920, 1080, 32})
    ->ArgNames({"w", "h", "bits"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!Vartel::Testing::XvfbServer::Installed()) {
    std::fprintf(stderr, "Xvfb is not installed\n");
    return 1;
  }
  Vartel::Testing::XvfbServer server("1920x1080x24");
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
