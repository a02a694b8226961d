/* Test helper, a Windows program: runs until the file named by its second
   argument exists, or for at most the milliseconds of its first argument,
   then exits with 0. */
#include <stdlib.h>
#include <windows.h>

int main(int argc, char** argv)
{
    DWORD limit = argc > 1 ? (DWORD)strtoul(argv[1], NULL, 10) : 1000;
    DWORD start = GetTickCount();
    while (GetTickCount() - start < limit) {
        if (argc > 2 && GetFileAttributesA(argv[2]) != INVALID_FILE_ATTRIBUTES)
            break;
        Sleep(20);
    }
    return 0;
}
