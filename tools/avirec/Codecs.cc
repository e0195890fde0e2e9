#include "Codecs.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <vartel/platform/codec_registry.h>
#include <vartel/platform/user.h>

#include "Demo.h"
#include "Options.h"

namespace Avirec {
namespace {

constexpr KnownCodec kKnown[] = {
    {mmioFOURCC('D', 'I', 'B', ' '), "uncompressed frames, as handed in or grabbed"},
    {mmioFOURCC('M', 'J', 'P', 'G'), "Motion JPEG: every frame a JPEG picture"},
    {mmioFOURCC('H', '2', '6', '4'), "H.264"},
    {mmioFOURCC('Z', 'M', 'B', 'V'), "Zip Motion Blocks Video: lossless, small for screens"},
    {mmioFOURCC('F', 'F', 'V', '1'), "FFV1: lossless"},
};

// A throwaway folder, removed with the file in it.
class ProbeFolder {
 public:
  ProbeFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string name = (tmp != nullptr && tmp[0] != '\0' ? std::string(tmp) : std::string("/tmp")) + "/avirec-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) m_path = name;
  }
  ~ProbeFolder() {
    if (m_path.empty()) return;
    ::unlink(File().c_str());
    ::rmdir(m_path.c_str());
  }
  ProbeFolder(const ProbeFolder&) = delete;
  ProbeFolder& operator=(const ProbeFolder&) = delete;

  bool ok() const { return !m_path.empty(); }
  std::string File() const { return m_path + "/probe.avi"; }

 private:
  std::string m_path;
};

// The AVI library's objects of one probe, released in reverse order.
class ProbeChain {
 public:
  ProbeChain() { AVIFileInit(); }
  ~ProbeChain() {
    if (compressed != nullptr) AVIStreamRelease(compressed);
    if (stream != nullptr) AVIStreamRelease(stream);
    if (file != nullptr) AVIFileRelease(file);
    AVIFileExit();
  }
  ProbeChain(const ProbeChain&) = delete;
  ProbeChain& operator=(const ProbeChain&) = delete;

  PAVIFILE file = nullptr;
  PAVISTREAM stream = nullptr;
  PAVISTREAM compressed = nullptr;
};

// What the registry says of an installed compressor: what its options honour
// and its own settings with their ranges and defaults.
void PrintSettings(FOURCC handler) {
  for (DWORD i = 0; i < VartelCodecCount(); ++i) {
    VARTEL_CODEC_INFO info;
    if (!VartelCodecInfo(i, &info) || info.fccHandler != handler) continue;
    std::string honours;
    if (info.quality) honours += " --quality (default " + std::to_string(info.defaultQuality / 100) + ")";
    if (info.keyFrames) honours += " --key-every";
    if (!honours.empty()) std::printf("        options:%s\n", honours.c_str());
    for (DWORD k = 0; k < info.settingCount; ++k) {
      VARTEL_CODEC_SETTING setting;
      if (!VartelCodecSetting(i, k, &setting)) continue;
      std::string values;
      if (setting.labelCount > 0) {
        for (DWORD v = 0; v < setting.labelCount; ++v) {
          if (v > 0) values += ", ";
          values += setting.labels[v];
          if (setting.minValue + v == setting.defaultValue) values += " (default)";
        }
      } else {
        values = std::to_string(setting.minValue) + ".." + std::to_string(setting.maxValue) + " (default " +
                 std::to_string(setting.defaultValue) + ")";
      }
      std::printf("        %s: %s\n", setting.name, values.c_str());
    }
  }
}

}  // namespace

HRESULT ProbeCompressor(const AVICOMPRESSOPTIONS& options, int width, int height, int bitCount, int frameRate) {
  ProbeFolder folder;
  if (!folder.ok()) return AVIERR_FILEOPEN;
  std::wstring name;
  if (!Utf8ToWide(folder.File(), &name)) return AVIERR_FILEOPEN;

  HRESULT hr;
  {
    ProbeChain chain;
    hr = AVIFileOpenW(&chain.file, name.c_str(), OF_WRITE | OF_CREATE, nullptr);
    if (hr != AVIERR_OK) return hr;
    AVISTREAMINFOW info{};
    info.fccType = streamtypeVIDEO;
    info.dwScale = 1;
    info.dwRate = static_cast<DWORD>(frameRate);
    SetRect(&info.rcFrame, 0, 0, width, height);
    hr = AVIFileCreateStreamW(chain.file, &chain.stream, &info);
    if (hr != AVIERR_OK) return hr;
    AVICOMPRESSOPTIONS copy = options;
    hr = AVIMakeCompressedStream(&chain.compressed, chain.stream, &copy, nullptr);
    if (hr != AVIERR_OK) return hr;
    BITMAPINFOHEADER format{};
    format.biSize = sizeof format;
    format.biWidth = width;
    format.biHeight = height;
    format.biPlanes = 1;
    format.biBitCount = static_cast<WORD>(bitCount);
    format.biCompression = BI_RGB;
    hr = AVIStreamSetFormat(chain.compressed, 0, &format, sizeof format);
  }
  return hr;
}

const KnownCodec* KnownCodecs(size_t* count) {
  *count = sizeof kKnown / sizeof kKnown[0];
  return kKnown;
}

int RunCodecs() {
  std::printf("%-6s  %-13s  %s\n", "CODEC", "STATUS", "DESCRIPTION");
  int status = 0;
  for (const KnownCodec& codec : kKnown) {
    CodecRequest request;
    request.handler = codec.handler;
    const HRESULT hr = ProbeCompressor(MakeCompressOptions(request), 64, 64, 24, 10);
    std::string state = "installed";
    if (hr == AVIERR_NOCOMPRESSOR) {
      state = "not installed";
    } else if (hr != AVIERR_OK) {
      // Something other than the compressor failed (the temporary folder, say).
      std::fprintf(stderr, "avirec: cannot probe %s: %s\n", FourccName(codec.handler).c_str(),
                   DescribeResult(hr).c_str());
      state = "unknown";
      status = 1;
    }
    std::printf("%-6s  %-13s  %s\n", FourccName(codec.handler).c_str(), state.c_str(), codec.name);
    if (hr == AVIERR_OK) PrintSettings(codec.handler);
  }
  return status;
}

}  // namespace Avirec
