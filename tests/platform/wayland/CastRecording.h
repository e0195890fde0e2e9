// Recording a cast with the recorder's own capture thread, and reading back
// what the file shows, for the Wayland suites.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <vartel/multimedia/video/Avi.h>

#include "support/RiffReader.h"

namespace Vartel::Testing {

struct CastRecording {
  HRESULT init = AVIERR_ERROR;
  HRESULT stop = AVIERR_ERROR;
  double seconds = 0;   // wall time from StartRec to StopRec
  std::string problem;  // what ReadAvi found wrong; empty for a well-formed file
  AviInfo info;
  size_t pictures = 0;       // positions that hold a picture of their own
  std::vector<int> colours;  // each decoded picture's colour: its palette index, or -1
};

// Records the cast (or any window) into path at fps for duration, frames of
// width x height at 24 bits, uncompressed or with the compressor handler
// (mmioFOURCC('M','J','P','G')), and calls midway once halfway. Then reads
// the file back: its structure, and the colour at the centre of every
// decoded picture.
CastRecording RecordCast(HWND window, const std::string& path, int fps, int width, int height, DWORD handler,
                         std::chrono::milliseconds duration, const std::function<void()>& midway = {});

// Why the run of colours does not follow the sources' schedule (each palette
// colour for about framesPerPeriod pictures, in the palette's order), or
// empty when it does. The first and last colours may be held shorter (the
// recording's start and end cut them).
std::string ScheduleProblem(const std::vector<int>& colours, double framesPerPeriod);

}  // namespace Vartel::Testing
