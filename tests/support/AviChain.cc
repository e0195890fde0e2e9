/*
 * Builds the file, stream and compressed stream that AVI tests write through, keeping the result
 * codes of the open, compression and format steps. Construction stops at the first failing step,
 * and Close releases whatever handles exist.
 */
#include "support/AviChain.h"

#include "support/TempDir.h"

namespace Vartel::Testing {

AVISTREAMINFOW VideoInfo(DWORD rate, RECT frame) {
  AVISTREAMINFOW info{};
  info.fccType = streamtypeVIDEO;
  // With a scale of 1 the rate is whole frames per second: 25 means 25/1.
  info.dwScale = 1;
  info.dwRate = rate;
  info.rcFrame = frame;
  return info;
}

BITMAPINFOHEADER RgbFormat(LONG width, LONG height, WORD bits) {
  BITMAPINFOHEADER bih{};
  bih.biSize = sizeof bih;
  bih.biWidth = width;
  bih.biHeight = height;
  bih.biPlanes = 1;
  bih.biBitCount = bits;
  bih.biCompression = BI_RGB;
  return bih;
}

AviChain::AviChain(const std::string& path, const ChainSetup& setup) : AviChain(Widen(path), setup) {}

AviChain::AviChain(const std::wstring& name, const ChainSetup& setup) {
  AVIFileInit();
  m_inited = true;
  m_opened = AVIFileOpenW(&m_file, name.c_str(), setup.mode, nullptr);
  if (m_opened != AVIERR_OK) return;
  AVISTREAMINFOW info = setup.info;
  if (AVIFileCreateStreamW(m_file, &m_stream, &info) != AVIERR_OK) return;
  // Copied because the call takes a non-const pointer, while setup is const.
  AVICOMPRESSOPTIONS options = setup.options;
  m_made = AVIMakeCompressedStream(&m_compressed, m_stream, &options, nullptr);
  if (m_made != AVIERR_OK) return;
  if (!setup.format) {
    // No format was asked for, so this reports success without calling AVIStreamSetFormat.
    m_formatSet = AVIERR_OK;
    return;
  }
  BITMAPINFOHEADER bih = *setup.format;
  m_formatSet = AVIStreamSetFormat(m_compressed, 0, &bih, sizeof bih);
}

AviChain::~AviChain() { Close(); }

HRESULT AviChain::Write(LONG position, const std::vector<uint8_t>& bytes, DWORD flags) {
  // Writes one sample; an empty vector goes in as a null buffer of length 0.
  return AVIStreamWrite(m_compressed, position, 1, bytes.empty() ? nullptr : const_cast<uint8_t*>(bytes.data()),
                        static_cast<LONG>(bytes.size()), flags, nullptr, nullptr);
}

void AviChain::Close() {
  // Releases in reverse order of creation, with AVIFileExit last. Clearing the handles and
  // m_inited makes a second call, such as the destructor's, do nothing.
  if (m_compressed != nullptr) AVIStreamRelease(m_compressed);
  if (m_stream != nullptr) AVIStreamRelease(m_stream);
  if (m_file != nullptr) AVIFileRelease(m_file);
  if (m_inited) AVIFileExit();
  Forget();
  m_inited = false;
}

// Drops the handles without releasing them; m_inited stays set, so a later Close still calls
// AVIFileExit.
void AviChain::Forget() {
  m_compressed = m_stream = nullptr;
  m_file = nullptr;
}

}  // namespace Vartel::Testing
