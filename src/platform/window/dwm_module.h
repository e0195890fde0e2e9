// The window manager's built-in module ("dwmapi.dll").
#pragma once

#include <vartel/platform/types.h>

namespace Vartel::Platform::Window {

// True while the module can be loaded (a screen is reachable).
bool DwmModuleAvailable();

// The module's entry of that name ("DwmGetWindowAttribute"), or null.
FARPROC DwmModuleLookup(const char* entry);

}  // namespace Vartel::Platform::Window
