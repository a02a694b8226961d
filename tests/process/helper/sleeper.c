/* Test helper, a Windows program: sleeps for the milliseconds of its first
   argument (1000 without one), then exits with 0. */
#include <stdlib.h>
#include <windows.h>

int main(int argc, char** argv)
{
    Sleep(argc > 1 ? (DWORD)strtoul(argv[1], NULL, 10) : 1000);
    return 0;
}
