#include "support/RiffReader.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace Vartel::Testing {
namespace {

constexpr uint32_t Fcc(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24);
}

struct Reader {
  const std::vector<uint8_t>& data;
  uint32_t U32(uint64_t at) const {
    uint32_t v;
    std::memcpy(&v, &data[at], 4);
    return v;
  }
  uint16_t U16(uint64_t at) const {
    uint16_t v;
    std::memcpy(&v, &data[at], 2);
    return v;
  }
};

}  // namespace

std::string FourccText(uint32_t f) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((f >> (8 * i)) & 0xFF);
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

std::string ReadAvi(const std::string& path, AviInfo* info) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot open " + path;
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *info = AviInfo{};
  info->fileSize = data.size();
  Reader r{data};
  if (data.size() < 12 || r.U32(0) != Fcc("RIFF") || r.U32(8) != Fcc("AVI ")) return "not a RIFF AVI file";
  if (static_cast<uint64_t>(r.U32(4)) + 8 != data.size()) return "RIFF size does not match the file size";

  bool haveAvih = false, haveStrh = false, haveStrf = false, haveMovi = false, haveIdx1 = false;
  uint64_t moviEnd = 0;
  // Walks the chunks in [begin, end), descending into LISTs.
  std::string error;
  auto walk = [&](auto&& self, uint64_t begin, uint64_t end, uint32_t listType) -> bool {
    uint64_t at = begin;
    while (at < end) {
      if (at + 8 > end) {
        error = "chunk header past its parent at " + std::to_string(at);
        return false;
      }
      uint32_t id = r.U32(at);
      uint32_t size = r.U32(at + 4);
      uint64_t bodyEnd = at + 8 + size;
      if (bodyEnd > end) {
        error = "chunk '" + FourccText(id) + "' at " + std::to_string(at) + " runs past its parent";
        return false;
      }
      if (id == Fcc("LIST")) {
        if (size < 4) {
          error = "LIST too short";
          return false;
        }
        uint32_t type = r.U32(at + 8);
        if (type == Fcc("movi")) {
          haveMovi = true;
          info->moviFourccOffset = at + 8;
          moviEnd = bodyEnd;
          uint64_t c = at + 12;
          while (c < bodyEnd) {
            if (c + 8 > bodyEnd) {
              error = "torn chunk in movi";
              return false;
            }
            AviChunk chunk{r.U32(c), c, r.U32(c + 4)};
            if (c + 8 + chunk.size > bodyEnd) {
              error = "movi chunk runs past movi";
              return false;
            }
            info->chunks.push_back(chunk);
            c += 8 + chunk.size + (chunk.size & 1);
          }
          if (c != bodyEnd) {
            error = "padding of the last movi chunk runs past movi";
            return false;
          }
        } else if (!self(self, at + 12, bodyEnd, type)) {
          return false;
        }
      } else if (id == Fcc("avih") && listType == Fcc("hdrl")) {
        if (size != 56) {
          error = "avih is not 56 bytes";
          return false;
        }
        uint64_t b = at + 8;
        haveAvih = true;
        info->microSecPerFrame = r.U32(b);
        info->maxBytesPerSec = r.U32(b + 4);
        info->flags = r.U32(b + 12);
        info->totalFrames = r.U32(b + 16);
        info->streams = r.U32(b + 24);
        info->suggestedBufferSize = r.U32(b + 28);
        info->width = r.U32(b + 32);
        info->height = r.U32(b + 36);
      } else if (id == Fcc("strh") && listType == Fcc("strl")) {
        if (size != 56) {
          error = "strh is not 56 bytes";
          return false;
        }
        uint64_t b = at + 8;
        haveStrh = true;
        info->fccType = r.U32(b);
        info->fccHandler = r.U32(b + 4);
        info->scale = r.U32(b + 20);
        info->rate = r.U32(b + 24);
        info->start = r.U32(b + 28);
        info->length = r.U32(b + 32);
        info->strhBufferSize = r.U32(b + 36);
        for (int i = 0; i < 4; ++i) info->frame[i] = static_cast<int16_t>(r.U16(b + 48 + 2 * i));
      } else if (id == Fcc("strf") && listType == Fcc("strl")) {
        haveStrf = true;
        info->format.assign(data.begin() + static_cast<ptrdiff_t>(at + 8),
                            data.begin() + static_cast<ptrdiff_t>(bodyEnd));
      } else if (id == Fcc("idx1") && listType == Fcc("AVI ")) {
        if (size % 16 != 0) {
          error = "idx1 size is not a multiple of 16";
          return false;
        }
        haveIdx1 = true;
        for (uint64_t e = at + 8; e < bodyEnd; e += 16) {
          info->index.push_back({r.U32(e), r.U32(e + 4), r.U32(e + 8), r.U32(e + 12)});
        }
      }
      at = bodyEnd + (size & 1);
      if (at > end) {
        error = "padding runs past the parent";
        return false;
      }
    }
    return true;
  };
  if (!walk(walk, 12, data.size(), Fcc("AVI "))) return error;
  if (!haveAvih || !haveStrh || !haveStrf) return "missing avih, strh or strf";
  if (!haveMovi) return "missing movi";
  if (!haveIdx1) return "missing idx1";
  (void)moviEnd;

  // The index and the chunks must agree one for one.
  if (info->index.size() != info->chunks.size()) {
    return "idx1 has " + std::to_string(info->index.size()) + " entries for " + std::to_string(info->chunks.size()) +
           " chunks";
  }
  for (size_t i = 0; i < info->index.size(); ++i) {
    const AviIndexEntry& e = info->index[i];
    const AviChunk& c = info->chunks[i];
    if (info->moviFourccOffset + e.offset != c.offset) return "idx1 entry " + std::to_string(i) + " has a wrong offset";
    if (e.ckid != c.id || e.size != c.size) return "idx1 entry " + std::to_string(i) + " does not match its chunk";
    if (c.id != Fcc("00db") && c.id != Fcc("00dc")) return "unexpected chunk '" + FourccText(c.id) + "' in movi";
    if (c.size == 0 && e.flags != 0) return "empty sample " + std::to_string(i) + " has index flags";
  }
  if (!info->index.empty() && (info->index[0].offset != 4 || info->index[0].size == 0)) {
    return "the first sample is not a picture at offset 4";
  }
  if (info->totalFrames != info->index.size()) return "avih dwTotalFrames does not match the index";
  if (info->length != info->index.size()) return "strh dwLength does not match the index";
  if ((info->flags & 0x10) == 0) return "avih lacks AVIF_HASINDEX";
  if ((info->flags & 0x20) != 0) return "avih has AVIF_MUSTUSEINDEX";
  uint32_t largest = 0;
  for (const AviChunk& c : info->chunks) largest = std::max(largest, c.size);
  if (info->suggestedBufferSize < largest || info->strhBufferSize < largest) {
    return "suggested buffer size below the largest chunk";
  }
  if (info->streams != 1 || info->fccType != Fcc("vids")) return "not one video stream";
  return "";
}

}  // namespace Vartel::Testing
