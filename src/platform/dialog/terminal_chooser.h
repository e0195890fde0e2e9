// The compressor chooser in the controlling terminal.
//
// The terminal is /dev/tty, or the device named by VARTEL_CHOOSER_TTY when that
// is set (tests drive the chooser through a pseudo-terminal that way).
#pragma once

#include "platform/dialog/choice.h"

namespace Vartel::Platform::Dialog {

// Shows the chooser on the terminal and waits for the user. Unavailable when
// there is no terminal; Chosen with *choice holding the answer; Cancelled
// otherwise. The terminal's modes and screen are restored on every way out.
Outcome ChooseInTerminal(Choice* choice);

}  // namespace Vartel::Platform::Dialog
