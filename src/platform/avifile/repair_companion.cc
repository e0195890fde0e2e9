// AVIFileRepairW for a file whose headers were never written: the headers
// come from its recovery header, the chunks from the file.
//
// The chunks are walked from the first byte that is not zero (or, in a file
// that has the recovery header's headers already, from the start of its
// 'movi' list), and the walk stops as the repair of this library's own files
// stops: at the end, at a chunk cut short, at an old index, or at zeros of a
// lost write; anything else is some other program's data, and the file is
// left alone. The index is written in a second walk, a block at a time.
//
// In place, the index goes after the last whole chunk first, and only then
// the headers, in one write: a repair interrupted at any step leaves a file
// that is repaired again the same way. Every read and write goes through the
// Env's files.
#include "platform/avifile/repair_companion.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/avifile/avi_format.h"
#include "platform/avifile/chunk_walk.h"
#include "platform/codecs/registry.h"
#include "platform/env.h"

namespace Vartel::Platform::AviFile {
namespace {

constexpr uint64_t kMaxRecoveryHeader = 1u << 20;  // a header this long is not a recovery header
// The zeros the AVI library leaves for the headers; a file that is zero
// further than this holds no recording.
constexpr uint64_t kMaxZeros = 1u << 20;
constexpr size_t kCopyBlock = 1u << 20;

// The recovery header, checked: where its records lie in hdrl, and what the
// stream is.
struct Header {
  std::vector<uint8_t> hdrl;  // the LIST 'hdrl' chunk, whole
  size_t avihAt = 0;          // the body of avih, in hdrl
  size_t strhAt = 0;          // the body of strh, in hdrl
  uint32_t avihFlags = 0;
  uint32_t scale = 1, rate = 1;
  FOURCC compression = 0;
  size_t soundStrhAt = 0;  // the body of the sound stream's strh, in hdrl; 0 without one
  WAVEFORMATEX wave{};     // the sound stream's format
};

// A chunk of body[at, end) with this id, whole: the offset of its body and its size.
bool TakeChunk(const std::vector<uint8_t>& body, size_t at, size_t end, FOURCC id, size_t* bodyAt, uint32_t* size) {
  if (end < at || end - at < kChunkHeaderSize || LoadLe32(&body[at]) != id) return false;
  *size = LoadLe32(&body[at + 4]);
  *bodyAt = at + kChunkHeaderSize;
  return ChunkSpan(*size) <= end - at;
}

// Parses a sound stream's LIST 'strl' { strh, strf } in bytes[strlAt, strlEnd)
// (from its type on): 16-bit PCM, described as the recorder describes it.
bool ParseSoundList(const std::vector<uint8_t>& bytes, size_t strlAt, size_t strlEnd, size_t* strhAt,
                    WAVEFORMATEX* wave) {
  size_t strfAt = 0;
  uint32_t strhSize = 0, strfSize = 0;
  if (strlEnd - strlAt < sizeof(FOURCC) || LoadLe32(&bytes[strlAt]) != kStrl) return false;
  if (!TakeChunk(bytes, strlAt + sizeof(FOURCC), strlEnd, kStrh, strhAt, &strhSize)) return false;
  if (strhSize != sizeof(StreamHeader)) return false;
  const size_t strfHeader = *strhAt + strhSize;
  if (!TakeChunk(bytes, strfHeader, strlEnd, kStrf, &strfAt, &strfSize)) return false;
  if (strfHeader + ChunkSpan(strfSize) != strlEnd || strfSize < sizeof(WAVEFORMATEX) - sizeof(WORD)) return false;
  const auto strh = LoadRecord<StreamHeader>(&bytes[*strhAt]);
  *wave = WAVEFORMATEX{};
  std::memcpy(wave, &bytes[strfAt], std::min<size_t>(strfSize, sizeof *wave));
  const WAVEFORMATEX& w = *wave;
  return strh.fccType == streamtypeAUDIO && w.wFormatTag == WAVE_FORMAT_PCM && w.wBitsPerSample == 16 &&
         w.nChannels >= 1 && w.nChannels <= 2 && w.nBlockAlign == 2 * w.nChannels &&
         w.nAvgBytesPerSec == w.nSamplesPerSec * w.nBlockAlign && strh.dwScale == w.nBlockAlign &&
         strh.dwRate == w.nAvgBytesPerSec && strh.dwSampleSize == w.nBlockAlign;
}

// Parses bytes as exactly RIFF 'AVI ' { LIST 'hdrl' { avih, LIST 'strl' {
// strh, strf } [, LIST 'strl' { strh, strf } of a sound stream] } } with one
// video stream, and nothing else.
bool ParseHeader(const std::vector<uint8_t>& bytes, Header* h) {
  const size_t n = bytes.size();
  if (n < kListHeaderSize || LoadLe32(&bytes[0]) != kRIFF || LoadLe32(&bytes[8]) != kAVI) return false;
  if (LoadLe32(&bytes[4]) != n - kChunkHeaderSize) return false;
  size_t hdrlAt = 0, avihAt = 0, strlAt = 0, strhAt = 0, strfAt = 0;
  uint32_t hdrlSize = 0, avihSize = 0, strlSize = 0, strhSize = 0, strfSize = 0;
  if (!TakeChunk(bytes, kListHeaderSize, n, kLIST, &hdrlAt, &hdrlSize)) return false;
  if (kListHeaderSize + ChunkSpan(hdrlSize) != n || hdrlSize < sizeof(FOURCC) || LoadLe32(&bytes[hdrlAt]) != kHdrl) {
    return false;
  }
  const size_t hdrlEnd = hdrlAt + hdrlSize;
  if (!TakeChunk(bytes, hdrlAt + sizeof(FOURCC), hdrlEnd, kAvih, &avihAt, &avihSize)) return false;
  if (avihSize != sizeof(MainHeader)) return false;
  const size_t strlHeader = avihAt + avihSize;
  if (!TakeChunk(bytes, strlHeader, hdrlEnd, kLIST, &strlAt, &strlSize)) return false;
  if (strlSize < sizeof(FOURCC) || LoadLe32(&bytes[strlAt]) != kStrl) return false;
  const size_t soundHeader = strlHeader + ChunkSpan(strlSize);
  uint32_t streams = 1;
  if (soundHeader != hdrlEnd) {
    size_t soundAt = 0;
    uint32_t soundSize = 0;
    if (!TakeChunk(bytes, soundHeader, hdrlEnd, kLIST, &soundAt, &soundSize)) return false;
    if (soundHeader + ChunkSpan(soundSize) != hdrlEnd) return false;
    if (!ParseSoundList(bytes, soundAt, soundAt + soundSize, &h->soundStrhAt, &h->wave)) return false;
    streams = 2;
  }
  const size_t strlEnd = strlAt + strlSize;
  if (!TakeChunk(bytes, strlAt + sizeof(FOURCC), strlEnd, kStrh, &strhAt, &strhSize)) return false;
  if (strhSize != sizeof(StreamHeader)) return false;
  const size_t strfHeader = strhAt + strhSize;
  if (!TakeChunk(bytes, strfHeader, strlEnd, kStrf, &strfAt, &strfSize)) return false;
  if (strfHeader + ChunkSpan(strfSize) != strlEnd || strfSize < sizeof(BITMAPINFOHEADER)) return false;

  const auto avih = LoadRecord<MainHeader>(&bytes[avihAt]);
  const auto strh = LoadRecord<StreamHeader>(&bytes[strhAt]);
  const auto bih = LoadRecord<BITMAPINFOHEADER>(&bytes[strfAt]);
  if (avih.dwStreams != streams || strh.fccType != streamtypeVIDEO || strh.dwScale == 0 || strh.dwRate == 0) {
    return false;
  }
  if (bih.biSize < sizeof(BITMAPINFOHEADER) || bih.biSize > strfSize) return false;
  const size_t hdrlChunk = hdrlAt - kChunkHeaderSize;
  h->hdrl.assign(bytes.begin() + static_cast<ptrdiff_t>(hdrlChunk), bytes.end());
  h->avihAt = avihAt - hdrlChunk;
  h->strhAt = strhAt - hdrlChunk;
  if (h->soundStrhAt != 0) h->soundStrhAt -= hdrlChunk;
  h->avihFlags = avih.dwFlags;
  h->scale = strh.dwScale;
  h->rate = strh.dwRate;
  h->compression = bih.biCompression;
  return true;
}

// Reads the recovery header of path. Returns AVIERR_OK, AVIERR_FILEREAD when
// it cannot be read, or S_FALSE when there is none or it is not one.
HRESULT ReadHeader(Env* env, const std::string& path, Header* h) {
  std::unique_ptr<RandomAccessFile> in;
  if (env->NewRandomAccessFile(RecoveryHeaderPath(path), &in) != 0) return S_FALSE;
  uint64_t size = 0;
  bool regular = false;
  if (in->GetSize(&size, &regular) != 0) return AVIERR_FILEREAD;
  if (!regular || size > kMaxRecoveryHeader) return S_FALSE;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (HRESULT hr = ReadExactly(*in, 0, bytes.data(), bytes.size(), S_FALSE); hr != AVIERR_OK) return hr;
  return ParseHeader(bytes, h) ? AVIERR_OK : S_FALSE;
}

// Where the rebuilt file's parts lie, and what its chunks are.
struct Layout {
  uint64_t fileSize = 0;
  uint64_t firstChunk = 0;  // where the chunks begin: the end of the rebuilt headers
  uint64_t moviAt = 0;      // the 'LIST' of 'movi', just before them
  bool (*isKeyFrame)(const uint8_t* head, size_t size) = nullptr;
  uint32_t soundBlockAlign = 0;  // of the sound stream's samples; 0 without one
  ChunkWalk walk;                // the chunks
};

// Walks the stream's chunks from layout->firstChunk, at most limit of them
// (see WalkChunks), into layout->walk.
template <typename Emit>
HRESULT WalkStream(RandomAccessFile& in, uint32_t limit, Layout* layout, Emit&& emit) {
  return WalkChunks(in, layout->moviAt + kChunkHeaderSize, layout->firstChunk, layout->fileSize, layout->isKeyFrame,
                    layout->soundBlockAlign, limit, &layout->walk, std::forward<Emit>(emit));
}

// Finds where the chunks begin in a file whose first bytes are zero (at the
// first byte that is not), or in one that has the recovery header's headers
// already (a repair in place interrupted after writing them, or a file
// completed just before the recorder could remove its recovery header): the
// chunks of its 'movi' list. Returns S_FALSE for any other file.
HRESULT FindChunks(RandomAccessFile& in, const Header& h, Layout* layout) {
  bool regular = false;
  if (in.GetSize(&layout->fileSize, &regular) != 0) return AVIERR_FILEREAD;
  if (!regular) return S_FALSE;
  std::vector<uint8_t> head(static_cast<size_t>(std::min(layout->fileSize, kMaxZeros)));
  if (HRESULT hr = ReadExactly(in, 0, head.data(), head.size(), AVIERR_FILEREAD); hr != AVIERR_OK) return hr;
  const size_t n = head.size();
  if (n >= kListHeaderSize && LoadLe32(&head[0]) == kRIFF && LoadLe32(&head[8]) == kAVI) {
    size_t at = kListHeaderSize;
    if (n - at < h.hdrl.size() || std::memcmp(&head[at], h.hdrl.data(), kListHeaderSize) != 0) return S_FALSE;
    at += h.hdrl.size();
    if (n - at >= kChunkHeaderSize && LoadLe32(&head[at]) == kJUNK) at += ChunkSpan(LoadLe32(&head[at + 4]));
    if (at > n || n - at < kListHeaderSize || LoadLe32(&head[at]) != kLIST || LoadLe32(&head[at + 8]) != kMovi) {
      return S_FALSE;
    }
    layout->firstChunk = at + kListHeaderSize;
    return AVIERR_OK;
  }
  const auto nonZero = std::find_if(head.begin(), head.end(), [](uint8_t b) { return b != 0; });
  const auto zeros = static_cast<size_t>(nonZero - head.begin());
  if (zeros < std::min<size_t>(n, kListHeaderSize)) return S_FALSE;  // some other file
  layout->firstChunk = zeros;
  return AVIERR_OK;
}

// Walks the chunks and checks that the headers fit in front of them.
HRESULT Plan(RandomAccessFile& in, const Header& h, Layout* layout) {
  // RIFF header, hdrl, JUNK (none, or at least its header), the 'movi' list's header.
  const uint64_t headers = kListHeaderSize + h.hdrl.size();
  if (layout->firstChunk < headers + kListHeaderSize) return AVIERR_BADFORMAT;
  const uint64_t gap = layout->firstChunk - kListHeaderSize - headers;
  if (gap != 0 && gap < kChunkHeaderSize) return AVIERR_BADFORMAT;
  layout->moviAt = layout->firstChunk - kListHeaderSize;
  namespace Codecs = Vartel::Platform::Codecs;
  if (const Codecs::CompressorInfo* codec = Codecs::FindFormat(h.compression)) layout->isKeyFrame = codec->isKeyFrame;
  layout->soundBlockAlign = h.soundStrhAt != 0 ? h.wave.nBlockAlign : 0u;
  if (HRESULT hr = WalkStream(in, UINT32_MAX, layout, [](const IndexEntry&) { return true; }); hr != AVIERR_OK) {
    return hr;
  }
  // Nothing but zeros, or something other than the stream's chunks after them.
  return layout->walk.count > 0 ? AVIERR_OK : AVIERR_BADFORMAT;
}

// The rebuilt file's bytes in front of its first chunk.
std::vector<uint8_t> Headers(const Header& h, const Layout& layout) {
  std::vector<uint8_t> b(static_cast<size_t>(layout.firstChunk), 0);
  const uint64_t end = layout.walk.dataEnd + kChunkHeaderSize + sizeof(IndexEntry) * layout.walk.count;
  StoreLe32(&b[0], kRIFF);
  StoreLe32(&b[4], static_cast<uint32_t>(end - kChunkHeaderSize));
  StoreLe32(&b[8], kAVI);
  uint8_t* hdrl = &b[kListHeaderSize];
  std::memcpy(hdrl, h.hdrl.data(), h.hdrl.size());
  uint8_t* avih = hdrl + h.avihAt;
  uint8_t* strh = hdrl + h.strhAt;
  const bool sound = h.soundStrhAt != 0;
  const uint64_t bytesPerSec =
      static_cast<uint64_t>(layout.walk.largest) * h.rate / h.scale + (sound ? h.wave.nAvgBytesPerSec : 0);
  StoreLe32(avih + offsetof(MainHeader, dwMaxBytesPerSec),
            static_cast<uint32_t>(std::min<uint64_t>(bytesPerSec, UINT32_MAX)));
  StoreLe32(avih + offsetof(MainHeader, dwFlags), (h.avihFlags | AVIF_HASINDEX) & ~AVIF_MUSTUSEINDEX);
  StoreLe32(avih + offsetof(MainHeader, dwTotalFrames), layout.walk.pictures);
  StoreLe32(avih + offsetof(MainHeader, dwSuggestedBufferSize),
            std::max(layout.walk.largest, layout.walk.soundLargest));
  StoreLe32(strh + offsetof(StreamHeader, dwLength), layout.walk.pictures);
  StoreLe32(strh + offsetof(StreamHeader, dwSuggestedBufferSize), layout.walk.largest);
  if (sound) {
    uint8_t* soundStrh = hdrl + h.soundStrhAt;
    StoreLe32(soundStrh + offsetof(StreamHeader, dwLength),
              static_cast<uint32_t>(layout.walk.soundBytes / h.wave.nBlockAlign));
    StoreLe32(soundStrh + offsetof(StreamHeader, dwSuggestedBufferSize), layout.walk.soundLargest);
  }
  const size_t junkAt = kListHeaderSize + h.hdrl.size();
  if (junkAt < layout.moviAt) {
    StoreLe32(&b[junkAt], kJUNK);
    StoreLe32(&b[junkAt + 4], static_cast<uint32_t>(layout.moviAt - junkAt - kChunkHeaderSize));
  }
  const auto movi = static_cast<size_t>(layout.moviAt);
  StoreLe32(&b[movi], kLIST);
  StoreLe32(&b[movi + 4], static_cast<uint32_t>(layout.walk.dataEnd - layout.moviAt - kChunkHeaderSize));
  StoreLe32(&b[movi + 8], kMovi);
  return b;
}

// Cuts out (or, in a copy, sets) the file's end at the last whole chunk and
// writes the index there. In place, in and out are the same file.
HRESULT WriteStreamIndex(RandomAccessFile& in, WritableFile& out, const Layout& layout) {
  return WriteIndex(out, layout.walk, [&](uint32_t limit, ChunkWalk* again, auto&& emit) {
    return WalkChunks(in, layout.moviAt + kChunkHeaderSize, layout.firstChunk, layout.fileSize, layout.isKeyFrame,
                      layout.soundBlockAlign, limit, again, emit);
  });
}

HRESULT CopyChunks(RandomAccessFile& in, WritableFile& out, const Layout& layout) {
  const uint64_t end = layout.walk.padMissing ? layout.walk.dataEnd - 1 : layout.walk.dataEnd;
  std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(end - layout.firstChunk, kCopyBlock)));
  for (uint64_t at = layout.firstChunk; at < end;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(end - at, block.size()));
    if (HRESULT hr = ReadExactly(in, at, block.data(), piece, AVIERR_FILEREAD); hr != AVIERR_OK) return hr;
    if (!WriteBytes(out, at, block.data(), piece)) return AVIERR_FILEWRITE;
    at += piece;
  }
  return AVIERR_OK;
}

HRESULT RepairInPlace(Env* env, const std::string& path, const Header& h, RandomRWFile& file, Layout layout) {
  if (HRESULT hr = Plan(file, h, &layout); hr != AVIERR_OK) return hr;
  if (HRESULT hr = WriteStreamIndex(file, file, layout); hr != AVIERR_OK) return hr;
  if (file.Sync() != 0) return AVIERR_FILEWRITE;
  const std::vector<uint8_t> headers = Headers(h, layout);
  if (!WriteBytes(file, 0, headers.data(), headers.size()) || file.Sync() != 0) return AVIERR_FILEWRITE;
  // The file is complete: its headers are its own now. A recovery header that
  // cannot be removed is only left over; the file no longer needs it.
  env->RemoveFile(RecoveryHeaderPath(path));
  return AVIERR_OK;
}

HRESULT WriteCopy(RandomAccessFile& in, const Header& h, WritableFile& out, const Layout& layout) {
  const std::vector<uint8_t> headers = Headers(h, layout);
  if (!WriteBytes(out, 0, headers.data(), headers.size())) return AVIERR_FILEWRITE;
  if (HRESULT hr = CopyChunks(in, out, layout); hr != AVIERR_OK) return hr;
  if (HRESULT hr = WriteStreamIndex(in, out, layout); hr != AVIERR_OK) return hr;
  return out.Sync() == 0 ? AVIERR_OK : AVIERR_FILEWRITE;
}

// The copy takes outPath's name only once it is complete, so a repair that
// fails leaves a file of that name as it was.
HRESULT RepairIntoCopy(Env* env, RandomAccessFile& in, const Header& h, const std::string& outPath, Layout layout) {
  if (HRESULT hr = Plan(in, h, &layout); hr != AVIERR_OK) return hr;
  std::string tempPath;
  std::unique_ptr<WritableFile> out;
  if (HRESULT hr = CreateRepairTemporary(env, outPath, &tempPath, &out); hr != AVIERR_OK) return hr;
  HRESULT hr = WriteCopy(in, h, *out, layout);
  out.reset();
  if (hr == AVIERR_OK && env->RenameFile(tempPath, outPath) != 0) hr = AVIERR_FILEOPEN;
  if (hr != AVIERR_OK) env->RemoveFile(tempPath);
  return hr;
}

}  // namespace

std::string RecoveryHeaderPath(const std::string& path) { return path + ".hdrl"; }

bool RepairWithRecoveryHeader(const std::string& path, const std::string& outPath, HRESULT* result) {
  Env* env = CurrentEnv();
  Header h;
  *result = ReadHeader(env, path, &h);
  if (*result == S_FALSE) return false;
  if (*result != AVIERR_OK) return true;
  Layout layout;
  if (outPath == path) {
    std::unique_ptr<RandomRWFile> file;
    if (env->NewRandomRWFile(path, &file) != 0) return false;
    *result = FindChunks(*file, h, &layout);
    if (*result == S_FALSE) return false;
    if (*result == AVIERR_OK) *result = RepairInPlace(env, path, h, *file, layout);
    return true;
  }
  std::unique_ptr<RandomAccessFile> in;
  if (env->NewRandomAccessFile(path, &in) != 0) return false;
  *result = FindChunks(*in, h, &layout);
  if (*result == S_FALSE) return false;
  if (*result == AVIERR_OK) *result = RepairIntoCopy(env, *in, h, outPath, layout);
  return true;
}

}  // namespace Vartel::Platform::AviFile
