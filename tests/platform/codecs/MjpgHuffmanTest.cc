// The Huffman tables MJPG fits to each frame: every symbol counted gets a
// code of at most 16 bits, the codes are a prefix code that leaves the
// all-ones code unused (a decoder reads it as padding), and a more frequent
// symbol never gets a longer code. Skewed counts whose Huffman tree is far
// deeper than 16 are the case that needs the lengths folded back.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/codecs/mjpg_entropy.h"

namespace Vartel::Testing {
namespace {

namespace Codecs = Vartel::Platform::Codecs;
using Counts = std::array<uint32_t, 256>;

Counts Fibonacci(int symbols) {
  Counts c{};
  uint32_t a = 1, b = 1;
  for (int i = 0; i < symbols; ++i) {
    c[static_cast<size_t>(i)] = a;
    const uint32_t next = a + b;
    a = b;
    b = next;
  }
  return c;
}

TEST(MjpgHuffmanTest, FittedTablesAreValidLimitedPrefixCodes) {
  struct Case {
    const char* name;
    Counts counts;
  };
  Counts one{}, two{}, all{}, spread{}, sparse{};
  one[0x00] = 7;  // a flat frame's AC table: EOB only
  two[0x00] = 1000;
  two[0x11] = 1;
  for (uint32_t& c : all) c = 5;
  for (int i = 0; i < 162; ++i) spread[static_cast<size_t>(i)] = 1 + (1000000u >> (i % 20)) * (i % 7 + 1);
  sparse[0x01] = 3;
  sparse[0xF0] = 1;
  sparse[0xFF] = 9;
  const Case cases[] = {
      {"one symbol", one},
      {"two symbols, very unequal", two},
      {"every symbol, equal counts", all},
      {"Fibonacci counts, a tree 31 deep", Fibonacci(32)},
      {"Fibonacci counts over 45 symbols, past 2^31 in all", Fibonacci(45)},
      {"a wide spread", spread},
      {"symbols far apart, the highest among them", sparse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Codecs::JpegHuffmanTable t;
    Codecs::BuildJpegHuffmanTable(c.counts, &t);
    int counted = 0;
    for (uint32_t n : c.counts) counted += n > 0 ? 1 : 0;
    EXPECT_EQ(t.count, counted);
    int inBits = 0;
    for (int n = 1; n <= 16; ++n) inBits += t.bits[n];
    EXPECT_EQ(inBits, t.count);

    uint64_t kraft = 0;  // in units of 2^-16
    std::vector<int> symbols;
    for (int s = 0; s < 256; ++s) {
      const int length = t.length[s];
      if (c.counts[static_cast<size_t>(s)] == 0) {
        EXPECT_EQ(length, 0) << "symbol " << s << " has a code but was never counted";
        continue;
      }
      ASSERT_GE(length, 1) << "symbol " << s;
      ASSERT_LE(length, 16) << "symbol " << s;
      kraft += uint64_t{1} << (16 - length);
      EXPECT_NE(t.code[s], (1u << length) - 1) << "symbol " << s << " has the all-ones code";
      symbols.push_back(s);
    }
    EXPECT_LT(kraft, uint64_t{1} << 16) << "no room left for the all-ones code";
    for (int a : symbols) {
      for (int b : symbols) {
        if (a == b) continue;
        const int la = t.length[a], lb = t.length[b];
        if (la <= lb) {
          EXPECT_NE(t.code[b] >> (lb - la), t.code[a]) << "the code of " << a << " begins that of " << b;
        }
        if (c.counts[static_cast<size_t>(a)] > c.counts[static_cast<size_t>(b)]) {
          EXPECT_LE(la, lb) << a << " is more frequent than " << b;
        }
      }
    }
    // DHT lists the symbols by code length, as the lengths say.
    int at = 0;
    for (int n = 1; n <= 16; ++n) {
      for (int i = 0; i < t.bits[n]; ++i) EXPECT_EQ(t.length[t.values[at++]], n);
    }
  }
  // A lone symbol takes one bit.
  Codecs::JpegHuffmanTable t;
  Codecs::BuildJpegHuffmanTable(one, &t);
  EXPECT_EQ(t.length[0x00], 1);
}

// Tables completed from a sample's counts code every symbol a baseline scan
// can hold, whether the sample had it or not, and none it cannot; the
// symbols counted most keep the shortest codes.
TEST(MjpgHuffmanTest, CompletedTablesCodeEverySymbolAScanCanHold) {
  Codecs::JpegSymbolCounts counts;
  counts.table[Codecs::kLumaDc][0] = 50000;     // a flat sample: one DC difference
  counts.table[Codecs::kLumaAc][0x00] = 50000;  // and nothing but EOB
  counts.table[Codecs::kLumaAc][0x01] = 900;
  // The chroma tables were never counted.
  Codecs::JpegTableSet tables;
  Codecs::BuildCompleteJpegTables(counts, &tables);
  for (int t = 0; t < Codecs::kJpegTables; ++t) {
    SCOPED_TRACE("table " + std::to_string(t));
    const bool dc = t == Codecs::kLumaDc || t == Codecs::kChromaDc;
    const Codecs::JpegHuffmanTable& table = tables[static_cast<size_t>(t)];
    uint64_t kraft = 0;
    for (int s = 0; s < 256; ++s) {
      const int size = s & 15, run = s >> 4;
      const bool possible = dc ? s <= 11 : s == 0x00 || s == 0xF0 || (size >= 1 && size <= 10);
      if (!possible) {
        EXPECT_EQ(table.length[s], 0) << "symbol " << s << " cannot occur but has a code";
        continue;
      }
      ASSERT_GE(table.length[s], 1) << "symbol " << s << " (run " << run << ", size " << size << ") has no code";
      ASSERT_LE(table.length[s], 16) << "symbol " << s;
      kraft += uint64_t{1} << (16 - table.length[s]);
    }
    EXPECT_LT(kraft, uint64_t{1} << 16) << "no room left for the all-ones code";
    EXPECT_EQ(table.count, dc ? 12 : 162);
  }
  EXPECT_EQ(tables[Codecs::kLumaDc].length[0], 1) << "the sample's one DC difference";
  EXPECT_LE(tables[Codecs::kLumaAc].length[0x00], tables[Codecs::kLumaAc].length[0x01]);
  EXPECT_LT(tables[Codecs::kLumaAc].length[0x01], tables[Codecs::kLumaAc].length[0x02]);
}

}  // namespace
}  // namespace Vartel::Testing
