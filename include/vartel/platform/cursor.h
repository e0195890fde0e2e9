// Whether copies of the screen show the mouse pointer.
//
// The screen's own pixels hold no pointer: the X server draws it apart (as a
// hardware cursor would be). A copy from a display device context (StretchBlt
// or BitBlt from CreateDCW("DISPLAY")) therefore shows none, unless this
// setting asks for the pointer to be drawn in: then each copy takes the
// pointer's picture and position at the moment of the copy (X11: the XFixes
// extension) and lays it over the copied pixels by its alpha, before scaling
// to the target, as if it were part of the screen. A server without XFixes
// gives copies without the pointer.
//
// The setting is process-wide rather than per device context, because a
// recorder makes its display context itself and a host never sees it: it
// applies to every copy of every display context from the next copy on,
// including those made by recorders' capture threads at the time.
#pragma once

#include <vartel/platform/types.h>

extern "C" {

// Sets whether copies of the screen draw the pointer (bDraw non-zero) or not
// (0, the default). Returns the setting before. Any thread, at any time.
VARTEL_PLATFORM_API BOOL VartelSetScreenCursor(BOOL bDraw);

// The setting now: TRUE when copies of the screen draw the pointer.
VARTEL_PLATFORM_API BOOL VartelGetScreenCursor();

}  // extern "C"
