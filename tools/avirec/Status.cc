#include "Status.h"

#include <cmath>
#include <cstdio>

namespace Avirec {
namespace {

constexpr double kRateAfterSeconds = 0.5;

}  // namespace

std::string FormatElapsed(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  const auto whole = static_cast<uint64_t>(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%llu:%02u:%02u", static_cast<unsigned long long>(whole / 3600),
                static_cast<unsigned>(whole / 60 % 60), static_cast<unsigned>(whole % 60));
  return text;
}

std::string FormatMegabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

std::string FormatStatus(const StatusInfo& info, int width) {
  std::string line = info.paused ? "PAUSED " : "REC    ";
  line += FormatElapsed(info.elapsed);
  line += "  positions " + std::to_string(info.positions);
  if (info.framesIn >= 0) line += "  frames " + std::to_string(info.framesIn);
  // A rate over the first moments says nothing yet.
  if (info.activeSeconds >= kRateAfterSeconds) {
    char rate[48];
    if (info.framesIn >= 0) {
      std::snprintf(rate, sizeof rate, "  %.1f fps", static_cast<double>(info.framesIn) / info.activeSeconds);
    } else {
      std::snprintf(rate, sizeof rate, "  %.1f MB/s", static_cast<double>(info.totalBytes) / 1e6 / info.activeSeconds);
    }
    line += rate;
  }
  if (!info.file.empty()) {
    line += "  " + info.file + " " + FormatMegabytes(info.fileBytes);
    if (info.files > 1) line += " (file " + std::to_string(info.files) + ")";
  }
  if (info.keys) {
    line += info.paused ? "  [Space: resume, q: stop]" : "  [Space: pause, q: stop]";
  } else {
    line += "  [Ctrl-C: stop]";
  }
  if (width > 0 && line.size() > static_cast<size_t>(width)) line.resize(static_cast<size_t>(width));
  return line;
}

}  // namespace Avirec
