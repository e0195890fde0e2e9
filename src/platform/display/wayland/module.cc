/*
 * Loads the module on first use and keeps the answer, so a failed load is not tried again.
 */
#include "platform/display/wayland/module.h"

#include "platform/system/own_module.h"

namespace Vartel::Platform::Cast {
namespace {

const void* Open(void* entry) {
  const ModuleApi* api = reinterpret_cast<const ModuleApi* (*)()>(entry)();
  // A table of another version is refused like a missing one.
  return api != nullptr && api->version == kModuleVersion ? api : nullptr;
}

}  // namespace

const ModuleApi* Module() {
  static const ModuleApi* const api =
      static_cast<const ModuleApi*>(LoadOwnModule("vartel-wayland.so", kModuleEntry, Open));
  return api;
}

}  // namespace Vartel::Platform::Cast
