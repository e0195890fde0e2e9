// The command-line tool's AVI reader on any bytes: it answers or names what is
// wrong, never reading outside the file, and its counts agree with each other.
#include <cstdlib>
#include <string>

#include "FileInfo.h"
#include "FuzzFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Fuzz::WriteScratch("info.avi", data, size);
  Avirec::FileInfo info;
  const std::string error = Avirec::ReadFileInfo(path, &info);
  if (info.fileSize != size) std::abort();
  if (error.empty()) {
    if (info.pictures + info.empty != info.samples) std::abort();
    if (info.keyFrames > info.samples) std::abort();
    if (16ull * info.samples > size) std::abort();
  }
  return 0;
}
