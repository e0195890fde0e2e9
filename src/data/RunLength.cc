// PackBits run-length encoder and decoder.
//
// The encoder alternates between two scans: it looks for the next place where
// three equal bytes start (everything before it becomes literal packets), then
// measures how far that run goes (it becomes repeat packets). Both scans work on
// 16 bytes at a time with SSE2 where available, or 8 bytes at a time in a
// general-purpose register otherwise, and fall back to single bytes only for the
// last few bytes of the input.

#include <vartel/data/compression/RunLength.h>

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Vartel::Data::Compression {
namespace {

constexpr size_t kMaxLiteral = 128;  // header 127
constexpr size_t kMaxRepeat = 128;   // header -127
constexpr size_t kMinRun = 3;        // shortest run worth a repeat packet

#if !defined(__SSE2__)
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Index, in memory order, of the first byte marked in mask, which holds only
// 0x80 bits (one per marked byte).
inline size_t FirstMarkedByte(uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<size_t>(std::countr_zero(mask)) / 8;
  } else {
    return static_cast<size_t>(std::countl_zero(mask)) / 8;
  }
}

// 0x80 in every byte of v that is zero, 0 elsewhere. Exact: unlike the shorter
// (v - ones) & ~v trick, no borrow can spill into a neighbouring byte.
inline uint64_t ZeroBytes(uint64_t v) { return ~(((v & kLow7) + kLow7) | v | kLow7); }
#endif

// Position of the first i >= from with in[i] == in[i + 1] == in[i + 2], or n if
// there is none.
size_t FindRunStart(const uint8_t* in, size_t from, size_t n) {
  size_t i = from;
  // On screen content one run mostly follows another. Testing for that first
  // lets the processor predict the branch and start on the run's end without
  // waiting for a vector compare.
  if (i + 2 < n && in[i] == in[i + 1] && in[i] == in[i + 2]) return i;
#if defined(__SSE2__)
  while (i + 18 <= n) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 2));
    const unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(b, c))));
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
    i += 16;
  }
#else
  while (i + 10 <= n) {
    const uint64_t a = Load64(in + i);
    const uint64_t b = Load64(in + i + 1);
    const uint64_t c = Load64(in + i + 2);
    const uint64_t mask = ZeroBytes((a ^ b) | (b ^ c));
    if (mask != 0) return i + FirstMarkedByte(mask);
    i += 8;
  }
#endif
  for (; i + 2 < n; ++i) {
    if (in[i] == in[i + 1] && in[i] == in[i + 2]) return i;
  }
  return n;
}

// Position of the first i >= from with in[i] != value, or n if there is none.
size_t FindRunEnd(const uint8_t* in, size_t from, size_t n, uint8_t value) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i pattern = _mm_set1_epi8(static_cast<char>(value));
  while (i + 16 <= n) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, pattern)));
    if (equal != 0xFFFFu) return i + static_cast<size_t>(std::countr_zero(~equal));
    i += 16;
  }
#else
  const uint64_t pattern = kOnes * value;
  while (i + 8 <= n) {
    const uint64_t diff = Load64(in + i) ^ pattern;
    if (diff != 0) return i + FirstMarkedByte(~ZeroBytes(diff) & (kOnes << 7));
    i += 8;
  }
#endif
  while (i < n && in[i] == value) ++i;
  return i;
}

// Writes in[0, len) as literal packets of at most 128 bytes.
uint8_t* PutLiterals(const uint8_t* in, size_t len, uint8_t* out) {
  while (len > 0) {
    const size_t chunk = len < kMaxLiteral ? len : kMaxLiteral;
    *out++ = static_cast<uint8_t>(chunk - 1);
    std::memcpy(out, in, chunk);
    out += chunk;
    in += chunk;
    len -= chunk;
  }
  return out;
}

}  // namespace

size_t EncodeRunLength(const uint8_t* in, size_t n, uint8_t* out) {
  uint8_t* const outStart = out;
  size_t pos = 0;
  while (pos < n) {
    const size_t runStart = FindRunStart(in, pos, n);
    out = PutLiterals(in + pos, runStart - pos, out);
    if (runStart == n) break;

    const uint8_t value = in[runStart];
    const size_t runEnd = FindRunEnd(in, runStart + kMinRun, n, value);
    size_t len = runEnd - runStart;
    for (; len >= kMaxRepeat; len -= kMaxRepeat) {
      *out++ = static_cast<uint8_t>(1 - static_cast<int>(kMaxRepeat));
      *out++ = value;
    }
    // Two left over still pack into one 2-byte repeat packet; a single byte is
    // left to start the next literal packet, which costs at most the same.
    if (len >= 2) {
      *out++ = static_cast<uint8_t>(1 - static_cast<int>(len));
      *out++ = value;
      len = 0;
    }
    pos = runEnd - len;
  }
  return static_cast<size_t>(out - outStart);
}

ptrdiff_t DecodeRunLength(const uint8_t* in, size_t n, uint8_t* out, size_t outCapacity) {
  const uint8_t* p = in;
  const uint8_t* const end = in + n;

  if (out == nullptr) {
    // Counting pass: same packet walk, no output. The total is checked against
    // the largest value the return type can carry.
    size_t total = 0;
    while (p < end) {
      const int header = static_cast<int8_t>(*p++);
      size_t len;
      if (header >= 0) {
        len = static_cast<size_t>(header) + 1;
        if (static_cast<size_t>(end - p) < len) return -1;
        p += len;
      } else if (header != -128) {
        if (p == end) return -1;
        ++p;
        len = static_cast<size_t>(1 - header);
      } else {
        continue;
      }
      if (total > static_cast<size_t>(PTRDIFF_MAX) - len) return -1;
      total += len;
    }
    return static_cast<ptrdiff_t>(total);
  }

  size_t o = 0;
  while (p < end) {
    const int header = static_cast<int8_t>(*p++);
    if (header >= 0) {
      const size_t len = static_cast<size_t>(header) + 1;
      if (static_cast<size_t>(end - p) < len || outCapacity - o < len) return -1;
      std::memcpy(out + o, p, len);
      p += len;
      o += len;
    } else if (header != -128) {
      const size_t len = static_cast<size_t>(1 - header);
      if (p == end || outCapacity - o < len) return -1;
      std::memset(out + o, *p++, len);
      o += len;
    }
  }
  return static_cast<ptrdiff_t>(o);
}

}  // namespace Vartel::Data::Compression
