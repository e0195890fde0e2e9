// Reads the video stream's description (and the sound stream's, when there
// is one) and the index of an AVI file, and
// checks that the file's structure holds together: the RIFF sizes, the header
// lists, and every index entry against the chunk it points at.
//
// The parser works on bytes alone (no recorder, no platform layer: only the
// header-only description of the AVI layout that the writer is built on), so
// it can be fed damaged or hostile input: it never reads outside the bytes given. It
// reads the header lists, the index and the header of each chunk the index
// points at, never the chunks' pictures: a file is read from disk a block at
// a time, so that its size costs time for its index only, and no memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Avirec {

struct FileInfo {
  uint64_t fileSize = 0;
  uint32_t width = 0, height = 0, bitCount = 0;
  std::string compressor;  // biCompression as four characters, "RGB" for uncompressed
  std::string handler;     // strh fccHandler as four characters ("" when 0)
  uint32_t rate = 0, scale = 1, start = 0;
  uint32_t length = 0;       // strh dwLength
  uint32_t totalFrames = 0;  // avih dwTotalFrames
  uint32_t samples = 0;      // positions the stream's index holds
  uint32_t pictures = 0;     // samples with a picture
  uint32_t empty = 0;        // samples that repeat the previous picture
  uint32_t keyFrames = 0;
  // The sound stream, when the file has one (sound = true): its PCM format
  // from strf, its strh counts, and what its index entries hold.
  struct Sound {
    uint32_t formatTag = 0, channels = 0, rate = 0, bits = 0, blockAlign = 0;
    uint32_t start = 0;    // strh dwStart, in samples
    uint32_t length = 0;   // strh dwLength, in samples
    uint64_t samples = 0;  // samples (of every channel) its chunks hold
    uint32_t chunks = 0;
    double Duration() const { return rate != 0 ? static_cast<double>(samples) / rate : 0.0; }
  };
  bool sound = false;
  Sound audio;
  bool headersWhole = false;  // the header lists were read whole (avih and the video stream's format)
  // A file with a problem that `avirec repair` completes: its headers are
  // whole and what follows them is the stream's chunks, as a recording that
  // was killed, cut off or never completed leaves them. Set only with a problem.
  bool repairable = false;
  double Duration() const { return rate != 0 ? static_cast<double>(samples) * scale / rate : 0.0; }
};

// Parses a whole file held in data[0, size). Returns an empty string when the
// file is complete and consistent, else what is wrong with it; info then holds
// what could be read before the problem, and whether the repair completes it.
std::string ParseFileInfo(const uint8_t* data, size_t size, FileInfo* info);

// Reads the file at path, a block at a time, and parses it. Returns an empty
// string, or what is wrong (including "cannot open the file").
std::string ReadFileInfo(const std::string& path, FileInfo* info);

}  // namespace Avirec
