// `avirec windows`: what can be recorded on this display.
#pragma once

namespace Avirec {

// The viewable windows that have a title, with their ids and sizes, as
// --window-name matches them, and the monitors; in a Wayland session, also
// which screen casts it offers. Returns the exit code.
int RunWindows();

}  // namespace Avirec
