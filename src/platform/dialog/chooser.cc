// The compressor chooser. Without a chooser to show, it always reports a cancel.
#include <vartel/platform/vfw.h>

extern "C" {

BOOL ICCompressorChoose(HWND, UINT, LPVOID, LPVOID, PCOMPVARS, LPCSTR) { return FALSE; }

void ICCompressorFree(PCOMPVARS) {}

}  // extern "C"
