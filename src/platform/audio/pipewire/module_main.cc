// The sound module's one exported entry (see module.cc in the platform
// library, which loads it).
#include "platform/audio/pipewire/capture.h"

namespace Vartel::Platform::Sound {
namespace {

std::unique_ptr<Capture> Open(const std::string& name, const Format& wanted, std::string* error) {
  try {
    return OpenPipeWireCapture(name, wanted, error);
  } catch (...) {
    *error = "the sound source cannot be opened (out of memory)";
    return nullptr;
  }
}

bool List(std::vector<NodeInfo>* nodes, std::string* error) {
  try {
    return ListPipeWireNodes(nodes, error);
  } catch (...) {
    *error = "the sound sources cannot be listed (out of memory)";
    return false;
  }
}

const ModuleApi kApi{kModuleVersion, Open, List};

}  // namespace
}  // namespace Vartel::Platform::Sound

extern "C" __attribute__((visibility("default"))) const Vartel::Platform::Sound::ModuleApi* VartelSoundModule() {
  return &Vartel::Platform::Sound::kApi;
}
