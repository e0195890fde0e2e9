// Loading the Wayland module (vartel-wayland.so), which holds everything that
// needs PipeWire, sd-bus or the Wayland client library.
#pragma once

#include "platform/display/wayland/source.h"

namespace Vartel::Platform::Cast {

// The module's entry points, loaded on the first call (once, whichever thread
// calls first); null when the module cannot be found or loaded or is of
// another version. The module stays loaded for the life of the process.
//
// It is looked for beside the platform library (the build tree) and in the
// folder vartel/ beside it (an install: <libdir>/vartel/vartel-wayland.so),
// by the platform library's own location, never on a search path.
const ModuleApi* Module();

}  // namespace Vartel::Platform::Cast
