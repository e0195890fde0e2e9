// Which compressor chooser ICCompressorChoose shows, and where its window
// program lies.
//
// ICCompressorChoose (and so Avi::ChooseCompression) shows one of two
// choosers, both modal for the calling thread and both answering alike (the
// same COMPVARS fields, the same state blocks, freed by ICCompressorFree):
//
// - a window, when a display is reachable (DISPLAY or WAYLAND_DISPLAY is set)
//   and the dialog program is installed. The window is a program of its own,
//   vartel-compressor-dialog, started by the platform layer beside the calling
//   process and spoken to over a socket: no toolkit, thread or library of the
//   window enters the host. It works on X11, and on Wayland where GTK opens a
//   window. If it cannot open the display, the terminal is tried next.
// - a chooser in the controlling terminal, when there is one and no window can
//   be shown.
//
// Otherwise ICCompressorChoose returns FALSE at once, leaving the record as it
// was. A host that knows better (a service that must never wait on a user, a
// graphical host started from a terminal that wants its own window) forces one
// with VartelSetCompressorChooser.
//
// The dialog program is looked for, in order, beside the platform library
// (the build tree) and in the install's libexec folder
// (<prefix>/libexec/vartel/vartel-compressor-dialog, found relative to the
// library, so a moved install still finds it). The environment variable
// VARTEL_COMPRESSOR_DIALOG, set to an absolute path, names the program
// instead (for tests and packagers); it is ignored in set-user-ID and
// set-group-ID processes. The program is started by that path, never looked
// up on PATH or through a shell, with the host's environment and no
// descriptor of the host's.
#pragma once

#include <vartel/platform/types.h>

// The choosers a host can ask for.
inline constexpr DWORD VARTEL_CHOOSER_AUTO = 0;      // the window, else the terminal, else none (the default)
inline constexpr DWORD VARTEL_CHOOSER_WINDOW = 1;    // only the window
inline constexpr DWORD VARTEL_CHOOSER_TERMINAL = 2;  // only the terminal
inline constexpr DWORD VARTEL_CHOOSER_NONE = 3;      // none: ICCompressorChoose returns FALSE at once

extern "C" {

// Sets the chooser for the whole process, for the calls that start after it.
// Any thread may call it. Returns FALSE (and changes nothing) for a value that
// is not one of VARTEL_CHOOSER_*.
VARTEL_PLATFORM_API BOOL VartelSetCompressorChooser(DWORD chooser);

// The chooser last set, VARTEL_CHOOSER_AUTO until one is.
VARTEL_PLATFORM_API DWORD VartelGetCompressorChooser();

// The absolute path of the dialog program that the window chooser would start
// now, as GetEnvironmentVariableA gives a variable: written NUL-terminated into
// buffer (size bytes), returning its length without the NUL; when buffer is
// null or too small, nothing is written and the size needed (NUL included) is
// returned. 0 when no dialog program is installed.
VARTEL_PLATFORM_API DWORD VartelCompressorDialogPath(char* buffer, DWORD size);

}  // extern "C"
