// Until a screen backend provides window queries, the module is not available.
#include "platform/window/dwm_module.h"

namespace Vartel::Platform::Window {

bool DwmModuleAvailable() { return false; }
FARPROC DwmModuleLookup(const char*) { return nullptr; }

}  // namespace Vartel::Platform::Window
