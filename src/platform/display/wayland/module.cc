#include "platform/display/wayland/module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <string>

#include "platform/system/path.h"

namespace Vartel::Platform::Cast {
namespace {

constexpr const char* kModuleFile = "vartel-wayland.so";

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
