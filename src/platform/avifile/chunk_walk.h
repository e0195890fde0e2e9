// The walk over a 'movi' list's chunks that both repairs take: from the list's
// first chunk to the end of the file, as a recording cut short leaves it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <vartel/platform/vfw.h>

#include "platform/avifile/avi_format.h"
#include "platform/codecs/registry.h"
#include "platform/env.h"

namespace Vartel::Platform::AviFile {

// Reads exactly n bytes at offset. Returns AVIERR_OK, AVIERR_FILEREAD when
// reading fails, or atEnd when the file ends first.
inline HRESULT ReadExactly(RandomAccessFile& in, uint64_t offset, void* out, size_t n, HRESULT atEnd) {
  size_t got = 0;
  if (in.ReadAt(offset, out, n, &got) != 0) return AVIERR_FILEREAD;
  return got == n ? AVIERR_OK : atEnd;
}

inline bool WriteBytes(WritableFile& out, uint64_t offset, const void* data, size_t n) {
  const ConstBuffer part{data, n};
  return out.WriteAt(offset, &part, 1) == 0;
}

// What a walk found: the streams' whole chunks.
struct ChunkWalk {
  uint32_t chunkId = 0;  // the pictures' id, once a picture is found
  uint32_t count = 0;    // chunks of both streams: the index's entries
  uint32_t pictures = 0;
  uint32_t largest = 0;  // of the pictures
  uint64_t soundBytes = 0;
  uint32_t soundLargest = 0;
  uint64_t dataEnd = 0;     // where the index goes: past the last chunk and its pad byte
  bool padMissing = false;  // the last chunk's pad byte is not in the file
};

// Walks the stream's chunks from `from` to the end of the file (fileSize), at
// most limit of them, in a 'movi' list whose fourcc lies at moviFourcc, and
// hands every index entry to emit in order (emit returns false to stop with
// AVIERR_FILEWRITE). The pictures all carry one id, '00db' or '00dc'; an
// empty sample may carry the other (the platform's own library marks skipped
// positions '00dc' among '00db'). The walk ends, with AVIERR_OK, at the end
// of the file (just before a last chunk's pad byte too), at a chunk cut
// short, at an old index that reaches the end, or at zeros a lost write left;
// anything else is some other program's data: AVIERR_UNSUPPORTED. Key frames
// are told by isKeyFrame, or every picture is one when it is null. With a
// sound stream (soundBlockAlign, the bytes of one of its samples, above 0),
// its '01wb' chunks of whole samples may lie between the pictures (after the
// first); each is an entry of its own.
template <typename Emit>
HRESULT WalkChunks(RandomAccessFile& in, uint64_t moviFourcc, uint64_t from, uint64_t fileSize,
                   bool (*isKeyFrame)(const uint8_t* head, size_t size), uint32_t soundBlockAlign, uint32_t limit,
                   ChunkWalk* walk, Emit&& emit) {
  *walk = ChunkWalk{};
  uint64_t at = from;
  walk->dataEnd = at;
  while (walk->count < limit) {
    uint8_t ck[kChunkHeaderSize];
    // Nothing, a chunk header cut short, or the end of the file just before
    // the last chunk's pad byte (at is one past the end then).
    if (at >= fileSize || fileSize - at < sizeof ck) return AVIERR_OK;
    if (HRESULT hr = ReadExactly(in, at, ck, sizeof ck, AVIERR_FILEREAD); hr != AVIERR_OK) return hr;
    const FOURCC id = LoadLe32(ck);
    const uint32_t ckSize = LoadLe32(ck + 4);
    const bool video = id == k00db || id == k00dc;
    const bool sound = soundBlockAlign != 0 && id == k01wb && walk->count > 0;
    const bool ours = sound || (walk->chunkId == 0 ? video : id == walk->chunkId || (video && ckSize == 0));
    if (!ours) {
      if (id == kIdx1) {
        // An old index: it must be the end of the file (or be cut short by it).
        return at + ChunkSpan(ckSize) >= fileSize ? AVIERR_OK : AVIERR_UNSUPPORTED;
      }
      if (id == 0 && ckSize == 0) return AVIERR_OK;  // zeros of a write lost with the machine
      return AVIERR_UNSUPPORTED;
    }
    if (ckSize > fileSize - at - kChunkHeaderSize) return AVIERR_OK;        // the last chunk, cut short
    if (sound && ckSize % soundBlockAlign != 0) return AVIERR_UNSUPPORTED;  // not written by a PCM writer
    // The first sample of a recording is a picture.
    if (walk->count == 0 && ckSize == 0) return AVIERR_UNSUPPORTED;
    const uint64_t next = at + ChunkSpan(ckSize);
    // The file, with its index, stays within what the writer makes.
    if (next + kChunkHeaderSize + sizeof(IndexEntry) * (walk->count + 1ull) > kMaxFileSize) {
      return AVIERR_UNSUPPORTED;
    }
    uint32_t flags = 0;
    if (sound) {
      flags = AVIIF_KEYFRAME;
    } else if (ckSize > 0) {
      flags = AVIIF_KEYFRAME;
      if (isKeyFrame != nullptr) {
        uint8_t head[Codecs::kKeyFrameProbeBytes];
        const uint32_t n = std::min<uint32_t>(ckSize, sizeof head);
        if (HRESULT hr = ReadExactly(in, at + kChunkHeaderSize, head, n, AVIERR_FILEREAD); hr != AVIERR_OK) return hr;
        if (!isKeyFrame(head, n)) flags = 0;
      }
    }
    if (!emit(IndexEntry{id, flags, static_cast<uint32_t>(at - moviFourcc), ckSize})) return AVIERR_FILEWRITE;
    ++walk->count;
    if (sound) {
      walk->soundBytes += ckSize;
      walk->soundLargest = std::max(walk->soundLargest, ckSize);
    } else {
      if (ckSize > 0) walk->chunkId = id;
      ++walk->pictures;
      walk->largest = std::max(walk->largest, ckSize);
    }
    walk->padMissing = next > fileSize;
    walk->dataEnd = next;
    at = next;
  }
  return AVIERR_OK;
}

// Cuts out (or, in a copy, sets) the end of out at walk.dataEnd, pads a last
// chunk whose pad byte is missing, and writes the index there: the chunks are
// walked again, walk.count of them, by rewalk(limit, &again, emit) (a
// WalkChunks over the same chunks), and their entries go out a block at a
// time, so that a file of any length takes little memory. In place, the file
// read and out are one file: the walk stops before the index it writes.
// Returns AVIERR_OK, the walk's failure, or AVIERR_FILEWRITE.
template <typename Rewalk>
HRESULT WriteIndex(WritableFile& out, const ChunkWalk& walk, Rewalk&& rewalk) {
  constexpr size_t kIndexBlockEntries = 4096;
  const uint64_t indexAt = walk.dataEnd;
  if (out.Truncate(indexAt) != 0) return AVIERR_FILEWRITE;
  static const uint8_t kPad = 0;
  if (walk.padMissing && !WriteBytes(out, indexAt - 1, &kPad, 1)) return AVIERR_FILEWRITE;
  uint8_t header[kChunkHeaderSize];
  StoreLe32(header, kIdx1);
  StoreLe32(header + 4, static_cast<uint32_t>(sizeof(IndexEntry) * walk.count));
  if (!WriteBytes(out, indexAt, header, sizeof header)) return AVIERR_FILEWRITE;
  std::vector<IndexEntry> block;
  block.reserve(kIndexBlockEntries);
  uint64_t blockAt = indexAt + kChunkHeaderSize;
  auto flush = [&] {
    // The entries go out as they lie in memory: IndexEntry is the file's record.
    const size_t bytes = sizeof(IndexEntry) * block.size();
    const bool ok = WriteBytes(out, blockAt, block.data(), bytes);
    blockAt += bytes;
    block.clear();
    return ok;
  };
  ChunkWalk again;
  HRESULT hr = rewalk(walk.count, &again, [&](const IndexEntry& e) {
    block.push_back(e);
    return block.size() < kIndexBlockEntries || flush();
  });
  if (hr != AVIERR_OK) return hr;
  return again.count == walk.count && flush() ? AVIERR_OK : AVIERR_FILEWRITE;
}

}  // namespace Vartel::Platform::AviFile
