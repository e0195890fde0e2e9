#include "FileInfo.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace Avirec {
namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

bool Is(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

}  // namespace

std::string ReadFileInfo(const std::string& path, FileInfo* info) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return "cannot open the file";
  std::vector<uint8_t> data;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) data.insert(data.end(), buf, buf + n);
  *info = FileInfo{};
  info->fileSize = data.size();
  if (data.size() < 12 || !Is(&data[0], "RIFF") || !Is(&data[8], "AVI ")) return "not an AVI file";

  // Walk the top level and the header lists; remember where 'movi' and 'idx1' are.
  bool haveFormat = false, haveIndex = false;
  size_t moviFourcc = 0, idxAt = 0, idxSize = 0;
  std::vector<std::pair<size_t, size_t>> lists = {{12, data.size()}};
  while (!lists.empty()) {
    auto [at, end] = lists.back();
    lists.pop_back();
    while (at + 8 <= end) {
      const uint8_t* ck = &data[at];
      const size_t size = Le32(ck + 4);
      if (at + 8 + size > end) return "a chunk runs past the end of the file (was it completed?)";
      if (Is(ck, "LIST") && size >= 4) {
        if (Is(ck + 8, "movi")) {
          moviFourcc = at + 8;
        } else {
          lists.emplace_back(at + 12, at + 8 + size);
        }
      } else if (Is(ck, "strh") && size >= 56) {
        info->scale = Le32(ck + 8 + 20);
        info->rate = Le32(ck + 8 + 24);
        info->start = Le32(ck + 8 + 28);
      } else if (Is(ck, "strf") && size >= 40) {
        haveFormat = true;
        info->width = Le32(ck + 8 + 4);
        const auto height = static_cast<int32_t>(Le32(ck + 8 + 8));
        info->height = static_cast<uint32_t>(height < 0 ? -height : height);
        info->bitCount = static_cast<uint32_t>(ck[8 + 14] | (ck[8 + 15] << 8));
        const uint32_t compression = Le32(ck + 8 + 16);
        info->compressor = compression == 0 ? "RGB" : std::string(reinterpret_cast<const char*>(ck + 8 + 16), 4);
      } else if (Is(ck, "idx1")) {
        haveIndex = true;
        idxAt = at + 8;
        idxSize = size;
      }
      at += 8 + size + (size & 1);
    }
  }
  if (!haveFormat) return "no video stream format";
  if (moviFourcc == 0) return "no 'movi' list";
  if (!haveIndex) return "no index (the file was not completed)";
  if (idxSize % 16 != 0) return "the index is damaged";
  for (size_t e = idxAt; e + 16 <= idxAt + idxSize; e += 16) {
    const uint32_t flags = Le32(&data[e + 4]);
    const size_t offset = Le32(&data[e + 8]);
    const uint32_t size = Le32(&data[e + 12]);
    const size_t chunk = moviFourcc + offset;
    if (chunk + 8 + size > data.size() || Le32(&data[chunk + 4]) != size || std::memcmp(&data[chunk], &data[e], 4)) {
      return "index entry " + std::to_string(info->samples) + " does not match its chunk";
    }
    ++info->samples;
    if (size == 0) {
      ++info->empty;
    } else {
      ++info->pictures;
    }
    if ((flags & 0x10) != 0) ++info->keyFrames;
  }
  return "";
}

}  // namespace Avirec
