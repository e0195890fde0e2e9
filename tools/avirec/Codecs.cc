/*
 * Finds out which compressors can really start a recording by building the AVI library's chain for
 * one, file, stream, compressing stream and format, in a temporary folder that is then removed.
 * DefaultCodec and RunCodecs rest on that probe, while CompressorInstalled, HonoursQuality and the
 * printed settings only look the code up in the codec registry. The two can differ, since a listed
 * compressor may still refuse a format. The default is worked out once and kept for the life of
 * the process.
 */
#include "Codecs.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <vartel/platform/codec_registry.h>
#include <vartel/platform/user.h>

#include "Options.h"
#include "Results.h"

namespace Avirec {
namespace {

// The order here is the order in which RunCodecs prints, and Codecs.h promises "DIB " as the first
// entry.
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
    // mkdtemp replaces the six X characters in place, so name holds the real folder afterwards. On
    // failure m_path stays empty, which ok() reports and which makes the destructor remove
    // nothing.
    if (::mkdtemp(name.data()) != nullptr) m_path = name;
  }
  ~ProbeFolder() {
    if (m_path.empty()) return;
    ::unlink(File().c_str());
    ::rmdir(m_path.c_str());
  }
  // A copy would remove the same folder a second time, perhaps while the other object still uses
  // it.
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
  // Runs on every way out of a probe, so each pointer may still be null if the chain was only
  // partly built. The compressed stream lies over the plain one, and that one belongs to the file,
  // hence this order; AVIFileExit comes last to balance the AVIFileInit of the constructor.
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

constexpr FOURCC kH264 = mmioFOURCC('H', '2', '6', '4');
constexpr FOURCC kMjpg = mmioFOURCC('M', 'J', 'P', 'G');
constexpr FOURCC kZmbv = mmioFOURCC('Z', 'M', 'B', 'V');

// The registry's entry of an installed compressor; false when it has none.
bool FindInfo(FOURCC handler, DWORD* index, VARTEL_CODEC_INFO* info) {
  // Overwrites *info with each entry it passes, so *info and *index mean something to the caller
  // only when the result is true.
  for (DWORD i = 0; i < VartelCodecCount(); ++i) {
    if (VartelCodecInfo(i, info) && info->fccHandler == handler) {
      *index = i;
      return true;
    }
  }
  return false;
}

// The command line's options of each compressor, on its own scale.
const char* OwnOptions(FOURCC handler) {
  switch (handler) {
    case kMjpg:
      return "--quality 0..100 (JPEG quality 1..100; default 85), --chroma 420|422|444 (default 420)";
    case kH264:
      // The continuation lines are indented by 17 columns to stand under the text after "options:
      // " in PrintSettings. The example works out as 51 x (100 - 54) / 100 = 23.46, hence about
      // CRF 23.
      return "--crf 0..51 (default 23; lower is better), --qp 0..51, --bitrate KBIT/S, --lossless,\n"
             "                 --preset NAME (default veryfast), --tune zerolatency, --key-every N;\n"
             "                 --quality Q stands for CRF 51 x (100 - Q) / 100 (Q 54 is about CRF 23)";
    case kZmbv:
      return "--zlib-level 0..9 (default 6), --key-every N; lossless, so no --quality";
    default:
      // Null makes PrintSettings leave out the options line.
      return nullptr;
  }
}

// What the registry says of an installed compressor: what its options honour
// and its own settings with their ranges and defaults.
void PrintSettings(FOURCC handler) {
  DWORD i = 0;
  VARTEL_CODEC_INFO info;
  if (FindInfo(handler, &i, &info)) {
    if (const char* own = OwnOptions(handler)) std::printf("        options: %s\n", own);
    for (DWORD k = 0; k < info.settingCount; ++k) {
      VARTEL_CODEC_SETTING setting;
      if (!VartelCodecSetting(i, k, &setting)) continue;
      std::string values;
      // A setting with labels is a list of named values in which label v stands for minValue + v.
      // With minValue 0, defaultValue 1 and labels "a" and "b" this gives "a, b (default)". A
      // setting without labels is printed as a plain range.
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

FOURCC DefaultCodec() {
  // The initializer of a function's static runs once, even with several threads calling, so the
  // H264 probe and its temporary file cost only the first call. Any probe failure, not just a
  // missing compressor, selects MJPG.
  static const FOURCC codec = [] {
    CodecRequest request;
    request.handler = kH264;
    return ProbeCompressor(MakeCompressOptions(request), 64, 64, 24, 10) == AVIERR_OK ? kH264 : kMjpg;
  }();
  return codec;
}

bool CompressorInstalled(FOURCC handler) {
  DWORD index = 0;
  VARTEL_CODEC_INFO info;
  // "DIB " is answered before the registry is asked, because uncompressed frames need no
  // compressor.
  return handler == comptypeDIB || FindInfo(handler, &index, &info);
}

bool HonoursQuality(FOURCC handler) {
  DWORD index = 0;
  VARTEL_CODEC_INFO info;
  return FindInfo(handler, &index, &info) && info.quality;
}

int SizeStep(const AVICOMPRESSOPTIONS& options) {
  DWORD step = 1;
  // A failed query and a step of 0 both become 1, so the result is at least 1 and a caller can
  // divide by it.
  if (!VartelCodecSizeStep(options.fccHandler, options.lpParms, options.cbParms, &step) || step == 0) return 1;
  return static_cast<int>(step);
}

HRESULT ProbeCompressor(const AVICOMPRESSOPTIONS& options, int width, int height, int bitCount, int frameRate) {
  // Declared before the chain, so it is destroyed after it: the AVI file is closed by the time its
  // folder is removed, on the early returns too.
  ProbeFolder folder;
  if (!folder.ok()) return AVIERR_FILEOPEN;
  std::wstring name;
  if (!Utf8ToWide(folder.File(), &name)) return AVIERR_FILEOPEN;

  HRESULT hr;
  {
    // The inner scope closes the file before the function returns, while hr, declared outside it,
    // keeps the result.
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
    // AVIMakeCompressedStream takes a pointer to options that are not const, so it gets a copy and
    // the caller's stay as they are.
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
    // Only here does the compressor learn the frame's size and depth, so a format it cannot take
    // shows up as this call's result.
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
  // Becomes 1 only when a probe fails for another reason than a missing compressor; a code that is
  // not installed is an ordinary answer and leaves it 0.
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
    // DefaultCodec is asked only for codes whose own probe succeeded, so the mark never lands on a
    // line that says "not installed" or "unknown".
    const std::string description =
        std::string(codec.name) + (hr == AVIERR_OK && codec.handler == DefaultCodec() ? " (the default)" : "");
    std::printf("%-6s  %-13s  %s\n", FourccName(codec.handler).c_str(), state.c_str(), description.c_str());
    if (hr == AVIERR_OK) PrintSettings(codec.handler);
  }
  return status;
}

}  // namespace Avirec
