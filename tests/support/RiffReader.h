// A strict reader of the AVI files this project writes: parses the RIFF tree
// and checks every size, offset and count against each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vartel::Testing {

struct AviChunk {
  uint32_t id = 0;
  uint64_t offset = 0;  // of the chunk header, from the start of the file
  uint32_t size = 0;
};

struct AviIndexEntry {
  uint32_t ckid = 0;
  uint32_t flags = 0;
  uint32_t offset = 0;  // from the 'movi' fourcc
  uint32_t size = 0;
};

struct AviInfo {
  // avih
  uint32_t microSecPerFrame = 0, maxBytesPerSec = 0, flags = 0, totalFrames = 0, streams = 0;
  uint32_t suggestedBufferSize = 0, width = 0, height = 0;
  // strh
  uint32_t fccType = 0, fccHandler = 0, scale = 0, rate = 0, start = 0, length = 0, strhBufferSize = 0;
  int16_t frame[4] = {0, 0, 0, 0};
  // strf
  std::vector<uint8_t> format;
  // The sound stream's strh and strf, where the file has one (its strl follows the video's).
  bool hasAudio = false;
  uint32_t audioScale = 0, audioRate = 0, audioStart = 0, audioLength = 0, audioSampleSize = 0;
  uint32_t audioBufferSize = 0;
  std::vector<uint8_t> audioFormat;  // a WAVEFORMATEX
  // movi and idx1
  uint64_t moviFourccOffset = 0;
  std::vector<AviChunk> chunks;  // in 'movi', in file order, of both streams
  std::vector<AviIndexEntry> index;
  uint64_t fileSize = 0;
};

// Reads and checks the file. Returns an empty string when it is a well-formed,
// complete file, else what is wrong; info holds what could be read.
std::string ReadAvi(const std::string& path, AviInfo* info);

std::string FourccText(uint32_t fourcc);

}  // namespace Vartel::Testing
