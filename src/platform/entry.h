// The program's own entry, which the platform's entry point calls with the
// command line (the text after the program name) and whose result is the
// process's exit code.
#pragma once

int patcher_main(const char* command_line);
