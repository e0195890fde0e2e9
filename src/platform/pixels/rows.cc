#include "platform/pixels/rows.h"

#include "platform/pixels/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VARTEL_PIXELS_X86 1
#endif

namespace Vartel::Platform::Pixels {
namespace {

// Widens a 5- or 6-bit channel to 8 bits, so that full scale stays full scale.
inline uint8_t Widen5(uint32_t v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }
inline uint8_t Widen6(uint32_t v) { return static_cast<uint8_t>((v << 2) | (v >> 4)); }

// BT.601 in limited range, in 16-bit fixed point: luma spans 219 steps, the
// chroma 224. Each chroma triple sums to zero, so grey stays at 128, and no
// result leaves 16..235 (luma) or 16..240 (chroma): nothing needs clamping.
constexpr int kYr = 16829, kYg = 33039, kYb = 6416;
constexpr int kUr = -9714, kUg = -19070, kUb = 28784;
constexpr int kVr = 28784, kVg = -24103, kVb = -4681;
constexpr int kLumaBias = (16 << 16) + (1 << 15);
// Chroma takes the sum of four pixels: two more bits.
constexpr int kChromaBias = (128 << 18) + (1 << 17);

// Plain code the compiler vectorises: each step reads a 2 x 2 block.
inline __attribute__((always_inline)) void BgrxPairs(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
                                                     int pairs, uint8_t* __restrict y0, uint8_t* __restrict y1,
                                                     uint8_t* __restrict u, uint8_t* __restrict v) {
  for (int i = 0; i < pairs; ++i) {
    const uint8_t* a = top + 8 * i;
    const uint8_t* c = bottom + 8 * i;
    const int b0 = a[0], g0 = a[1], r0 = a[2], b1 = a[4], g1 = a[5], r1 = a[6];
    const int b2 = c[0], g2 = c[1], r2 = c[2], b3 = c[4], g3 = c[5], r3 = c[6];
    y0[2 * i] = static_cast<uint8_t>((kYr * r0 + kYg * g0 + kYb * b0 + kLumaBias) >> 16);
    y0[2 * i + 1] = static_cast<uint8_t>((kYr * r1 + kYg * g1 + kYb * b1 + kLumaBias) >> 16);
    y1[2 * i] = static_cast<uint8_t>((kYr * r2 + kYg * g2 + kYb * b2 + kLumaBias) >> 16);
    y1[2 * i + 1] = static_cast<uint8_t>((kYr * r3 + kYg * g3 + kYb * b3 + kLumaBias) >> 16);
    const int r = r0 + r1 + r2 + r3, g = g0 + g1 + g2 + g3, b = b0 + b1 + b2 + b3;
    u[i] = static_cast<uint8_t>((kUr * r + kUg * g + kUb * b + kChromaBias) >> 18);
    v[i] = static_cast<uint8_t>((kVr * r + kVg * g + kVb * b + kChromaBias) >> 18);
  }
}

inline void Bgr24ToBgrx32Tail(const uint8_t* src, uint8_t* dst, int from, int width) {
  for (int x = from; x < width; ++x) {
    dst[4 * x] = src[3 * x];
    dst[4 * x + 1] = src[3 * x + 1];
    dst[4 * x + 2] = src[3 * x + 2];
    dst[4 * x + 3] = 0;
  }
}

#ifdef VARTEL_PIXELS_X86
// The same code built for AVX2, chosen at run time where the processor has it.
__attribute__((target("avx2"))) void BgrxPairsAvx2(const uint8_t* top, const uint8_t* bottom, int pairs, uint8_t* y0,
                                                   uint8_t* y1, uint8_t* u, uint8_t* v) {
  BgrxPairs(top, bottom, pairs, y0, y1, u, v);
}

// Four pixels a step: 16 bytes read, 12 used, so the last steps stay two
// pixels short of the row's end and the tail is done byte by byte.
__attribute__((target("ssse3"))) void Bgr24ToBgrx32Ssse3(const uint8_t* src, uint8_t* dst, int width) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  int x = 0;
  for (; x + 6 <= width; x += 4) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x), _mm_shuffle_epi8(in, spread));
  }
  Bgr24ToBgrx32Tail(src, dst, x, width);
}

// What the processor has, kept here too: every row asks.
bool HaveAvx2() {
  static const bool have = Cpu().avx2;
  return have;
}
bool HaveSsse3() {
  static const bool have = Cpu().ssse3;
  return have;
}
#endif

}  // namespace

void Rgb16ToBgr24(const uint8_t* src, uint8_t* dst, int width, bool is565) {
  for (int x = 0; x < width; ++x, src += 2, dst += 3) {
    const uint32_t v = static_cast<uint32_t>(src[0]) | (static_cast<uint32_t>(src[1]) << 8);
    dst[0] = Widen5(v & 0x1F);
    if (is565) {
      dst[1] = Widen6((v >> 5) & 0x3F);
      dst[2] = Widen5((v >> 11) & 0x1F);
    } else {
      dst[1] = Widen5((v >> 5) & 0x1F);
      dst[2] = Widen5((v >> 10) & 0x1F);
    }
  }
}

void Bgr24ToBgrx32(const uint8_t* src, uint8_t* dst, int width) {
#ifdef VARTEL_PIXELS_X86
  if (HaveSsse3()) return Bgr24ToBgrx32Ssse3(src, dst, width);
#endif
  Bgr24ToBgrx32Tail(src, dst, 0, width);
}

void BgrxRowsToYuv420(const uint8_t* top, const uint8_t* bottom, int width, uint8_t* y0, uint8_t* y1, uint8_t* u,
                      uint8_t* v) {
#ifdef VARTEL_PIXELS_X86
  if (HaveAvx2()) return BgrxPairsAvx2(top, bottom, width / 2, y0, y1, u, v);
#endif
  BgrxPairs(top, bottom, width / 2, y0, y1, u, v);
}

}  // namespace Vartel::Platform::Pixels
