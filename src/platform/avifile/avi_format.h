// The layout of the RIFF AVI 1.0 files this layer writes and repairs, and that
// `avirec info` and the tests' reader check: the chunk ids, the header records
// field by field, the index entry, the limits and the byte order. Header-only,
// with no dependency beyond the platform's public records, so that the tool and
// the tests build on the same description as the writer.
//
//   RIFF 'AVI ' {
//     LIST 'hdrl' { avih, LIST 'strl' { strh, strf, ... } [, LIST 'strl' { strh 'auds', strf }] }
//     ...
//     LIST 'movi' { 00db | 00dc chunks, 01wb chunks of sound between them }
//     idx1
//   }
//
// A chunk is its id, the size of its body, the body, and one pad byte after a
// body of odd size (not counted in the size). A LIST's body starts with its
// type. Every number is little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <vartel/platform/gdi.h>
#include <vartel/platform/types.h>
#include <vartel/platform/vfw.h>

#include "platform/byte_order.h"

namespace Vartel::Platform::AviFile {

using Vartel::Platform::LoadLe16;
using Vartel::Platform::LoadLe32;
using Vartel::Platform::StoreLe16;
using Vartel::Platform::StoreLe32;

// ---- Chunk and list ids ----------------------------------------------------

inline constexpr FOURCC kRIFF = mmioFOURCC('R', 'I', 'F', 'F');
inline constexpr FOURCC kAVI = mmioFOURCC('A', 'V', 'I', ' ');   // the RIFF form
inline constexpr FOURCC kAVIX = mmioFOURCC('A', 'V', 'I', 'X');  // an OpenDML extension form, not written here
inline constexpr FOURCC kLIST = mmioFOURCC('L', 'I', 'S', 'T');
inline constexpr FOURCC kHdrl = mmioFOURCC('h', 'd', 'r', 'l');  // the header list
inline constexpr FOURCC kAvih = mmioFOURCC('a', 'v', 'i', 'h');  // MainHeader
inline constexpr FOURCC kStrl = mmioFOURCC('s', 't', 'r', 'l');  // one stream's list
inline constexpr FOURCC kStrh = mmioFOURCC('s', 't', 'r', 'h');  // StreamHeader
inline constexpr FOURCC kStrf = mmioFOURCC('s', 't', 'r', 'f');  // the format: a BITMAPINFOHEADER and what follows
inline constexpr FOURCC kJUNK = mmioFOURCC('J', 'U', 'N', 'K');  // filler
inline constexpr FOURCC kMovi = mmioFOURCC('m', 'o', 'v', 'i');  // the list of samples
inline constexpr FOURCC kIdx1 = mmioFOURCC('i', 'd', 'x', '1');  // the index: one IndexEntry per sample
inline constexpr FOURCC k00db = mmioFOURCC('0', '0', 'd', 'b');  // a sample of stream 0, uncompressed
inline constexpr FOURCC k00dc = mmioFOURCC('0', '0', 'd', 'c');  // a sample of stream 0, compressed
inline constexpr FOURCC k01wb = mmioFOURCC('0', '1', 'w', 'b');  // sound of stream 1: whole samples of PCM

// ---- Chunks ----------------------------------------------------------------

inline constexpr uint32_t kChunkHeaderSize = 8;  // id, size
inline constexpr uint32_t kListHeaderSize = 12;  // 'LIST' (or 'RIFF'), size, type

// The bytes a chunk with a body of this size takes: header, body and pad byte.
constexpr uint64_t ChunkSpan(uint32_t bodySize) { return kChunkHeaderSize + uint64_t{bodySize} + (bodySize & 1); }

// ---- Headers ---------------------------------------------------------------

// avih flags.
inline constexpr uint32_t AVIF_HASINDEX = 0x00000010;
inline constexpr uint32_t AVIF_MUSTUSEINDEX = 0x00000020;
inline constexpr uint32_t AVIF_ISINTERLEAVED = 0x00000100;
inline constexpr uint32_t AVIF_TRUSTCKTYPE = 0x00000800;

// The body of avih.
struct MainHeader {
  uint32_t dwMicroSecPerFrame;
  uint32_t dwMaxBytesPerSec;
  uint32_t dwPaddingGranularity;
  uint32_t dwFlags;  // AVIF_*
  uint32_t dwTotalFrames;
  uint32_t dwInitialFrames;
  uint32_t dwStreams;
  uint32_t dwSuggestedBufferSize;
  uint32_t dwWidth;
  uint32_t dwHeight;
  uint32_t dwReserved[4];
};
static_assert(sizeof(MainHeader) == 56 && offsetof(MainHeader, dwFlags) == 12 &&
              offsetof(MainHeader, dwTotalFrames) == 16 && offsetof(MainHeader, dwStreams) == 24 &&
              offsetof(MainHeader, dwSuggestedBufferSize) == 28 && offsetof(MainHeader, dwHeight) == 36);

// The body of strh. Sample n of the stream is shown at (dwStart + n) x dwScale / dwRate seconds.
struct StreamHeader {
  FOURCC fccType;     // 'vids' for video
  FOURCC fccHandler;  // the compressor
  uint32_t dwFlags;
  uint16_t wPriority;
  uint16_t wLanguage;
  uint32_t dwInitialFrames;
  uint32_t dwScale;
  uint32_t dwRate;
  uint32_t dwStart;
  uint32_t dwLength;  // samples
  uint32_t dwSuggestedBufferSize;
  uint32_t dwQuality;
  uint32_t dwSampleSize;
  int16_t rcFrame[4];  // left, top, right, bottom
};
static_assert(sizeof(StreamHeader) == 56 && offsetof(StreamHeader, dwScale) == 20 &&
              offsetof(StreamHeader, dwStart) == 28 && offsetof(StreamHeader, dwLength) == 32 &&
              offsetof(StreamHeader, dwSuggestedBufferSize) == 36 && offsetof(StreamHeader, rcFrame) == 48);

// strf of a sound stream is a WAVEFORMATEX.
static_assert(sizeof(WAVEFORMATEX) == 18 && offsetof(WAVEFORMATEX, nSamplesPerSec) == 4 &&
              offsetof(WAVEFORMATEX, nBlockAlign) == 12 && offsetof(WAVEFORMATEX, cbSize) == 16);

// strf of a video stream starts with a BITMAPINFOHEADER.
static_assert(sizeof(BITMAPINFOHEADER) == 40 && offsetof(BITMAPINFOHEADER, biBitCount) == 14 &&
              offsetof(BITMAPINFOHEADER, biCompression) == 16);

// ---- Index -----------------------------------------------------------------

// One entry of idx1 per sample, in the order of the samples. An empty sample
// (a position that repeats the previous picture) has flags 0; a picture that
// needs no earlier one has AVIIF_KEYFRAME.
struct IndexEntry {
  uint32_t ckid;           // the chunk's id
  uint32_t dwFlags;        // AVIIF_*
  uint32_t dwChunkOffset;  // of the chunk's header, from the 'movi' fourcc (the first chunk is at 4)
  uint32_t dwChunkLength;  // the chunk's size
};
static_assert(sizeof(IndexEntry) == 16 && offsetof(IndexEntry, dwChunkOffset) == 8);

// ---- Limits ----------------------------------------------------------------

// Files never grow past this, so that every AVI 1.0 reader takes them: RIFF
// sizes and index offsets are 32-bit, and some readers take them as signed.
inline constexpr uint64_t kMaxFileSize = 0x7FFFFFFF;

// ---- Records in the file ---------------------------------------------------

// The records above lie in the file as they lie in memory on a little-endian
// host, which is the only kind this layer is built for.
static_assert(std::endian::native == std::endian::little, "AVI records are little-endian");

// Reads a record (MainHeader, StreamHeader, IndexEntry, BITMAPINFOHEADER) from
// its bytes in the file. REQUIRES: sizeof(Record) bytes at p.
template <typename Record>
Record LoadRecord(const uint8_t* p) {
  static_assert(std::is_trivially_copyable_v<Record>);
  Record r;
  std::memcpy(&r, p, sizeof r);
  return r;
}

}  // namespace Vartel::Platform::AviFile
