/*
 * Keeps one scratch folder per process, made by the first call that needs its path; writing and
 * clearing both go through that path, and an exit handler removes the folder.
 */
#include "FuzzFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace Fuzz {

namespace {

void RemoveScratch() {
  // rmdir takes only an empty folder, so the files go first.
  ClearScratch();
  ::rmdir(ScratchDir().c_str());
}

}  // namespace

const std::string& ScratchDir() {
  // Never destroyed: the folder is removed at exit, after static destructors may have run.
  static const std::string* dir = [] {
    struct stat st;
    std::string base = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    auto* made = new std::string(base + "/vartel-fuzz-XXXXXX");
    // mkdtemp overwrites the six X's in place, turning this string into the folder's real path.
    if (::mkdtemp(made->data()) == nullptr) std::abort();
    // abort skips exit handlers, so a failed check leaves the folder and its files behind.
    std::atexit(RemoveScratch);
    return made;
  }();
  return *dir;
}

std::string WriteScratch(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = ScratchDir() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  return path;
}

void ClearScratch() {
  DIR* d = ::opendir(ScratchDir().c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") ::unlink((ScratchDir() + "/" + name).c_str());
  }
  ::closedir(d);
}

}  // namespace Fuzz
