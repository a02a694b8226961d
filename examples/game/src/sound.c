/* A sound library that the maker's games share: installed once below
   Common Files and counted in SharedDLLs. */
#include <windows.h>

__declspec(dllexport) int sound_channels(void) { return 8; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
