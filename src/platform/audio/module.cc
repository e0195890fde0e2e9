// The platform library's side of sound: loads the sound module (which holds
// PipeWire) the first time sound is asked for.
#include "platform/audio/sound.h"
#include "platform/system/own_module.h"

namespace Vartel::Platform::Sound {
namespace {

constexpr const char* kModuleFile = "vartel-sound.so";

const void* OpenEntry(void* entry) {
  const ModuleApi* api = reinterpret_cast<const ModuleApi* (*)()>(entry)();
  // A table with a version other than kModuleVersion (say 2 against 1) counts as no module, so its
  // open and list are never called.
  return api != nullptr && api->version == kModuleVersion ? api : nullptr;
}

const ModuleApi* Module(std::string* error) {
  // Runs once, even if several threads arrive together. A null result is kept, so a failed load is
  // not tried again; an exception leaves it unset for the next call to retry.
  static const ModuleApi* const api =
      static_cast<const ModuleApi*>(LoadOwnModule(kModuleFile, kModuleEntry, OpenEntry));
  // Outside the initialiser so that later callers get the reason too.
  if (api == nullptr) *error = std::string("the sound module ") + kModuleFile + " cannot be loaded";
  return api;
}

}  // namespace

std::unique_ptr<Capture> OpenCapture(const std::string& name, const Format& wanted, std::string* error) {
  try {
    const ModuleApi* api = Module(error);
    return api != nullptr ? api->open(name, wanted, error) : nullptr;
  } catch (...) {
    *error = "the sound source cannot be opened (out of memory)";
    return nullptr;
  }
}

bool ListCaptureNodes(std::vector<NodeInfo>* nodes, std::string* error) {
  try {
    const ModuleApi* api = Module(error);
    // On false, *error was set by Module or by the module's list.
    return api != nullptr && api->list(nodes, error);
  } catch (...) {
    *error = "the sound sources cannot be listed (out of memory)";
    return false;
  }
}

}  // namespace Vartel::Platform::Sound
