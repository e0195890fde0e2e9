#include "FileInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/avifile/avi_format.h"

namespace Avirec {
namespace {

using namespace Vartel::Platform::AviFile;  // the file's layout

// The bytes the parser reads, by offset: a block of memory, or a file read a
// block at a time, so that a file of any size costs a few blocks of memory.
class Bytes {
 public:
  virtual ~Bytes() = default;
  // Copies n bytes at offset into out. False when they are not all there (or
  // cannot be read).
  virtual bool Read(uint64_t offset, void* out, size_t n) = 0;
};

class MemoryBytes final : public Bytes {
 public:
  MemoryBytes(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool Read(uint64_t offset, void* out, size_t n) override {
    if (offset > m_size || m_size - offset < n) return false;
    if (n > 0) std::memcpy(out, m_data + offset, n);
    return true;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
};

// Reads through one cached block: the parser's reads come in order (the
// header lists, then the index and the chunks it points at, in the order
// they were written), so most are served from the block read last.
class FileBytes final : public Bytes {
 public:
  FileBytes(int fd, uint64_t size) : m_fd(fd), m_size(size), m_block(kBlock) {}
  bool failed() const { return m_failed; }
  bool Read(uint64_t offset, void* out, size_t n) override {
    if (offset > m_size || m_size - offset < n) return false;
    auto* to = static_cast<uint8_t*>(out);
    while (n > 0) {
      const uint64_t blockAt = offset / kBlock * kBlock;
      if (blockAt != m_blockAt || m_blockBytes == 0) {
        if (!Fill(blockAt)) return false;
      }
      const size_t inBlock = static_cast<size_t>(offset - blockAt);
      if (inBlock >= m_blockBytes) return false;
      const size_t take = std::min(n, m_blockBytes - inBlock);
      std::memcpy(to, m_block.data() + inBlock, take);
      to += take;
      offset += take;
      n -= take;
    }
    return true;
  }

 private:
  static constexpr size_t kBlock = 1 << 16;

  bool Fill(uint64_t at) {
    m_blockBytes = 0;
    m_blockAt = at;
    size_t got = 0;
    while (got < kBlock && at + got < m_size) {
      const ssize_t r = ::pread(m_fd, m_block.data() + got, kBlock - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        if (r < 0) m_failed = true;
        break;
      }
      got += static_cast<size_t>(r);
    }
    m_blockBytes = got;
    return got > 0;
  }

  int m_fd;
  uint64_t m_size;
  std::vector<uint8_t> m_block;
  uint64_t m_blockAt = 0;
  size_t m_blockBytes = 0;
  bool m_failed = false;
};

bool Is(const uint8_t* p, FOURCC id) { return LoadLe32(p) == id; }

// Whether p starts a stream's data chunk: two digits of the stream's number,
// then "dc", "db", "wb" or "pc".
bool IsStreamChunk(const uint8_t* p) {
  const auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
  const auto kind = [p](const char* k) { return p[2] == k[0] && p[3] == k[1]; };
  return digit(p[0]) && digit(p[1]) && (kind("dc") || kind("db") || kind("wb") || kind("pc"));
}

std::string Text4(const uint8_t* p) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += p[i] >= 32 && p[i] < 127 ? static_cast<char>(p[i]) : '?';
  return s;
}

// A chunk id names the video stream when it is "NNdb" or "NNdc" with NN the
// stream's number in two decimal digits.
bool IsVideoChunk(FOURCC ckid, uint32_t stream) {
  const uint32_t last = ckid >> 24;  // the id's fourth character
  return (ckid & 0xFF) == '0' + stream / 10 && ((ckid >> 8) & 0xFF) == '0' + stream % 10 &&
         ((ckid >> 16) & 0xFF) == 'd' && (last == 'b' || last == 'c');
}

// A chunk id names the sound stream when it is "NNwb".
bool IsSoundChunk(FOURCC ckid, uint32_t stream) {
  return (ckid & 0xFF) == '0' + stream / 10 && ((ckid >> 8) & 0xFF) == '0' + stream % 10 &&
         ((ckid >> 16) & 0xFF) == 'w' && (ckid >> 24) == 'b';
}

// The most of a header chunk's body that is read: avih and strh whole.
constexpr size_t kHeaderSize = std::max(sizeof(MainHeader), sizeof(StreamHeader));

// What the walk over the header lists finds.
struct Layout {
  bool avih = false, videoStream = false;
  uint32_t streams = 0;      // strl lists seen
  uint32_t videoNumber = 0;  // the video stream's number
  bool soundStream = false;
  uint32_t soundNumber = 0;
  uint64_t moviFourcc = 0;  // offset of the 'movi' form type; 0 when none
  uint64_t moviEnd = 0;
  uint64_t idxAt = 0, idxSize = 0;
  bool idx1 = false;
};

// Whether `avirec repair` completes the file: the rule the repair works by,
// asked without writing. Everything before 'movi' is whole and holds exactly
// one video stream's headers, as this library writes them; then the walk over
// the chunks from the list's start (whatever its size field says) meets only
// the stream's chunks, the first a picture, and ends at the end of the file,
// at a chunk cut short, at an old index that reaches the end of the file, or
// at zeros a lost write left. The stream must have a frame rate, which the
// repair keeps as it is.
class RepairCheck {
 public:
  RepairCheck(Bytes* bytes, uint64_t size) : m_bytes(bytes), m_size(size) {}

  bool Run() {
    uint8_t head[kListHeaderSize];
    if (m_size < sizeof head || !m_bytes->Read(0, head, sizeof head) || !Is(head, kRIFF) || !Is(head + 8, kAVI)) {
      return false;
    }
    uint64_t at = kListHeaderSize;
    uint64_t movi = 0;
    while (movi == 0) {
      uint8_t ck[kListHeaderSize];
      if (m_size - at < sizeof ck || !m_bytes->Read(at, ck, sizeof ck)) return false;
      const uint32_t size = LoadLe32(ck + 4);
      if (Is(ck, kLIST) && size >= sizeof(FOURCC) && Is(ck + 8, kMovi)) {
        movi = at;
        break;
      }
      const uint64_t next = at + ChunkSpan(size);
      if (next > m_size || next > kMaxFileSize || Is(ck, kIdx1)) return false;
      if (Is(ck, kLIST)) {
        if (size < sizeof(FOURCC) || size > kMaxHeaderList) return false;
        if (Is(ck + 8, kStrl)) ++m_strl;
        if (!WalkHeaders(at + kListHeaderSize, at + kChunkHeaderSize + size, LoadLe32(ck + 8), 1)) return false;
      }
      at = next;
    }
    if (m_avih != 1 || m_strh != 1 || m_strf != 1 || !m_rated) return false;
    // A sound stream beside the video, as the writer describes it.
    if (m_soundStrhs > 1 || m_soundStrf != m_soundStrhs || m_strl != 1 + m_soundStrhs || m_streams != m_strl)
      return false;
    return ChunksEndAsACutLeavesThem(movi + kListHeaderSize);
  }

 private:
  static constexpr uint32_t kMaxHeaderList = 1u << 20;

  // Checks the chunks of a header list of type listType in [at, end).
  bool WalkHeaders(uint64_t at, uint64_t end, FOURCC listType, int depth) {
    if (depth > 8) return false;
    while (at < end) {
      uint8_t ck[kListHeaderSize];
      if (end - at < kChunkHeaderSize || !m_bytes->Read(at, ck, kChunkHeaderSize)) return false;
      const uint32_t size = LoadLe32(ck + 4);
      const uint64_t body = at + kChunkHeaderSize;
      if (size > end - body) return false;
      if (Is(ck, kLIST)) {
        if (size < sizeof(FOURCC) || !m_bytes->Read(body, ck + kChunkHeaderSize, sizeof(FOURCC))) return false;
        const FOURCC type = LoadLe32(ck + kChunkHeaderSize);
        if (type == kMovi) return false;
        if (type == kStrl) ++m_strl;
        if (!WalkHeaders(body + sizeof(FOURCC), body + size, type, depth + 1)) return false;
      } else if (Is(ck, kAvih) && listType == kHdrl) {
        uint8_t b[sizeof(MainHeader)];
        if (size != sizeof b || !m_bytes->Read(body, b, sizeof b)) return false;
        m_streams = static_cast<int>(LoadRecord<MainHeader>(b).dwStreams);
        if (m_streams != 1 && m_streams != 2) return false;
        ++m_avih;
      } else if (Is(ck, kStrh) && listType == kStrl) {
        uint8_t b[sizeof(StreamHeader)];
        if (size != sizeof b || !m_bytes->Read(body, b, sizeof b)) return false;
        const auto strh = LoadRecord<StreamHeader>(b);
        m_inSound = strh.fccType == streamtypeAUDIO;
        if (m_inSound) {
          // The sound stream's list follows the video's.
          if (m_strh != 1) return false;
          m_soundStrh = strh;
          ++m_soundStrhs;
        } else {
          if (strh.fccType != streamtypeVIDEO) return false;
          m_rated = strh.dwRate != 0 && strh.dwScale != 0;
          ++m_strh;
        }
      } else if (Is(ck, kStrf) && listType == kStrl && m_inSound) {
        // Only 16-bit PCM described as the writer describes it: its chunks
        // are whole samples.
        if (size < sizeof(WAVEFORMATEX) - sizeof(WORD)) return false;
        uint8_t b[sizeof(WAVEFORMATEX)] = {};
        if (!m_bytes->Read(body, b, std::min<size_t>(size, sizeof b))) return false;
        const auto w = LoadRecord<WAVEFORMATEX>(b);
        const StreamHeader& h = m_soundStrh;
        if (w.wFormatTag != WAVE_FORMAT_PCM || w.wBitsPerSample != 16 || w.nChannels < 1 || w.nChannels > 2 ||
            w.nBlockAlign != 2 * w.nChannels || w.nAvgBytesPerSec != w.nSamplesPerSec * w.nBlockAlign ||
            h.dwScale != w.nBlockAlign || h.dwRate != w.nAvgBytesPerSec || h.dwSampleSize != w.nBlockAlign) {
          return false;
        }
        m_soundBlockAlign = w.nBlockAlign;
        ++m_soundStrf;
      } else if (Is(ck, kStrf) && listType == kStrl) {
        if (size < sizeof(BITMAPINFOHEADER)) return false;
        ++m_strf;
      } else if (Is(ck, kIdx1)) {
        return false;
      }
      at = body + size + (size & 1);
      if (at > end) return false;
    }
    return true;
  }

  // Walks the chunks from at, as the repair does.
  bool ChunksEndAsACutLeavesThem(uint64_t at) {
    FOURCC stream = 0;
    for (uint64_t count = 0;; ++count) {
      uint8_t ck[kChunkHeaderSize];
      if (at >= m_size || m_size - at < sizeof ck) return true;  // the end, or a chunk header cut short
      if (!m_bytes->Read(at, ck, sizeof ck)) return false;
      const FOURCC id = LoadLe32(ck);
      const uint32_t size = LoadLe32(ck + 4);
      // Sound chunks of whole samples may lie between the pictures.
      const bool sound = m_soundBlockAlign != 0 && id == k01wb && count > 0;
      const bool ours = sound || (stream != 0 ? id == stream : (id == k00db || id == k00dc));
      if (!ours) {
        if (id == kIdx1) return at + ChunkSpan(size) >= m_size;  // an old index, at the end
        return id == 0 && size == 0;                             // zeros of a lost write
      }
      if (size > m_size - at - kChunkHeaderSize) return true;    // the last chunk, cut short
      if (count == 0 && size == 0) return false;                 // a recording starts with a picture
      if (sound && size % m_soundBlockAlign != 0) return false;  // not written by a PCM writer
      const uint64_t next = at + ChunkSpan(size);
      if (next + kChunkHeaderSize + sizeof(IndexEntry) * (count + 1) > kMaxFileSize) return false;
      if (!sound) stream = id;
      at = next;
    }
  }

  Bytes* m_bytes;
  uint64_t m_size;
  int m_avih = 0, m_strl = 0, m_strh = 0, m_strf = 0;
  int m_streams = 0;     // avih dwStreams
  bool m_rated = false;  // the stream header gives a frame rate
  // The sound stream, where there is one.
  bool m_inSound = false;  // the strl being read is the sound stream's
  int m_soundStrhs = 0, m_soundStrf = 0;
  StreamHeader m_soundStrh{};
  uint32_t m_soundBlockAlign = 0;
};

class Parser {
 public:
  Parser(Bytes* bytes, uint64_t size, FileInfo* info) : m_bytes(bytes), m_size(size), m_info(info) {}

  std::string Run() {
    *m_info = FileInfo{};
    m_info->fileSize = m_size;
    uint8_t head[kListHeaderSize];
    if (m_size < sizeof head || !m_bytes->Read(0, head, sizeof head) || !Is(head, kRIFF) || !Is(head + 8, kAVI)) {
      return "not an AVI file";
    }
    const uint64_t riffEnd = kChunkHeaderSize + static_cast<uint64_t>(LoadLe32(head + 4));
    if (riffEnd > m_size) {
      ReadWholeHeaders();
      return "the file is shorter than its RIFF header says (" + std::to_string(riffEnd) +
             " bytes): it was cut off or "
             "never completed";
    }
    if (riffEnd < kListHeaderSize) return "the RIFF header's size is too small";
    if (std::string problem = Walk(kListHeaderSize, riffEnd, kAVI); !problem.empty()) return problem;
    if (riffEnd < m_size) {
      uint8_t next[kListHeaderSize];
      if (m_size - riffEnd >= sizeof next && m_bytes->Read(riffEnd, next, sizeof next) && Is(next, kRIFF) &&
          Is(next + 8, kAVIX)) {
        return "the file goes on in an OpenDML extension (AVIX), which is not read here";
      }
      // A recording cut off before its first checkpoint: the headers still
      // give the sizes of an empty recording, and its frames follow them.
      if (m_size - riffEnd >= sizeof next && m_bytes->Read(riffEnd, next, sizeof next) && IsStreamChunk(next)) {
        return "the file was never completed: " + std::to_string(m_size - riffEnd) +
               " bytes of frames follow the end of its RIFF form";
      }
      return std::to_string(m_size - riffEnd) + " bytes follow the end of the RIFF form";
    }
    if (!m_layout.avih) return "no main AVI header (avih)";
    if (!m_layout.videoStream) return "no video stream";
    if (m_layout.moviFourcc == 0) return "no 'movi' list";
    if (!m_layout.idx1) return "no index (idx1): the file was not completed";
    return CheckIndex();
  }

 private:
  // Walks the chunks in [at, end) of a list of the given type.
  std::string Walk(uint64_t at, uint64_t end, FOURCC listType) {
    if (++m_depth > 8) return "the header lists nest too deep";
    while (at + kChunkHeaderSize <= end) {
      // The chunk's header, and the start of its body, which is all that is
      // read of it (a header chunk is never longer; 'movi' is not walked).
      uint8_t ck[kChunkHeaderSize + kHeaderSize];
      if (!m_bytes->Read(at, ck, kChunkHeaderSize)) return "the file cannot be read at " + std::to_string(at);
      const uint64_t size = LoadLe32(ck + 4);
      const uint64_t bodyEnd = at + kChunkHeaderSize + size;
      if (bodyEnd > end) {
        // Frames written after the last checkpoint, over the index it left.
        if (listType == kAVI && IsStreamChunk(ck)) {
          return "the file was never completed: frames follow its last checkpoint (the chunk '" + Text4(ck) + "' at " +
                 std::to_string(at) + " runs past the end of its RIFF form)";
        }
        return "the chunk '" + Text4(ck) + "' at " + std::to_string(at) + " runs past its list";
      }
      const size_t body = static_cast<size_t>(std::min<uint64_t>(size, kHeaderSize));
      const uint8_t* b = ck + kChunkHeaderSize;
      if (!m_bytes->Read(at + kChunkHeaderSize, ck + kChunkHeaderSize, body)) {
        return "the file cannot be read at " + std::to_string(at);
      }
      if (Is(ck, kLIST)) {
        if (size < sizeof(FOURCC)) return "a LIST at " + std::to_string(at) + " is too short";
        const FOURCC type = LoadLe32(b);
        if (type == kMovi && listType == kAVI) {
          if (m_layout.moviFourcc == 0) {
            m_layout.moviFourcc = at + kChunkHeaderSize;
            m_layout.moviEnd = bodyEnd;
          }
        } else if (type == kHdrl || type == kStrl) {
          if (type == kStrl) {
            m_inVideoStrl = false;
            m_inSoundStrl = false;
            m_strlNumber = m_layout.streams++;
          }
          if (std::string problem = Walk(at + kListHeaderSize, bodyEnd, type); !problem.empty()) return problem;
        }
      } else if (Is(ck, kAvih) && listType == kHdrl) {
        if (size < sizeof(MainHeader)) return "the main AVI header (avih) is too short";
        m_layout.avih = true;
        m_info->totalFrames = LoadRecord<MainHeader>(b).dwTotalFrames;
      } else if (Is(ck, kStrh) && listType == kStrl) {
        if (size < sizeof(StreamHeader)) return "a stream header (strh) is too short";
        const auto strh = LoadRecord<StreamHeader>(b);
        if (strh.fccType == streamtypeVIDEO && !m_layout.videoStream) {
          m_inVideoStrl = true;
          m_layout.videoNumber = m_strlNumber;
          m_info->handler = strh.fccHandler == 0 ? "" : Text4(b + offsetof(StreamHeader, fccHandler));
          m_info->scale = strh.dwScale;
          m_info->rate = strh.dwRate;
          m_info->start = strh.dwStart;
          m_info->length = strh.dwLength;
        } else if (strh.fccType == streamtypeAUDIO && !m_layout.soundStream) {
          m_inSoundStrl = true;
          m_layout.soundNumber = m_strlNumber;
          m_info->audio.start = strh.dwStart;
          m_info->audio.length = strh.dwLength;
        }
      } else if (Is(ck, kStrf) && listType == kStrl && m_inSoundStrl) {
        if (size < sizeof(WAVEFORMATEX) - sizeof(WORD)) return "the sound format (strf) is too short";
        m_inSoundStrl = false;
        m_layout.soundStream = true;
        m_info->sound = true;
        WAVEFORMATEX format{};
        std::memcpy(&format, b, std::min<size_t>(body, sizeof format));
        m_info->audio.formatTag = format.wFormatTag;
        m_info->audio.channels = format.nChannels;
        m_info->audio.rate = format.nSamplesPerSec;
        m_info->audio.bits = format.wBitsPerSample;
        m_info->audio.blockAlign = format.nBlockAlign;
      } else if (Is(ck, kStrf) && listType == kStrl && m_inVideoStrl) {
        if (size < sizeof(BITMAPINFOHEADER)) return "the video format (strf) is too short";
        m_layout.videoStream = true;
        m_inVideoStrl = false;
        const auto format = LoadRecord<BITMAPINFOHEADER>(b);
        m_info->width = static_cast<uint32_t>(format.biWidth);
        const int32_t height = format.biHeight;
        m_info->height = height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height);
        m_info->bitCount = format.biBitCount;
        m_info->compressor = format.biCompression == 0 ? "RGB" : Text4(b + offsetof(BITMAPINFOHEADER, biCompression));
      } else if (Is(ck, kIdx1) && listType == kAVI) {
        m_layout.idx1 = true;
        m_layout.idxAt = at + kChunkHeaderSize;
        m_layout.idxSize = size;
      }
      // A chunk of odd size is followed by a pad byte, which must still lie within the list.
      at = bodyEnd + (size & 1);
      if (at > end) return "the padding of the chunk '" + Text4(ck) + "' runs past its list";
    }
    if (at != end) return "a list ends inside a chunk header";
    --m_depth;
    return "";
  }

  // Reads index entry e, through a buffer of entries read ahead, so that the
  // index is read in large pieces and never whole.
  bool Entry(uint64_t e, IndexEntry* entry) {
    constexpr uint64_t kAhead = 4096;
    constexpr size_t kEntry = sizeof(IndexEntry);
    if (e < m_entriesAt || e >= m_entriesAt + m_entries.size() / kEntry) {
      const uint64_t count = std::min<uint64_t>(kAhead, m_layout.idxSize / kEntry - e);
      m_entries.resize(static_cast<size_t>(kEntry * count));
      m_entriesAt = e;
      if (!m_bytes->Read(m_layout.idxAt + kEntry * e, m_entries.data(), m_entries.size())) {
        m_entries.clear();
        return false;
      }
    }
    *entry = LoadRecord<IndexEntry>(m_entries.data() + kEntry * (e - m_entriesAt));
    return true;
  }

  // The stream's description from the header list of a file cut short, when
  // that list itself is whole; m_info keeps what it says.
  void ReadWholeHeaders() {
    uint8_t list[kListHeaderSize];
    if (m_size < 2 * kListHeaderSize || !m_bytes->Read(kListHeaderSize, list, sizeof list) || !Is(list, kLIST) ||
        !Is(list + 8, kHdrl)) {
      return;
    }
    const uint64_t end = kListHeaderSize + kChunkHeaderSize + static_cast<uint64_t>(LoadLe32(list + 4));
    if (end <= m_size && Walk(kListHeaderSize, end, kAVI).empty()) {
      m_headersWhole = m_layout.avih && m_layout.videoStream;
    }
  }

 public:
  // True when the header lists were read whole.
  bool headersWhole() const { return m_headersWhole || (m_layout.avih && m_layout.videoStream); }

 private:
  std::string CheckIndex() {
    const uint64_t entries = m_layout.idxSize / sizeof(IndexEntry);
    if (m_layout.idxSize % sizeof(IndexEntry) != 0) {
      return "the index (idx1) is damaged: its size is not a whole number of entries";
    }
    if (m_info->rate == 0 || m_info->scale == 0) return "the video stream has no frame rate";
    // Offsets count from the 'movi' form type; some writers count from the
    // start of the file instead, which the first entry tells.
    uint64_t base = m_layout.moviFourcc;
    IndexEntry entry;
    for (uint64_t e = 0; e < entries; ++e) {
      if (!Entry(e, &entry)) return "the index (idx1) cannot be read";
      if (!IsVideoChunk(entry.ckid, m_layout.videoNumber)) continue;
      const uint64_t offset = entry.dwChunkOffset;
      if (!Matches(base + offset, entry) && Matches(offset, entry)) base = 0;
      break;
    }
    for (uint64_t e = 0; e < entries; ++e) {
      if (!Entry(e, &entry)) return "the index (idx1) cannot be read";
      if (m_layout.soundStream && IsSoundChunk(entry.ckid, m_layout.soundNumber)) {
        const uint64_t chunk = base + entry.dwChunkOffset;
        if (!Matches(chunk, entry) || chunk < m_layout.moviFourcc ||
            chunk + kChunkHeaderSize + entry.dwChunkLength > m_layout.moviEnd) {
          return "sound index entry " + std::to_string(m_info->audio.chunks) + " does not match its chunk";
        }
        ++m_info->audio.chunks;
        if (m_info->audio.blockAlign != 0) m_info->audio.samples += entry.dwChunkLength / m_info->audio.blockAlign;
        continue;
      }
      if (!IsVideoChunk(entry.ckid, m_layout.videoNumber)) continue;
      const uint64_t chunk = base + entry.dwChunkOffset;
      if (!Matches(chunk, entry) || chunk < m_layout.moviFourcc ||
          chunk + kChunkHeaderSize + entry.dwChunkLength > m_layout.moviEnd) {
        return "index entry " + std::to_string(m_info->samples) + " does not match its chunk";
      }
      ++m_info->samples;
      if (entry.dwChunkLength == 0) {
        ++m_info->empty;
      } else {
        ++m_info->pictures;
      }
      if ((entry.dwFlags & AVIIF_KEYFRAME) != 0) ++m_info->keyFrames;
    }
    if (m_info->length != m_info->samples) {
      return "the stream header counts " + std::to_string(m_info->length) + " frames, the index holds " +
             std::to_string(m_info->samples);
    }
    if (m_info->totalFrames != m_info->samples) {
      return "the main header counts " + std::to_string(m_info->totalFrames) + " frames, the index holds " +
             std::to_string(m_info->samples);
    }
    return "";
  }

  // True when a chunk with the entry's id and size lies at offset.
  bool Matches(uint64_t offset, const IndexEntry& entry) {
    uint8_t chunk[kChunkHeaderSize];
    if (offset > m_size || m_size - offset < sizeof chunk || !m_bytes->Read(offset, chunk, sizeof chunk)) return false;
    return LoadLe32(chunk) == entry.ckid && LoadLe32(chunk + 4) == entry.dwChunkLength &&
           m_size - offset - kChunkHeaderSize >= entry.dwChunkLength;
  }

  Bytes* m_bytes;
  uint64_t m_size;
  FileInfo* m_info;
  std::vector<uint8_t> m_entries;  // index entries read ahead, from entry m_entriesAt
  uint64_t m_entriesAt = 0;
  Layout m_layout;
  bool m_headersWhole = false;
  int m_depth = 0;
  bool m_inVideoStrl = false;
  bool m_inSoundStrl = false;
  uint32_t m_strlNumber = 0;
};

}  // namespace

std::string ParseFileInfo(const uint8_t* data, size_t size, FileInfo* info) {
  MemoryBytes bytes(data, size);
  Parser parser(&bytes, size, info);
  std::string problem = parser.Run();
  info->headersWhole = parser.headersWhole();
  if (!problem.empty()) info->repairable = RepairCheck(&bytes, size).Run();
  return problem;
}

std::string ReadFileInfo(const std::string& path, FileInfo* info) {
  *info = FileInfo{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open the file";
  struct stat st {};
  std::string problem;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = "cannot read the file";
  } else {
    FileBytes bytes(fd, static_cast<uint64_t>(st.st_size));
    Parser parser(&bytes, static_cast<uint64_t>(st.st_size), info);
    problem = parser.Run();
    info->headersWhole = parser.headersWhole();
    if (!problem.empty() && !bytes.failed()) {
      info->repairable = RepairCheck(&bytes, static_cast<uint64_t>(st.st_size)).Run();
    }
    if (bytes.failed()) {
      problem = "cannot read the file";
      info->repairable = false;
    }
  }
  ::close(fd);
  return problem;
}

}  // namespace Avirec
