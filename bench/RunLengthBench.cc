// Throughput of the PackBits coder on full-HD 24-bit frames.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include <vartel/data/compression/RunLength.h>

namespace {

using namespace Vartel::Data::Compression;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// Rows are packed without padding: 1920 * 3 = 5760 bytes each, 6,220,800 for the frame. The size_t
// operand keeps the product out of int.
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 3;

// A desktop-like capture: grey background, a taskbar, two white windows with
// rows of dark "text" pixels and coloured title bars, and a noisy photo inside
// one window. Mostly runs, with literal stretches where a real screen has them.
std::vector<uint8_t> ScreenFrame() {
  std::vector<uint8_t> frame(kFrameBytes);
  // The fixed seed gives the same picture on each call, so encoding and decoding are measured on
  // identical bytes.
  std::mt19937 gen(1);
  auto put = [&frame](int x, int y, uint8_t b, uint8_t g, uint8_t r) {
    uint8_t* p = &frame[(static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)) * 3];
    p[0] = b;
    p[1] = g;
    p[2] = r;
  };
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (y >= kHeight - 40) {
        put(x, y, 0x30, 0x30, 0x30);  // taskbar
      } else if (x >= 100 && x < 1100 && y >= 80 && y < 900) {
        if (y < 110) {
          // Three different byte values per pixel: to a coder that works on bytes, this flat
          // colour holds no runs.
          put(x, y, 0xC0, 0x70, 0x20);  // title bar
        } else if (x >= 600 && y >= 500) {
          // Green steps with x and blue is random, so neighbouring bytes seldom match and this
          // area codes mostly as literals.
          put(x, y, static_cast<uint8_t>(gen()), static_cast<uint8_t>(x), static_cast<uint8_t>(y));  // photo
        } else if (y % 20 < 12 && (x * 13 + y * 7) % 17 < 4) {
          // Dark pixels stand alone among white ones: in row 187 they fall at x = 102, 106, 110,
          // 114, then 119, which gives many short runs.
          put(x, y, 0x10, 0x10, 0x10);  // text
        } else {
          put(x, y, 0xFF, 0xFF, 0xFF);
        }
      } else if (x >= 1200 && x < 1800 && y >= 200 && y < 700) {
        if (y % 16 < 10 && (x * 5 + y * 3) % 11 < 3) {
          put(x, y, 0x00, 0x00, 0x00);
        } else {
          put(x, y, 0xF0, 0xF0, 0xF0);
        }
      } else {
        put(x, y, 0x6B, 0x6B, 0x6B);  // background
      }
    }
  }
  return frame;
}

void BM_EncodeScreenFrame(benchmark::State& state) {
  const std::vector<uint8_t> frame = ScreenFrame();
  // The encoder is not told the size of the output, so the buffer must hold the worst case before
  // the call.
  std::vector<uint8_t> out(RunLengthBound(frame.size()));
  size_t encoded = 0;
  for (auto _ : state) {
    encoded = EncodeRunLength(frame.data(), frame.size(), out.data());
    benchmark::DoNotOptimize(encoded);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
  // Input over output, so larger is better: 622,080 encoded bytes would give 10.
  state.counters["ratio"] = static_cast<double>(frame.size()) / static_cast<double>(encoded);
}
BENCHMARK(BM_EncodeScreenFrame);

void BM_DecodeScreenFrame(benchmark::State& state) {
  const std::vector<uint8_t> frame = ScreenFrame();
  std::vector<uint8_t> packed(RunLengthBound(frame.size()));
  // Encoding finishes before the resize, which then trims the buffer to the bytes written;
  // packed.size() is the exact input length for the decoder.
  packed.resize(EncodeRunLength(frame.data(), frame.size(), packed.data()));
  std::vector<uint8_t> out(frame.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(DecodeRunLength(packed.data(), packed.size(), out.data(), out.size()));
    benchmark::ClobberMemory();
  }
  // Counts decoded bytes, not packed ones, so the rate compares directly with the encoder's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_DecodeScreenFrame);

// A single-colour frame: the best case, bounded by the run scan.
void BM_EncodeFlatFrame(benchmark::State& state) {
  // A PackBits run covers at most 128 bytes, so even this frame needs 48,600 of them.
  const std::vector<uint8_t> frame(kFrameBytes, 0x6B);
  std::vector<uint8_t> out(RunLengthBound(frame.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(EncodeRunLength(frame.data(), frame.size(), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_EncodeFlatFrame);

// Random bytes: the worst case, all literal packets.
void BM_EncodeNoiseFrame(benchmark::State& state) {
  std::vector<uint8_t> frame(kFrameBytes);
  std::mt19937 gen(2);
  // Filled before the timed loop, so the generator's cost stays out of the result.
  for (uint8_t& b : frame) b = static_cast<uint8_t>(gen());
  std::vector<uint8_t> out(RunLengthBound(frame.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(EncodeRunLength(frame.data(), frame.size(), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_EncodeNoiseFrame);

}  // namespace
