// Test helper: exit_with CODE [REPORT [SLEEP_MS]]. Writes its working
// directory and each argument after CODE, one a line, to REPORT (a path
// relative to the working directory or absolute; "-" for none), sleeps
// SLEEP_MS milliseconds (a "hang" when large) and exits with CODE
// (decimal, may be negative), or with "abort" as CODE ends abnormally (by a
// signal on Linux).
#include "platform/platform.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 255;
    bool abnormal = std::string(argv[1]) == "abort";
    long code = std::strtol(argv[1], nullptr, 10);
    if (argc >= 3 && std::string(argv[2]) != "-") {
        std::string report = platform::sys().current_directory() + "\n";
        for (int i = 2; i < argc; ++i)
            report += std::string(argv[i]) + "\n";
        std::string path = platform::path_from_command_line(argv[2]);
        platform::write_whole_file(path, report);
    }
    if (argc >= 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(argv[3], nullptr, 10)));
    if (abnormal)
        std::abort();
    return static_cast<int>(code);
}
