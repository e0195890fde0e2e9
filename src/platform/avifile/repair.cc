// AVIFileRepairW: completes a recording that was never completed.
//
// The headers are checked as strictly as this library writes them; the chunks
// of 'movi' are found by walking the file from the list's start, whatever its
// size field says (a checkpoint's, or the 4 of a file never checkpointed). The
// walk stops at the first thing that is not one of the stream's chunks. What
// lies there may only be what a recording cut short leaves: nothing, a chunk
// cut short, an old index (whole or cut short), or zeros from a lost write.
// Anything else is some other program's data, and the file is left alone.
//
// The index is written in a second walk, a block at a time, so that a file of
// any length is repaired in little memory. The steps in place (cut, index,
// headers) leave a file that can be repaired again if they are interrupted.
// Every read and write goes through the Env's files.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <vartel/platform/repair.h>

#include "platform/avifile/avi_format.h"
#include "platform/avifile/chunk_walk.h"
#include "platform/avifile/repair_companion.h"
#include "platform/codecs/registry.h"
#include "platform/env.h"
#include "platform/system/path.h"

namespace {

using namespace Vartel::Platform::AviFile;  // the file's layout
using Vartel::Platform::RandomAccessFile;
using Vartel::Platform::WritableFile;

constexpr uint32_t kMaxHeaderList = 1u << 20;  // a header list longer than this is not ours
constexpr int kMaxListDepth = 8;
constexpr size_t kCopyBlock = 1u << 20;

bool WriteLe32(WritableFile& out, uint64_t offset, uint32_t v) {
  uint8_t b[4];
  StoreLe32(b, v);
  return WriteBytes(out, offset, b, sizeof b);
}

// Where the parts of the file to patch lie, and what the stream is.
struct Layout {
  uint64_t fileSize = 0;
  uint64_t moviAt = 0;       // the 'LIST' of 'movi'
  uint64_t avihAt = 0;       // the body of avih
  uint64_t strhAt = 0;       // the body of strh
  uint64_t soundStrhAt = 0;  // the body of the sound stream's strh, where there is one
  uint32_t avihFlags = 0;
  uint32_t streams = 0;      // avih dwStreams
  WAVEFORMATEX wave{};       // the sound stream's format
  StreamHeader soundStrh{};  // and its header
  uint32_t scale = 1, rate = 1;
  FOURCC compression = 0;  // strf biCompression
  // How the stream's compressor tells its key frames; null when every picture is one.
  bool (*isKeyFrame)(const uint8_t* head, size_t size) = nullptr;
};

// What the header lists hold, counted the way a strict reader counts them.
struct HeaderCounts {
  int avih = 0, strl = 0, strh = 0, strf = 0;
  int soundStrh = 0, soundStrf = 0;
  bool inSound = false;  // the strl being read is the sound stream's
};

// Checks the chunks in body[begin, end) of a header list of type listType and
// counts avih, strl, strh and strf; base is body's offset in the file.
HRESULT WalkHeaderList(const std::vector<uint8_t>& body, size_t begin, size_t end, FOURCC listType, uint64_t base,
                       int depth, HeaderCounts* counts, Layout* layout) {
  if (depth > kMaxListDepth) return AVIERR_BADFORMAT;
  size_t at = begin;
  while (at < end) {
    if (end - at < kChunkHeaderSize) return AVIERR_BADFORMAT;
    const FOURCC id = LoadLe32(&body[at]);
    const uint32_t size = LoadLe32(&body[at + 4]);
    if (size > end - at - kChunkHeaderSize) return AVIERR_BADFORMAT;
    const size_t bodyAt = at + kChunkHeaderSize;
    const size_t bodyEnd = bodyAt + size;
    if (id == kLIST) {
      if (size < sizeof(FOURCC)) return AVIERR_BADFORMAT;
      const FOURCC type = LoadLe32(&body[bodyAt]);
      if (type == kMovi) return AVIERR_BADFORMAT;  // 'movi' belongs at the top level
      if (type == kStrl) ++counts->strl;
      if (HRESULT hr = WalkHeaderList(body, bodyAt + sizeof(FOURCC), bodyEnd, type, base, depth + 1, counts, layout);
          hr != 0) {
        return hr;
      }
    } else if (id == kAvih && listType == kHdrl) {
      if (size != sizeof(MainHeader)) return AVIERR_BADFORMAT;
      ++counts->avih;
      layout->avihAt = base + bodyAt;
      const auto avih = LoadRecord<MainHeader>(&body[bodyAt]);
      layout->avihFlags = avih.dwFlags;
      layout->streams = avih.dwStreams;
      if (avih.dwStreams != 1 && avih.dwStreams != 2) return AVIERR_UNSUPPORTED;
    } else if (id == kStrh && listType == kStrl) {
      if (size != sizeof(StreamHeader)) return AVIERR_BADFORMAT;
      const auto strh = LoadRecord<StreamHeader>(&body[bodyAt]);
      counts->inSound = strh.fccType == streamtypeAUDIO;
      if (counts->inSound) {
        // The sound stream's list follows the video's.
        if (counts->strh != 1) return AVIERR_UNSUPPORTED;
        ++counts->soundStrh;
        layout->soundStrhAt = base + bodyAt;
        layout->soundStrh = strh;
      } else {
        ++counts->strh;
        layout->strhAt = base + bodyAt;
        if (strh.fccType != streamtypeVIDEO) return AVIERR_UNSUPPORTED;
        layout->scale = std::max<uint32_t>(1, strh.dwScale);
        layout->rate = std::max<uint32_t>(1, strh.dwRate);
      }
    } else if (id == kStrf && listType == kStrl && counts->inSound) {
      if (size < sizeof(WAVEFORMATEX) - sizeof(WORD)) return AVIERR_BADFORMAT;
      ++counts->soundStrf;
      std::memcpy(&layout->wave, &body[bodyAt], std::min<size_t>(size, sizeof layout->wave));
      const WAVEFORMATEX& w = layout->wave;
      // Only the 16-bit PCM the writer writes, described as it describes it:
      // its chunks are whole samples and its length counts them.
      const StreamHeader& h = layout->soundStrh;
      if (w.wFormatTag != WAVE_FORMAT_PCM || w.wBitsPerSample != 16 || w.nChannels < 1 || w.nChannels > 2 ||
          w.nBlockAlign != 2 * w.nChannels || w.nAvgBytesPerSec != w.nSamplesPerSec * w.nBlockAlign ||
          h.dwScale != w.nBlockAlign || h.dwRate != w.nAvgBytesPerSec || h.dwSampleSize != w.nBlockAlign) {
        return AVIERR_UNSUPPORTED;
      }
    } else if (id == kStrf && listType == kStrl) {
      if (size < sizeof(BITMAPINFOHEADER)) return AVIERR_BADFORMAT;
      ++counts->strf;
      layout->compression = LoadRecord<BITMAPINFOHEADER>(&body[bodyAt]).biCompression;
    } else if (id == kIdx1) {
      return AVIERR_BADFORMAT;  // an index inside the headers
    }
    at = bodyEnd + (size & 1);
    if (at > end) return AVIERR_BADFORMAT;
  }
  return AVIERR_OK;
}

// Walks the top level up to 'movi', checking every chunk before it.
HRESULT ReadLayout(RandomAccessFile& in, Layout* layout) {
  bool regular = false;
  if (in.GetSize(&layout->fileSize, &regular) != 0) return AVIERR_FILEREAD;
  if (!regular) return AVIERR_BADFORMAT;
  uint8_t head[kListHeaderSize];
  if (layout->fileSize < sizeof head) return AVIERR_BADFORMAT;
  if (HRESULT hr = ReadExactly(in, 0, head, sizeof head, AVIERR_BADFORMAT); hr != AVIERR_OK) return hr;
  if (LoadLe32(head) != kRIFF || LoadLe32(head + 8) != kAVI) return AVIERR_BADFORMAT;

  HeaderCounts counts;
  uint64_t at = kListHeaderSize;
  for (;;) {
    uint8_t ck[kListHeaderSize];
    if (layout->fileSize - at < sizeof ck) return AVIERR_BADFORMAT;  // no 'movi'
    if (HRESULT hr = ReadExactly(in, at, ck, sizeof ck, AVIERR_BADFORMAT); hr != AVIERR_OK) return hr;
    const FOURCC id = LoadLe32(ck);
    const uint32_t size = LoadLe32(ck + 4);
    if (id == kLIST && size >= sizeof(FOURCC) && LoadLe32(ck + 8) == kMovi) {
      layout->moviAt = at;
      break;
    }
    // Everything before 'movi' is whole, padding included.
    const uint64_t next = at + ChunkSpan(size);
    if (next > layout->fileSize || next > kMaxFileSize) return AVIERR_BADFORMAT;
    if (id == kIdx1) return AVIERR_BADFORMAT;
    if (id == kLIST) {
      if (size < sizeof(FOURCC) || size > kMaxHeaderList) return AVIERR_BADFORMAT;
      std::vector<uint8_t> body(size);
      if (HRESULT hr = ReadExactly(in, at + kChunkHeaderSize, body.data(), size, AVIERR_FILEREAD); hr != AVIERR_OK) {
        return hr;
      }
      const FOURCC type = LoadLe32(body.data());
      if (type == kStrl) ++counts.strl;
      if (HRESULT hr = WalkHeaderList(body, sizeof(FOURCC), size, type, at + kChunkHeaderSize, 1, &counts, layout);
          hr != 0) {
        return hr;
      }
    }
    at = next;
  }
  if (counts.avih != 1 || counts.strh != 1 || counts.strf != 1) return AVIERR_BADFORMAT;
  if (counts.soundStrh > 1 || counts.soundStrf != counts.soundStrh) return AVIERR_BADFORMAT;
  if (counts.strl != 1 + counts.soundStrh || layout->streams != static_cast<uint32_t>(counts.strl)) {
    return AVIERR_UNSUPPORTED;
  }
  // The compressor's own rule for its key frames, whether or not it is installed here.
  namespace Codecs = Vartel::Platform::Codecs;
  if (const Codecs::CompressorInfo* codec = Codecs::FindFormat(layout->compression)) {
    layout->isKeyFrame = codec->isKeyFrame;
  }
  return AVIERR_OK;
}

// The stream's chunks in 'movi', in file order.
using Scan = ChunkWalk;

// Walks the chunks after the 'movi' fourcc, at most limit of them (see WalkChunks).
template <typename Emit>
HRESULT ScanChunks(RandomAccessFile& in, const Layout& layout, uint32_t limit, Scan* scan, Emit&& emit) {
  const uint64_t moviFourcc = layout.moviAt + kChunkHeaderSize;
  return WalkChunks(in, moviFourcc, moviFourcc + sizeof(FOURCC), layout.fileSize, layout.isKeyFrame,
                    layout.soundStrhAt != 0 ? layout.wave.nBlockAlign : 0u, limit, scan, std::forward<Emit>(emit));
}

// Copies [0, n) of in to out.
HRESULT CopyPrefix(RandomAccessFile& in, WritableFile& out, uint64_t n) {
  std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(n, kCopyBlock)));
  for (uint64_t at = 0; at < n;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - at, block.size()));
    if (HRESULT hr = ReadExactly(in, at, block.data(), piece, AVIERR_FILEREAD); hr != AVIERR_OK) return hr;
    if (!WriteBytes(out, at, block.data(), piece)) return AVIERR_FILEWRITE;
    at += piece;
  }
  return AVIERR_OK;
}

// Writes the pad byte, the index and the header fields into out, whose first
// scan.dataEnd bytes (but a missing pad byte) are the file's. In place, in
// and out are the same file.
HRESULT Complete(RandomAccessFile& in, WritableFile& out, const Layout& layout, const Scan& scan) {
  const uint64_t indexAt = scan.dataEnd;
  const uint64_t end = indexAt + kChunkHeaderSize + sizeof(IndexEntry) * scan.count;
  HRESULT hr = WriteIndex(
      out, scan, [&](uint32_t limit, Scan* again, auto&& emit) { return ScanChunks(in, layout, limit, again, emit); });
  if (hr != AVIERR_OK) return hr;

  const bool sound = layout.soundStrhAt != 0;
  const uint64_t bytesPerSec =
      static_cast<uint64_t>(scan.largest) * layout.rate / layout.scale + (sound ? layout.wave.nAvgBytesPerSec : 0);
  const uint32_t flags = (layout.avihFlags | AVIF_HASINDEX) & ~AVIF_MUSTUSEINDEX;
  const uint64_t moviSizeAt = layout.moviAt + sizeof(FOURCC);
  const bool patched =
      WriteLe32(out, sizeof(FOURCC), static_cast<uint32_t>(end - kChunkHeaderSize)) &&  // the RIFF size
      WriteLe32(out, moviSizeAt, static_cast<uint32_t>(indexAt - layout.moviAt - kChunkHeaderSize)) &&
      WriteLe32(out, layout.avihAt + offsetof(MainHeader, dwMaxBytesPerSec),
                static_cast<uint32_t>(std::min<uint64_t>(bytesPerSec, UINT32_MAX))) &&
      WriteLe32(out, layout.avihAt + offsetof(MainHeader, dwFlags), flags) &&
      WriteLe32(out, layout.avihAt + offsetof(MainHeader, dwTotalFrames), scan.pictures) &&
      WriteLe32(out, layout.avihAt + offsetof(MainHeader, dwSuggestedBufferSize),
                std::max(scan.largest, scan.soundLargest)) &&
      WriteLe32(out, layout.strhAt + offsetof(StreamHeader, dwLength), scan.pictures) &&
      WriteLe32(out, layout.strhAt + offsetof(StreamHeader, dwSuggestedBufferSize), scan.largest) &&
      (!sound ||
       (WriteLe32(out, layout.soundStrhAt + offsetof(StreamHeader, dwLength),
                  static_cast<uint32_t>(scan.soundBytes / layout.wave.nBlockAlign)) &&
        WriteLe32(out, layout.soundStrhAt + offsetof(StreamHeader, dwSuggestedBufferSize), scan.soundLargest)));
  if (!patched) return AVIERR_FILEWRITE;
  return out.Sync() == 0 ? AVIERR_OK : AVIERR_FILEWRITE;
}

// Whether a repair of path into outPath is one in place: names are compared
// by the file they lead to, not as text, so that another spelling of the
// input, a link to it or a second name of it is a repair in place, never a
// copy that would empty the input before reading it. Returns AVIERR_OK, or
// AVIERR_FILEOPEN for an input, or an existing output, that is no regular file.
HRESULT ResolveOutput(Vartel::Platform::Env* env, const std::string& path, const std::string& outPath, bool* inPlace) {
  Vartel::Platform::FileIdentity input;
  if (env->GetFileIdentity(path, &input) != 0 || !input.isRegular) return AVIERR_FILEOPEN;
  *inPlace = outPath == path;
  if (*inPlace) return AVIERR_OK;
  Vartel::Platform::FileIdentity output;
  if (const int err = env->GetFileIdentity(outPath, &output); err == 0) {
    *inPlace = output.SameFile(input);
    if (!*inPlace && !output.isRegular) return AVIERR_FILEOPEN;
  } else if (err != ENOENT) {
    return AVIERR_FILEOPEN;
  }
  return AVIERR_OK;
}

HRESULT Repair(const std::string& path, const std::string& outPath, bool inPlace) {
  Vartel::Platform::Env* env = Vartel::Platform::CurrentEnv();
  Layout layout;
  Scan scan;
  auto scanAll = [&](RandomAccessFile& in) {
    if (HRESULT hr = ReadLayout(in, &layout); hr != AVIERR_OK) return hr;
    return ScanChunks(in, layout, UINT32_MAX, &scan, [](const IndexEntry&) { return true; });
  };
  if (inPlace) {
    // Held alone while it is repaired: a file being recorded is refused.
    std::unique_ptr<Vartel::Platform::RandomRWFile> file;
    if (env->NewRandomRWFile(path, &file) != 0) return AVIERR_FILEOPEN;
    if (HRESULT hr = scanAll(*file); hr != AVIERR_OK) return hr;
    return Complete(*file, *file, layout, scan);
  }
  std::unique_ptr<RandomAccessFile> in;
  if (env->NewRandomAccessFile(path, &in) != 0) return AVIERR_FILEOPEN;
  if (HRESULT hr = scanAll(*in); hr != AVIERR_OK) return hr;
  // The copy takes out's name only once it is complete, so a repair that
  // fails leaves a file of that name as it was.
  std::string tempPath;
  std::unique_ptr<WritableFile> out;
  if (HRESULT hr = Vartel::Platform::AviFile::CreateRepairTemporary(env, outPath, &tempPath, &out); hr != AVIERR_OK) {
    return hr;
  }
  const uint64_t copied = scan.padMissing ? scan.dataEnd - 1 : scan.dataEnd;
  HRESULT hr = CopyPrefix(*in, *out, copied);
  if (hr == AVIERR_OK) hr = Complete(*in, *out, layout, scan);
  out.reset();
  if (hr == AVIERR_OK && env->RenameFile(tempPath, outPath) != 0) hr = AVIERR_FILEOPEN;
  if (hr != AVIERR_OK) env->RemoveFile(tempPath);
  return hr;
}

}  // namespace

namespace Vartel::Platform::AviFile {

HRESULT CreateRepairTemporary(Env* env, const std::string& outPath, std::string* tempPath,
                              std::unique_ptr<WritableFile>* file) {
  constexpr size_t kMaxBase = 200;  // room for the suffix within a name's 255 bytes
  const size_t slash = outPath.rfind('/');
  const size_t baseAt = slash == std::string::npos ? 0 : slash + 1;
  const std::string stem = outPath.substr(0, baseAt) + "." + outPath.substr(baseAt, kMaxBase) + ".repair";
  for (int n = 0; n < 100; ++n) {
    *tempPath = stem + std::to_string(n);
    const int err = env->CreateWritableFile(*tempPath, true, file);
    if (err == 0) return AVIERR_OK;
    if (err != EEXIST) break;  // one left by a repair that was stopped, or made by another now
  }
  return AVIERR_FILEOPEN;
}

}  // namespace Vartel::Platform::AviFile

extern "C" HRESULT AVIFileRepairW(LPCWSTR szFile, LPCWSTR szOut) {
  try {
    if (szFile == nullptr) return AVIERR_BADPARAM;
    const std::string path = Vartel::Platform::NativePath(szFile);
    const std::string outPath = szOut != nullptr ? Vartel::Platform::NativePath(szOut) : path;
    if (path.empty() || outPath.empty()) return AVIERR_FILEOPEN;
    bool inPlace = false;
    if (HRESULT hr = ResolveOutput(Vartel::Platform::CurrentEnv(), path, outPath, &inPlace); hr != AVIERR_OK) return hr;
    // A file whose headers were never written, with its recovery header beside it.
    if (HRESULT hr; Vartel::Platform::AviFile::RepairWithRecoveryHeader(path, inPlace ? path : outPath, &hr)) {
      return hr;
    }
    return Repair(path, outPath, inPlace);
  } catch (...) {
    // Out of memory for a header list or a block.
    return AVIERR_MEMORY;
  }
}
