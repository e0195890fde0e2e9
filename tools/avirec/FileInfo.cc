#include "FileInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace Avirec {
namespace {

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

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

bool Is(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

std::string Text4(const uint8_t* p) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += p[i] >= 32 && p[i] < 127 ? static_cast<char>(p[i]) : '?';
  return s;
}

// A chunk id names the video stream when it is "NNdb" or "NNdc" with NN the
// stream's number in two decimal digits.
bool IsVideoChunk(const uint8_t* id, uint32_t stream) {
  return id[0] == '0' + stream / 10 && id[1] == '0' + stream % 10 && id[2] == 'd' && (id[3] == 'b' || id[3] == 'c');
}

constexpr size_t kHeaderSize = 56;  // avih and strh
constexpr size_t kFormatSize = 40;  // BITMAPINFOHEADER
constexpr uint32_t kKeyFrame = 0x10;

// What the walk over the header lists finds.
struct Layout {
  bool avih = false, videoStream = false;
  uint32_t streams = 0;      // strl lists seen
  uint32_t videoNumber = 0;  // the video stream's number
  uint64_t moviFourcc = 0;   // offset of the 'movi' form type; 0 when none
  uint64_t moviEnd = 0;
  uint64_t idxAt = 0, idxSize = 0;
  bool idx1 = false;
};

class Parser {
 public:
  Parser(Bytes* bytes, uint64_t size, FileInfo* info) : m_bytes(bytes), m_size(size), m_info(info) {}

  std::string Run() {
    *m_info = FileInfo{};
    m_info->fileSize = m_size;
    uint8_t head[12];
    if (m_size < 12 || !m_bytes->Read(0, head, 12) || !Is(head, "RIFF") || !Is(head + 8, "AVI ")) {
      return "not an AVI file";
    }
    const uint64_t riffEnd = 8 + static_cast<uint64_t>(Le32(head + 4));
    if (riffEnd > m_size) {
      ReadWholeHeaders();
      return "the file is shorter than its RIFF header says (" + std::to_string(riffEnd) +
             " bytes): it was cut off or "
             "never completed";
    }
    if (riffEnd < 12) return "the RIFF header's size is too small";
    if (std::string problem = Walk(12, riffEnd, "AVI "); !problem.empty()) return problem;
    if (riffEnd < m_size) {
      uint8_t next[12];
      if (m_size - riffEnd >= 12 && m_bytes->Read(riffEnd, next, 12) && Is(next, "RIFF") && Is(next + 8, "AVIX")) {
        return "the file goes on in an OpenDML extension (AVIX), which is not read here";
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
  std::string Walk(uint64_t at, uint64_t end, const char* listType) {
    if (++m_depth > 8) return "the header lists nest too deep";
    while (at + 8 <= end) {
      // The chunk's header, and the start of its body, which is all that is
      // read of it (a header chunk is never longer; 'movi' is not walked).
      uint8_t ck[8 + kHeaderSize];
      if (!m_bytes->Read(at, ck, 8)) return "the file cannot be read at " + std::to_string(at);
      const uint64_t size = Le32(ck + 4);
      const uint64_t bodyEnd = at + 8 + size;
      if (bodyEnd > end) return "the chunk '" + Text4(ck) + "' at " + std::to_string(at) + " runs past its list";
      const size_t body = static_cast<size_t>(std::min<uint64_t>(size, kHeaderSize));
      if (!m_bytes->Read(at + 8, ck + 8, body)) return "the file cannot be read at " + std::to_string(at);
      if (Is(ck, "LIST")) {
        if (size < 4) return "a LIST at " + std::to_string(at) + " is too short";
        const uint8_t* type = ck + 8;
        if (Is(type, "movi") && std::strcmp(listType, "AVI ") == 0) {
          if (m_layout.moviFourcc == 0) {
            m_layout.moviFourcc = at + 8;
            m_layout.moviEnd = bodyEnd;
          }
        } else if (Is(type, "hdrl") || Is(type, "strl")) {
          if (Is(type, "strl")) {
            m_inVideoStrl = false;
            m_strlNumber = m_layout.streams++;
          }
          if (std::string problem = Walk(at + 12, bodyEnd, Is(type, "hdrl") ? "hdrl" : "strl"); !problem.empty()) {
            return problem;
          }
        }
      } else if (Is(ck, "avih") && std::strcmp(listType, "hdrl") == 0) {
        if (size < kHeaderSize) return "the main AVI header (avih) is too short";
        m_layout.avih = true;
        m_info->totalFrames = Le32(ck + 8 + 16);
      } else if (Is(ck, "strh") && std::strcmp(listType, "strl") == 0) {
        if (size < kHeaderSize) return "a stream header (strh) is too short";
        if (Is(ck + 8, "vids") && !m_layout.videoStream) {
          m_inVideoStrl = true;
          m_layout.videoNumber = m_strlNumber;
          const uint32_t handler = Le32(ck + 8 + 4);
          m_info->handler = handler == 0 ? "" : Text4(ck + 8 + 4);
          m_info->scale = Le32(ck + 8 + 20);
          m_info->rate = Le32(ck + 8 + 24);
          m_info->start = Le32(ck + 8 + 28);
          m_info->length = Le32(ck + 8 + 32);
        }
      } else if (Is(ck, "strf") && std::strcmp(listType, "strl") == 0 && m_inVideoStrl) {
        if (size < kFormatSize) return "the video format (strf) is too short";
        m_layout.videoStream = true;
        m_inVideoStrl = false;
        const uint8_t* f = ck + 8;
        m_info->width = Le32(f + 4);
        const auto height = static_cast<int32_t>(Le32(f + 8));
        m_info->height = height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height);
        m_info->bitCount = static_cast<uint32_t>(f[14] | (f[15] << 8));
        m_info->compressor = Le32(f + 16) == 0 ? "RGB" : Text4(f + 16);
      } else if (Is(ck, "idx1") && std::strcmp(listType, "AVI ") == 0) {
        m_layout.idx1 = true;
        m_layout.idxAt = at + 8;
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

  // Reads index entry e into entry (16 bytes), through a buffer of entries
  // read ahead, so that the index is read in large pieces and never whole.
  bool Entry(uint64_t e, uint8_t* entry) {
    constexpr uint64_t kAhead = 4096;
    if (e < m_entriesAt || e >= m_entriesAt + m_entries.size() / 16) {
      const uint64_t count = std::min<uint64_t>(kAhead, m_layout.idxSize / 16 - e);
      m_entries.resize(static_cast<size_t>(16 * count));
      m_entriesAt = e;
      if (!m_bytes->Read(m_layout.idxAt + 16 * e, m_entries.data(), m_entries.size())) {
        m_entries.clear();
        return false;
      }
    }
    std::memcpy(entry, m_entries.data() + 16 * (e - m_entriesAt), 16);
    return true;
  }

  // The stream's description from the header list of a file cut short, when
  // that list itself is whole; m_info keeps what it says.
  void ReadWholeHeaders() {
    uint8_t list[12];
    if (m_size < 24 || !m_bytes->Read(12, list, 12) || !Is(list, "LIST") || !Is(list + 8, "hdrl")) return;
    const uint64_t end = 12 + 8 + static_cast<uint64_t>(Le32(list + 4));
    if (end <= m_size && Walk(12, end, "AVI ").empty()) m_headersWhole = m_layout.avih && m_layout.videoStream;
  }

 public:
  // True when the header lists were read whole.
  bool headersWhole() const { return m_headersWhole || (m_layout.avih && m_layout.videoStream); }

 private:
  std::string CheckIndex() {
    const uint64_t entries = m_layout.idxSize / 16;
    if (m_layout.idxSize % 16 != 0) return "the index (idx1) is damaged: its size is not a whole number of entries";
    if (m_info->rate == 0 || m_info->scale == 0) return "the video stream has no frame rate";
    // Offsets count from the 'movi' form type; some writers count from the
    // start of the file instead, which the first entry tells.
    uint64_t base = m_layout.moviFourcc;
    uint8_t entry[16];
    for (uint64_t e = 0; e < entries; ++e) {
      if (!Entry(e, entry)) return "the index (idx1) cannot be read";
      if (!IsVideoChunk(entry, m_layout.videoNumber)) continue;
      const uint64_t offset = Le32(entry + 8);
      if (!Matches(base + offset, entry) && Matches(offset, entry)) base = 0;
      break;
    }
    for (uint64_t e = 0; e < entries; ++e) {
      if (!Entry(e, entry)) return "the index (idx1) cannot be read";
      if (!IsVideoChunk(entry, m_layout.videoNumber)) continue;
      const uint64_t chunk = base + Le32(entry + 8);
      if (!Matches(chunk, entry) || chunk < m_layout.moviFourcc || chunk + 8 + Le32(entry + 12) > m_layout.moviEnd) {
        return "index entry " + std::to_string(m_info->samples) + " does not match its chunk";
      }
      ++m_info->samples;
      if (Le32(entry + 12) == 0) {
        ++m_info->empty;
      } else {
        ++m_info->pictures;
      }
      if ((Le32(entry + 4) & kKeyFrame) != 0) ++m_info->keyFrames;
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
  bool Matches(uint64_t offset, const uint8_t* entry) {
    uint8_t chunk[8];
    if (offset > m_size || m_size - offset < 8 || !m_bytes->Read(offset, chunk, 8)) return false;
    return std::memcmp(chunk, entry, 4) == 0 && Le32(chunk + 4) == Le32(entry + 12) &&
           m_size - offset - 8 >= Le32(entry + 12);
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
  uint32_t m_strlNumber = 0;
};

}  // namespace

std::string ParseFileInfo(const uint8_t* data, size_t size, FileInfo* info) {
  MemoryBytes bytes(data, size);
  Parser parser(&bytes, size, info);
  std::string problem = parser.Run();
  info->headersWhole = parser.headersWhole();
  return problem;
}

bool Repairable(const std::string& problem, const FileInfo& info) {
  const bool unfinished =
      problem.find("never completed") != std::string::npos || problem.find("not completed") != std::string::npos;
  return unfinished && info.headersWhole;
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
    if (bytes.failed()) problem = "cannot read the file";
  }
  ::close(fd);
  return problem;
}

}  // namespace Avirec
