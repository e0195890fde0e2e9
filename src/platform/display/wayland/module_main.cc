// The Wayland module's one exported entry (see module.h in the platform
// library, which loads it).
#include "platform/display/wayland/backends.h"

namespace Vartel::Platform::Cast {
namespace {

// Whatever a backend throws ends here as Failed, so no exception crosses into the library that
// loaded the module.
Result Start(const StartOptions& options, std::shared_ptr<Source>* source, std::string* detail) {
  try {
    if (options.kind == Kind::WlrOutput) return StartWlr(options, source, detail);
    return StartPortal(options, source, detail);
  } catch (...) {
    return Result::Failed;
  }
}

Result Probe(Kind kind) {
  try {
    return kind == Kind::WlrOutput ? ProbeWlr() : ProbePortal(kind);
  } catch (...) {
    return Result::Failed;
  }
}

Result Outputs(std::vector<std::string>* names) {
  try {
    return ListWlrOutputs(names);
  } catch (...) {
    return Result::Failed;
  }
}

// Filled by position, so the order must follow ModuleApi's members.
const ModuleApi kApi{kModuleVersion, Start, Probe, Outputs};

}  // namespace
}  // namespace Vartel::Platform::Cast

// C linkage keeps the name unmangled for the lookup; the static table stays valid while the module
// is loaded.
extern "C" __attribute__((visibility("default"))) const Vartel::Platform::Cast::ModuleApi* VartelWaylandModule() {
  return &Vartel::Platform::Cast::kApi;
}
