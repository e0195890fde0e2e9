#include "platform/avifile/avi_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace Vartel::Platform::AviFile {
namespace {

constexpr uint32_t kStrlReserve = 256;  // JUNK inside strl: room for a later stream index
constexpr uint32_t kMoviFourccOffset = AviWriter::kMoviListOffset + kChunkHeaderSize;
constexpr size_t kInitialIndexEntries = 16384;
constexpr uint64_t kGapChunksPerWrite = 8192;  // 64 KiB of empty chunks
constexpr size_t kMaxParts = 14;
// A chunk goes to the file in writes of at most this many bytes. The kernel
// backs a buffered write with page-cache folios as large as the write allows
// (up to 2 MiB), and allocating those large folios cost this machine's kernel
// several times the processor time of small ones: 1.5 GB written to ext4 in
// 6 MiB writes took 2.3 to 4.4 s of system time, in 256 KiB writes 0.3 to
// 1.0 s. FFmpeg's writes are 256 KiB as well.
constexpr size_t kWritePiece = 256 * 1024;
constexpr uint64_t kPageBytes = 4096;  // the smallest page a write is copied in
// What one empty sample adds to the file: its chunk header and its index entry.
constexpr uint64_t kBytesPerGap = kChunkHeaderSize + sizeof(IndexEntry);

// Little-endian writer into a byte vector, with the start/end chunk pair that
// leaves a size placeholder and patches it (padding to even) at the end.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>* out) : m_out(out) {}
  void U32(uint32_t v) {
    const size_t at = m_out->size();
    m_out->resize(at + 4);
    StoreLe32(m_out->data() + at, v);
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
  void Patch(size_t at, uint32_t v) { StoreLe32(m_out->data() + at, v); }

 private:
  std::vector<uint8_t>* m_out;
};

int16_t Clamp16(LONG v) { return static_cast<int16_t>(std::clamp<LONG>(v, INT16_MIN, INT16_MAX)); }

// Writes the parts one after another from offset, in writes of at most
// kWritePiece bytes (a part larger than that is split). Returns 0 or the
// errno value of the first write that failed.
int WriteInPieces(WritableFile* file, uint64_t offset, const ConstBuffer* parts, size_t count) {
  ConstBuffer piece[kMaxParts + 3];
  size_t n = 0, bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto* data = static_cast<const uint8_t*>(parts[i].data);
    size_t left = parts[i].size;
    while (left > 0) {
      const size_t take = std::min(left, kWritePiece - bytes);
      piece[n++] = {data, take};
      data += take;
      left -= take;
      bytes += take;
      if (bytes == kWritePiece || n == kMaxParts + 3) {
        if (const int err = file->WriteAt(offset, piece, n); err != 0) return err;
        offset += bytes;
        n = bytes = 0;
      }
    }
  }
  return n > 0 ? file->WriteAt(offset, piece, n) : 0;
}

}  // namespace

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
  if (m_headers.size() != kMoviListOffset + kListHeaderSize) {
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
  const uint64_t dataEnd = withIndex ? m_moviEnd + kChunkHeaderSize + sizeof(IndexEntry) * samples : m_moviEnd;

  const MainHeader avih{
      .dwMicroSecPerFrame = static_cast<uint32_t>((1000000ull * scale + rate / 2) / rate),
      .dwMaxBytesPerSec = static_cast<uint32_t>(std::min<uint64_t>(bytesPerSec, UINT32_MAX)),
      .dwPaddingGranularity = 0,
      .dwFlags = AVIF_HASINDEX | AVIF_ISINTERLEAVED | AVIF_TRUSTCKTYPE,
      .dwTotalFrames = samples,
      .dwInitialFrames = 0,
      .dwStreams = 1,
      .dwSuggestedBufferSize = m_largestChunk,
      .dwWidth = width,
      .dwHeight = height,
      .dwReserved = {0, 0, 0, 0},
  };
  const StreamHeader strh{
      .fccType = streamtypeVIDEO,
      .fccHandler = m_handler,
      .dwFlags = 0,
      .wPriority = m_info.wPriority,
      .wLanguage = m_info.wLanguage,
      .dwInitialFrames = 0,
      .dwScale = scale,
      .dwRate = rate,
      .dwStart = m_start,
      .dwLength = samples,
      .dwSuggestedBufferSize = m_largestChunk,
      .dwQuality = m_info.dwQuality,
      .dwSampleSize = 0,
      .rcFrame = {Clamp16(m_info.rcFrame.left), Clamp16(m_info.rcFrame.top), Clamp16(m_info.rcFrame.right),
                  Clamp16(m_info.rcFrame.bottom)},
  };

  m_headers.clear();
  m_headers.reserve(kMoviListOffset + kListHeaderSize);
  ByteWriter w(&m_headers);
  size_t riff = w.StartList(kRIFF, kAVI);
  size_t hdrl = w.StartList(kLIST, kHdrl);
  size_t avihAt = w.StartChunk(kAvih);
  w.Bytes(&avih, sizeof avih);
  w.EndChunk(avihAt);
  size_t strl = w.StartList(kLIST, kStrl);
  size_t strhAt = w.StartChunk(kStrh);
  w.Bytes(&strh, sizeof strh);
  w.EndChunk(strhAt);

  size_t strf = w.StartChunk(kStrf);
  w.Bytes(m_format.data(), m_format.size());
  w.EndChunk(strf);
  size_t reserve = w.StartChunk(kJUNK);
  w.Zeros(kStrlReserve);
  w.EndChunk(reserve);
  w.EndChunk(strl);
  w.EndChunk(hdrl);

  // Filler up to the fixed start of 'movi'. Headers that do not fit make the
  // result longer than the list header of 'movi' would end, which SetFormat refuses.
  if (w.Size() + kChunkHeaderSize <= kMoviListOffset) {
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
  // The entries go out as they lie in memory: IndexEntry is the file's record.
  const size_t bytes = sizeof(IndexEntry) * m_index.size();
  uint8_t header[kChunkHeaderSize];
  StoreLe32(header, kIdx1);
  StoreLe32(header + 4, static_cast<uint32_t>(bytes));
  const ConstBuffer parts[2] = {{header, sizeof header}, {m_index.data(), bytes}};
  return m_file->WriteAt(m_moviEnd, parts, m_index.empty() ? 1 : 2);
}

void AviWriter::Checkpoint() {
  // Rewriting the whole index at every checkpoint would cost, late in a long
  // recording of small frames, more than the frames themselves: it goes only
  // once enough has been recorded since it last went.
  const uint64_t indexBytes = kChunkHeaderSize + sizeof(IndexEntry) * m_index.size();
  bool withIndex = false;
  if (m_moviEnd >= m_indexWrittenEnd && indexBytes * kIndexShare <= m_moviEnd - m_indexWrittenEnd) {
    m_indexOnDisk = true;  // written or torn, it must go before the next chunk
    m_indexOnDiskEnd = m_moviEnd + indexBytes;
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
  WritePlan plan;
  if (HRESULT hr = PlanWrite(position, parts, count, &plan); hr != AVIERR_OK || plan.nothing) return hr;
  if (HRESULT hr = Reserve(plan); hr != AVIERR_OK) return hr;
  if (HRESULT hr = WriteChunks(plan, parts, count); hr != AVIERR_OK) return hr;
  RecordSample(plan, position, keyFrame);
  if (CheckpointDue()) Checkpoint();
  return AVIERR_OK;
}

// A new position goes at the end of 'movi', after an empty chunk for each
// position skipped since the latest; the latest position again rewrites its
// own chunk, which is always the last one.
HRESULT AviWriter::PlanWrite(uint32_t position, const ConstBuffer* parts, size_t count, WritePlan* plan) const {
  uint64_t size64 = 0;
  for (size_t i = 0; i < count; ++i) size64 += parts[i].size;
  if (size64 > kMaxFileSize) return AVIERR_FILEWRITE;
  plan->size = static_cast<uint32_t>(size64);
  plan->chunkAt = m_moviEnd;
  if (m_index.empty()) {
    // A file starts with a picture, not with an empty sample.
    if (plan->size == 0) plan->nothing = true;
  } else {
    const uint64_t latest = static_cast<uint64_t>(m_start) + m_index.size() - 1;
    if (position < latest) return AVIERR_BADPARAM;
    if (position == latest) {
      // An empty write never replaces a picture.
      if (plan->size == 0) plan->nothing = true;
      plan->replace = true;
      plan->chunkAt = kMoviFourccOffset + m_index.back().dwChunkOffset;
    } else {
      if (position - latest - 1 > kMaxFileSize / kBytesPerGap) return AVIERR_FILEWRITE;
      plan->gaps = static_cast<uint32_t>(position - latest - 1);
    }
  }
  if (plan->nothing) return AVIERR_OK;

  // The new end of 'movi', and the file's size once its index is written, must
  // stay within what AVI 1.0 readers take.
  plan->newEnd = plan->chunkAt + kChunkHeaderSize * uint64_t{plan->gaps} + ChunkSpan(plan->size);
  const uint64_t entries = m_index.size() + plan->gaps + (plan->replace ? 0 : 1);
  if (plan->newEnd + kChunkHeaderSize + sizeof(IndexEntry) * entries > kMaxFileSize) return AVIERR_FILEWRITE;
  if (count > kMaxParts) return AVIERR_BADPARAM;
  return AVIERR_OK;
}

// Memory comes first, so that a write that cannot be recorded never reaches the disk.
HRESULT AviWriter::Reserve(const WritePlan& plan) {
  try {
    const uint64_t scratchGaps = std::min<uint64_t>(plan.gaps, kGapChunksPerWrite);
    if (m_gapChunks.size() < kChunkHeaderSize * scratchGaps) {
      const size_t had = m_gapChunks.size() / kChunkHeaderSize;
      m_gapChunks.resize(kChunkHeaderSize * scratchGaps);
      for (size_t i = had; i < scratchGaps; ++i) {
        StoreLe32(&m_gapChunks[kChunkHeaderSize * i], m_chunkId);  // size 0 follows, already zeroed
      }
    }
    // Room for the first ten minutes at 25 frames per second (256 KiB) at once,
    // then doubling, so that the index does not allocate on every few frames.
    const size_t entriesAfter = m_index.size() + plan.gaps + 1;
    if (!plan.replace && entriesAfter > m_index.capacity()) {
      m_index.reserve(std::max(kInitialIndexEntries, 2 * entriesAfter));
    }
  } catch (const std::bad_alloc&) {
    return AVIERR_MEMORY;
  }
  return AVIERR_OK;
}

// Empty chunks for the skipped positions, the chunk header, the data parts and
// a pad byte go out in one positional write (a long run of skipped positions
// goes first, in pieces of the reused scratch buffer).
HRESULT AviWriter::WriteChunks(const WritePlan& plan, const ConstBuffer* parts, size_t count) {
  // The index of the last checkpoint lies where this chunk goes. It is cut off
  // first, so that a process killed in the middle of the write leaves no stale
  // index entries that readers would take for chunks.
  //
  // A new picture's chunk that starts there and reaches past the index's end
  // overwrites it instead, and the cut is left out: cutting a file waits for
  // the pages cut to reach the disk, and the index was just written and is
  // being flushed, so the cut held this write (a capture thread) for as long
  // as the flush of the checkpoint took (bench/results/figures.md, "A
  // checkpoint's index overwritten"). A write cut short then leaves what is
  // left of the index inside the span that the new chunk's header claims,
  // where a scanning reader sees one chunk cut short at the end of the file,
  // as after the cut. The header must not straddle
  // two pages, so that no write cut short between pages can leave part of it
  // before the old index's bytes.
  const bool overwritesIndex = m_indexOnDisk && !plan.replace && plan.gaps == 0 && plan.chunkAt == m_moviEnd &&
                               plan.newEnd >= m_indexOnDiskEnd &&
                               plan.chunkAt % kPageBytes <= kPageBytes - kChunkHeaderSize;
  if (m_indexOnDisk && !overwritesIndex && m_file->Truncate(m_moviEnd) == 0) m_indexOnDisk = false;

  // A failed write leaves the file ending with whole chunks: whatever part of
  // this one reached the disk goes, and a rewrite of the latest position has
  // destroyed that position's picture, so its sample goes too.
  auto failed = [&] {
    if (plan.replace) DropLatest(plan.chunkAt);
    m_file->Truncate(m_moviEnd);
    return AVIERR_FILEWRITE;
  };
  uint64_t at = plan.chunkAt;
  uint64_t withChunk = plan.gaps;
  if (plan.gaps > kGapChunksPerWrite) {
    for (uint64_t left = plan.gaps; left > 0;) {
      const uint64_t piece = std::min<uint64_t>(left, kGapChunksPerWrite);
      ConstBuffer part{m_gapChunks.data(), kChunkHeaderSize * piece};
      if (m_file->WriteAt(at, &part, 1) != 0) return failed();
      at += kChunkHeaderSize * piece;
      left -= piece;
    }
    withChunk = 0;
  }
  uint8_t header[kChunkHeaderSize];
  StoreLe32(header, m_chunkId);
  StoreLe32(header + 4, plan.size);
  static const uint8_t pad = 0;
  ConstBuffer out[kMaxParts + 3];
  size_t n = 0;
  if (withChunk > 0) out[n++] = {m_gapChunks.data(), kChunkHeaderSize * withChunk};
  out[n++] = {header, sizeof header};
  for (size_t i = 0; i < count; ++i) out[n++] = parts[i];
  if (plan.size & 1) out[n++] = {&pad, 1};
  if (WriteInPieces(m_file.get(), at, out, n) != 0) return failed();
  if (overwritesIndex) m_indexOnDisk = false;
  return AVIERR_OK;
}

void AviWriter::RecordSample(const WritePlan& plan, uint32_t position, bool keyFrame) {
  // An empty sample repeats the previous picture: it is never a key frame.
  const uint32_t flags = keyFrame && plan.size > 0 ? AVIIF_KEYFRAME : 0;
  if (plan.replace) {
    m_index.back().dwChunkLength = plan.size;
    m_index.back().dwFlags = flags;
    // A shorter picture leaves the old tail behind: cut it off.
    if (plan.newEnd < m_moviEnd) m_file->Truncate(plan.newEnd);
  } else {
    if (!m_index.empty()) m_largestSettled = std::max(m_largestSettled, m_index.back().dwChunkLength);
    if (m_index.empty()) {
      m_start = position;
      // A file cut short before its first checkpoint must still say where
      // on the time line it starts.
      if (m_start != 0) WriteHeaders(false);
    }
    auto offset = static_cast<uint32_t>(plan.chunkAt - kMoviFourccOffset);
    for (uint32_t i = 0; i < plan.gaps; ++i, offset += kChunkHeaderSize) {
      m_index.push_back({m_chunkId, 0, offset, 0});
    }
    m_index.push_back({m_chunkId, flags, offset, plan.size});
  }
  m_moviEnd = plan.newEnd;
  m_largestChunk = std::max(m_largestSettled, m_index.back().dwChunkLength);
}

bool AviWriter::CheckpointDue() const {
  const auto sinceMs = static_cast<uint32_t>(CurrentEnv()->MillisecondCounter() - m_checkpointAtMs);
  return sinceMs >= kCheckpointMs || (m_moviEnd > m_checkpointEnd && m_moviEnd - m_checkpointEnd >= kCheckpointBytes);
}

HRESULT AviWriter::Finish() {
  if (m_finished) return AVIERR_OK;
  m_finished = true;
  // A flush that failed may have lost data that was written.
  HRESULT result = m_flusher.Stop() == 0 ? AVIERR_OK : AVIERR_FILEWRITE;
  if (!m_hasFormat) {
    // Nothing was declared: still leave a file that is a well-formed RIFF.
    m_moviEnd = kMoviFourccOffset + sizeof(FOURCC);
  }
  // Without its index (no room for it on a full disk) the file is left as a
  // checkpoint that AVIFileRepairW completes; a partly written index would be
  // read as chunks, so everything past 'movi' goes then.
  const bool withIndex = WriteIndex() == 0;
  if (!withIndex) result = AVIERR_FILEWRITE;
  const uint64_t end = withIndex ? m_moviEnd + kChunkHeaderSize + sizeof(IndexEntry) * m_index.size() : m_moviEnd;
  // Whatever a failed write left past the end goes.
  if (m_file->Truncate(end) != 0) result = AVIERR_FILEWRITE;
  if (WriteHeaders(withIndex) != AVIERR_OK) result = AVIERR_FILEWRITE;
  if (m_file->Sync() != 0) result = AVIERR_FILEWRITE;
  if (!m_headersOnDisk) {
    // Not even the headers fit (a disk full from the start): what is there is
    // no AVI file that any reader or the repair could use. It goes while it
    // is still held, so that no other writer that opened it meanwhile loses it.
    CurrentEnv()->RemoveFile(m_path);
    m_file.reset();
  }
  return result;
}

}  // namespace Vartel::Platform::AviFile
