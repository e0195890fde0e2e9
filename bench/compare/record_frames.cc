// The library's side of bench/compare/run for host frames: reads bottom-up
// 24-bit frames from a raw file (looping over it) and hands them to a recorder
// with AddBitmap, one new position per frame; or does the bound of that work;
// or sets a recorder up and leaves it idle.
//
//   record_frames --mode avi   --input F --width W --height H --frames N --output O
//                 [--codec DIB|MJPG|H264|H264RGB] [--quality 0..10000] [--preset 0..9]
//                 [--crf 0..51] [--threads N] [--tune 0|1] [--read-ahead 0|1]
//   record_frames --mode bound --input F --width W --height H --frames N --output O
//   record_frames --mode idle  --state paused|started --milliseconds T --width W --height H --output O
//
// Prints one line of JSON: frames, wall seconds, processor seconds (user and
// system, all threads, over the measured span only), bytes of the output.
//
// With --read-ahead 1 the driver is a host that reads the next frame on a
// thread of its own while AddBitmap takes the current one, as FFmpeg's command
// line reads ahead of its encoder threads; by default it reads and hands in
// frames one after another on one thread.
//
// The recorder places a frame by its millisecond counter, so the driver runs
// it on a stepped clock (through the platform's Env): frame i is handed in at
// 40 i + 20 ms, the middle of position i at 25 frames per second. The pacing
// clock stands still, so the capture loop's repeat of the kept frame is never
// due: every picture written is one the host handed in.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vartel/multimedia/video/Avi.h>
#include <vartel/platform/codec_settings.h>

#include "platform/env.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kWritePiece = 256 * 1024;

// A millisecond counter that the driver sets for each frame. The recorder
// gets no capture thread: every position is the host's, so that the file holds
// exactly the frames handed in (no repeat of a kept frame can take a position
// first), and there is no rollover (the files stay below the size limit).
class SteppedClock : public Vartel::Platform::EnvWrapper {
 public:
  SteppedClock() : EnvWrapper(Vartel::Platform::Env::Default()) {}
  uint32_t MillisecondCounter() override { return m_ms.load(); }
  HRESULT OnCall(Vartel::Platform::Op op) override {
    return op == Vartel::Platform::Op::RunThread ? 1 : EnvWrapper::OnCall(op);
  }
  void Set(uint32_t ms) { m_ms.store(ms); }

 private:
  std::atomic<uint32_t> m_ms{0};
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long long FileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "record_frames: %s\n", message.c_str());
  std::exit(1);
}

struct Args {
  std::map<std::string, std::string> values;
  std::string Get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    if (it != values.end()) return it->second;
    if (fallback.empty()) Fail("missing --" + key);
    return fallback;
  }
  long Number(const std::string& key, const std::string& fallback = "") const {
    const std::string text = Get(key, fallback);
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0') Fail("--" + key + " is not a number: " + text);
    return value;
  }
};

Args Parse(int argc, char** argv) {
  Args args;
  // Pairs of "--name value".
  for (int i = 1; i < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0 || i + 1 == argc) Fail(std::string("bad argument ") + argv[i]);
    args.values[argv[i] + 2] = argv[i + 1];
  }
  return args;
}

// A byte buffer on a cache-line boundary, as FFmpeg's and OpenCV's buffers
// are. The kernel copies a read into a destination 16 bytes off a line more
// than twice as slowly on some processors (AMD Zen among them), which would
// charge this driver's own reading of the input to the library's row.
class AlignedBytes {
 public:
  explicit AlignedBytes(size_t size)
      : m_data(static_cast<uint8_t*>(std::aligned_alloc(kAlign, (size + kAlign - 1) / kAlign * kAlign))) {
    if (m_data == nullptr) Fail("out of memory");
    std::memset(m_data, 0, size);
  }
  ~AlignedBytes() { std::free(m_data); }
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;
  uint8_t* data() const { return m_data; }

 private:
  static constexpr size_t kAlign = 64;
  uint8_t* m_data;
};

// The frames of the input file, read one at a time as the frame loop asks.
class FrameSource {
 public:
  FrameSource(const std::string& path, size_t frameBytes) : m_frameBytes(frameBytes), m_buffer(frameBytes) {
    m_fd = ::open(path.c_str(), O_RDONLY);
    if (m_fd < 0) Fail("cannot open " + path);
    const long long bytes = FileBytes(path);
    m_count = bytes > 0 ? static_cast<size_t>(bytes) / frameBytes : 0;
    if (m_count == 0) Fail(path + " holds no whole frame");
  }
  ~FrameSource() { ::close(m_fd); }
  uint8_t* Read(size_t n) {
    const off_t offset = static_cast<off_t>((n % m_count) * m_frameBytes);
    size_t done = 0;
    while (done < m_frameBytes) {
      const ssize_t got = ::pread(m_fd, m_buffer.data() + done, m_frameBytes - done, offset + static_cast<off_t>(done));
      if (got <= 0) Fail("cannot read a frame");
      done += static_cast<size_t>(got);
    }
    return m_buffer.data();
  }

 private:
  int m_fd;
  size_t m_frameBytes;
  size_t m_count;
  AlignedBytes m_buffer;
};

// The frames of the input file, each read on a thread of its own while the
// one before it is handed in: two buffers, one being filled while the other is
// in use.
class ReadAhead {
 public:
  ReadAhead(const std::string& path, size_t frameBytes, long frames)
      : m_sources{FrameSource(path, frameBytes), FrameSource(path, frameBytes)}, m_frames(frames) {
    m_thread = std::thread([this] { Run(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Frame n, once it is read; frame n - 1's buffer goes back to the reader.
  uint8_t* Get(long n) {
    std::unique_lock lock(m_mutex);
    m_taken = n;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_read > n; });
    return m_frame[n % 2];
  }

 private:
  void Run() {
    for (long n = 0; n < m_frames; ++n) {
      {
        // Buffer n % 2 is free once frame n - 2 has been given back, which is
        // when frame n - 1 is asked for.
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stop || n < 2 || m_taken >= n - 1; });
        if (m_stop) return;
      }
      uint8_t* frame = m_sources[n % 2].Read(static_cast<size_t>(n));
      {
        std::lock_guard lock(m_mutex);
        m_frame[n % 2] = frame;
        m_read = n + 1;
      }
      m_changed.notify_all();
    }
  }

  FrameSource m_sources[2];
  long m_frames;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  uint8_t* m_frame[2] = {nullptr, nullptr};
  long m_read = 0;    // frames read so far
  long m_taken = -1;  // the frame last asked for
  bool m_stop = false;
  std::thread m_thread;
};

void Report(long frames, double wall, double cpu, long long bytes) {
  std::printf("{\"frames\": %ld, \"wall_s\": %.6f, \"cpu_s\": %.6f, \"bytes\": %lld}\n", frames, wall, cpu, bytes);
}

int RunAvi(const Args& args) {
  const int width = static_cast<int>(args.Number("width")), height = static_cast<int>(args.Number("height"));
  const long frames = args.Number("frames");
  const std::string output = args.Get("output"), codec = args.Get("codec", "DIB");
  const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
  const size_t frameBytes = stride * static_cast<size_t>(height);
  const bool readAhead = args.Number("read-ahead", "0") != 0;

  AVICOMPRESSOPTIONS options{};
  options.fccType = streamtypeVIDEO;
  options.dwQuality =
      args.values.count("quality") != 0 ? static_cast<DWORD>(args.Number("quality")) : ICQUALITY_DEFAULT;
  MJPGSETTINGS mjpg = {{mmioFOURCC('M', 'J', 'P', 'G'), MJPGSETTINGS_VERSION, sizeof mjpg},
                       MJPG_SUBSAMPLING_420,
                       static_cast<DWORD>(args.Number("threads", "0"))};
  H264SETTINGS h264 = {{mmioFOURCC('H', '2', '6', '4'), H264SETTINGS_VERSION, sizeof h264},
                       codec == "H264RGB" ? H264_MODE_LOSSLESS_RGB : H264_MODE_YUV420,
                       static_cast<DWORD>(args.Number("preset", "2")),
                       H264_RC_CRF,
                       static_cast<DWORD>(args.Number("crf", "23")),
                       23,
                       8000,
                       static_cast<DWORD>(args.Number("threads", "0")),
                       static_cast<DWORD>(args.Number("tune", "0"))};
  AVICOMPRESSOPTIONS* pOptions = &options;
  if (codec == "DIB") {
    pOptions = nullptr;
  } else if (codec == "MJPG") {
    options.fccHandler = mjpg.hdr.fccHandler;
    options.lpParms = &mjpg;
    options.cbParms = sizeof mjpg;
  } else if (codec == "H264" || codec == "H264RGB") {
    options.fccHandler = h264.hdr.fccHandler;
    options.lpParms = &h264;
    options.cbParms = sizeof h264;
  } else {
    Fail("unknown codec " + codec);
  }

  SteppedClock clock;
  Vartel::Platform::ScopedEnv guard(&clock);
  const std::wstring name(output.begin(), output.end());
  double cpu = 0, wall = 0;
  {
    Vartel::Multimedia::Video::Avi rec;
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    std::unique_ptr<FrameSource> source;
    std::unique_ptr<ReadAhead> ahead;
    if (readAhead) {
      ahead = std::make_unique<ReadAhead>(args.Get("input"), frameBytes, frames);
    } else {
      source = std::make_unique<FrameSource>(args.Get("input"), frameBytes);
    }
    if (rec.InitAvi(name.c_str(), 25, width, height, 24, nullptr, pOptions, 1850, true, false) != AVIERR_OK) {
      Fail("InitAvi failed");
    }
    if (rec.StartRec(L"") != AVIERR_OK) Fail("StartRec failed");
    for (long i = 0; i < frames; ++i) {
      uint8_t* frame = readAhead ? ahead->Get(i) : source->Read(static_cast<size_t>(i));
      clock.Set(static_cast<uint32_t>(40 * i + 20));
      if (rec.AddBitmap(static_cast<int>(frameBytes), frame) != AVIERR_OK) Fail("AddBitmap failed");
    }
    rec.StopRec();
    wall = Since(start);
    cpu = CpuSeconds() - cpu0;
  }
  Report(frames, wall, cpu, FileBytes(output));
  return 0;
}

// The bound of the uncompressed work: read the frame, copy it once (as the
// recorder keeps the last frame), write it once, in writes of 256 KiB as the
// library and FFmpeg write (one write of a whole frame costs the kernel more:
// it backs a large write with large page-cache folios, which take this
// machine's kernel several times longer to allocate).
int RunBound(const Args& args) {
  const int width = static_cast<int>(args.Number("width")), height = static_cast<int>(args.Number("height"));
  const long frames = args.Number("frames");
  const std::string output = args.Get("output");
  const size_t frameBytes = ((static_cast<size_t>(width) * 3 + 3) & ~size_t{3}) * static_cast<size_t>(height);
  FrameSource source(args.Get("input"), frameBytes);
  AlignedBytes copy(frameBytes);

  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Fail("cannot create " + output);
  off_t offset = 0;
  for (long i = 0; i < frames; ++i) {
    uint8_t* frame = source.Read(static_cast<size_t>(i));
    std::memcpy(copy.data(), frame, frameBytes);
    asm volatile("" : : "r"(copy.data()) : "memory");
    for (size_t done = 0; done < frameBytes;) {
      const size_t piece = std::min(frameBytes - done, kWritePiece);
      if (::pwrite(fd, frame + done, piece, offset) != static_cast<ssize_t>(piece)) Fail("write failed");
      offset += static_cast<off_t>(piece);
      done += piece;
    }
  }
  if (::close(fd) != 0) Fail("close failed");
  const double wall = Since(start), cpu = CpuSeconds() - cpu0;
  Report(frames, wall, cpu, FileBytes(output));
  return 0;
}

// A recorder of host frames, set up and then paused, or started with no frame
// handed in: only its capture thread's 10 ms polling runs.
int RunIdle(const Args& args) {
  const int width = static_cast<int>(args.Number("width")), height = static_cast<int>(args.Number("height"));
  const std::string output = args.Get("output"), state = args.Get("state");
  const double seconds = static_cast<double>(args.Number("milliseconds")) / 1000.0;
  if (state != "paused" && state != "started") Fail("--state is paused or started");
  const std::wstring name(output.begin(), output.end());
  Vartel::Multimedia::Video::Avi rec;
  if (rec.InitAvi(name.c_str(), 25, width, height, 24, nullptr, nullptr, 1850, true, false) != AVIERR_OK) {
    Fail("InitAvi failed");
  }
  if (rec.StartRec(L"") != AVIERR_OK) Fail("StartRec failed");
  if (state == "paused") rec.PauseRec();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = Since(start), cpu = CpuSeconds() - cpu0;
  rec.StopRec();
  Report(0, wall, cpu, FileBytes(output));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = Parse(argc, argv);
  const std::string mode = args.Get("mode");
  if (mode == "avi") return RunAvi(args);
  if (mode == "bound") return RunBound(args);
  if (mode == "idle") return RunIdle(args);
  Fail("unknown mode " + mode);
}
