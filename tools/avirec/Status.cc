/*
 * Turns a StatusInfo snapshot into text: a live status line held to a given width, and a closing
 * summary. Both use the same formatters for time and megabytes, so their figures read alike.
 * Nothing is kept between calls, so the caller passes running totals each time; a negative picture
 * count leaves that field out.
 */
#include "Status.h"

#include <cmath>
#include <cstdio>

namespace Avirec {
namespace {

// Being above zero, this also keeps the rate's divisions from dividing by zero.
constexpr double kRateAfterSeconds = 0.5;

}  // namespace

std::string FormatElapsed(double seconds) {
  // Written as a negation so that NaN becomes 0 too; converting NaN to an integer is undefined.
  if (!(seconds > 0)) seconds = 0;
  const auto whole = static_cast<uint64_t>(seconds);
  char text[32];
  // Fractions are dropped and hours do not wrap: 3725.9 gives 1:02:05.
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
  // A failure outranks a pause. The labels are padded to seven characters, so the time stays in
  // one column.
  std::string line = !info.failure.empty() ? "FAILED " : info.paused ? "PAUSED " : "REC    ";
  line += FormatElapsed(info.elapsed);
  if (!info.failure.empty()) line += "  " + info.failure + ", stopping";
  line += "  positions " + std::to_string(info.positions);
  if (info.framesIn >= 0) line += "  frames " + std::to_string(info.framesIn);
  if (info.pictures >= 0) line += "  pictures " + std::to_string(info.pictures);
  line += "  repeated " + std::to_string(info.repeated);
  if (info.failedWrites > 0) line += "  failed writes " + std::to_string(info.failedWrites);
  // A rate over the first moments says nothing yet.
  if (info.activeSeconds >= kRateAfterSeconds) {
    char rate[48];
    if (info.framesIn >= 0) {
      std::snprintf(rate, sizeof rate, "  %.1f fps", static_cast<double>(info.framesIn) / info.activeSeconds);
    } else {
      // A compressed screen writes a few kilobytes a second: in MB/s that would read 0.0.
      const double bytesPerSecond = static_cast<double>(info.totalBytes) / info.activeSeconds;
      // 250000 bytes over 10 seconds is 25000 a second, shown as 25 kB/s.
      if (bytesPerSecond >= 1e6) {
        std::snprintf(rate, sizeof rate, "  %.1f MB/s", bytesPerSecond / 1e6);
      } else {
        std::snprintf(rate, sizeof rate, "  %.0f kB/s", bytesPerSecond / 1e3);
      }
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
  // Cutting from the end loses the key hints first; a width of 0, as for an unknown terminal size,
  // leaves the line whole.
  if (width > 0 && line.size() > static_cast<size_t>(width)) line.resize(static_cast<size_t>(width));
  return line;
}

std::string FormatSummary(const StatusInfo& info) {
  std::string line = "recorded " + FormatElapsed(info.elapsed);
  if (info.pictures >= 0) line += ": " + std::to_string(info.pictures) + " pictures";
  auto count = [](uint64_t n, const char* one, const char* many) { return std::to_string(n) + (n == 1 ? one : many); };
  // Without a picture count, the colon after the time comes from here instead.
  line += (info.pictures >= 0 ? ", " : ": ") + count(info.repeated, " repeated position, ", " repeated positions, ") +
          count(info.failedWrites, " failed write, ", " failed writes, ") +
          count(static_cast<uint64_t>(info.files), " file, ", " files, ") + FormatMegabytes(info.totalBytes);
  return line;
}

}  // namespace Avirec
