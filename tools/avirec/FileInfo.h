// Reads the stream description and the index of an AVI file.
#pragma once

#include <cstdint>
#include <string>

namespace Avirec {

struct FileInfo {
  uint64_t fileSize = 0;
  uint32_t width = 0, height = 0, bitCount = 0;
  std::string compressor;  // biCompression as four characters, "RGB" for uncompressed
  uint32_t rate = 0, scale = 1, start = 0;
  uint32_t samples = 0;   // positions the stream holds
  uint32_t pictures = 0;  // samples with a picture
  uint32_t empty = 0;     // samples that repeat the previous picture
  uint32_t keyFrames = 0;
  double Duration() const { return rate != 0 ? static_cast<double>(samples) * scale / rate : 0.0; }
};

// Reads path. Returns an empty string, or what is wrong with the file.
std::string ReadFileInfo(const std::string& path, FileInfo* info);

}  // namespace Avirec
