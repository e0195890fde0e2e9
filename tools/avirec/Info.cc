/*
 * Prints a report on one AVI file and turns the outcome into an exit code. ReadFileInfo does the
 * reading and checking; an empty problem text leads to the report on stdout and 0, any other text
 * to one line on stderr and 1.
 */
#include "Info.h"

#include <cstdio>
#include <filesystem>

namespace Avirec {

namespace fs = std::filesystem;

void PrintInfo(const std::string& path, const FileInfo& info) {
  std::printf("%s\n", path.c_str());
  // A scale of 0 prints 0 fps instead of dividing by it; rate 30000 with scale 1001 prints 29.97.
  std::printf("  stream   %ux%u, %u bits, %s, %g fps\n", info.width, info.height, info.bitCount,
              info.compressor.c_str(), info.scale != 0 ? static_cast<double>(info.rate) / info.scale : 0.0);
  std::printf("  frames   %u (%u pictures, %u repeating the previous, %u key frames)\n", info.samples, info.pictures,
              info.empty, info.keyFrames);
  std::printf("  duration %.2f s, starting at frame %u\n", info.Duration(), info.start);
  std::printf("  size     %.1f MB\n", static_cast<double>(info.fileSize) / 1e6);
}

int RunInfo(const std::string& path) {
  FileInfo info;
  std::string problem = ReadFileInfo(path, &info);
  if (!problem.empty()) {
    // Given an error code, is_regular_file returns false on failure instead of throwing.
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

}  // namespace Avirec
