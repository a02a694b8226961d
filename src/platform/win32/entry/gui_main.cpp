// The GUI entry point of patcher.exe.
#include "platform/entry.h"

#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR command_line, int)
{
    return patcher_main(command_line ? command_line : "");
}
