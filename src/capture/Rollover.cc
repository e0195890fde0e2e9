// File rollover: the size check after every capture cycle, and the names of
// the files that follow.
#include <algorithm>
#include <cstdint>

#include <vartel/multimedia/video/Avi.h>

#include "recorder/Services.h"

namespace Vartel::Multimedia::Video {
namespace {

constexpr DWORD kBytesPerMB = 1048576;

}  // namespace

// "(n)" goes before the base name's last four characters (its ".avi"); a base
// name shorter than that gets the number at its end.
std::wstring Avi::MakeNumberedName() const {
  const std::wstring number = L"(" + std::to_wstring(m_nFileCount) + L")";
  std::wstring name = m_strBaseFileName;
  const size_t at = name.size() >= 4 ? name.size() - 4 : name.size();
  name.insert(at, number);
  return name;
}

// REQUIRES: m_cs held.
void Avi::CheckFileSize() {
  WIN32_FILE_ATTRIBUTE_DATA data;
  // A size that cannot be read says nothing: the check waits for the next cycle.
  if (!GetFileAttributesExW(m_strFileName.c_str(), GetFileExInfoStandard, &data)) return;
  const DWORD size = data.nFileSizeLow;
  const DWORD growth = size - m_dwPrevFileSize;
  const DWORD nextCycle = size + growth;
  // Frames the compressor holds (an encoder's delay) reach this file when it
  // is completed: each counts as much as the larger of this cycle's growth
  // (none when the file shrank) and the file's mean per position so far.
  const DWORD held = Services::FramesHeld(m_pCompressedStream);
  const DWORD positions = m_bPositionWritten ? m_dwLastWrittenPos - m_dwFirstWrittenPos + 1 : 0;
  const uint64_t perFrame = std::max<uint64_t>(growth <= size ? growth : 0, positions > 0 ? size / positions : 0);
  const uint64_t projected = static_cast<uint64_t>(nextCycle) + perFrame * held;
  // Limits below 0 count as 0 rather than wrapping into a limit of gigabytes.
  const DWORD limit = m_nMaxFileSizeMB > 0 ? static_cast<DWORD>(m_nMaxFileSizeMB) * kBytesPerMB : 0;
  if (projected <= limit) {
    m_dwPrevFileSize = size;
    return;
  }

  RollOver();
}

// Goes on in the next file: the current one is handed to the completer, which
// completes it in the background, and the next one is opened at once, so that
// the frames of the next positions land in it while the old file's index and
// last flush are still being written. The next file goes on after every
// position this one holds.
// REQUIRES: m_cs held.
void Avi::RollOver() {
  m_dwChainFreePos = NextFreePosition();
  ReleaseStreams(true);
  ++m_nFileCount;
  if (m_bUseGivenName) {
    m_strFileName = MakeNumberedName();
    m_bNameClaimed = false;
  } else {
    MakeTimestampName();
  }
  if (CreateStream(m_pCompressOptions.get()) == AVIERR_OK) {
    m_bFileFromRollover = true;
  } else {
    m_bRecording = false;
  }
  m_dwPrevFileSize = 0;
}

}  // namespace Vartel::Multimedia::Video
