/*
 * Records a window into an AVI file, reads the file back, and judges whether the colours in it
 * follow the palette's cycle. RecordCast fills its result in stages, so a failed init or start
 * returns early with the later fields at their defaults. The colours it gathers are the input of
 * ScheduleProblem, which folds them into runs and checks their order and length.
 */
#include "platform/wayland/CastRecording.h"

#include <sstream>
#include <thread>

#include "platform/wayland/Palette.h"
#include "support/Tools.h"

namespace Vartel::Testing {

using Vartel::Multimedia::Video::Avi;

CastRecording RecordCast(HWND window, const std::string& path, int fps, int width, int height, DWORD handler,
                         std::chrono::milliseconds duration, const std::function<void()>& midway) {
  CastRecording r;
  AVICOMPRESSOPTIONS options{};
  options.fccType = streamtypeVIDEO;
  options.fccHandler = handler;
  options.dwQuality = 9000;
  std::wstring wide(path.begin(), path.end());
  {
    // This scope destroys the recorder before the file is read back below.
    Avi rec;
    r.init =
        rec.InitAvi(wide.c_str(), fps, width, height, 24, window, handler != 0 ? &options : nullptr, 500, true, false);
    if (r.init != AVIERR_OK) return r;
    const auto start = std::chrono::steady_clock::now();
    if (rec.StartRec(L"") != AVIERR_OK) return r;
    std::this_thread::sleep_for(duration / 2);
    if (midway) midway();
    // Counted from start, so time spent in midway is part of duration rather than added to it.
    std::this_thread::sleep_until(start + duration);
    r.stop = rec.StopRec();
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  r.problem = ReadAvi(path, &r.info);
  for (const AviIndexEntry& e : r.info.index) r.pictures += e.size > 0 ? 1 : 0;
  std::vector<uint8_t> decoded;
  if (DecodeFrames(path, "rgb24", &decoded)) {
    const size_t frame = static_cast<size_t>(width) * height * 3;
    for (size_t f = 0; f + frame <= decoded.size(); f += frame) {
      // The centre pixel: at 160 x 120 it is (60 * 160 + 80) * 3 = byte 29040 of the frame.
      const uint8_t* p = decoded.data() + f + (static_cast<size_t>(height / 2) * width + width / 2) * 3;
      r.colours.push_back(PaletteIndex(p[0], p[1], p[2]));
    }
  }
  return r;
}

std::string ScheduleProblem(const std::vector<int>& colours, double framesPerPeriod) {
  // Runs of one colour: (colour, length).
  std::vector<std::pair<int, int>> runs;
  for (int c : colours) {
    if (!runs.empty() && runs.back().first == c) {
      ++runs.back().second;
    } else {
      runs.push_back({c, 1});
    }
  }
  std::ostringstream seen;
  for (auto [c, n] : runs) seen << c << "x" << n << " ";
  if (runs.size() < 2) return "fewer than two colours: " + seen.str();
  for (size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].first < 0) return "a picture of no palette colour: " + seen.str();
    // The index after 5 is 0; a colour left out fails here too.
    if (i > 0 && static_cast<size_t>(runs[i].first) != (runs[i - 1].first + 1) % kPaletteSize) {
      return "colours out of order: " + seen.str();
    }
    // The first and last runs are cut by the recording's start and end; a
    // busy machine may skip a grab or two in the others.
    const bool inner = i > 0 && i + 1 < runs.size();
    // At 5 frames a period, runs of 2 to 9 pass.
    if (inner && (runs[i].second < framesPerPeriod * 0.4 || runs[i].second > framesPerPeriod * 1.6 + 1)) {
      return "a colour held too short or too long: " + seen.str();
    }
  }
  return "";
}

}  // namespace Vartel::Testing
