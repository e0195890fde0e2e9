#include "Info.h"

#include <cstdio>
#include <filesystem>

namespace Avirec {

namespace fs = std::filesystem;

// The sound stream's lines, under the video's.
void PrintSoundInfo(const FileInfo& info) {
  const FileInfo::Sound& a = info.audio;
  std::printf("  sound    %u Hz, %u bits, %s%s\n", a.rate, a.bits,
              a.channels == 1 ? "mono" : (std::to_string(a.channels) + " channels").c_str(),
              a.formatTag == 1 ? ", PCM" : "");
  std::printf("  samples  %llu in %u chunks: %.2f s, starting at %.2f s\n", static_cast<unsigned long long>(a.samples),
              a.chunks, a.Duration(), a.rate != 0 ? static_cast<double>(a.start) / a.rate : 0.0);
}

void PrintInfo(const std::string& path, const FileInfo& info) {
  std::printf("%s\n", path.c_str());
  std::printf("  stream   %ux%u, %u bits, %s, %g fps\n", info.width, info.height, info.bitCount,
              info.compressor.c_str(), info.scale != 0 ? static_cast<double>(info.rate) / info.scale : 0.0);
  std::printf("  frames   %u (%u pictures, %u repeating the previous, %u key frames)\n", info.samples, info.pictures,
              info.empty, info.keyFrames);
  std::printf("  duration %.2f s, starting at frame %u\n", info.Duration(), info.start);
  if (info.sound) PrintSoundInfo(info);
  std::printf("  size     %.1f MB\n", static_cast<double>(info.fileSize) / 1e6);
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

}  // namespace Avirec
