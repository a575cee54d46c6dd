// The yardstick of the plugin's own load: a DLL that does nothing, built and
// linked as the plugin is.

#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
