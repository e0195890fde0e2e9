// What `avirec record` records: a window of X11 (found by id or title, the
// whole screen, or a window of the tool's own over a region or a monitor), a
// screen cast on Wayland, or the test pattern, with the frame size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <vartel/platform/win32.h>

#include "Cast.h"
#include "Options.h"
#include "Record.h"
#include "XWindows.h"

namespace Avirec {

// Why windows cannot be found or recorded in a Wayland session without DISPLAY.
inline constexpr const char* kOnlyX11 =
    "only X11 windows and screens, and this Wayland session has no DISPLAY (windows of XWayland can be recorded "
    "when DISPLAY is set)";

// What to record, once resolved: a window (with the connection that watches
// it), a screen cast, or the pattern, and the frame size.
struct Source {
  std::unique_ptr<XWindows> x;
  std::unique_ptr<ScreenCast> cast;  // outlives the recorder, which is declared after the source
  uint32_t window = 0;               // an X window; 0 for a cast or the pattern
  bool isRoot = false;
  bool isArea = false;  // a region or a monitor: a window of the tool's own over that area
  Size size;

  bool IsPattern() const { return window == 0 && !cast; }
  // The window the recorder grabs, or null for the pattern.
  HWND Handle() const { return cast ? cast->handle() : reinterpret_cast<HWND>(static_cast<uintptr_t>(window)); }
};

// The size of the area of the screen the recorder grabs for the X window: its
// visible frame bounds (the window manager's frame included) held to the
// screen, else its own size. False when the window cannot be asked.
bool RecordedArea(const XWindows& x, uint32_t window, int* width, int* height);

// The frame size a recording of the X window takes by default: the area the
// recorder grabs (its visible frame bounds, held to the screen) rounded down
// to even sides. False when the window cannot be asked.
bool DefaultFrameSize(const XWindows& x, uint32_t window, Size* size);

// True when the request records a screen cast (--portal, --wlr-output, or the
// portal by default on Wayland).
bool IsCast(const RecordRequest& request);

// What to record, and the frame size: connects to the X server and finds the
// window, or makes the window over an area; a cast is only noted, for
// StartSourceCast. On failure prints one line saying why and returns the exit
// code (kExitBadArguments for a source that does not exist); 0 on success.
int ResolveSource(const RecordRequest& request, Source* source);

// True when the user chooses what to record with the pointer (--pick, --select).
bool IsPointer(const RecordRequest& request);

// For --pick and --select, after ResolveSource: grabs the pointer until the
// user has clicked a window or dragged over an area, and takes the frame size
// from it unless --size was given. Returns the exit code on failure (with its
// message printed; 1 when the user cancelled), 0 on success.
int ChoosePointerSource(const RecordRequest& request, Source* source);

// Starts the cast the request names and, without --size, takes its size for
// the frame's, rounded down to what the compressor of options takes. Returns
// the exit code on failure (with its message printed), 0 on success.
int StartSourceCast(const RecordRequest& request, const AVICOMPRESSOPTIONS& options, Source* source);

}  // namespace Avirec
