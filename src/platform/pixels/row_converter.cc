#include "platform/pixels/row_converter.h"

#include <bit>
#include <cstring>
#include <mutex>

#include "platform/pixels/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Vartel::Platform::Pixels {
namespace {

// Pixel loads and stores go through memcpy: rows of 16- and 24-bit pixels put
// wider values at any byte offset, and memcpy compiles to plain moves.
struct Load16 {
  static uint32_t At(const uint8_t* p, size_t i) {
    uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    return v;
  }
};
struct Load24 {
  static uint32_t At(const uint8_t* p, size_t i) {
    const uint8_t* q = p + 3 * i;
    return static_cast<uint32_t>(q[0]) | (static_cast<uint32_t>(q[1]) << 8) | (static_cast<uint32_t>(q[2]) << 16);
  }
};
struct Load32 {
  static uint32_t At(const uint8_t* p, size_t i) {
    uint32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    return v;
  }
};
struct Store16 {
  static void At(uint8_t* p, size_t i, uint32_t v) {
    auto w = static_cast<uint16_t>(v);
    std::memcpy(p + 2 * i, &w, 2);
  }
};
struct Store24 {
  static void At(uint8_t* p, size_t i, uint32_t v) {
    uint8_t* q = p + 3 * i;
    q[0] = static_cast<uint8_t>(v);
    q[1] = static_cast<uint8_t>(v >> 8);
    q[2] = static_cast<uint8_t>(v >> 16);
  }
};
struct Store32 {
  static void At(uint8_t* p, size_t i, uint32_t v) { std::memcpy(p + 4 * i, &v, 4); }
};

using Channel = RowConverter::Channel;

// One colour, any widths: the top bits when the target is narrower or as wide,
// the source bits repeated downwards when it is wider.
uint32_t MoveChannel(const Channel& ch, uint32_t p) {
  uint32_t v = (p & ch.srcMask) >> ch.srcShift;
  if (ch.dstBits <= ch.srcBits) {
    v >>= ch.srcBits - ch.dstBits;
  } else {
    uint32_t out = 0;
    for (int filled = 0; filled < ch.dstBits; filled += ch.srcBits) {
      const int shift = ch.dstBits - filled - ch.srcBits;
      out |= shift >= 0 ? v << shift : v >> -shift;
    }
    v = out;
  }
  return v << ch.dstShift;
}

// Both formats place every colour alike: keep its bits, drop the rest.
struct Keep {
  static uint32_t Apply(const RowConverter& c, uint32_t p) { return p & c.keep; }
};
// Every colour has as many bits in the source as in the target or more.
struct Narrow {
  static uint32_t Apply(const RowConverter& c, uint32_t p) {
    return (((p & c.channel[0].srcMask) >> c.channel[0].rightShift) << c.channel[0].dstShift) |
           (((p & c.channel[1].srcMask) >> c.channel[1].rightShift) << c.channel[1].dstShift) |
           (((p & c.channel[2].srcMask) >> c.channel[2].rightShift) << c.channel[2].dstShift);
  }
};
// 16-bit sources: every value looked up.
struct Table {
  static uint32_t Apply(const RowConverter& c, uint32_t p) { return c.table[p & 0xFFFF]; }
};
// Any widths, colour by colour.
struct Wide {
  static uint32_t Apply(const RowConverter& c, uint32_t p) {
    return MoveChannel(c.channel[0], p) | MoveChannel(c.channel[1], p) | MoveChannel(c.channel[2], p);
  }
};

template <class L, class S, class X>
void RunKernel(const RowConverter& c, const uint8_t* __restrict src, int count, uint8_t* __restrict dst) {
  const uint32_t fill = c.fill;
  for (size_t i = 0, n = static_cast<size_t>(count); i < n; ++i) S::At(dst, i, X::Apply(c, L::At(src, i)) | fill);
}

template <class L, class S, class X>
void SampleKernel(const RowConverter& c, const uint8_t* __restrict src, const int32_t* __restrict cols, int count,
                  uint8_t* __restrict dst) {
  const uint32_t fill = c.fill;
  for (size_t i = 0, n = static_cast<size_t>(count); i < n; ++i) {
    S::At(dst, i, X::Apply(c, L::At(src, static_cast<size_t>(cols[i]))) | fill);
  }
}

// The screen's usual case, 32 bits with the colours where a 32-bit DIB keeps
// them: a masked copy with the fill bits set, which the compiler turns into
// vector code.
template <>
void RunKernel<Load32, Store32, Keep>(const RowConverter& c, const uint8_t* __restrict src, int count,
                                      uint8_t* __restrict dst) {
  const uint32_t keep = c.keep;
  const uint32_t fill = c.fill;
  for (size_t i = 0, n = static_cast<size_t>(count); i < n; ++i) {
    uint32_t v;
    std::memcpy(&v, src + 4 * i, 4);
    v = (v & keep) | fill;
    std::memcpy(dst + 4 * i, &v, 4);
  }
}

#if defined(__x86_64__)
// Sixteen pixels at a time with byte shuffles: four 16-byte loads become
// three 16-byte stores. Returns how many pixels it converted.
__attribute__((target("ssse3"))) size_t Pack32To24Ssse3(const uint8_t* __restrict src, size_t n,
                                                        uint8_t* __restrict dst) {
  const __m128i drop = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i)), drop);
    const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i + 16)), drop);
    const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i + 32)), drop);
    const __m128i d = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i + 48)), drop);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * i), _mm_or_si128(a, _mm_slli_si128(b, 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * i + 16),
                     _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * i + 32),
                     _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
  }
  return i;
}

// Asked once, at load: the row kernel reads it for every row.
const bool g_haveSsse3 = Cpu().ssse3;
#endif

// 32 bits into 24 with the colours in place: byte shuffles where the
// processor has them, else eight pixels become three 64-bit words, built in
// registers and stored whole (storing narrower parts and copying them on
// would stall on store forwarding).
template <>
void RunKernel<Load32, Store24, Keep>(const RowConverter& c, const uint8_t* __restrict src, int count,
                                      uint8_t* __restrict dst) {
  const size_t n = static_cast<size_t>(count);
  size_t i = 0;
#if defined(__x86_64__)
  if (g_haveSsse3) i = Pack32To24Ssse3(src, n, dst);
#endif
  for (; i + 8 <= n; i += 8) {
    uint32_t p[8];
    std::memcpy(p, src + 4 * i, sizeof p);
    uint64_t q[8];
    for (int k = 0; k < 8; ++k) q[k] = p[k] & 0xFFFFFFu;
    const uint64_t w0 = q[0] | (q[1] << 24) | (q[2] << 48);
    const uint64_t w1 = (q[2] >> 16) | (q[3] << 8) | (q[4] << 32) | (q[5] << 56);
    const uint64_t w2 = (q[5] >> 8) | (q[6] << 16) | (q[7] << 40);
    std::memcpy(dst + 3 * i, &w0, 8);
    std::memcpy(dst + 3 * i + 8, &w1, 8);
    std::memcpy(dst + 3 * i + 16, &w2, 8);
  }
  for (; i < n; ++i) Store24::At(dst, i, Load32::At(src, i) & c.keep);
}

template <class X, class Run, class Sample>
bool Pick(int srcBits, int dstBits, Run& run, Sample& sample) {
  auto withStore = [&]<class L>() {
    switch (dstBits) {
      case 16:
        run = RunKernel<L, Store16, X>, sample = SampleKernel<L, Store16, X>;
        return true;
      case 24:
        run = RunKernel<L, Store24, X>, sample = SampleKernel<L, Store24, X>;
        return true;
      case 32:
        run = RunKernel<L, Store32, X>, sample = SampleKernel<L, Store32, X>;
        return true;
      default:
        return false;
    }
  };
  switch (srcBits) {
    case 16:
      return withStore.template operator()<Load16>();
    case 24:
      return withStore.template operator()<Load24>();
    case 32:
      return withStore.template operator()<Load32>();
    default:
      return false;
  }
}

bool ValidFormat(const PixelFormat& f) {
  if (f.bitsPerPixel != 16 && f.bitsPerPixel != 24 && f.bitsPerPixel != 32) return false;
  for (uint32_t mask : {f.redMask, f.greenMask, f.blueMask}) {
    if (mask == 0) return false;
    if (f.bitsPerPixel < 32 && (mask >> f.bitsPerPixel) != 0) return false;
    const uint32_t low = mask >> std::countr_zero(mask);
    if ((low & (low + 1)) != 0) return false;  // not one contiguous run
  }
  return true;
}

}  // namespace

uint32_t UnusedBits(const PixelFormat& format) {
  if (format.bitsPerPixel != 32) return 0;
  return ~(format.redMask | format.greenMask | format.blueMask);
}

RowConverter::RowConverter(const PixelFormat& src, const PixelFormat& dst, uint32_t fillBits) {
  if (!ValidFormat(src) || !ValidFormat(dst)) return;
  // Only bits the target stores and no colour uses can be filled.
  fill = fillBits & UnusedBits(dst);
  const uint32_t srcMasks[3] = {src.redMask, src.greenMask, src.blueMask};
  const uint32_t dstMasks[3] = {dst.redMask, dst.greenMask, dst.blueMask};
  bool alike = true, narrowing = true;
  for (int k = 0; k < 3; ++k) {
    Channel& ch = channel[k];
    ch.srcMask = srcMasks[k];
    ch.srcShift = std::countr_zero(srcMasks[k]);
    ch.srcBits = std::popcount(srcMasks[k]);
    ch.dstShift = std::countr_zero(dstMasks[k]);
    ch.dstBits = std::popcount(dstMasks[k]);
    if (ch.dstBits <= ch.srcBits) ch.rightShift = ch.srcShift + ch.srcBits - ch.dstBits;
    alike = alike && srcMasks[k] == dstMasks[k];
    narrowing = narrowing && ch.dstBits <= ch.srcBits;
    keep |= srcMasks[k];
  }
  if (alike) {
    m_valid = Pick<Keep>(src.bitsPerPixel, dst.bitsPerPixel, m_run, m_sample);
  } else if (src.bitsPerPixel == 16) {
    table.resize(1u << 16);
    for (uint32_t v = 0; v < table.size(); ++v) table[v] = Wide::Apply(*this, v);
    m_valid = Pick<Table>(src.bitsPerPixel, dst.bitsPerPixel, m_run, m_sample);
  } else if (narrowing) {
    m_valid = Pick<Narrow>(src.bitsPerPixel, dst.bitsPerPixel, m_run, m_sample);
  } else {
    m_valid = Pick<Wide>(src.bitsPerPixel, dst.bitsPerPixel, m_run, m_sample);
  }
}

std::shared_ptr<const RowConverter> RowConverter::For(const PixelFormat& src, const PixelFormat& dst, uint32_t fill) {
  struct Entry {
    PixelFormat src, dst;
    uint32_t fill;
    std::shared_ptr<const RowConverter> converter;
  };
  // A handful of format pairs occur in a process (the screen's into the
  // recorder's bitmap); the cache keeps the 16-bit tables from being rebuilt
  // for every frame.
  constexpr size_t kMaxEntries = 16;
  static std::mutex mutex;
  static auto* cache = new std::vector<Entry>;  // never destroyed: blits may run during exit
  std::lock_guard lock(mutex);
  for (const Entry& e : *cache) {
    if (e.src == src && e.dst == dst && e.fill == fill) return e.converter;
  }
  auto converter = std::make_shared<RowConverter>(src, dst, fill);
  if (!converter->m_valid) return nullptr;
  if (cache->size() >= kMaxEntries) cache->erase(cache->begin());
  cache->push_back(Entry{src, dst, fill, converter});
  return converter;
}

}  // namespace Vartel::Platform::Pixels
