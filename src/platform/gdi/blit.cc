// Copies between device contexts. Without a pixel pipeline yet, nothing is drawn.
#include <vartel/platform/gdi.h>

extern "C" {

BOOL StretchBlt(HDC, int, int, int, int, HDC, int, int, int, int, DWORD) { return FALSE; }
BOOL BitBlt(HDC, int, int, int, int, HDC, int, int, DWORD) { return FALSE; }

}  // extern "C"
