#include "platform/display/wayland/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

namespace Vartel::Platform::Cast {
namespace {

constexpr const char* kModuleFile = "vartel-wayland.so";

// The folder of the platform library, as the dynamic loader found it.
std::string LibraryFolder() {
  static const char anchor = 0;
  Dl_info info{};
  if (::dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return "";
  char resolved[PATH_MAX];
  if (::realpath(info.dli_fname, resolved) == nullptr) return "";
  std::string path = resolved;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

bool RegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const ModuleApi* Load() {
  const std::string folder = LibraryFolder();
  if (folder.empty()) return nullptr;
  for (const std::string& path : {folder + "/" + kModuleFile, folder + "/vartel/" + kModuleFile}) {
    if (!RegularFile(path)) continue;
    // RTLD_LOCAL: PipeWire's, sd-bus's and Wayland's symbols serve the module
    // only and never stand in for a host's own copies.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) continue;
    auto entry = reinterpret_cast<const ModuleApi* (*)()>(::dlsym(library, kModuleEntry));
    const ModuleApi* api = entry != nullptr ? entry() : nullptr;
    if (api != nullptr && api->version == kModuleVersion) return api;
    // A module of another build stays loaded: its constructors may have run.
  }
  return nullptr;
}

}  // namespace

const ModuleApi* Module() {
  static const ModuleApi* const api = Load();
  return api;
}

}  // namespace Vartel::Platform::Cast
