/*
 * Tries the candidate paths in order and returns the first non-null answer from open; a path that
 * is no regular file, does not load, lacks the entry or is turned down by open just moves the
 * search on.
 */
#include "platform/system/own_module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <string>

#include "platform/system/path.h"

namespace Vartel::Platform {
namespace {

bool RegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

const void* LoadOwnModule(const char* fileName, const char* entryName, const void* (*open)(void* entry)) {
  const std::string folder = LibraryFolder();
  if (folder.empty()) return nullptr;
  for (const std::string& path : {folder + "/" + fileName, folder + "/vartel/" + fileName}) {
    if (!RegularFile(path)) continue;
    // RTLD_NOW makes an unresolved function fail here, where the next path can still be tried, not
    // at a later call.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) continue;
    void* entry = ::dlsym(library, entryName);
    const void* api = entry != nullptr ? open(entry) : nullptr;
    if (api != nullptr) return api;
  }
  return nullptr;
}

}  // namespace Vartel::Platform
