// Writes one RIFF AVI 1.0 file with one video stream.
//
// Layout:
//   RIFF 'AVI ' {
//     LIST 'hdrl' { avih, LIST 'strl' { strh, strf, JUNK reserve } }
//     JUNK                      so that 'movi' always starts at kMoviListOffset
//     LIST 'movi' { 00db|00dc chunks, odd sizes padded }
//     idx1                      offsets from the 'movi' fourcc
//   }
// Sample n of the stream is shown at (dwStart + n) x scale / rate. The first
// sample of every file is a real picture at offset 4 of 'movi'; when it belongs
// to a later position of the time line, that position goes to strh dwStart.
// Skipped positions are empty chunks (index flags 0). The latest position is
// always the last chunk of 'movi', so writing it again rewrites that chunk in
// place and nothing superseded stays in the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vartel/platform/vfw.h>

#include "platform/env.h"

namespace Vartel::Platform::AviFile {

class AviWriter {
 public:
  // Files never grow past this, so that every AVI 1.0 reader takes them.
  static constexpr uint64_t kMaxFileSize = 0x7FFFFFFF;
  static constexpr uint32_t kMoviListOffset = 4096;

  // Creates (or replaces) the file. Returns AVIERR_OK or AVIERR_FILEOPEN.
  static HRESULT Create(const std::string& path, std::unique_ptr<AviWriter>* out);
  ~AviWriter();

  // The stream's description; taken when the stream is made.
  void SetStreamInfo(const AVISTREAMINFOW& info);

  // The format written to strf (a BITMAPINFOHEADER and what follows it) and the
  // handler fourcc for strh. Once per file: AVIERR_UNSUPPORTED the second time;
  // AVIERR_BADSIZE when it does not fit the header area.
  HRESULT SetFormat(const void* format, size_t size, FOURCC handler, bool compressed);
  bool HasFormat() const { return m_hasFormat; }

  // Writes the picture for a position of the recording's time line. The parts
  // are written one after another as one chunk (no copy is made). An empty
  // write never replaces a picture; empty writes before the first picture are
  // ignored. Returns AVIERR_OK, AVIERR_BADPARAM for a position before the
  // latest, AVIERR_BADFORMAT before SetFormat, AVIERR_FILEWRITE when the disk
  // write fails or the file would pass kMaxFileSize.
  HRESULT Write(uint32_t position, const ConstBuffer* parts, size_t count, bool keyFrame);
  HRESULT Write(uint32_t position, const void* data, size_t size, bool keyFrame) {
    ConstBuffer part{data, size};
    return Write(position, &part, 1, keyFrame);
  }

  // Writes the index and patches the headers. Returns AVIERR_OK or AVIERR_FILEWRITE.
  HRESULT Finish();

  // Positions of the time line held by the file: [Start(), Start() + Samples()).
  uint32_t Start() const { return m_start; }
  uint32_t Samples() const { return static_cast<uint32_t>(m_index.size()); }
  uint64_t EndOfData() const { return m_moviEnd; }

 private:
  struct IndexEntry {
    uint32_t ckid;
    uint32_t flags;
    uint32_t offset;  // from the 'movi' fourcc
    uint32_t size;
  };

  explicit AviWriter(std::unique_ptr<WritableFile> file);
  HRESULT WriteHeaders();
  std::vector<uint8_t> BuildHeaders() const;

  std::unique_ptr<WritableFile> m_file;
  AVISTREAMINFOW m_info{};
  std::vector<uint8_t> m_format;
  FOURCC m_handler = 0;
  uint32_t m_chunkId = 0;  // '00db' or '00dc'
  bool m_hasFormat = false;
  bool m_finished = false;
  uint32_t m_start = 0;                       // time-line position of sample 0
  std::vector<IndexEntry> m_index;            // one entry per sample
  uint64_t m_moviEnd = kMoviListOffset + 12;  // where the next chunk goes
  uint32_t m_largestChunk = 0;
  std::vector<uint8_t> m_gapChunks;  // empty chunks for skipped positions, reused
  bool m_failed = false;             // a write failed; the file may hold a torn chunk past m_moviEnd
};

}  // namespace Vartel::Platform::AviFile
