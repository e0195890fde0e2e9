#include "Demo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <vartel/multimedia/video/Avi.h>

#include "FileInfo.h"
#include "Options.h"
#include "Pattern.h"

namespace Avirec {
namespace {

namespace fs = std::filesystem;
using Vartel::Multimedia::Video::Avi;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kBits = 24;
constexpr int kRate = 10;

void PrintInfo(const std::string& path, const FileInfo& info) {
  std::printf("%s\n", path.c_str());
  std::printf("  stream   %ux%u, %u bits, %s, %g fps\n", info.width, info.height, info.bitCount,
              info.compressor.c_str(), info.scale != 0 ? static_cast<double>(info.rate) / info.scale : 0.0);
  std::printf("  frames   %u (%u pictures, %u repeating the previous, %u key frames)\n", info.samples, info.pictures,
              info.empty, info.keyFrames);
  std::printf("  duration %.2f s, starting at frame %u\n", info.Duration(), info.start);
  std::printf("  size     %.1f MB\n", static_cast<double>(info.fileSize) / 1e6);
}

// The .avi files in folder written since `since`, oldest first.
std::vector<fs::path> NewFiles(const fs::path& folder, fs::file_time_type since) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".avi" && entry.last_write_time(ec) >= since) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

std::string DescribeResult(long hr) {
  switch (static_cast<HRESULT>(hr)) {
    case AVIERR_OK:
      return "success";
    case AVIERR_BADPARAM:
      return "a bad parameter (AVIERR_BADPARAM)";
    case AVIERR_ERROR:
      return "the recording could not go on (AVIERR_ERROR)";
    case AVIERR_FILEOPEN:
      return "the file could not be created (AVIERR_FILEOPEN)";
    case AVIERR_FILEWRITE:
      return "the file could not be written (AVIERR_FILEWRITE)";
    case AVIERR_NOCOMPRESSOR:
      return "the compressor is not installed (AVIERR_NOCOMPRESSOR)";
    case AVIERR_BADFORMAT:
      return "the frame format is not supported (AVIERR_BADFORMAT)";
    case AVIERR_MEMORY:
      return "out of memory (AVIERR_MEMORY)";
    case AVIERR_UNSUPPORTED:
      return "not supported (AVIERR_UNSUPPORTED)";
    case AVIERR_BADSIZE:
      return "a bad size (AVIERR_BADSIZE)";
    case AVIERR_BADFLAGS:
      return "bad flags (AVIERR_BADFLAGS)";
    case AVIERR_BADHANDLE:
      return "a bad handle (AVIERR_BADHANDLE)";
    case AVIERR_INTERNAL:
      return "an internal error of the AVI library (AVIERR_INTERNAL)";
    case AVIERR_FILEREAD:
      return "the file could not be read (AVIERR_FILEREAD)";
    case AVIERR_COMPRESSOR:
      return "the compressor failed (AVIERR_COMPRESSOR)";
    case AVIERR_CANTCOMPRESS:
      return "the compressor cannot compress this format (AVIERR_CANTCOMPRESS)";
    case AVIERR_READONLY:
      return "the file is read-only (AVIERR_READONLY)";
    case AVIERR_NODATA:
      return "no data (AVIERR_NODATA)";
    case AVIERR_BUFFERTOOSMALL:
      return "a buffer is too small (AVIERR_BUFFERTOOSMALL)";
    case AVIERR_USERABORT:
      return "cancelled (AVIERR_USERABORT)";
    default: {
      char text[48];
      std::snprintf(text, sizeof text, "error 0x%08lX", static_cast<unsigned long>(hr) & 0xFFFFFFFFul);
      return text;
    }
  }
}

int RunInfo(const std::string& path) {
  FileInfo info;
  std::string problem = ReadFileInfo(path, &info);
  if (!problem.empty()) {
    std::error_code ec;
    // A recording killed on Windows has no headers of its own yet; its
    // recovery header beside it has them.
    const bool killedOnWindows = problem == "not an AVI file" && fs::is_regular_file(path + ".hdrl", ec);
    const std::string advice = info.repairable || killedOnWindows ? "; avirec repair " + path + " completes it" : "";
    std::fprintf(stderr, "avirec: %s: %s%s\n", path.c_str(), problem.c_str(), advice.c_str());
    return 1;
  }
  PrintInfo(path, info);
  return 0;
}

int RunRepair(const std::string& path, const std::string& out, bool overwrite) {
  std::wstring wpath, wout;
  if (!Utf8ToWide(path, &wpath) || !Utf8ToWide(out, &wout)) {
    std::fprintf(stderr, "avirec: %s is not a valid UTF-8 name\n", (wpath.empty() ? path : out).c_str());
    return 2;
  }
  // A file that does not even begin as one is said to be no AVI file, before
  // anything is written.
  // (A recording killed on Windows begins with zeros: its headers wait in its
  // recovery header, PATH.hdrl, which the repair reads.)
  FileInfo info;
  std::error_code exists;
  if (ReadFileInfo(path, &info) == "not an AVI file" && !fs::is_regular_file(path + ".hdrl", exists)) {
    std::fprintf(stderr, "avirec: %s is not an AVI file: there is nothing to repair\n", path.c_str());
    return 2;
  }
  std::error_code ec;
  const bool inPlace = out.empty() || fs::equivalent(path, out, ec);
  if (!inPlace && !overwrite && fs::exists(fs::symlink_status(out, ec))) {
    std::fprintf(stderr, "avirec: %s exists; add -y (--overwrite) to replace it\n", out.c_str());
    return 2;
  }
  const HRESULT hr = AVIFileRepairW(wpath.c_str(), inPlace ? nullptr : wout.c_str());
  if (hr != AVIERR_OK) {
    const std::string why =
        hr == AVIERR_BADFORMAT ? "its AVI headers are damaged, so its frames cannot be found"
        : hr == AVIERR_UNSUPPORTED
            ? "it is not a recording of one video stream as avirec writes them (nothing was changed)"
            : DescribeResult(hr);
    std::fprintf(stderr, "avirec: cannot repair %s: %s\n", path.c_str(), why.c_str());
    return 1;
  }
  return RunInfo(inPlace ? path : out);
}

int RunDemo(const std::string& folderArg, double seconds) {
  fs::path folder(folderArg);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    std::fprintf(stderr, "avirec: %s is not a folder\n", folderArg.c_str());
    return 2;
  }
  // The recorder's naming rule keeps everything up to the name as a prefix:
  // a folder needs its trailing separator.
  std::string base = folder.string();
  if (base.back() != '/' && base.back() != '\\') base += '/';
  const auto started = fs::file_time_type::clock::now() - std::chrono::seconds(1);

  Avi recorder;
  const std::wstring wbase(base.begin(), base.end());
  HRESULT hr = recorder.InitAvi(wbase.c_str(), kRate, kWidth, kHeight, kBits, nullptr, nullptr, 1850, false, false);
  if (hr == AVIERR_OK) hr = recorder.StartRec(L"");
  if (hr != AVIERR_OK) {
    std::fprintf(stderr, "avirec: cannot record into %s: %s\n", folderArg.c_str(), DescribeResult(hr).c_str());
    return 1;
  }

  // Frames come alternately as pixel bytes and as a DIB section, a little
  // faster than the frame rate; the recorder places them by wall time.
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bmi.bmiHeader.biWidth = kWidth;
  bmi.bmiHeader.biHeight = kHeight;
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = kBits;
  bmi.bmiHeader.biCompression = BI_RGB;
  void* sectionBits = nullptr;
  HBITMAP section = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &sectionBits, nullptr, 0);
  const int stride = ((kWidth * kBits + 31) / 32) * 4;
  std::vector<uint8_t> bytes(static_cast<size_t>(stride) * kHeight);

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  HRESULT last = AVIERR_OK;
  for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
    if (n % 2 == 1 && section != nullptr) {
      DrawPattern(static_cast<uint8_t*>(sectionBits), kWidth, kHeight, kBits, stride, n);
      last = recorder.AddBitmap(section);
    } else {
      DrawPattern(bytes.data(), kWidth, kHeight, kBits, stride, n);
      last = recorder.AddBitmap(static_cast<int>(bytes.size()), bytes.data());
    }
    if (last != AVIERR_OK) break;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(80 * (n + 1)));
  }
  const HRESULT stopped = recorder.StopRec();
  if (section != nullptr) DeleteObject(section);
  if (last == AVIERR_OK && stopped != AVIERR_OK) {
    std::fprintf(stderr, "avirec: the file could not be completed: %s\n", DescribeResult(stopped).c_str());
    return 1;
  }
  if (last != AVIERR_OK) {
    std::fprintf(stderr, "avirec: a frame could not be written: %s\n", DescribeResult(last).c_str());
    return 1;
  }

  int status = 0;
  for (const fs::path& file : NewFiles(folder, started)) {
    FileInfo info;
    std::string problem = ReadFileInfo(file.string(), &info);
    if (!problem.empty()) {
      std::fprintf(stderr, "avirec: %s: %s\n", file.c_str(), problem.c_str());
      status = 1;
      continue;
    }
    PrintInfo(file.string(), info);
  }
  return status;
}

}  // namespace Avirec
