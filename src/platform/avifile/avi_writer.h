// Writes one RIFF AVI 1.0 file with one video stream and, where one is
// made, a sound stream of PCM beside it.
//
// Layout (the ids and records are those of avi_format.h):
//   RIFF 'AVI ' {
//     LIST 'hdrl' { avih, LIST 'strl' { strh, strf, JUNK reserve }
//                   [, LIST 'strl' { strh 'auds', strf WAVEFORMATEX }] }
//     JUNK                      so that 'movi' always starts at kMoviListOffset
//     LIST 'movi' { 00db|00dc chunks, 01wb chunks, odd sizes padded }
//     idx1                      offsets from the 'movi' fourcc, in file order
//   }
// Sample n of the stream is shown at (dwStart + n) x scale / rate. The first
// sample of every file is a real picture at offset 4 of 'movi'; when it belongs
// to a later position of the time line, that position goes to strh dwStart.
// Skipped positions are empty chunks (index flags 0). The latest position is
// always the last chunk of 'movi', so writing it again rewrites that chunk in
// place and nothing superseded stays in the file.
//
// Checkpoints keep a file that is never completed (the process is killed, the
// machine loses power) readable up to the last one: every kCheckpointMs of the
// Env's millisecond clock, or after kCheckpointBytes of new chunks, the RIFF
// and 'movi' sizes and the frame counts are patched, the index is written after
// the last chunk while that stays cheap (see kIndexShare), and the file is
// flushed to the disk on a thread of its own so that frame intake never waits
// for the disk. The next chunk goes where that index began: the file is first
// cut back to the end of 'movi', so that no stale index entries are left to be
// read as chunks, unless that chunk covers the whole index (then it overwrites
// it, and the cut, which would wait for the flush, is left out). Chunks go out
// in writes of at most 256 KiB. Completion is the last checkpoint, with the
// index always.
//
// Sound is held until the next new picture and then goes as one 01wb chunk
// just before it, so that the latest picture stays the last chunk; where no
// new picture comes within half a second of sound, the sound goes on its
// own (and the latest picture can then no longer be written again).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vartel/platform/vfw.h>

#include "platform/avifile/avi_format.h"
#include "platform/avifile/flusher.h"
#include "platform/env.h"

namespace Vartel::Platform::AviFile {

class AviWriter {
 public:
  // The 'LIST' of 'movi' is always here: the headers and a JUNK chunk fill
  // what lies before it.
  static constexpr uint32_t kMoviListOffset = 4096;
  // Checkpoints come this often by the Env's millisecond clock...
  static constexpr uint32_t kCheckpointMs = 2000;
  // ...or after this many bytes of new chunks, whichever is first, so that the
  // flush at completion has little left to write.
  static constexpr uint64_t kCheckpointBytes = 64ull << 20;
  // A checkpoint writes the index only when the chunks written since the index
  // was last written are at least this many times its size: recordings of small
  // frames then spend at most a fifth of their writes on index copies.
  static constexpr uint64_t kIndexShare = 4;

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
  // latest, AVIERR_BADFORMAT before SetFormat, AVIERR_MEMORY when the index
  // cannot grow, AVIERR_FILEWRITE when the disk write fails or the file would
  // pass kMaxFileSize (nothing is written then), AVIERR_BADPARAM for more
  // than 14 parts. After a failed write the file holds every sample written
  // whole before it, except that a failed rewrite of the latest position
  // loses that position's picture (its chunk was partly overwritten): the
  // position then counts as skipped.
  HRESULT Write(uint32_t position, const ConstBuffer* parts, size_t count, bool keyFrame);
  HRESULT Write(uint32_t position, const void* data, size_t size, bool keyFrame) {
    ConstBuffer part{data, size};
    return Write(position, &part, 1, keyFrame);
  }

  // The sound stream's description (dwStart: the sample it starts at) and
  // format, 16-bit PCM of 1 or 2 channels. Once per file: AVIERR_UNSUPPORTED
  // the second time; AVIERR_BADFORMAT for another format; AVIERR_BADSIZE when
  // the headers would not fit.
  HRESULT SetAudio(const AVISTREAMINFOW& info, const WAVEFORMATEX& format);
  bool HasAudio() const { return m_hasAudio; }
  // Appends sound: whole samples (size a multiple of nBlockAlign). Returns
  // AVIERR_OK, AVIERR_BADFORMAT before SetAudio, AVIERR_BADPARAM for part of
  // a sample, AVIERR_MEMORY, or AVIERR_FILEWRITE when the sound held could
  // not be written (it is lost; the file keeps what was written before).
  HRESULT WriteAudio(const void* data, size_t size);
  // Samples of sound written or held so far.
  uint64_t AudioSamples() const { return m_hasAudio ? (m_audioBytes + m_audioHeld.size()) / m_wave.nBlockAlign : 0; }

  // Writes the index, patches the headers and flushes the file. Returns
  // AVIERR_OK or AVIERR_FILEWRITE. When the index cannot be written the file
  // is left as a checkpoint without an index, which AVIFileRepairW completes.
  // When the headers never reached the disk whole (a disk full from the
  // start), what is there is no AVI file, and the file is removed.
  HRESULT Finish();

  // Positions of the time line held by the file: [Start(), Start() + Samples()).
  uint32_t Start() const { return m_start; }
  uint32_t Samples() const { return static_cast<uint32_t>(m_index.size()); }
  uint64_t EndOfData() const { return m_moviEnd; }

 private:
  // Where a write goes and what it adds, as Write works it out before any
  // byte goes to the disk.
  struct WritePlan {
    uint32_t size = 0;     // of the picture
    bool nothing = false;  // an empty write with nothing to do: no bytes, no sample
    bool replace = false;  // the latest position again: its chunk is rewritten in place
    uint32_t gaps = 0;     // skipped positions before this one, written as empty chunks
    uint64_t chunkAt = 0;  // where the empty chunks, then the picture's chunk, go
    uint64_t newEnd = 0;   // the end of 'movi' after the write
  };

  AviWriter(std::string path, std::unique_ptr<WritableFile> file);
  // The steps of Write, in order. Each returns AVIERR_OK or the code Write
  // returns; nothing reaches the disk before WriteChunks.
  HRESULT PlanWrite(uint32_t position, const ConstBuffer* parts, size_t count, WritePlan* plan) const;
  HRESULT Reserve(const WritePlan& plan);
  HRESULT WriteChunks(const WritePlan& plan, const ConstBuffer* parts, size_t count);
  void RecordSample(const WritePlan& plan, uint32_t position, bool keyFrame);
  // True when the clock or the bytes written since the last checkpoint call for one.
  bool CheckpointDue() const;

  // Fills m_headers with everything before the first chunk; the RIFF size
  // counts an index after 'movi' when withIndex.
  void BuildHeaders(bool withIndex);
  HRESULT WriteHeaders(bool withIndex);
  // Writes idx1 at the end of 'movi'. Returns 0 or an errno value.
  int WriteIndex();
  size_t IndexEntries() const { return m_index.size() + m_audioIndex.size(); }
  // Writes the sound held as one chunk at the end of 'movi'.
  HRESULT WriteHeldAudio();
  void Checkpoint();
  // A rewrite of the latest position failed: drop that sample.
  void DropLatest(uint64_t chunkAt);

  std::string m_path;
  std::unique_ptr<WritableFile> m_file;
  Flusher m_flusher;  // flushes m_file; declared after it, so it ends first
  AVISTREAMINFOW m_info{};
  std::vector<uint8_t> m_format;
  std::vector<uint8_t> m_headers;  // scratch of BuildHeaders, reused
  FOURCC m_handler = 0;
  uint32_t m_chunkId = 0;  // '00db' or '00dc'
  bool m_hasFormat = false;
  bool m_finished = false;
  bool m_headersOnDisk = false;                            // the headers have been written whole at least once
  uint32_t m_start = 0;                                    // time-line position of sample 0
  std::vector<IndexEntry> m_index;                         // one entry per sample
  uint64_t m_moviEnd = kMoviListOffset + kListHeaderSize;  // where the next chunk goes
  uint32_t m_largestChunk = 0;
  // The largest chunk among the samples before the last one, which alone can
  // still be replaced in place: the headers count only chunks the file keeps.
  uint32_t m_largestSettled = 0;
  std::vector<uint8_t> m_gapChunks;  // empty chunks for skipped positions, reused

  // Sound.
  bool m_hasAudio = false;
  AVISTREAMINFOW m_audioInfo{};
  WAVEFORMATEX m_wave{};
  std::vector<uint8_t> m_audioHeld;       // sound not yet written: it goes before the next new picture
  std::vector<IndexEntry> m_audioIndex;   // one entry per 01wb chunk
  std::vector<IndexEntry> m_mergedIndex;  // both indexes in file order, for idx1
  uint64_t m_audioBytes = 0;              // of sound in 'movi'
  uint32_t m_largestAudio = 0;
  bool m_pictureLast = true;  // no sound follows the latest picture's chunk

  // Checkpoints.
  uint32_t m_checkpointAtMs = 0;                                   // the clock at the last one (or at Create)
  uint64_t m_checkpointEnd = kMoviListOffset + kListHeaderSize;    // m_moviEnd at the last one
  uint64_t m_indexWrittenEnd = kMoviListOffset + kListHeaderSize;  // m_moviEnd when an index was last written
  uint32_t m_checkpointSamples = 0;                                // samples the headers on disk count
  bool m_indexOnDisk = false;                                      // an index follows 'movi' on disk now
  uint64_t m_indexOnDiskEnd = 0;                                   // where that index ends (or would have)
};

}  // namespace Vartel::Platform::AviFile
