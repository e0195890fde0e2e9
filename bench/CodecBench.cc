// Compressor throughput: frames per second on one core and bytes per frame
// for each installed compressor at 1280x720 and 1920x1080, 24 bits, with the
// file's writing left out (a sink that only counts). The bound for MJPG is
// libjpeg-turbo's own encoder on the same frames with nothing around it.
// MJPG also runs on its automatic thread count, timed by the wall clock (the
// CPU column is the whole process's), and BM_MjpgThreads sets frame sizes
// against thread counts: where threads start to pay. BM_H264AutoThreads runs
// H.264 at its defaults (wall time), and BM_Yuv420Convert its 4:2:0
// conversion alone at 1080p by input depth and thread count.
//
//   CodecBench                          the benchmarks
//   CodecBench --dump-frames=PREFIX     writes the frames as raw top-down
//                                       bgr24 to PREFIX-WxH.bgr (for FFmpeg's
//                                       command line, see codec_compare.sh)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <vartel/platform/codec_settings.h>

#include "platform/codecs/av_encoder.h"
#include "platform/codecs/registry.h"

// Last: jpeglib.h defines TRUE and FALSE as macros.
#include <jpeglib.h>

namespace Codecs = Vartel::Platform::Codecs;

namespace {

constexpr int kFrames = 16;  // distinct pictures, cycled

// A natural-looking moving picture: gradients, soft shapes, light lines, noise.
std::vector<uint8_t> Picture(int width, int height, int n) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 3);
  uint32_t noise = 12345u + static_cast<uint32_t>(n) * 7919u;
  const double cx = width * (0.3 + 0.01 * n), cy = height * 0.55, r = height * 0.22;
  const double bx0 = width / 8.0 + 3 * n, by0 = height / 6.0, bx1 = bx0 + width / 4.0, by1 = by0 + height / 4.0;
  auto inside = [](double d) { return std::clamp(0.5 + d / 3.0, 0.0, 1.0); };
  auto mix = [](double a, double b, double w) { return a + (b - a) * w; };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double b = 60 + 120.0 * x / width, g = 70 + 110.0 * y / height;
      double red = 100 + 40.0 * std::sin((x + 2 * n) * 0.05) * std::cos(y * 0.04);
      const double box = inside(std::min({x - bx0, bx1 - x, y - by0, by1 - y}));
      b = mix(b, 70, box), g = mix(g, 90, box), red = mix(red, 170, box);
      const double disc = inside(r - std::hypot(x - cx, y - cy));
      b = mix(b, 170, disc), g = mix(g, 160 - 0.3 * (y - cy), disc), red = mix(red, 80, disc);
      if ((y + n) % 37 == 0 && x % 50 < 40) b += 40, g += 40, red += 40;
      noise = noise * 1664525u + 1013904223u;
      const int jitter = static_cast<int>((noise >> 24) % 5) - 2;
      uint8_t* p = &out[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = static_cast<uint8_t>(std::clamp(b + jitter, 0.0, 255.0));
      p[1] = static_cast<uint8_t>(std::clamp(g + jitter, 0.0, 255.0));
      p[2] = static_cast<uint8_t>(std::clamp(red + jitter, 0.0, 255.0));
    }
  }
  return out;
}

// The frames of one size, as a recorder hands them in: bottom-up 24-bit DIBs.
struct FrameSet {
  int width, height;
  size_t stride;
  std::vector<std::vector<uint8_t>> dibs;
};

const FrameSet& Frames(int width, int height) {
  static std::vector<std::unique_ptr<FrameSet>> sets;
  for (const auto& s : sets) {
    if (s->width == width && s->height == height) return *s;
  }
  auto set = std::make_unique<FrameSet>();
  set->width = width;
  set->height = height;
  set->stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
  for (int n = 0; n < kFrames; ++n) {
    const std::vector<uint8_t> top = Picture(width, height, n);
    std::vector<uint8_t> dib(set->stride * height);
    for (int y = 0; y < height; ++y) {
      std::memcpy(&dib[set->stride * (height - 1 - y)], &top[static_cast<size_t>(y) * width * 3],
                  static_cast<size_t>(width) * 3);
    }
    set->dibs.push_back(std::move(dib));
  }
  sets.push_back(std::move(set));
  return *sets.back();
}

// Counts what a compressor writes.
class CountingSink final : public Codecs::SampleSink {
 public:
  HRESULT SetFormat(const void*, size_t, FOURCC, bool) override { return AVIERR_OK; }
  HRESULT WriteSample(uint32_t, const void*, size_t size, bool) override {
    bytes += size;
    ++samples;
    return AVIERR_OK;
  }
  bool GetRate(uint32_t* scale, uint32_t* rate) override {
    *scale = 1;
    *rate = 30;
    return true;
  }
  uint64_t bytes = 0;
  uint64_t samples = 0;
};

template <typename T>
std::vector<uint8_t> Block(const T& record) {
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  return std::vector<uint8_t>(p, p + sizeof record);
}

// Runs one compressor over the frames; every frame goes to the next position.
void RunCompressor(benchmark::State& state, FOURCC handler, const std::vector<uint8_t>& block) {
  const FrameSet& frames = Frames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const Codecs::CompressorInfo* info = Codecs::FindCompressor(handler);
  if (info == nullptr) {
    state.SkipWithError("compressor not installed");
    return;
  }
  Codecs::CompressorConfig config;
  config.options.fccType = streamtypeVIDEO;
  config.options.fccHandler = handler;
  config.options.dwQuality = ICQUALITY_DEFAULT;
  if (Codecs::ParseSettings(*info, block.data(), block.size(), &config.settings) != AVIERR_OK) {
    state.SkipWithError("bad settings");
    return;
  }
  std::unique_ptr<Codecs::Compressor> compressor;
  CountingSink sink;
  BITMAPINFOHEADER bih{};
  bih.biSize = sizeof bih;
  bih.biWidth = frames.width;
  bih.biHeight = frames.height;
  bih.biPlanes = 1;
  bih.biBitCount = 24;
  if (info->make(config, &compressor) != AVIERR_OK || compressor->SetFormat(&bih, sizeof bih, &sink) != AVIERR_OK) {
    state.SkipWithError("cannot make the compressor");
    return;
  }
  uint32_t position = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& frame = frames.dibs[position % kFrames];
    if (compressor->Write(position, frame.data(), frame.size(), &sink) != AVIERR_OK) {
      state.SkipWithError("write failed");
      break;
    }
    ++position;
  }
  compressor->Flush(&sink);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(position), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = sink.samples > 0 ? static_cast<double>(sink.bytes) / sink.samples : 0;
}

std::vector<uint8_t> MjpgBlock(DWORD threads) {
  const MJPGSETTINGS s = {
      {mmioFOURCC('M', 'J', 'P', 'G'), MJPGSETTINGS_VERSION, sizeof s}, MJPG_SUBSAMPLING_420, threads};
  return Block(s);
}

// One thread: the single-piece path.
void BM_Mjpg(benchmark::State& state) { RunCompressor(state, mmioFOURCC('M', 'J', 'P', 'G'), MjpgBlock(1)); }

// The defaults: threads by the processor count.
void BM_MjpgAutoThreads(benchmark::State& state) { RunCompressor(state, mmioFOURCC('M', 'J', 'P', 'G'), {}); }

// Width, height and thread count (0: automatic).
void BM_MjpgThreads(benchmark::State& state) {
  RunCompressor(state, mmioFOURCC('M', 'J', 'P', 'G'), MjpgBlock(static_cast<DWORD>(state.range(2))));
}

// H.264 at the veryfast preset and CRF 23 on one thread, in the given mode.
void RunH264(benchmark::State& state, DWORD mode) {
  const H264SETTINGS s = {{mmioFOURCC('H', '2', '6', '4'), H264SETTINGS_VERSION, sizeof s},
                          mode,
                          H264_PRESET_VERYFAST,
                          H264_RC_CRF,
                          23,
                          23,
                          8000,
                          1};
  RunCompressor(state, s.hdr.fccHandler, Block(s));
}

void BM_H264(benchmark::State& state) { RunH264(state, H264_MODE_YUV420); }
void BM_H264LosslessRgb(benchmark::State& state) { RunH264(state, H264_MODE_LOSSLESS_RGB); }

// The defaults: the encoder's threads by the processor count, each frame
// converted on the helper thread while the previous one is coded. Wall time.
void BM_H264AutoThreads(benchmark::State& state) { RunCompressor(state, mmioFOURCC('H', '2', '6', '4'), {}); }

// The 4:2:0 conversion alone at 1080p: bits per pixel of the frames handed in
// (16, 24, 32) and libswscale's thread count.
void BM_Yuv420Convert(benchmark::State& state) {
  const FrameSet& frames = Frames(1920, 1080);
  const int bits = static_cast<int>(state.range(0));
  BITMAPINFOHEADER bih{};
  bih.biSize = sizeof bih;
  bih.biWidth = frames.width;
  bih.biHeight = frames.height;
  bih.biPlanes = 1;
  bih.biBitCount = static_cast<WORD>(bits);
  Codecs::FrameFormat in;
  auto converter = Codecs::ParseFrameFormat(&bih, sizeof bih, &in) == AVIERR_OK
                       ? Codecs::Yuv420Converter::Make(in, static_cast<int>(state.range(1)))
                       : nullptr;
  if (converter == nullptr) {
    state.SkipWithError("no converter");
    return;
  }
  // The first picture in the wanted depth.
  std::vector<uint8_t> dib(in.frameSize);
  for (int y = 0; y < frames.height; ++y) {
    const uint8_t* src = frames.dibs[0].data() + frames.stride * y;
    uint8_t* dst = dib.data() + in.stride * y;
    for (int x = 0; x < frames.width; ++x, src += 3) {
      if (bits == 16) {
        const int v = ((src[2] >> 3) << 10) | ((src[1] >> 3) << 5) | (src[0] >> 3);
        dst[2 * x] = static_cast<uint8_t>(v), dst[2 * x + 1] = static_cast<uint8_t>(v >> 8);
      } else {
        std::memcpy(dst + x * (bits / 8), src, 3);
      }
    }
  }
  const int strides[3] = {frames.width, frames.width / 2, frames.width / 2};
  std::vector<uint8_t> planes[3] = {std::vector<uint8_t>(static_cast<size_t>(frames.width) * frames.height),
                                    std::vector<uint8_t>(static_cast<size_t>(strides[1]) * frames.height / 2),
                                    std::vector<uint8_t>(static_cast<size_t>(strides[2]) * frames.height / 2)};
  uint8_t* const data[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
  for (auto _ : state) {
    if (!converter->Convert(dib.data(), data, strides)) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(planes[0].data());
  }
}

void BM_Zmbv(benchmark::State& state) {
  const ZMBVSETTINGS s = {{mmioFOURCC('Z', 'M', 'B', 'V'), ZMBVSETTINGS_VERSION, sizeof s}, 6, 1, 300};
  RunCompressor(state, s.hdr.fccHandler, Block(s));
}

// The bound: libjpeg-turbo alone, same settings as MJPG's defaults (quality
// 85, 4:2:0, accurate DCT, standard tables), same bottom-up frames read
// through row pointers, into a buffer kept from frame to frame.
void BM_LibjpegTurboBound(benchmark::State& state) {
  const FrameSet& frames = Frames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  cinfo.image_width = static_cast<JDIMENSION>(frames.width);
  cinfo.image_height = static_cast<JDIMENSION>(frames.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  std::vector<unsigned char> buffer(static_cast<size_t>(frames.width) * frames.height * 3);
  std::vector<JSAMPROW> rows(static_cast<size_t>(frames.height));
  uint64_t bytes = 0, count = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& dib = frames.dibs[count % kFrames];
    unsigned char* out = buffer.data();
    unsigned long size = buffer.size();
    jpeg_mem_dest(&cinfo, &out, &size);
    jpeg_start_compress(&cinfo, TRUE);
    for (int y = 0; y < frames.height; ++y) {
      rows[y] = const_cast<JSAMPROW>(dib.data() + frames.stride * (frames.height - 1 - y));
    }
    while (cinfo.next_scanline < cinfo.image_height) {
      jpeg_write_scanlines(&cinfo, rows.data() + cinfo.next_scanline, cinfo.image_height - cinfo.next_scanline);
    }
    jpeg_finish_compress(&cinfo);
    bytes += size;
    ++count;
  }
  jpeg_destroy_compress(&cinfo);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = count > 0 ? static_cast<double>(bytes) / count : 0;
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
}

// Wall time for compressors that may run on several threads.
void ThreadedSizes(benchmark::internal::Benchmark* b) {
  Sizes(b);
  b->UseRealTime();
}

void SizesAndThreads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "threads"});
  for (auto [w, h] : {std::pair{320, 240}, std::pair{480, 270}, std::pair{640, 360}, std::pair{640, 480},
                      std::pair{960, 540}, std::pair{1280, 720}, std::pair{1920, 1080}}) {
    for (int threads : {0, 1, 2, 4, 8}) b->Args({w, h, threads});
  }
  b->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
}

BENCHMARK(BM_LibjpegTurboBound)->Apply(Sizes);
BENCHMARK(BM_Mjpg)->Apply(ThreadedSizes);
BENCHMARK(BM_MjpgAutoThreads)->Apply(ThreadedSizes);
BENCHMARK(BM_MjpgThreads)->Apply(SizesAndThreads);
BENCHMARK(BM_H264)->Apply(Sizes);
BENCHMARK(BM_H264AutoThreads)->Apply(ThreadedSizes);
BENCHMARK(BM_Yuv420Convert)
    ->ArgNames({"bits", "threads"})
    ->ArgsProduct({{16, 24, 32}, {1, 2, 4}})
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_H264LosslessRgb)->Apply(Sizes);
BENCHMARK(BM_Zmbv)->Apply(Sizes);

bool DumpFrames(const std::string& prefix) {
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    const std::string path = prefix + "-" + std::to_string(w) + "x" + std::to_string(h) + ".bgr";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    for (int n = 0; n < kFrames; ++n) {
      const std::vector<uint8_t> top = Picture(w, h, n);
      std::fwrite(top.data(), 1, top.size(), f);
    }
    if (std::fclose(f) != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dump = "--dump-frames=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], dump.c_str(), dump.size()) == 0) return DumpFrames(argv[i] + dump.size()) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
