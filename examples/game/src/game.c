/* Example Game: a window-less game that greets through its engine. Run
   with "-quit" it ends at once, its exit code the engine's release
   number (10 for 1.0, 11 for 1.1), so that scripts can tell which
   release is installed without a window. */
#include <windows.h>

__declspec(dllimport) const char* engine_greeting(void);
__declspec(dllimport) int engine_release(void);

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show)
{
    (void)instance;
    (void)previous;
    (void)show;
    if (lstrcmpiA(command_line, "-quit") == 0)
        return engine_release();
    MessageBoxA(NULL, engine_greeting(), "Example Game", MB_OK | MB_ICONINFORMATION);
    return 0;
}
