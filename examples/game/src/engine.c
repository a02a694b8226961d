/* The game's engine, a DLL of its own so that a patch replaces it apart
   from the executable. */
#include <windows.h>

#define TEXT_OF(x) #x
#define TEXT_OF_VALUE(x) TEXT_OF(x)

__declspec(dllexport) const char* engine_greeting(void)
{
    return "Welcome to Example Game " TEXT_OF_VALUE(RELEASE_TEXT) ".";
}

__declspec(dllexport) int engine_release(void) { return RELEASE_NUMBER; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
