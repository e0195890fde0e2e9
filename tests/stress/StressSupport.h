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

}  // namespace Vartel::Testing
