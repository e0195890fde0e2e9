// The entry point of vartel-avi.dll. The recorder keeps no per-process or
// per-thread state that loading or unloading must set up, so every
// notification only reports success.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, LPVOID /*reserved*/) { return TRUE; }
