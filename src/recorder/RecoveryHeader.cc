// The recovery header on Windows: what the AVI library itself reports for the
// file's stream, laid out as the headers of a RIFF AVI file.
#include "recorder/RecoveryHeader.h"

#include <cstddef>
#include <vector>

namespace Vartel::Multimedia::Video::Services {
namespace {

// A format larger than this is no video format the recorder declares.
constexpr LONG kMaxFormat = 1 << 16;

std::wstring RecoveryHeaderName(const std::wstring& file) { return file + L".hdrl"; }

// RIFF chunks in memory, little-endian, as the file holds them.
class Chunks {
 public:
  void Le16(WORD v) {
    m_bytes.push_back(static_cast<BYTE>(v));
    m_bytes.push_back(static_cast<BYTE>(v >> 8));
  }
  void Le32(DWORD v) {
    Le16(static_cast<WORD>(v));
    Le16(static_cast<WORD>(v >> 16));
  }
  // Starts a chunk (with its type, for RIFF and LIST); End closes it.
  size_t Begin(FOURCC id) {
    const size_t at = m_bytes.size();
    Le32(id);
    Le32(0);
    return at;
  }
  size_t Begin(FOURCC id, FOURCC type) {
    const size_t at = Begin(id);
    Le32(type);
    return at;
  }
  void Bytes(const BYTE* p, size_t n) { m_bytes.insert(m_bytes.end(), p, p + n); }
  // Sets the chunk's size and pads a body of odd size.
  void End(size_t at) {
    const DWORD size = static_cast<DWORD>(m_bytes.size() - at - 8);
    for (int i = 0; i < 4; ++i) m_bytes[at + 4 + i] = static_cast<BYTE>(size >> (8 * i));
    if (size & 1) m_bytes.push_back(0);
  }
  const std::vector<BYTE>& bytes() const { return m_bytes; }

 private:
  std::vector<BYTE> m_bytes;
};

// A stream's description and format as the AVI library has them. False when
// the library reports neither, or a format of another size than minFormat to
// kMaxFormat bytes.
bool ReadStream(PAVISTREAM stream, LONG minFormat, AVISTREAMINFOW* info, std::vector<BYTE>* format) {
  if (AVIStreamInfoW(stream, info, sizeof *info) != AVIERR_OK) return false;
  if (info->dwScale == 0 || info->dwRate == 0) return false;
  LONG formatSize = 0;
  if (AVIStreamReadFormat(stream, 0, nullptr, &formatSize) != AVIERR_OK) return false;
  if (formatSize < minFormat || formatSize > kMaxFormat) return false;
  format->resize(static_cast<size_t>(formatSize));
  return AVIStreamReadFormat(stream, 0, format->data(), &formatSize) == AVIERR_OK &&
         formatSize == static_cast<LONG>(format->size());
}

// LIST 'strl' { strh, strf } of a stream, its length 0.
void StreamList(Chunks& c, const AVISTREAMINFOW& info, const std::vector<BYTE>& format) {
  const size_t strl = c.Begin(FOURCC_LIST, listtypeSTREAMHEADER);
  const size_t strh = c.Begin(ckidSTREAMHEADER);
  c.Le32(info.fccType);
  c.Le32(info.fccHandler);
  c.Le32(info.dwFlags);
  c.Le16(info.wPriority);
  c.Le16(info.wLanguage);
  c.Le32(info.dwInitialFrames);
  c.Le32(info.dwScale);
  c.Le32(info.dwRate);
  c.Le32(info.dwStart);
  c.Le32(0);  // dwLength
  c.Le32(info.dwSuggestedBufferSize);
  c.Le32(info.dwQuality);
  c.Le32(info.dwSampleSize);
  // rcFrame is four 16-bit numbers in the file.
  c.Le16(static_cast<WORD>(info.rcFrame.left));
  c.Le16(static_cast<WORD>(info.rcFrame.top));
  c.Le16(static_cast<WORD>(info.rcFrame.right));
  c.Le16(static_cast<WORD>(info.rcFrame.bottom));
  c.End(strh);
  const size_t strf = c.Begin(ckidSTREAMFORMAT);
  c.Bytes(format.data(), format.size());
  c.End(strf);
  c.End(strl);
}

// The headers of file's streams: their descriptions and formats as the AVI
// library has them, the counts 0. False when the library reports neither.
bool BuildHeader(PAVISTREAM stream, PAVISTREAM soundStream, std::vector<BYTE>* out) {
  AVISTREAMINFOW info{};
  std::vector<BYTE> format;
  if (!ReadStream(stream, sizeof(BITMAPINFOHEADER), &info, &format) || info.fccType != streamtypeVIDEO) return false;
  AVISTREAMINFOW soundInfo{};
  std::vector<BYTE> soundFormat;
  if (soundStream != nullptr && (!ReadStream(soundStream, sizeof(PCMWAVEFORMAT), &soundInfo, &soundFormat) ||
                                 soundInfo.fccType != streamtypeAUDIO)) {
    return false;
  }
  const LONG width = info.rcFrame.right - info.rcFrame.left;
  const LONG height = info.rcFrame.bottom - info.rcFrame.top;
  Chunks c;
  const size_t riff = c.Begin(FOURCC_RIFF, formtypeAVI);
  const size_t hdrl = c.Begin(FOURCC_LIST, listtypeAVIHEADER);
  const size_t avih = c.Begin(ckidAVIMAINHDR);
  c.Le32(static_cast<DWORD>(MulDiv(1000000, static_cast<int>(info.dwScale), static_cast<int>(info.dwRate))));
  c.Le32(0);  // dwMaxBytesPerSec: the repair counts it
  c.Le32(0);  // dwPaddingGranularity
  c.Le32(AVIF_HASINDEX | AVIF_TRUSTCKTYPE);
  c.Le32(0);                               // dwTotalFrames
  c.Le32(0);                               // dwInitialFrames
  c.Le32(soundStream != nullptr ? 2 : 1);  // dwStreams
  c.Le32(info.dwSuggestedBufferSize);
  c.Le32(static_cast<DWORD>(width));
  c.Le32(static_cast<DWORD>(height));
  for (int i = 0; i < 4; ++i) c.Le32(0);  // dwReserved
  c.End(avih);
  StreamList(c, info, format);
  if (soundStream != nullptr) StreamList(c, soundInfo, soundFormat);
  c.End(hdrl);
  c.End(riff);
  *out = c.bytes();
  return true;
}

}  // namespace

void KeepRecoveryHeader(PAVISTREAM stream, PAVISTREAM soundStream, const std::wstring& file) {
  std::vector<BYTE> header;
  if (!BuildHeader(stream, soundStream, &header)) return;
  const std::wstring name = RecoveryHeaderName(file);
  HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  const BOOL ok = WriteFile(h, header.data(), static_cast<DWORD>(header.size()), &written, nullptr);
  CloseHandle(h);
  // A header cut short would only be refused by the repair.
  if (!ok || written != header.size()) DeleteFileW(name.c_str());
}

void RemoveRecoveryHeader(const std::wstring& file) { DeleteFileW(RecoveryHeaderName(file).c_str()); }

}  // namespace Vartel::Multimedia::Video::Services
