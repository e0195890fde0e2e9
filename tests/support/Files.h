// Files as bytes, for tests that look inside what was written.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/RiffReader.h"

namespace Vartel::Testing {

// The whole file, or nothing when it cannot be read.
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The body of the chunk whose header is at chunkAt, or nothing when it runs past the end.
inline std::vector<uint8_t> ChunkBody(const std::vector<uint8_t>& file, uint64_t chunkAt, uint32_t size) {
  if (chunkAt + 8 + size > file.size()) return {};
  return std::vector<uint8_t>(file.begin() + static_cast<ptrdiff_t>(chunkAt + 8),
                              file.begin() + static_cast<ptrdiff_t>(chunkAt + 8 + size));
}

// The body of a chunk that ReadAvi found.
inline std::vector<uint8_t> ChunkBytes(const std::string& path, const AviChunk& chunk) {
  return ChunkBody(ReadFileBytes(path), chunk.offset, chunk.size);
}

}  // namespace Vartel::Testing
