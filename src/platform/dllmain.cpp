// Load-time entry of the Windows DLL.  The plug-in keeps no data that needs
// setting up at load, and no class library to register with: the entry only
// turns off the per-thread notifications it has no use for, and never makes
// the load fail.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
