#include "platform/codecs/mjpg_entropy.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VARTEL_JPEG_SSE2 1
#endif

namespace Vartel::Platform::Codecs {
namespace {

// Zigzag position k -> natural index.
constexpr uint8_t kNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// kZigzagBits[b][v]: the zigzag positions, as bits, of the set bits of v,
// taken as natural indexes 8b .. 8b + 7. Turns a mask of nonzero
// coefficients in natural order into one in zigzag order in eight look-ups.
struct ZigzagBits {
  uint64_t bits[8][256];
  constexpr ZigzagBits() : bits() {
    uint8_t zigzag[64] = {};
    for (int k = 0; k < 64; ++k) zigzag[kNatural[k]] = static_cast<uint8_t>(k);
    for (int b = 0; b < 8; ++b) {
      for (int v = 0; v < 256; ++v) {
        uint64_t m = 0;
        for (int j = 0; j < 8; ++j) {
          if (v & (1 << j)) m |= uint64_t{1} << zigzag[8 * b + j];
        }
        bits[b][v] = m;
      }
    }
  }
};
constexpr ZigzagBits kZigzag;

// The nonzero coefficients of a block, bit k for zigzag position k.
inline uint64_t NonzeroZigzag(const int16_t* block) {
  uint64_t natural = 0;
#ifdef VARTEL_JPEG_SSE2
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i + 8));
    const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    natural |= static_cast<uint64_t>(static_cast<uint16_t>(~_mm_movemask_epi8(zeros))) << i;
  }
#else
  for (int i = 0; i < 64; ++i) natural |= static_cast<uint64_t>(block[i] != 0) << i;
#endif
  uint64_t out = 0;
  for (int b = 0; b < 8; ++b) out |= kZigzag.bits[b][(natural >> (8 * b)) & 0xFF];
  return out;
}

// Bits needed for the magnitude of v (0 for 0).
inline int Category(int v) {
  const unsigned magnitude = static_cast<unsigned>(v < 0 ? -v : v);
  return magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
}

}  // namespace

void JpegSymbolCounts::Add(const JpegSymbolCounts& other) {
  for (int t = 0; t < kJpegTables; ++t) {
    for (int s = 0; s < 256; ++s) table[t][s] += other.table[t][s];
  }
}

// The code lengths come from Huffman's procedure over the counted symbols and
// one extra symbol of count 1, which takes the all-ones code of the longest
// length and is then dropped; lengths past 16 are folded back the way JPEG's
// own procedure does: two codes of the longest length become one a bit
// shorter, and a shorter code is split to make room.
void BuildJpegHuffmanTable(const std::array<uint32_t, 256>& counts, JpegHuffmanTable* out) {
  constexpr int kReserved = 256;
  constexpr int kMaxLength = 257;  // the deepest a tree of 257 symbols can be
  uint64_t freq[257];
  int codeSize[257] = {};
  int others[257];
  for (int i = 0; i < 256; ++i) freq[i] = counts[i];
  freq[kReserved] = 1;
  for (int& o : others) o = -1;

  // Only the symbols counted (and the reserved one) take part.
  int live[257];
  int liveCount = 0;
  for (int i = 0; i <= kReserved; ++i) {
    if (freq[i] != 0) live[liveCount++] = i;
  }
  for (;;) {
    // The two smallest counts above zero; on a tie the higher symbol, so the
    // reserved symbol ends up with the longest code.
    int c1 = -1, c2 = -1;
    for (int n = 0; n < liveCount; ++n) {
      const int i = live[n];
      if (c1 < 0 || freq[i] <= freq[c1]) {
        c2 = c1;
        c1 = i;
      } else if (c2 < 0 || freq[i] <= freq[c2]) {
        c2 = i;
      }
    }
    if (c2 < 0) break;
    // c1 is the smallest, c2 the next; merge c2's tree into c1's.
    freq[c1] += freq[c2];
    freq[c2] = 0;
    for (int n = 0; n < liveCount; ++n) {
      if (live[n] == c2) {
        live[n] = live[--liveCount];
        break;
      }
    }
    ++codeSize[c1];
    while (others[c1] >= 0) {
      c1 = others[c1];
      ++codeSize[c1];
    }
    others[c1] = c2;
    ++codeSize[c2];
    while (others[c2] >= 0) {
      c2 = others[c2];
      ++codeSize[c2];
    }
  }

  int bits[kMaxLength + 1] = {};
  for (int i = 0; i <= kReserved; ++i) {
    if (codeSize[i] > 0) ++bits[codeSize[i]];
  }
  for (int i = kMaxLength; i > 16; --i) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  }
  int longest = 16;
  while (bits[longest] == 0) --longest;
  bits[longest] -= 1;  // the reserved symbol's code

  *out = JpegHuffmanTable{};
  for (int n = 1; n <= 16; ++n) out->bits[n] = static_cast<uint8_t>(bits[n]);
  // The symbols by their code size from Huffman's procedure, shortest first
  // and the more frequent first within a size; the lengths folded above are
  // dealt out in that order, so no symbol gets a longer code than a rarer one.
  int k = 0;
  for (int s = 0; s < 256; ++s) {
    if (codeSize[s] > 0) out->values[k++] = static_cast<uint8_t>(s);
  }
  std::sort(out->values, out->values + k, [&](uint8_t a, uint8_t b) {
    if (codeSize[a] != codeSize[b]) return codeSize[a] < codeSize[b];
    if (counts[a] != counts[b]) return counts[a] > counts[b];
    return a < b;
  });
  out->count = k;
  uint32_t code = 0;
  int at = 0;
  for (int n = 1; n <= 16; ++n) {
    for (int i = 0; i < out->bits[n]; ++i) {
      const uint8_t s = out->values[at++];
      out->code[s] = static_cast<uint16_t>(code++);
      out->length[s] = static_cast<uint8_t>(n);
    }
    code <<= 1;
  }
}

void BuildCompleteJpegTables(const JpegSymbolCounts& counts, JpegTableSet* out) {
  for (int t = 0; t < kJpegTables; ++t) {
    std::array<uint32_t, 256> all = counts.table[static_cast<size_t>(t)];
    const bool dc = t == kLumaDc || t == kChromaDc;
    for (int s = 0; s < 256; ++s) {
      // AC: EOB, ZRL, and a run of 0 to 15 zeros (the high four bits) before
      // a coefficient of size 1 to 10.
      const int size = s & 15;
      const bool possible = dc ? s <= 11 : (s == 0x00 || s == 0xF0 || (size >= 1 && size <= 10));
      // Counts near the top of the range stay where they are.
      if (possible && all[static_cast<size_t>(s)] < UINT32_MAX) ++all[static_cast<size_t>(s)];
    }
    BuildJpegHuffmanTable(all, &(*out)[static_cast<size_t>(t)]);
  }
}

size_t WriteJpegDht(const JpegTableSet& tables, uint8_t* out) {
  static constexpr uint8_t kClassAndId[kJpegTables] = {0x00, 0x10, 0x01, 0x11};
  size_t length = 2;
  for (const JpegHuffmanTable& t : tables) length += 1 + 16 + static_cast<size_t>(t.count);
  size_t at = 0;
  out[at++] = 0xFF;
  out[at++] = 0xC4;
  out[at++] = static_cast<uint8_t>(length >> 8);
  out[at++] = static_cast<uint8_t>(length);
  for (int i = 0; i < kJpegTables; ++i) {
    const JpegHuffmanTable& t = tables[static_cast<size_t>(i)];
    out[at++] = kClassAndId[i];
    std::memcpy(out + at, t.bits + 1, 16);
    at += 16;
    std::memcpy(out + at, t.values, static_cast<size_t>(t.count));
    at += static_cast<size_t>(t.count);
  }
  return at;
}

void JpegBlockCounter::Start() {
  m_lastDc[0] = m_lastDc[1] = m_lastDc[2] = 0;
  m_counts = JpegSymbolCounts{};
}

bool JpegBlockCounter::AddBlock(const int16_t* block, int component) {
  if (component < 0 || component > 2) return false;
  std::array<uint32_t, 256>& dcCounts = m_counts.table[component == 0 ? kLumaDc : kChromaDc];
  std::array<uint32_t, 256>& acCounts = m_counts.table[component == 0 ? kLumaAc : kChromaAc];

  const int dcSize = Category(block[0] - m_lastDc[component]);
  if (dcSize > 11) return false;
  ++dcCounts[static_cast<size_t>(dcSize)];

  uint64_t nonzero = NonzeroZigzag(block) & ~uint64_t{1};
  int last = 0;
  while (nonzero != 0) {
    const int k = __builtin_ctzll(nonzero);
    nonzero &= nonzero - 1;
    int run = k - last - 1;
    last = k;
    for (; run >= 16; run -= 16) ++acCounts[0xF0];
    const int size = Category(block[kNatural[k]]);
    if (size > 10) return false;
    ++acCounts[static_cast<size_t>(run << 4 | size)];
  }
  if (last != 63) ++acCounts[0x00];
  m_lastDc[component] = block[0];
  return true;
}

}  // namespace Vartel::Platform::Codecs
