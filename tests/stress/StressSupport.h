// Pieces shared by the stress tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/Files.h"
#include "support/Tools.h"

namespace Vartel::Testing {

// The timestamps of the packets that hold a picture, as ffprobe reads them.
inline std::vector<int64_t> PictureTimes(const std::string& path) {
  std::vector<int64_t> pts;
  for (const Packet& p : ProbePackets(path)) {
    if (p.size > 0) pts.push_back(p.pts);
  }
  return pts;
}

// A Python that has OpenCV (the system's interpreter may, another on PATH not), or "".
inline const std::string& PythonWithOpenCv() {
  static const std::string python = [] {
    for (const char* candidate : {"python3", "/usr/bin/python3"}) {
      if (RunCommand({candidate, "-c", "import cv2"}).exitCode == 0) return std::string(candidate);
    }
    return std::string();
  }();
  return python;
}

// Frames OpenCV's own MJPEG reader returns; -1 when it refuses the file.
inline int OpenCvMjpegFrames(const std::string& path) {
  const char* script =
      "import sys, cv2\n"
      "cap = cv2.VideoCapture(sys.argv[1], cv2.CAP_OPENCV_MJPEG)\n"
      "n = 0\n"
      "while cap.isOpened() and cap.read()[0]:\n"
      "    n += 1\n"
      "print(n if cap.isOpened() else -1)\n";
  CommandResult r = RunCommand({PythonWithOpenCv(), "-c", script, path});
  return r.exitCode == 0 ? std::atoi(r.out.c_str()) : -1;
}

}  // namespace Vartel::Testing
