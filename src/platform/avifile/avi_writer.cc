#include "platform/avifile/avi_writer.h"

#include "platform/avifile/riff_ids.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace Vartel::Platform::AviFile {
namespace {

constexpr uint32_t kAvihSize = 56;
constexpr uint32_t kStrhSize = 56;
constexpr uint32_t kStrlReserve = 256;  // JUNK inside strl: room for a later stream index
constexpr uint32_t kMoviFourccOffset = AviWriter::kMoviListOffset + 8;
constexpr size_t kInitialIndexEntries = 16384;
constexpr uint64_t kGapChunksPerWrite = 8192;  // 64 KiB of empty chunks
constexpr size_t kMaxParts = 14;

// Little-endian writer into a byte vector, with the start/end chunk pair that
// leaves a size placeholder and patches it (padding to even) at the end.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>* out) : m_out(out) {}
  void U32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24)};
    m_out->insert(m_out->end(), b, b + 4);
  }
  void U16(uint16_t v) {
    m_out->push_back(static_cast<uint8_t>(v));
    m_out->push_back(static_cast<uint8_t>(v >> 8));
  }
  void Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    m_out->insert(m_out->end(), b, b + n);
  }
  void Zeros(size_t n) { m_out->insert(m_out->end(), n, 0); }
  size_t Size() const { return m_out->size(); }

  // Starts a chunk (or a LIST/RIFF with its form type) and returns the offset
  // of its size field.
  size_t StartChunk(FOURCC id) {
    U32(id);
    size_t sizeAt = Size();
    U32(0);
    return sizeAt;
  }
  size_t StartList(FOURCC id, FOURCC form) {
    size_t sizeAt = StartChunk(id);
    U32(form);
    return sizeAt;
  }
  void EndChunk(size_t sizeAt) {
    size_t size = Size() - sizeAt - 4;
    Patch(sizeAt, static_cast<uint32_t>(size));
    if (size % 2 != 0) m_out->push_back(0);
  }
  void Patch(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*m_out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }

 private:
  std::vector<uint8_t>* m_out;
};

int16_t Clamp16(LONG v) { return static_cast<int16_t>(std::clamp<LONG>(v, INT16_MIN, INT16_MAX)); }

}  // namespace

void Flusher::Request() {
  std::unique_lock lock(m_mutex);
  if (!m_inline && !m_thread.joinable()) {
    try {
      m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      m_inline = true;
    }
  }
  if (m_inline) {
    if (const int err = m_file->Sync(); err != 0 && m_error == 0) m_error = err;
    return;
  }
  m_pending = true;
  m_wake.notify_one();
}

void Flusher::Run() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_pending || m_stop; });
    if (!m_pending) return;
    m_pending = false;
    lock.unlock();
    const int err = m_file->Sync();
    lock.lock();
    if (err != 0 && m_error == 0) m_error = err;
  }
}

int Flusher::Stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_one();
  if (m_thread.joinable()) m_thread.join();
  std::lock_guard lock(m_mutex);
  m_stop = false;
  return m_error;
}

HRESULT AviWriter::Create(const std::string& path, std::unique_ptr<AviWriter>* out) {
  std::unique_ptr<WritableFile> file;
  if (path.empty() || CurrentEnv()->NewWritableFile(path, &file) != 0) return AVIERR_FILEOPEN;
  out->reset(new AviWriter(path, std::move(file)));
  return AVIERR_OK;
}

AviWriter::AviWriter(std::string path, std::unique_ptr<WritableFile> file)
    : m_path(std::move(path)),
      m_file(std::move(file)),
      m_flusher(m_file.get()),
      m_checkpointAtMs(CurrentEnv()->MillisecondCounter()) {}

AviWriter::~AviWriter() {
  if (!m_finished) Finish();
}

void AviWriter::SetStreamInfo(const AVISTREAMINFOW& info) { m_info = info; }

HRESULT AviWriter::SetFormat(const void* format, size_t size, FOURCC handler, bool compressed) {
  if (m_hasFormat) return AVIERR_UNSUPPORTED;
  if (format == nullptr || size < sizeof(BITMAPINFOHEADER)) return AVIERR_BADFORMAT;
  const auto* bytes = static_cast<const uint8_t*>(format);
  std::vector<uint8_t> saved(bytes, bytes + size);
  std::swap(m_format, saved);
  BuildHeaders(false);
  if (m_headers.size() != kMoviListOffset + 12) {
    std::swap(m_format, saved);
    return AVIERR_BADSIZE;
  }
  m_handler = handler;
  m_chunkId = compressed ? k00dc : k00db;
  m_hasFormat = true;
  // The headers and the 'movi' list go out at once, so that a file cut short
  // while recording is still recognisable and can be scanned.
  return WriteHeaders(false);
}

void AviWriter::BuildHeaders(bool withIndex) {
  const uint32_t samples = static_cast<uint32_t>(m_index.size());
  const uint32_t scale = m_info.dwScale != 0 ? m_info.dwScale : 1;
  const uint32_t rate = m_info.dwRate != 0 ? m_info.dwRate : 1;
  BITMAPINFOHEADER bih{};
  if (m_format.size() >= sizeof bih) std::memcpy(&bih, m_format.data(), sizeof bih);
  const uint32_t width =
      bih.biWidth > 0 ? static_cast<uint32_t>(bih.biWidth) : static_cast<uint32_t>(m_info.rcFrame.right);
  const uint32_t height = bih.biHeight != 0 ? static_cast<uint32_t>(bih.biHeight < 0 ? -bih.biHeight : bih.biHeight)
                                            : static_cast<uint32_t>(m_info.rcFrame.bottom);
  const uint64_t bytesPerSec = static_cast<uint64_t>(m_largestChunk) * rate / scale;
  const uint64_t dataEnd = withIndex ? m_moviEnd + 8 + 16ull * samples : m_moviEnd;

  m_headers.clear();
  m_headers.reserve(kMoviListOffset + 12);
  ByteWriter w(&m_headers);
  size_t riff = w.StartList(kRIFF, kAVI);
  size_t hdrl = w.StartList(kLIST, kHdrl);

  size_t avih = w.StartChunk(kAvih);
  w.U32(static_cast<uint32_t>((1000000ull * scale + rate / 2) / rate));       // dwMicroSecPerFrame
  w.U32(static_cast<uint32_t>(std::min<uint64_t>(bytesPerSec, UINT32_MAX)));  // dwMaxBytesPerSec
  w.U32(0);                                                                   // dwPaddingGranularity
  w.U32(AVIF_HASINDEX | AVIF_ISINTERLEAVED | AVIF_TRUSTCKTYPE);               // dwFlags
  w.U32(samples);                                                             // dwTotalFrames
  w.U32(0);                                                                   // dwInitialFrames
  w.U32(1);                                                                   // dwStreams
  w.U32(m_largestChunk);                                                      // dwSuggestedBufferSize
  w.U32(width);                                                               // dwWidth
  w.U32(height);                                                              // dwHeight
  w.Zeros(16);                                                                // dwReserved[4]
  w.EndChunk(avih);

  size_t strl = w.StartList(kLIST, kStrl);
  size_t strh = w.StartChunk(kStrh);
  w.U32(streamtypeVIDEO);                                        // fccType
  w.U32(m_handler);                                              // fccHandler
  w.U32(0);                                                      // dwFlags
  w.U16(m_info.wPriority);                                       // wPriority
  w.U16(m_info.wLanguage);                                       // wLanguage
  w.U32(0);                                                      // dwInitialFrames
  w.U32(scale);                                                  // dwScale
  w.U32(rate);                                                   // dwRate
  w.U32(m_start);                                                // dwStart
  w.U32(samples);                                                // dwLength
  w.U32(m_largestChunk);                                         // dwSuggestedBufferSize
  w.U32(m_info.dwQuality);                                       // dwQuality
  w.U32(0);                                                      // dwSampleSize
  w.U16(static_cast<uint16_t>(Clamp16(m_info.rcFrame.left)));    // rcFrame.left
  w.U16(static_cast<uint16_t>(Clamp16(m_info.rcFrame.top)));     // rcFrame.top
  w.U16(static_cast<uint16_t>(Clamp16(m_info.rcFrame.right)));   // rcFrame.right
  w.U16(static_cast<uint16_t>(Clamp16(m_info.rcFrame.bottom)));  // rcFrame.bottom
  w.EndChunk(strh);
  static_assert(kAvihSize == 56 && kStrhSize == 56);

  size_t strf = w.StartChunk(kStrf);
  w.Bytes(m_format.data(), m_format.size());
  w.EndChunk(strf);
  size_t reserve = w.StartChunk(kJUNK);
  w.Zeros(kStrlReserve);
  w.EndChunk(reserve);
  w.EndChunk(strl);
  w.EndChunk(hdrl);

  // Filler up to the fixed start of 'movi'. Headers that do not fit make the
  // result longer than kMoviListOffset + 12, which SetFormat refuses.
  if (w.Size() + 8 <= kMoviListOffset) {
    w.U32(kJUNK);
    w.U32(static_cast<uint32_t>(kMoviListOffset - w.Size() - 4));
    w.Zeros(kMoviListOffset - w.Size());
    w.U32(kLIST);
    w.U32(static_cast<uint32_t>(m_moviEnd - kMoviFourccOffset));  // the form type and the chunks
    w.U32(kMovi);
    w.Patch(riff, static_cast<uint32_t>(dataEnd - 8));
  } else {
    w.Zeros(8);
  }
}

HRESULT AviWriter::WriteHeaders(bool withIndex) {
  BuildHeaders(withIndex);
  ConstBuffer part{m_headers.data(), m_headers.size()};
  if (m_file->WriteAt(0, &part, 1) != 0) return AVIERR_FILEWRITE;
  m_headersOnDisk = true;
  return AVIERR_OK;
}

int AviWriter::WriteIndex() {
  static_assert(sizeof(IndexEntry) == 16, "an index entry is four 32-bit fields");
  static_assert(std::endian::native == std::endian::little, "index entries are written as they lie in memory");
  const uint32_t header[2] = {kIdx1, static_cast<uint32_t>(16 * m_index.size())};
  const ConstBuffer parts[2] = {{header, sizeof header}, {m_index.data(), 16 * m_index.size()}};
  return m_file->WriteAt(m_moviEnd, parts, m_index.empty() ? 1 : 2);
}

void AviWriter::Checkpoint() {
  // Rewriting the whole index at every checkpoint would cost, late in a long
  // recording of small frames, more than the frames themselves: it goes only
  // once enough has been recorded since it last went.
  const uint64_t indexBytes = 8 + 16ull * m_index.size();
  bool withIndex = false;
  if (m_moviEnd >= m_indexWrittenEnd && indexBytes * kIndexShare <= m_moviEnd - m_indexWrittenEnd) {
    m_indexOnDisk = true;  // written or torn, it must go before the next chunk
    if (WriteIndex() == 0) {
      withIndex = true;
      m_indexWrittenEnd = m_moviEnd;
    } else if (m_file->Truncate(m_moviEnd) == 0) {
      m_indexOnDisk = false;
    }
  }
  if (WriteHeaders(withIndex) == AVIERR_OK) m_checkpointSamples = Samples();
  m_checkpointEnd = m_moviEnd;
  m_checkpointAtMs = CurrentEnv()->MillisecondCounter();
  m_flusher.Request();
}

void AviWriter::DropLatest(uint64_t chunkAt) {
  m_index.pop_back();
  m_moviEnd = chunkAt;
  m_checkpointEnd = std::min(m_checkpointEnd, m_moviEnd);
  m_indexWrittenEnd = std::min(m_indexWrittenEnd, m_moviEnd);
  // The headers on disk must not count the lost sample.
  if (m_checkpointSamples > Samples() && WriteHeaders(false) == AVIERR_OK) m_checkpointSamples = Samples();
}

HRESULT AviWriter::Write(uint32_t position, const ConstBuffer* parts, size_t count, bool keyFrame) {
  if (m_finished) return AVIERR_UNSUPPORTED;
  if (!m_hasFormat) return AVIERR_BADFORMAT;
  uint64_t size64 = 0;
  for (size_t i = 0; i < count; ++i) size64 += parts[i].size;
  if (size64 > kMaxFileSize) return AVIERR_FILEWRITE;
  const auto size = static_cast<uint32_t>(size64);

  uint64_t chunkAt = m_moviEnd;
  uint32_t gaps = 0;
  bool replace = false;
  if (m_index.empty()) {
    if (size == 0) return AVIERR_OK;  // a file starts with a picture, not with an empty sample
  } else {
    const uint64_t latest = static_cast<uint64_t>(m_start) + m_index.size() - 1;
    if (position < latest) return AVIERR_BADPARAM;
    if (position == latest) {
      if (size == 0) return AVIERR_OK;
      replace = true;
      chunkAt = kMoviFourccOffset + m_index.back().offset;
    } else {
      if (position - latest - 1 > (kMaxFileSize / 24)) return AVIERR_FILEWRITE;
      gaps = static_cast<uint32_t>(position - latest - 1);
    }
  }

  // The new end of 'movi', and the file's size once its index is written, must
  // stay within what AVI 1.0 readers take.
  const uint64_t gapBytes = 8ull * gaps;
  const uint64_t chunkBytes = 8ull + size + (size & 1);
  const uint64_t newEnd = chunkAt + gapBytes + chunkBytes;
  const uint64_t entries = m_index.size() + gaps + (replace ? 0 : 1);
  if (newEnd + 8 + 16 * entries > kMaxFileSize) return AVIERR_FILEWRITE;

  // Empty chunks for the skipped positions, the chunk header, the data parts
  // and a pad byte go out in one positional write (a long run of skipped
  // positions goes first, in pieces of the reused scratch buffer).
  if (count > kMaxParts) return AVIERR_BADPARAM;
  // Memory comes first, so that a write that cannot be recorded never reaches the disk.
  try {
    const uint64_t scratchGaps = std::min<uint64_t>(gaps, kGapChunksPerWrite);
    if (m_gapChunks.size() < 8 * scratchGaps) {
      const size_t had = m_gapChunks.size() / 8;
      m_gapChunks.resize(8 * scratchGaps);
      for (size_t i = had; i < scratchGaps; ++i) {
        std::memcpy(&m_gapChunks[8 * i], &m_chunkId, 4);  // size 0 follows, already zeroed
      }
    }
    // Room for the first ten minutes at 25 frames per second (256 KiB) at once,
    // then doubling, so that the index does not allocate on every few frames.
    const size_t entriesAfter = m_index.size() + gaps + 1;
    if (!replace && entriesAfter > m_index.capacity()) {
      m_index.reserve(std::max(kInitialIndexEntries, 2 * entriesAfter));
    }
  } catch (const std::bad_alloc&) {
    return AVIERR_MEMORY;
  }
  // The index of the last checkpoint lies where this chunk goes. It is cut off
  // first, so that a process killed in the middle of the write leaves no stale
  // index entries that readers would take for chunks.
  if (m_indexOnDisk && m_file->Truncate(m_moviEnd) == 0) m_indexOnDisk = false;

  // A failed write leaves the file ending with whole chunks: whatever part of
  // this one reached the disk goes, and a rewrite of the latest position has
  // destroyed that position's picture, so its sample goes too.
  auto failed = [&] {
    if (replace) DropLatest(chunkAt);
    m_file->Truncate(m_moviEnd);
    return AVIERR_FILEWRITE;
  };
  uint64_t at = chunkAt;
  uint64_t withChunk = gaps;
  if (gaps > kGapChunksPerWrite) {
    for (uint64_t left = gaps; left > 0;) {
      const uint64_t piece = std::min<uint64_t>(left, kGapChunksPerWrite);
      ConstBuffer part{m_gapChunks.data(), 8 * piece};
      if (m_file->WriteAt(at, &part, 1) != 0) return failed();
      at += 8 * piece;
      left -= piece;
    }
    withChunk = 0;
  }
  uint32_t header[2] = {m_chunkId, size};
  static const uint8_t pad = 0;
  ConstBuffer out[kMaxParts + 3];
  size_t n = 0;
  if (withChunk > 0) out[n++] = {m_gapChunks.data(), 8 * withChunk};
  out[n++] = {header, sizeof header};
  for (size_t i = 0; i < count; ++i) out[n++] = parts[i];
  if (size & 1) out[n++] = {&pad, 1};
  if (m_file->WriteAt(at, out, n) != 0) return failed();

  // An empty sample repeats the previous picture: it is never a key frame.
  const uint32_t flags = keyFrame && size > 0 ? AVIIF_KEYFRAME : 0;
  const uint64_t oldEnd = m_moviEnd;
  if (replace) {
    m_index.back().size = size;
    m_index.back().flags = flags;
    // A shorter picture leaves the old tail behind: cut it off.
    if (newEnd < oldEnd) m_file->Truncate(newEnd);
  } else {
    if (m_index.empty()) {
      m_start = position;
      // A file cut short before its first checkpoint must still say where
      // on the time line it starts.
      if (m_start != 0) WriteHeaders(false);
    }
    uint32_t offset = static_cast<uint32_t>(chunkAt - kMoviFourccOffset);
    for (uint32_t i = 0; i < gaps; ++i, offset += 8) m_index.push_back({m_chunkId, 0, offset, 0});
    m_index.push_back({m_chunkId, flags, offset, size});
  }
  m_moviEnd = newEnd;
  m_largestChunk = std::max(m_largestChunk, size);
  const auto sinceMs = static_cast<uint32_t>(CurrentEnv()->MillisecondCounter() - m_checkpointAtMs);
  if (sinceMs >= kCheckpointMs || (m_moviEnd > m_checkpointEnd && m_moviEnd - m_checkpointEnd >= kCheckpointBytes)) {
    Checkpoint();
  }
  return AVIERR_OK;
}

HRESULT AviWriter::Finish() {
  if (m_finished) return AVIERR_OK;
  m_finished = true;
  // A flush that failed may have lost data that was written.
  HRESULT result = m_flusher.Stop() == 0 ? AVIERR_OK : AVIERR_FILEWRITE;
  if (!m_hasFormat) {
    // Nothing was declared: still leave a file that is a well-formed RIFF.
    m_moviEnd = kMoviFourccOffset + 4;
  }
  // Without its index (no room for it on a full disk) the file is left as a
  // checkpoint that AVIFileRepairW completes; a partly written index would be
  // read as chunks, so everything past 'movi' goes then.
  const bool withIndex = WriteIndex() == 0;
  if (!withIndex) result = AVIERR_FILEWRITE;
  const uint64_t end = withIndex ? m_moviEnd + 8 + 16ull * m_index.size() : m_moviEnd;
  // Whatever a failed write left past the end goes.
  if (m_file->Truncate(end) != 0) result = AVIERR_FILEWRITE;
  if (WriteHeaders(withIndex) != AVIERR_OK) result = AVIERR_FILEWRITE;
  if (m_file->Sync() != 0) result = AVIERR_FILEWRITE;
  if (!m_headersOnDisk) {
    // Not even the headers fit (a disk full from the start): what is there is
    // no AVI file that any reader or the repair could use.
    m_file.reset();
    CurrentEnv()->RemoveFile(m_path);
  }
  return result;
}

}  // namespace Vartel::Platform::AviFile
