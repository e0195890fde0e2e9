// Huffman tables for baseline JPEG scans, fitted to the image.
//
// MJPG frames made in strips are one scan cut by restart markers, so they can
// carry only one set of Huffman tables. The symbols a scan would code for a
// sample of the frame's blocks are counted, and one table set, completed so
// that every symbol has a code, is fitted to the counts; libjpeg then codes
// every strip with it. Nothing here knows of libjpeg: blocks come in as 64
// quantised coefficients in natural (row by row) order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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

// Fits the four tables to counts with every symbol a baseline scan can hold
// given a code, counted or not (DC sizes 0 to 11; AC: EOB, ZRL and runs 0 to
// 15 of sizes 1 to 10), so that any frame can be coded with them: the tables
// of one frame serve the frames after it.
VARTEL_CODECS_API void BuildCompleteJpegTables(const JpegSymbolCounts& counts, JpegTableSet* out);

// Writes one DHT segment holding the four tables into out and returns its
// size, at most kMaxJpegDhtBytes.
constexpr size_t kMaxJpegDhtBytes = 4 + kJpegTables * (1 + 16 + 256);
size_t WriteJpegDht(const JpegTableSet& tables, uint8_t* out);

// Counts the symbols of the blocks of one entropy-coded segment (a whole
// image, or one restart interval) as a baseline scan codes them. Used by one
// thread at a time.
class VARTEL_CODECS_API JpegBlockCounter {
 public:
  // Starts a segment: no counts, DC predictions at 0.
  void Start();

  // Counts one block of `component` (0 luma, 1 and 2 chroma): coefficients in
  // natural order, quantised. Returns false when a coefficient is out of the
  // baseline range (11 bits of DC difference, 10 of AC); the counts are then
  // spoiled until Start.
  bool AddBlock(const int16_t* block, int component);

  const JpegSymbolCounts& Counts() const { return m_counts; }

 private:
  int m_lastDc[3] = {};
  JpegSymbolCounts m_counts;
};

}  // namespace Vartel::Platform::Codecs
