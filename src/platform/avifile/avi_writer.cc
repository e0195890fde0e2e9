#include "platform/avifile/avi_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Vartel::Platform::AviFile {
namespace {

constexpr uint32_t kAvihSize = 56;
constexpr uint32_t kStrhSize = 56;
constexpr uint32_t kStrlReserve = 256;  // JUNK inside strl: room for a later stream index
constexpr uint32_t kMoviFourccOffset = AviWriter::kMoviListOffset + 8;
constexpr size_t kInitialIndexEntries = 16384;
constexpr uint64_t kGapChunksPerWrite = 8192;  // 64 KiB of empty chunks
constexpr size_t kMaxParts = 14;

constexpr uint32_t AVIF_HASINDEX = 0x00000010;
constexpr uint32_t AVIF_ISINTERLEAVED = 0x00000100;
constexpr uint32_t AVIF_TRUSTCKTYPE = 0x00000800;

constexpr FOURCC kRIFF = mmioFOURCC('R', 'I', 'F', 'F');
constexpr FOURCC kAVI = mmioFOURCC('A', 'V', 'I', ' ');
constexpr FOURCC kLIST = mmioFOURCC('L', 'I', 'S', 'T');
constexpr FOURCC kHdrl = mmioFOURCC('h', 'd', 'r', 'l');
constexpr FOURCC kAvih = mmioFOURCC('a', 'v', 'i', 'h');
constexpr FOURCC kStrl = mmioFOURCC('s', 't', 'r', 'l');
constexpr FOURCC kStrh = mmioFOURCC('s', 't', 'r', 'h');
constexpr FOURCC kStrf = mmioFOURCC('s', 't', 'r', 'f');
constexpr FOURCC kJUNK = mmioFOURCC('J', 'U', 'N', 'K');
constexpr FOURCC kMovi = mmioFOURCC('m', 'o', 'v', 'i');
constexpr FOURCC kIdx1 = mmioFOURCC('i', 'd', 'x', '1');
constexpr FOURCC k00db = mmioFOURCC('0', '0', 'd', 'b');
constexpr FOURCC k00dc = mmioFOURCC('0', '0', 'd', 'c');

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

HRESULT AviWriter::Create(const std::string& path, std::unique_ptr<AviWriter>* out) {
  std::unique_ptr<WritableFile> file;
  if (path.empty() || CurrentEnv()->NewWritableFile(path, &file) != 0) return AVIERR_FILEOPEN;
  out->reset(new AviWriter(std::move(file)));
  return AVIERR_OK;
}

AviWriter::AviWriter(std::unique_ptr<WritableFile> file) : m_file(std::move(file)) {}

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
  if (BuildHeaders().size() != kMoviListOffset + 12) {
    std::swap(m_format, saved);
    return AVIERR_BADSIZE;
  }
  m_handler = handler;
  m_chunkId = compressed ? k00dc : k00db;
  m_hasFormat = true;
  // The headers and the 'movi' list go out at once, so that a file cut short
  // while recording is still recognisable and can be scanned.
  return WriteHeaders();
}

std::vector<uint8_t> AviWriter::BuildHeaders() const {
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
  const uint64_t dataEnd = m_finished ? m_moviEnd + 8 + 16ull * samples : m_moviEnd;

  std::vector<uint8_t> out;
  out.reserve(kMoviListOffset + 12);
  ByteWriter w(&out);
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
  return out;
}

HRESULT AviWriter::WriteHeaders() {
  std::vector<uint8_t> headers = BuildHeaders();
  ConstBuffer part{headers.data(), headers.size()};
  return m_file->WriteAt(0, &part, 1) == 0 ? AVIERR_OK : AVIERR_FILEWRITE;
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
  const uint64_t scratchGaps = std::min<uint64_t>(gaps, kGapChunksPerWrite);
  if (m_gapChunks.size() < 8 * scratchGaps) {
    const size_t had = m_gapChunks.size() / 8;
    m_gapChunks.resize(8 * scratchGaps);
    for (size_t i = had; i < scratchGaps; ++i) {
      std::memcpy(&m_gapChunks[8 * i], &m_chunkId, 4);  // size 0 follows, already zeroed
    }
  }
  uint64_t at = chunkAt;
  uint64_t withChunk = gaps;
  if (gaps > kGapChunksPerWrite) {
    for (uint64_t left = gaps; left > 0;) {
      const uint64_t piece = std::min<uint64_t>(left, kGapChunksPerWrite);
      ConstBuffer part{m_gapChunks.data(), 8 * piece};
      if (m_file->WriteAt(at, &part, 1) != 0) {
        m_failed = true;
        return AVIERR_FILEWRITE;
      }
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
  if (m_file->WriteAt(at, out, n) != 0) {
    m_failed = true;
    return AVIERR_FILEWRITE;
  }

  // An empty sample repeats the previous picture: it is never a key frame.
  const uint32_t flags = keyFrame && size > 0 ? AVIIF_KEYFRAME : 0;
  const uint64_t oldEnd = m_moviEnd;
  if (replace) {
    m_index.back().size = size;
    m_index.back().flags = flags;
    // A shorter picture leaves the old tail behind: cut it off.
    if (newEnd < oldEnd && m_file->Truncate(newEnd) != 0) m_failed = true;
  } else {
    if (m_index.empty()) m_start = position;
    // Room for the first ten minutes at 25 frames per second (256 KiB) at once,
    // so that the index does not allocate on every few frames.
    if (m_index.capacity() < kInitialIndexEntries) m_index.reserve(kInitialIndexEntries);
    if (m_index.size() + gaps + 1 > m_index.capacity()) m_index.reserve(2 * (m_index.size() + gaps + 1));
    uint32_t offset = static_cast<uint32_t>(chunkAt - kMoviFourccOffset);
    for (uint32_t i = 0; i < gaps; ++i, offset += 8) m_index.push_back({m_chunkId, 0, offset, 0});
    m_index.push_back({m_chunkId, flags, offset, size});
  }
  m_moviEnd = newEnd;
  m_largestChunk = std::max(m_largestChunk, size);
  return AVIERR_OK;
}

HRESULT AviWriter::Finish() {
  if (m_finished) return AVIERR_OK;
  m_finished = true;
  HRESULT result = AVIERR_OK;
  if (!m_hasFormat) {
    // Nothing was declared: still leave a file that is a well-formed RIFF.
    m_moviEnd = kMoviFourccOffset + 4;
  }
  std::vector<uint8_t> idx;
  idx.reserve(8 + 16 * m_index.size());
  ByteWriter w(&idx);
  size_t idx1 = w.StartChunk(kIdx1);
  for (const IndexEntry& e : m_index) {
    w.U32(e.ckid);
    w.U32(e.flags);
    w.U32(e.offset);
    w.U32(e.size);
  }
  w.EndChunk(idx1);
  ConstBuffer part{idx.data(), idx.size()};
  if (m_file->WriteAt(m_moviEnd, &part, 1) != 0) result = AVIERR_FILEWRITE;
  // Whatever a failed write left past the index goes.
  if (m_file->Truncate(m_moviEnd + idx.size()) != 0) result = AVIERR_FILEWRITE;
  if (WriteHeaders() != AVIERR_OK) result = AVIERR_FILEWRITE;
  return result;
}

}  // namespace Vartel::Platform::AviFile
