// A recording chain made through the public AVI operations, as a recorder
// makes one: the library's use (AVIFileInit), a file, its video stream and a
// compressing stream over it, with the uncompressed format set. Each step's
// result is kept for the test to check; everything is released, in reverse
// order, when the chain goes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <vartel/platform/vfw.h>

namespace Vartel::Testing {

// A video stream's header at rate/1 frames a second, with the frame's rectangle.
AVISTREAMINFOW VideoInfo(DWORD rate, RECT frame = {});

// The uncompressed format of bottom-up BI_RGB frames.
BITMAPINFOHEADER RgbFormat(LONG width, LONG height, WORD bits = 24);

struct ChainSetup {
  // The compressor and its settings: uncompressed frames ("DIB ") by default.
  AVICOMPRESSOPTIONS options{ICTYPE_VIDEO, comptypeDIB, 0, ICQUALITY_DEFAULT, 0, 0, nullptr, 0, nullptr, 0, 0};
  // The video stream: 25 frames a second, no frame rectangle by default.
  AVISTREAMINFOW info = VideoInfo(25);
  // Set on the compressing stream when given.
  std::optional<BITMAPINFOHEADER> format;
  UINT mode = OF_WRITE | OF_CREATE;
};

class AviChain {
 public:
  AviChain(const std::wstring& name, const ChainSetup& setup);
  AviChain(const std::string& path, const ChainSetup& setup);
  ~AviChain();
  AviChain(const AviChain&) = delete;
  AviChain& operator=(const AviChain&) = delete;

  // AVIFileOpenW's result.
  HRESULT opened() const { return m_opened; }
  // AVIMakeCompressedStream's result, or AVIERR_FILEOPEN when the file or its
  // stream could not be made.
  HRESULT made() const { return m_made; }
  // AVIStreamSetFormat's result (AVIERR_OK when no format was given), or
  // AVIERR_ERROR when the chain did not get that far.
  HRESULT formatSet() const { return m_formatSet; }
  // Every step succeeded.
  bool ready() const { return m_opened == AVIERR_OK && m_made == AVIERR_OK && m_formatSet == AVIERR_OK; }

  // One AVIStreamWrite of the bytes (none: an empty write) at position on the
  // compressing stream.
  HRESULT Write(LONG position, const std::vector<uint8_t>& bytes, DWORD flags = 0);

  // Releases the streams and the file and ends the library's use; safe to call again.
  void Close();
  // The test released the streams and the file itself; Close only ends the library's use.
  void Forget();

  PAVIFILE file() const { return m_file; }
  PAVISTREAM stream() const { return m_stream; }
  PAVISTREAM compressed() const { return m_compressed; }

 private:
  bool m_inited = false;
  HRESULT m_opened = AVIERR_FILEOPEN;
  HRESULT m_made = AVIERR_FILEOPEN;
  HRESULT m_formatSet = AVIERR_ERROR;
  PAVIFILE m_file = nullptr;
  PAVISTREAM m_stream = nullptr;
  PAVISTREAM m_compressed = nullptr;
};

}  // namespace Vartel::Testing
