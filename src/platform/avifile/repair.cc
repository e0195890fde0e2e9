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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <vartel/platform/repair.h>

#include "platform/avifile/riff_ids.h"
#include "platform/system/path.h"

namespace {

using namespace Vartel::Platform::AviFile;  // chunk ids and header flags

constexpr uint64_t kMaxFileSize = 0x7FFFFFFF;  // as the writer: what AVI 1.0 readers take
constexpr uint32_t kMaxHeaderList = 1u << 20;  // a header list longer than this is not ours
constexpr int kMaxListDepth = 8;
constexpr size_t kIndexBlockEntries = 4096;
constexpr size_t kCopyBlock = 1u << 20;
constexpr uint32_t kKeyProbeBytes = 256;  // where a compressed frame's key-frame marks are found

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }

  // Reads exactly n bytes at offset. False on an error or at the end of the file.
  bool ReadAt(uint64_t offset, void* out, size_t n) const {
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
      const ssize_t got = ::pread(m_fd, p, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
      offset += static_cast<uint64_t>(got);
    }
    return true;
  }
  bool WriteAt(uint64_t offset, const void* data, size_t n) const {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      const ssize_t put = ::pwrite(m_fd, p, n, static_cast<off_t>(offset));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      p += put;
      n -= static_cast<size_t>(put);
      offset += static_cast<uint64_t>(put);
    }
    return true;
  }
  bool WriteLe32(uint64_t offset, uint32_t v) const {
    uint8_t b[4];
    PutLe32(b, v);
    return WriteAt(offset, b, 4);
  }

 private:
  int m_fd = -1;
};

Fd Open(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

// Where the parts of the file to patch lie, and what the stream is.
struct Layout {
  uint64_t fileSize = 0;
  uint64_t moviAt = 0;  // the 'LIST' of 'movi'
  uint64_t avihAt = 0;  // the body of avih
  uint64_t strhAt = 0;  // the body of strh
  uint32_t avihFlags = 0;
  uint32_t scale = 1, rate = 1;
  FOURCC compression = 0;  // strf biCompression
};

// What the header lists hold, counted the way a strict reader counts them.
struct HeaderCounts {
  int avih = 0, strl = 0, strh = 0, strf = 0;
};

// Checks the chunks in body[begin, end) of a header list of type listType and
// counts avih, strl, strh and strf; base is body's offset in the file.
HRESULT WalkHeaderList(const std::vector<uint8_t>& body, size_t begin, size_t end, FOURCC listType, uint64_t base,
                       int depth, HeaderCounts* counts, Layout* layout) {
  if (depth > kMaxListDepth) return AVIERR_BADFORMAT;
  size_t at = begin;
  while (at < end) {
    if (end - at < 8) return AVIERR_BADFORMAT;
    const FOURCC id = Le32(&body[at]);
    const uint32_t size = Le32(&body[at + 4]);
    if (size > end - at - 8) return AVIERR_BADFORMAT;
    const size_t bodyAt = at + 8;
    const size_t bodyEnd = bodyAt + size;
    if (id == kLIST) {
      if (size < 4) return AVIERR_BADFORMAT;
      const FOURCC type = Le32(&body[bodyAt]);
      if (type == kMovi) return AVIERR_BADFORMAT;  // 'movi' belongs at the top level
      if (type == kStrl) ++counts->strl;
      if (HRESULT hr = WalkHeaderList(body, bodyAt + 4, bodyEnd, type, base, depth + 1, counts, layout); hr != 0) {
        return hr;
      }
    } else if (id == kAvih && listType == kHdrl) {
      if (size != 56) return AVIERR_BADFORMAT;
      ++counts->avih;
      layout->avihAt = base + bodyAt;
      layout->avihFlags = Le32(&body[bodyAt + 12]);
      if (Le32(&body[bodyAt + 24]) != 1) return AVIERR_UNSUPPORTED;  // dwStreams
    } else if (id == kStrh && listType == kStrl) {
      if (size != 56) return AVIERR_BADFORMAT;
      ++counts->strh;
      layout->strhAt = base + bodyAt;
      if (Le32(&body[bodyAt]) != streamtypeVIDEO) return AVIERR_UNSUPPORTED;
      layout->scale = std::max<uint32_t>(1, Le32(&body[bodyAt + 20]));
      layout->rate = std::max<uint32_t>(1, Le32(&body[bodyAt + 24]));
    } else if (id == kStrf && listType == kStrl) {
      if (size < sizeof(BITMAPINFOHEADER)) return AVIERR_BADFORMAT;
      ++counts->strf;
      layout->compression = Le32(&body[bodyAt + 16]);
    } else if (id == kIdx1) {
      return AVIERR_BADFORMAT;  // an index inside the headers
    }
    at = bodyEnd + (size & 1);
    if (at > end) return AVIERR_BADFORMAT;
  }
  return AVIERR_OK;
}

// Walks the top level up to 'movi', checking every chunk before it.
HRESULT ReadLayout(const Fd& in, Layout* layout) {
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return AVIERR_FILEREAD;
  if (!S_ISREG(st.st_mode)) return AVIERR_BADFORMAT;
  layout->fileSize = static_cast<uint64_t>(st.st_size);
  uint8_t head[12];
  if (layout->fileSize < 12 || !in.ReadAt(0, head, sizeof head)) return AVIERR_BADFORMAT;
  if (Le32(head) != kRIFF || Le32(head + 8) != kAVI) return AVIERR_BADFORMAT;

  HeaderCounts counts;
  uint64_t at = 12;
  for (;;) {
    uint8_t ck[12];
    if (layout->fileSize - at < 12 || !in.ReadAt(at, ck, sizeof ck)) return AVIERR_BADFORMAT;  // no 'movi'
    const FOURCC id = Le32(ck);
    const uint32_t size = Le32(ck + 4);
    if (id == kLIST && size >= 4 && Le32(ck + 8) == kMovi) {
      layout->moviAt = at;
      break;
    }
    // Everything before 'movi' is whole, padding included.
    const uint64_t next = at + 8 + size + (size & 1);
    if (next > layout->fileSize || next > kMaxFileSize) return AVIERR_BADFORMAT;
    if (id == kIdx1) return AVIERR_BADFORMAT;
    if (id == kLIST) {
      if (size < 4 || size > kMaxHeaderList) return AVIERR_BADFORMAT;
      std::vector<uint8_t> body(size);
      if (!in.ReadAt(at + 8, body.data(), size)) return AVIERR_FILEREAD;
      const FOURCC type = Le32(body.data());
      if (type == kStrl) ++counts.strl;
      if (HRESULT hr = WalkHeaderList(body, 4, size, type, at + 8, 1, &counts, layout); hr != 0) return hr;
    }
    at = next;
  }
  if (counts.avih != 1 || counts.strh != 1 || counts.strf != 1) return AVIERR_BADFORMAT;
  if (counts.strl != 1) return AVIERR_UNSUPPORTED;
  return AVIERR_OK;
}

// Whether a compressed frame starts a picture that needs no earlier one.
bool IsKeyFrame(FOURCC compression, const uint8_t* head, size_t n) {
  if (n == 0) return false;
  switch (compression) {
    case mmioFOURCC('Z', 'M', 'B', 'V'):
      return (head[0] & 1) != 0;  // the frame header's intra flag
    case mmioFOURCC('H', '2', '6', '4'):
    case mmioFOURCC('h', '2', '6', '4'):
    case mmioFOURCC('X', '2', '6', '4'):
    case mmioFOURCC('x', '2', '6', '4'):
    case mmioFOURCC('a', 'v', 'c', '1'):
      // An IDR slice or a sequence parameter set (which comes with every key frame).
      for (size_t i = 0; i + 3 < n; ++i) {
        if (head[i] == 0 && head[i + 1] == 0 && head[i + 2] == 1) {
          const int type = head[i + 3] & 0x1F;
          if (type == 5 || type == 7) return true;
        }
      }
      return false;
    default:
      return true;  // uncompressed, MJPG and other still-picture formats
  }
}

struct IndexEntry {
  uint32_t ckid, flags, offset, size;
};

// The stream's chunks in 'movi', in file order.
struct Scan {
  uint32_t chunkId = 0;
  uint32_t count = 0;
  uint32_t largest = 0;
  uint64_t dataEnd = 0;     // where the index goes: past the last chunk and its pad byte
  bool padMissing = false;  // the last chunk's pad byte is not in the file
};

// Walks the chunks after the 'movi' fourcc, at most limit of them, and hands
// every index entry to emit in order (emit returns false to stop with
// AVIERR_FILEWRITE).
template <typename Emit>
HRESULT ScanChunks(const Fd& in, const Layout& layout, uint32_t limit, Scan* scan, Emit&& emit) {
  const uint64_t moviFourcc = layout.moviAt + 8;
  const uint64_t size = layout.fileSize;
  *scan = Scan{};
  uint64_t at = moviFourcc + 4;
  scan->dataEnd = at;
  const bool uncompressed = layout.compression == BI_RGB || layout.compression == BI_BITFIELDS;
  for (; scan->count < limit;) {
    uint8_t ck[8];
    if (size - at < 8) {
      // Nothing, or a chunk header cut short.
      return AVIERR_OK;
    }
    if (!in.ReadAt(at, ck, sizeof ck)) return AVIERR_FILEREAD;
    const FOURCC id = Le32(ck);
    const uint32_t ckSize = Le32(ck + 4);
    const bool ours = scan->chunkId != 0 ? id == scan->chunkId : (id == k00db || id == k00dc);
    if (!ours) {
      if (id == kIdx1) {
        // An old index: it must be the end of the file (or be cut short by it).
        const uint64_t end = at + 8 + ckSize;
        return end + (ckSize & 1) >= size ? AVIERR_OK : AVIERR_UNSUPPORTED;
      }
      if (id == 0 && ckSize == 0) return AVIERR_OK;  // zeros of a write lost with the machine
      return AVIERR_UNSUPPORTED;
    }
    if (ckSize > size - at - 8) return AVIERR_OK;  // the last chunk, cut short
    // The first sample of a recording is a picture.
    if (scan->count == 0 && ckSize == 0) return AVIERR_UNSUPPORTED;
    const uint64_t next = at + 8 + ckSize + (ckSize & 1);
    // The file, with its index, stays within what the writer makes.
    if (next + 8 + 16ull * (scan->count + 1) > kMaxFileSize) return AVIERR_UNSUPPORTED;

    uint32_t flags = 0;
    if (ckSize > 0) {
      if (uncompressed) {
        flags = AVIIF_KEYFRAME;
      } else {
        uint8_t head[kKeyProbeBytes];
        const uint32_t n = std::min(ckSize, kKeyProbeBytes);
        if (!in.ReadAt(at + 8, head, n)) return AVIERR_FILEREAD;
        flags = IsKeyFrame(layout.compression, head, n) ? AVIIF_KEYFRAME : 0;
      }
    }
    if (!emit(IndexEntry{id, flags, static_cast<uint32_t>(at - moviFourcc), ckSize})) return AVIERR_FILEWRITE;
    scan->chunkId = id;
    ++scan->count;
    scan->largest = std::max(scan->largest, ckSize);
    scan->padMissing = next > size;
    scan->dataEnd = next;
    at = next;
  }
  return AVIERR_OK;
}

// Copies [0, n) of in to out.
HRESULT CopyPrefix(const Fd& in, const Fd& out, uint64_t n) {
  std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(n, kCopyBlock)));
  for (uint64_t at = 0; at < n;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - at, block.size()));
    if (!in.ReadAt(at, block.data(), piece)) return AVIERR_FILEREAD;
    if (!out.WriteAt(at, block.data(), piece)) return AVIERR_FILEWRITE;
    at += piece;
  }
  return AVIERR_OK;
}

// Writes the pad byte, the index and the header fields into out, whose first
// scan.dataEnd bytes (but a missing pad byte) are the file's.
HRESULT Complete(const Fd& in, const Fd& out, const Layout& layout, const Scan& scan) {
  const uint64_t indexAt = scan.dataEnd;
  const uint64_t end = indexAt + 8 + 16ull * scan.count;
  if (::ftruncate(out.get(), static_cast<off_t>(indexAt)) != 0) return AVIERR_FILEWRITE;
  static const uint8_t kPad = 0;
  if (scan.padMissing && !out.WriteAt(indexAt - 1, &kPad, 1)) return AVIERR_FILEWRITE;

  uint8_t header[8];
  PutLe32(header, kIdx1);
  PutLe32(header + 4, 16 * scan.count);
  if (!out.WriteAt(indexAt, header, sizeof header)) return AVIERR_FILEWRITE;
  std::vector<uint8_t> block;
  block.reserve(16 * kIndexBlockEntries);
  uint64_t blockAt = indexAt + 8;
  auto flush = [&] {
    const bool ok = out.WriteAt(blockAt, block.data(), block.size());
    blockAt += block.size();
    block.clear();
    return ok;
  };
  // In place, the walk must not reach the index being written.
  Scan again;
  HRESULT hr = ScanChunks(in, layout, scan.count, &again, [&](const IndexEntry& e) {
    uint8_t b[16];
    PutLe32(b, e.ckid);
    PutLe32(b + 4, e.flags);
    PutLe32(b + 8, e.offset);
    PutLe32(b + 12, e.size);
    block.insert(block.end(), b, b + 16);
    return block.size() < 16 * kIndexBlockEntries || flush();
  });
  if (hr != AVIERR_OK) return hr;
  if (again.count != scan.count || !flush()) return AVIERR_FILEWRITE;

  const uint64_t bytesPerSec = static_cast<uint64_t>(scan.largest) * layout.rate / layout.scale;
  const uint32_t flags = (layout.avihFlags | AVIF_HASINDEX) & ~AVIF_MUSTUSEINDEX;
  const bool patched =
      out.WriteLe32(4, static_cast<uint32_t>(end - 8)) &&  // RIFF size
      out.WriteLe32(layout.moviAt + 4, static_cast<uint32_t>(indexAt - layout.moviAt - 8)) &&
      out.WriteLe32(layout.avihAt + 4, static_cast<uint32_t>(std::min<uint64_t>(bytesPerSec, UINT32_MAX))) &&
      out.WriteLe32(layout.avihAt + 12, flags) &&         // dwFlags
      out.WriteLe32(layout.avihAt + 16, scan.count) &&    // dwTotalFrames
      out.WriteLe32(layout.avihAt + 28, scan.largest) &&  // dwSuggestedBufferSize
      out.WriteLe32(layout.strhAt + 32, scan.count) &&    // dwLength
      out.WriteLe32(layout.strhAt + 36, scan.largest);    // dwSuggestedBufferSize
  if (!patched) return AVIERR_FILEWRITE;
  return ::fdatasync(out.get()) == 0 ? AVIERR_OK : AVIERR_FILEWRITE;
}

}  // namespace

extern "C" HRESULT AVIFileRepairW(LPCWSTR szFile, LPCWSTR szOut) {
  try {
    if (szFile == nullptr) return AVIERR_BADPARAM;
    const std::string path = Vartel::Platform::NativePath(szFile);
    const std::string outPath = szOut != nullptr ? Vartel::Platform::NativePath(szOut) : path;
    const bool inPlace = outPath == path;
    if (path.empty() || outPath.empty()) return AVIERR_FILEOPEN;

    Fd in = Open(path, inPlace ? O_RDWR : O_RDONLY);
    if (in.get() < 0) return AVIERR_FILEOPEN;
    Layout layout;
    if (HRESULT hr = ReadLayout(in, &layout); hr != AVIERR_OK) return hr;
    Scan scan;
    if (HRESULT hr = ScanChunks(in, layout, UINT32_MAX, &scan, [](const IndexEntry&) { return true; });
        hr != AVIERR_OK) {
      return hr;
    }
    if (inPlace) return Complete(in, in, layout, scan);

    Fd out = Open(outPath, O_RDWR | O_CREAT | O_TRUNC);
    if (out.get() < 0) return AVIERR_FILEOPEN;
    const uint64_t copied = scan.padMissing ? scan.dataEnd - 1 : scan.dataEnd;
    if (HRESULT hr = CopyPrefix(in, out, copied); hr != AVIERR_OK) return hr;
    return Complete(in, out, layout, scan);
  } catch (...) {
    // Out of memory for a header list or a block.
    return AVIERR_MEMORY;
  }
}
