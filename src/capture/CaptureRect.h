// The clamps that keep a window's rectangle within the screen before it is grabbed.
#pragma once

#include <vartel/platform/win32.h>

namespace Vartel::Multimedia::Video {

// A maximised window's frame reaches past the screen's edges and is shifted
// back onto the screen (its bottom edge is not limited); any other window's
// edges are held to -1 <= left, 0 <= top, right <= vw + 1, bottom <= vh + 1,
// with right >= left and bottom >= top. vw and vh are the virtual screen's size.
RECT ClampCaptureRect(RECT rc, bool maximised, LONG vw, LONG vh);

}  // namespace Vartel::Multimedia::Video
