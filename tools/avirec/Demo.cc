/*
 * Checks the target folder, records the generated pattern into it in real time through the Avi
 * class, then reads back the .avi files written since the start and prints what they hold. Frames
 * go in by both forms of AddBitmap, so one run exercises the two paths. The recorder must be
 * stopped before the files are read, because that completes them.
 */
#include "Demo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <vartel/multimedia/video/Avi.h>

#include "FileInfo.h"
#include "Info.h"
#include "Pattern.h"
#include "Results.h"

namespace Avirec {
namespace {

namespace fs = std::filesystem;
using Vartel::Multimedia::Video::Avi;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kBits = 24;
constexpr int kRate = 10;

// The .avi files in folder written since `since`, oldest first.
std::vector<fs::path> NewFiles(const fs::path& folder, fs::file_time_type since) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    // If the time cannot be read, last_write_time returns the earliest possible value, so such a
    // file is left out.
    if (entry.path().extension() == ".avi" && entry.last_write_time(ec) >= since) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int RunDemo(const std::string& folderArg, double seconds) {
  fs::path folder(folderArg);
  std::error_code ec;
  // An empty argument is no folder either and ends here, which is why base.back() below always has
  // a character to look at.
  if (!fs::is_directory(folder, ec)) {
    const bool exists = fs::exists(folder, ec);
    std::fprintf(stderr, exists ? "avirec: %s is not a folder\n" : "avirec: the folder %s does not exist\n",
                 folderArg.c_str());
    return 2;
  }
  // The recorder's naming rule keeps everything up to the name as a prefix:
  // a folder needs its trailing separator.
  std::string base = folder.string();
  if (base.back() != '/' && base.back() != '\\') base += '/';
  // One second of slack, since file systems may store times more coarsely than this clock and a
  // new file could otherwise seem older than the start. An .avi file that something else wrote in
  // that second is listed too.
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
  // Rows of a DIB are padded to whole 32-bit units: 1280 x 24 = 30720 bits make 960 units, or 3840
  // bytes, and 720 rows take 2764800 bytes.
  const int stride = ((kWidth * kBits + 31) / 32) * 4;
  std::vector<uint8_t> bytes(static_cast<size_t>(stride) * kHeight);

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  HRESULT last = AVIERR_OK;
  for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
    // Without a DIB section the odd frames are sent as bytes as well, so the demo still runs.
    if (n % 2 == 1 && section != nullptr) {
      DrawPattern(static_cast<uint8_t*>(sectionBits), kWidth, kHeight, kBits, stride, n);
      last = recorder.AddBitmap(section);
    } else {
      DrawPattern(bytes.data(), kWidth, kHeight, kBits, stride, n);
      last = recorder.AddBitmap(static_cast<int>(bytes.size()), bytes.data());
    }
    if (last != AVIERR_OK) break;
    // The deadline counts from the start, not from the previous frame, so time spent drawing does
    // not add up. Frames come every 80 ms against the 100 ms of 10 frames a second.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(80 * (n + 1)));
  }
  // Called even after a failed frame, to close the recording; the frame's error, having come
  // first, is then the one reported.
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
      // A file that cannot be read or is found faulty sets the exit code to 1, but the remaining
      // files are still printed.
      continue;
    }
    PrintInfo(file.string(), info);
  }
  return status;
}

}  // namespace Avirec
