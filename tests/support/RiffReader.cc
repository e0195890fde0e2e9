/*
 * Reads a whole AVI file into memory and returns the first inconsistency as text, or an empty
 * string if there is none. A recursive walk over the chunk tree fills AviInfo and stops at the
 * first size that does not fit its parent. Only after a complete walk are the parts compared: the
 * index with the movi chunks, then the headers' counts, the sound format and the buffer sizes with
 * both. The order matters, because later checks rely on earlier ones; once index and chunks agree
 * one for one, for instance, the index can stand for the chunks when pictures and sound bytes are
 * counted.
 */
#include "support/RiffReader.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/avifile/avi_format.h"

// The reader shares the layout's names and numbers with the writer, and
// nothing else: it walks and checks the file by its own logic, so that the
// writer's files are judged by something the writer did not write.

namespace Vartel::Testing {
namespace {

namespace AviFormat = Vartel::Platform::AviFile;

// Little-endian reads at absolute file offsets. There is no bounds check here: the caller first
// makes sure that the 2 or 4 bytes lie within data, which must outlive the Reader.
struct Reader {
  const std::vector<uint8_t>& data;
  uint32_t U32(uint64_t at) const { return AviFormat::LoadLe32(&data[at]); }
  uint16_t U16(uint64_t at) const { return AviFormat::LoadLe16(&data[at]); }
};

}  // namespace

std::string FourccText(uint32_t f) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    // The lowest byte comes first, as in the file: 0x62643030 gives "00db". Unprintable bytes
    // become '?', which keeps error messages readable.
    char c = static_cast<char>((f >> (8 * i)) & 0xFF);
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

std::string ReadAvi(const std::string& path, AviInfo* info) {
  // Opened at the end, so that tellg gives the file's size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "cannot open " + path;
  // One read of the whole file: files of an hour's recording run to hundreds of megabytes.
  std::vector<uint8_t> data(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()))) {
    return "cannot read " + path;
  }
  *info = AviInfo{};
  info->fileSize = data.size();
  Reader r{data};
  // The length test comes first because the two reads need bytes 0 to 11.
  if (data.size() < 12 || r.U32(0) != AviFormat::kRIFF || r.U32(8) != AviFormat::kAVI) return "not a RIFF AVI file";
  // The RIFF size leaves out its own 8-byte header, so a file of 1000 bytes must state 992. The
  // sum is made in 64 bits so that a size near 4 GiB cannot wrap.
  if (static_cast<uint64_t>(r.U32(4)) + 8 != data.size()) return "RIFF size does not match the file size";

  // haveStrh and haveStrf stand for the video stream only; the sound stream's are tracked by
  // hasAudio and audioFormat.
  bool haveAvih = false, haveStrh = false, haveStrf = false, haveMovi = false, haveIdx1 = false;
  bool inAudioStrl = false;  // the strl being read is the sound stream's
  uint64_t moviEnd = 0;
  // Walks the chunks in [begin, end), descending into LISTs.
  std::string error;
  // A lambda cannot name itself, so it receives itself as self. listType is the type of the
  // enclosing list and decides which chunk ids have a meaning there; on false, error holds the
  // reason.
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
      if (id == AviFormat::kLIST) {
        // A LIST body starts with its four-byte type, which is read next.
        if (size < 4) {
          error = "LIST too short";
          return false;
        }
        uint32_t type = r.U32(at + 8);
        if (type == AviFormat::kMovi) {
          haveMovi = true;
          // Index offsets count from the type fourcc, not from the LIST header or the first chunk.
          info->moviFourccOffset = at + 8;
          moviEnd = bodyEnd;
          uint64_t c = at + 12;
          // movi is read flat: a LIST nested in it would count as a single chunk, whose id the
          // checks after the walk refuse.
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
            // Chunks start at even offsets and size leaves out the pad byte: a 5-byte body
            // advances c by 8 + 5 + 1 = 14.
            c += 8 + chunk.size + (chunk.size & 1);
          }
          // c can end one past bodyEnd, when the last chunk has an odd size and movi's size does
          // not count its pad byte.
          if (c != bodyEnd) {
            error = "padding of the last movi chunk runs past movi";
            return false;
          }
        } else if (!self(self, at + 12, bodyEnd, type)) {
          return false;
        }
      } else if (id == AviFormat::kAvih && listType == AviFormat::kHdrl) {
        // The fields below are read by their offsets in MainHeader, so the size has to match the
        // struct exactly.
        if (size != sizeof(AviFormat::MainHeader)) {
          error = "avih is not 56 bytes";
          return false;
        }
        uint64_t b = at + 8;
        haveAvih = true;
        using H = AviFormat::MainHeader;
        info->microSecPerFrame = r.U32(b + offsetof(H, dwMicroSecPerFrame));
        info->maxBytesPerSec = r.U32(b + offsetof(H, dwMaxBytesPerSec));
        info->flags = r.U32(b + offsetof(H, dwFlags));
        info->totalFrames = r.U32(b + offsetof(H, dwTotalFrames));
        info->streams = r.U32(b + offsetof(H, dwStreams));
        info->suggestedBufferSize = r.U32(b + offsetof(H, dwSuggestedBufferSize));
        info->width = r.U32(b + offsetof(H, dwWidth));
        info->height = r.U32(b + offsetof(H, dwHeight));
      } else if (id == AviFormat::kStrh && listType == AviFormat::kStrl) {
        if (size != sizeof(AviFormat::StreamHeader)) {
          error = "strh is not 56 bytes";
          return false;
        }
        uint64_t b = at + 8;
        using H = AviFormat::StreamHeader;
        // Stays set until the next strh, so it also decides which stream the following strf
        // belongs to.
        inAudioStrl = r.U32(b + offsetof(H, fccType)) == streamtypeAUDIO;
        if (inAudioStrl) {
          if (info->hasAudio) {
            error = "two sound streams";
            return false;
          }
          // With the video's strh required first, a strl for sound can only follow it.
          if (!haveStrh) {
            error = "the sound stream's strl comes before the video's";
            return false;
          }
          info->hasAudio = true;
          info->audioScale = r.U32(b + offsetof(H, dwScale));
          info->audioRate = r.U32(b + offsetof(H, dwRate));
          info->audioStart = r.U32(b + offsetof(H, dwStart));
          info->audioLength = r.U32(b + offsetof(H, dwLength));
          info->audioSampleSize = r.U32(b + offsetof(H, dwSampleSize));
          info->audioBufferSize = r.U32(b + offsetof(H, dwSuggestedBufferSize));
          // continue skips the step at the end of the loop, so at is advanced here. The 56-byte
          // body is even and leaves no padding to check.
          at = bodyEnd + (size & 1);
          continue;
        }
        if (haveStrh) {
          error = "two video streams";
          return false;
        }
        haveStrh = true;
        info->fccType = r.U32(b + offsetof(H, fccType));
        info->fccHandler = r.U32(b + offsetof(H, fccHandler));
        info->scale = r.U32(b + offsetof(H, dwScale));
        info->rate = r.U32(b + offsetof(H, dwRate));
        info->start = r.U32(b + offsetof(H, dwStart));
        info->length = r.U32(b + offsetof(H, dwLength));
        info->strhBufferSize = r.U32(b + offsetof(H, dwSuggestedBufferSize));
        // rcFrame is four 16-bit values in a row; the cast restores their sign.
        for (int i = 0; i < 4; ++i) info->frame[i] = static_cast<int16_t>(r.U16(b + offsetof(H, rcFrame) + 2 * i));
      } else if (id == AviFormat::kStrf && listType == AviFormat::kStrl && inAudioStrl) {
        info->audioFormat.assign(data.begin() + static_cast<ptrdiff_t>(at + 8),
                                 data.begin() + static_cast<ptrdiff_t>(bodyEnd));
      } else if (id == AviFormat::kStrf && listType == AviFormat::kStrl) {
        haveStrf = true;
        info->format.assign(data.begin() + static_cast<ptrdiff_t>(at + 8),
                            data.begin() + static_cast<ptrdiff_t>(bodyEnd));
      } else if (id == AviFormat::kIdx1 && listType == AviFormat::kAVI) {
        if (size % sizeof(AviFormat::IndexEntry) != 0) {
          error = "idx1 size is not a multiple of 16";
          return false;
        }
        haveIdx1 = true;
        using E = AviFormat::IndexEntry;
        // The size is known to be a multiple of 16, so each pass reads a full entry: 48 bytes give
        // 3 entries.
        for (uint64_t e = at + 8; e < bodyEnd; e += sizeof(E)) {
          info->index.push_back({r.U32(e + offsetof(E, ckid)), r.U32(e + offsetof(E, dwFlags)),
                                 r.U32(e + offsetof(E, dwChunkOffset)), r.U32(e + offsetof(E, dwChunkLength))});
        }
      }
      at = bodyEnd + (size & 1);
      // Happens when an odd-sized chunk ends exactly at its parent's end, leaving no room for the
      // pad byte.
      if (at > end) {
        error = "padding runs past the parent";
        return false;
      }
    }
    return true;
  };
  // Starts after the 12 bytes of RIFF, size and form type. Passing kAVI as the list type means
  // idx1 is accepted at the top level only.
  if (!walk(walk, 12, data.size(), AviFormat::kAVI)) return error;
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
    // With the movi fourcc at 2040 and the first chunk header at 2044, the first entry must hold
    // offset 4.
    if (info->moviFourccOffset + e.offset != c.offset) return "idx1 entry " + std::to_string(i) + " has a wrong offset";
    if (e.ckid != c.id || e.size != c.size) return "idx1 entry " + std::to_string(i) + " does not match its chunk";
    if (c.id != AviFormat::k00db && c.id != AviFormat::k00dc && !(info->hasAudio && c.id == AviFormat::k01wb))
      return "unexpected chunk '" + FourccText(c.id) + "' in movi";
    // A chunk without data thus cannot be marked as a key frame.
    if (c.size == 0 && e.flags != 0) return "empty sample " + std::to_string(i) + " has index flags";
  }
  size_t pictures = 0;
  uint64_t soundBytes = 0;
  for (const AviIndexEntry& e : info->index) {
    if (e.ckid == AviFormat::k01wb) {
      soundBytes += e.size;
    } else {
      // The loop above let through only picture ids and 01wb, so whatever is not sound is a
      // picture, empty ones included.
      ++pictures;
    }
  }
  if (pictures > 0 &&
      (info->index[0].offset != 4 || info->index[0].size == 0 || info->index[0].ckid == AviFormat::k01wb)) {
    return "the first sample is not a picture at offset 4";
  }
  if (info->totalFrames != pictures) return "avih dwTotalFrames does not match the index";
  if (info->length != pictures) return "strh dwLength does not match the index";
  if (info->hasAudio) {
    // The fields read below reach up to byte 15.
    if (info->audioFormat.size() < 16) return "the sound stream's strf is no WAVEFORMATEX";
    const uint16_t tag = AviFormat::LoadLe16(&info->audioFormat[0]);
    const uint16_t channels = AviFormat::LoadLe16(&info->audioFormat[2]);
    const uint32_t rate = AviFormat::LoadLe32(&info->audioFormat[4]);
    const uint32_t bytesPerSec = AviFormat::LoadLe32(&info->audioFormat[8]);
    const uint16_t blockAlign = AviFormat::LoadLe16(&info->audioFormat[12]);
    const uint16_t bits = AviFormat::LoadLe16(&info->audioFormat[14]);
    // For 44100 Hz stereo, blockAlign must be 4 and bytesPerSec 176400.
    if (tag != WAVE_FORMAT_PCM || bits != 16 || blockAlign != 2 * channels || bytesPerSec != rate * blockAlign) {
      return "the sound stream's format is no consistent 16-bit PCM";
    }
    // Rate divided by scale is then the sampling rate: 176400 / 4 = 44100.
    if (info->audioScale != blockAlign || info->audioRate != bytesPerSec || info->audioSampleSize != blockAlign) {
      return "the sound stream's strh does not match its format";
    }
    for (const AviIndexEntry& e : info->index) {
      if (e.ckid == AviFormat::k01wb && e.size % blockAlign != 0) return "a sound chunk holds part of a sample";
    }
    // dwLength counts blocks of blockAlign bytes: a length of 44100 at 4 bytes each needs 176400
    // bytes of sound chunks. The product is made in 64 bits so that it cannot wrap.
    if (uint64_t{info->audioLength} * blockAlign != soundBytes)
      return "the sound stream's dwLength does not match the index";
  }
  if ((info->flags & AviFormat::AVIF_HASINDEX) == 0) return "avih lacks AVIF_HASINDEX";
  if ((info->flags & AviFormat::AVIF_MUSTUSEINDEX) != 0) return "avih has AVIF_MUSTUSEINDEX";
  uint32_t largest = 0;
  for (const AviChunk& c : info->chunks) largest = std::max(largest, c.size);
  if (info->suggestedBufferSize < largest) return "suggested buffer size below the largest chunk";
  uint32_t largestPicture = 0, largestSound = 0;
  for (const AviChunk& c : info->chunks) {
    // A reference to the maximum of the chunk's own stream, so the next line updates the right
    // one.
    uint32_t& largestOfStream = c.id == AviFormat::k01wb ? largestSound : largestPicture;
    largestOfStream = std::max(largestOfStream, c.size);
  }
  // Without a sound stream both sound values are 0 and that half passes.
  if (info->strhBufferSize < largestPicture || info->audioBufferSize < largestSound) {
    return "suggested buffer size below the largest chunk";
  }
  // The walk takes any strh that is not sound for the video's, so its type still has to be checked
  // here.
  if (info->streams != (info->hasAudio ? 2u : 1u) || info->fccType != streamtypeVIDEO) {
    return info->hasAudio ? "not one video and one sound stream" : "not one video stream";
  }
  return "";
}

}  // namespace Vartel::Testing
