// Huffman coding of baseline JPEG scans with tables fitted to the image.
//
// MJPG frames made in strips are one scan cut by restart markers, so they can
// carry only one set of Huffman tables. Each strip turns its quantised blocks
// into tokens (a table, a symbol and the symbol's extra bits) and counts the
// symbols; the counts of all strips are added up, one table set is fitted to
// the sum, and every strip then writes its tokens with that set. Nothing here
// knows of libjpeg: blocks come in as 64 quantised coefficients in natural
// (row by row) order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/codecs/registry.h"

namespace Vartel::Platform::Codecs {

// The four tables of a YCbCr image: DC and AC of luma, DC and AC of chroma
// (both chroma components share them). The values are the tables' places in
// a JpegTableSet and the order of their DHT entries.
enum JpegTable : uint8_t { kLumaDc = 0, kLumaAc = 1, kChromaDc = 2, kChromaAc = 3 };
constexpr int kJpegTables = 4;

// How often each symbol of each table is used.
struct JpegSymbolCounts {
  std::array<std::array<uint32_t, 256>, kJpegTables> table{};

  void Add(const JpegSymbolCounts& other);
};

// One Huffman table as DHT carries it, with each symbol's code.
struct JpegHuffmanTable {
  uint8_t bits[17] = {};     // bits[n]: the number of codes of n bits (bits[0] unused)
  uint8_t values[256] = {};  // the symbols, shortest codes first
  int count = 0;             // symbols in values
  uint16_t code[256] = {};
  uint8_t length[256] = {};  // 0: the symbol has no code
};

using JpegTableSet = std::array<JpegHuffmanTable, kJpegTables>;

// Fits a table to counts: the shortest code for the counts among those of at
// most 16 bits, with no code of all ones (JPEG reserves it). Every symbol
// counted at least once gets a code; the others get none. REQUIRES: at least
// one symbol counted.
VARTEL_CODECS_API void BuildJpegHuffmanTable(const std::array<uint32_t, 256>& counts, JpegHuffmanTable* out);

// Writes one DHT segment holding the four tables into out and returns its
// size, at most kMaxJpegDhtBytes.
constexpr size_t kMaxJpegDhtBytes = 4 + kJpegTables * (1 + 16 + 256);
size_t WriteJpegDht(const JpegTableSet& tables, uint8_t* out);

// The tokens of one entropy-coded segment: a whole image, or one restart
// interval. Used by one thread at a time.
class VARTEL_CODECS_API JpegTokens {
 public:
  // Makes room for the tokens of `blocks` blocks, the most a segment may hold.
  // Returns false when there is not the memory.
  bool Reserve(size_t blocks);

  // Starts a segment: no tokens, no counts, DC predictions at 0.
  void Start();

  // Adds one block of `component` (0 luma, 1 and 2 chroma): coefficients in
  // natural order, quantised. Returns false when the block would pass the
  // room reserved or a coefficient is out of the baseline range (11 bits of
  // DC difference, 10 of AC); the segment is then spoiled until Start.
  bool AddBlock(const int16_t* block, int component);

  const JpegSymbolCounts& Counts() const { return m_counts; }

  // The most bytes Write may produce for the tokens there are.
  size_t MaxBytes() const { return m_used * 7 + 16; }

  // Writes the segment's entropy-coded data with the tables, 0xFF bytes
  // stuffed with 0x00 and the last byte padded with one bits, into out (at
  // least MaxBytes()). Returns the bytes written. REQUIRES: every symbol
  // counted has a code in the tables.
  size_t Write(const JpegTableSet& tables, uint8_t* out) const;

 private:
  // A token: the table in bits 24..25, the symbol in bits 16..23, the extra
  // bits (as many as the symbol's low four bits say) in bits 0..15.
  std::unique_ptr<uint32_t[]> m_tokens;
  size_t m_capacity = 0;
  size_t m_used = 0;
  int m_lastDc[3] = {};
  JpegSymbolCounts m_counts;
};

}  // namespace Vartel::Platform::Codecs
