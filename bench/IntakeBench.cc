// Host frames into a file: AddBitmap(int, void*) with uncompressed frames, one
// new position per frame, beside the bound of the same machine and folder (one
// memcpy of the frame plus one write of it).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <vartel/multimedia/video/Avi.h>

#include "platform/env.h"

namespace {

// Counts every allocation of the process, the libraries' included.
std::atomic<long> g_allocations{0};

// A millisecond counter that the benchmark moves by hand: one frame interval per frame.
class SteppedClock : public Vartel::Platform::EnvWrapper {
 public:
  SteppedClock() : EnvWrapper(Vartel::Platform::Env::Default()) {}
  uint32_t MillisecondCounter() override { return m_ms; }
  void Advance(uint32_t ms) { m_ms += ms; }

 private:
  std::atomic<uint32_t> m_ms{0};
};

std::string Folder() {
  const char* dir = std::getenv("VARTEL_BENCH_DIR");
  return dir != nullptr ? dir : "/tmp";
}

// A fresh folder in Folder() for one benchmark's files, removed with all it
// holds: a recording that rolls over leaves numbered files beside its own.
class ScratchFolder {
 public:
  ScratchFolder() : m_path(Folder() + "/vartel-bench-XXXXXX") {
    if (::mkdtemp(m_path.data()) == nullptr) m_path = Folder();
  }
  ~ScratchFolder() {
    if (m_path == Folder()) return;
    if (DIR* d = ::opendir(m_path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") ::unlink((m_path + "/" + name).c_str());
      }
      ::closedir(d);
    }
    ::rmdir(m_path.c_str());
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Frames per file: files stay well below the 2 GiB that AVI 1.0 allows.
int FramesPerFile(size_t frameBytes) { return static_cast<int>((1500ull << 20) / frameBytes); }

void BM_AddBitmap(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const int stride = ((width * 24 + 31) / 32) * 4;
  std::vector<uint8_t> frame(static_cast<size_t>(stride) * height);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  SteppedClock clock;
  Vartel::Platform::ScopedEnv guard(&clock);
  const ScratchFolder folder;
  const std::string path = folder.File("intake.avi");
  const std::wstring wpath(path.begin(), path.end());
  const int perFile = FramesPerFile(frame.size());

  Vartel::Multimedia::Video::Avi rec;
  rec.InitAvi(wpath.c_str(), 25, width, height, 24, nullptr, nullptr, 1850, true, false);
  rec.StartRec(L"");
  int inFile = 0;
  long allocations = 0;
  long frames = 0;
  for (auto _ : state) {
    if (inFile == perFile) {
      state.PauseTiming();
      rec.InitAvi(wpath.c_str(), 25, width, height, 24, nullptr, nullptr, 1850, true, false);
      rec.StartRec(L"");
      inFile = 0;
      state.ResumeTiming();
    }
    clock.Advance(40);
    const long before = g_allocations.load(std::memory_order_relaxed);
    if (rec.AddBitmap(static_cast<int>(frame.size()), frame.data()) != AVIERR_OK) {
      state.SkipWithError("AddBitmap failed");
      break;
    }
    // The first frame of a recording makes the kept array; later ones must not allocate.
    if (inFile > 0) allocations += g_allocations.load(std::memory_order_relaxed) - before;
    ++inFile;
    ++frames;
  }
  rec.StopRec();
  state.SetBytesProcessed(frames * static_cast<long>(frame.size()));
  state.SetItemsProcessed(frames);
  state.counters["allocs/frame"] = benchmark::Counter(frames > 0 ? static_cast<double>(allocations) / frames : 0);
}

// The bound: copy the frame once (as the recorder keeps it) and write it once.
void BM_Bound(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const int stride = ((width * 24 + 31) / 32) * 4;
  std::vector<uint8_t> frame(static_cast<size_t>(stride) * height), copy(frame.size());
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  const ScratchFolder folder;
  const std::string path = folder.File("bound.raw");
  const int perFile = FramesPerFile(frame.size());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  off_t offset = 0;
  int inFile = 0;
  long frames = 0;
  for (auto _ : state) {
    if (inFile == perFile) {
      state.PauseTiming();
      ::close(fd);
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      offset = 0;
      inFile = 0;
      state.ResumeTiming();
    }
    std::memcpy(copy.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(copy.data());
    if (::pwrite(fd, frame.data(), frame.size(), offset) != static_cast<ssize_t>(frame.size())) {
      state.SkipWithError("write failed");
      break;
    }
    offset += static_cast<off_t>(frame.size());
    ++inFile;
    ++frames;
  }
  ::close(fd);
  state.SetBytesProcessed(frames * static_cast<long>(frame.size()));
  state.SetItemsProcessed(frames);
}

BENCHMARK(BM_AddBitmap)->Args({1280, 720})->Args({1920, 1080})->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_Bound)->Args({1280, 720})->Args({1920, 1080})->MinTime(3.0)->UseRealTime();

}  // namespace

// The replacements pair malloc with free throughout; the compiler cannot see
// that across the inlined static initialisers of the benchmark library.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
