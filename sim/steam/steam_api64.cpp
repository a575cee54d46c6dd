// Stands in for the Steam runtime: its presence alone marks the platform.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
