// The casts of this process as the rest of the platform layer sees them: the
// window calls answer for cast handles here, and a new display context shows
// the selected cast (see <vartel/platform/screencast.h>).
//
// None of this loads the Wayland module: with no cast started, every answer
// comes from the table alone.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/display/display.h"

namespace Vartel::Platform::Cast {

// True for the values that only casts use as handles (bit 30 set, no bit above
// it): none of them is an X11 window id, so the window calls never take them
// to the X server.
inline bool IsCastHandle(uint64_t window) { return (window >> 30) == 1; }

// The size of the newest picture of the cast with this handle. False when the
// handle names no cast, or its source has ended or has no picture yet.
// REQUIRES: IsCastHandle(window).
bool CastSize(uint64_t window, int* width, int* height);

// The largest width and the largest height among the running casts (each a
// screen of its own at (0, 0)); false when none is running.
bool CastExtent(int* width, int* height);

// The screen of the selected cast, for a new display context; null when no
// cast is selected. The screen fails its calls once the cast has ended.
std::unique_ptr<Display::Screen> OpenSelectedCastScreen();

}  // namespace Vartel::Platform::Cast
