// The clamps that keep a window's rectangle within the screen before it is grabbed.
#pragma once

#include <vartel/platform/win32.h>

namespace Vartel::Multimedia::Video {

// A maximised window's frame reaches past the screen's edges and is shifted
// back onto the screen (its bottom edge is not limited); any other window's
// edges are held to -1 <= left, 0 <= top, right <= vw + 1, bottom <= vh + 1,
// with right >= left and bottom >= top. vw and vh are the virtual screen's size.
RECT ClampCaptureRect(RECT rc, bool maximised, LONG vw, LONG vh);

// The window's area of the screen as a grab takes it: its visible frame
// bounds through query (the window manager's entry, or null where it is
// missing), or where that fails its rectangle, held to the screen by
// ClampCaptureRect with the window's maximised state and the virtual
// screen's size. The rectangle may come out empty. False, with *rc cleared,
// when the window cannot be asked (it is gone, or no screen is reachable).
// Shared by the recorder's grab and avirec, which sizes its frames by it.
bool WindowCaptureRect(HWND hWnd, PFN_DwmGetWindowAttribute query, RECT* rc);

}  // namespace Vartel::Multimedia::Video
