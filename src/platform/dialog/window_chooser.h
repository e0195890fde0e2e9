// The compressor chooser as a window: the dialog program, started for each
// choice and spoken to over a socket (see protocol.h).
#pragma once

#include <string>

#include "platform/dialog/choice.h"

namespace Vartel::Platform::Dialog {

// The name of the dialog program's file.
inline constexpr char kProgramName[] = "vartel-compressor-dialog";

// True when DISPLAY or WAYLAND_DISPLAY names a display.
bool DisplayNamed();

// The absolute path of the installed dialog program: VARTEL_COMPRESSOR_DIALOG
// when that is set (an absolute path, else nothing), else the program beside
// the platform library, else the one in the install's libexec folder. Empty
// when none is an executable file.
std::string DialogProgramPath();

// Starts the program at path, sends it the choice, and waits for its answer.
// Chosen with *choice holding the answer; Cancelled when the user cancelled
// or the program failed (crashed, was killed, answered nonsense); Unavailable
// when it could not be started or could not open a window. The program is
// reaped before this returns, and SIGPIPE never reaches the process.
Outcome ChooseInWindow(const std::string& path, Choice* choice);

}  // namespace Vartel::Platform::Dialog
