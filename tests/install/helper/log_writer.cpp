// Appends records to an install log through the engine until it is killed:
// LOG DIR PROGRESS registers DIR\f0, DIR\f1, ... and after each one writes
// how many are done to the file PROGRESS. LOG DIR PROGRESS SOURCE N copies
// SOURCE as a shared file onto DIR\s0 ... DIR\s<N-1>, which exist (another
// product's), raising their counts.
#include "install/install.h"
#include "platform/platform.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 6)
        return 2;
    std::string log = platform::path_from_command_line(argv[1]);
    std::string dir = platform::path_from_command_line(argv[2]);
    std::string progress = platform::path_from_command_line(argv[3]);
    std::uint32_t error = 0;
    install::install_context_t* c = install::install_create(log.c_str(), &error);
    if (!c) {
        std::fprintf(stderr, "install_create: %u\n", static_cast<unsigned>(error));
        return 1;
    }
    if (argc == 6) {
        std::string source = platform::path_from_command_line(argv[4]);
        unsigned n = static_cast<unsigned>(std::stoul(argv[5]));
        for (unsigned i = 0; i < n; ++i) {
            std::string target = dir + "\\s" + std::to_string(i);
            if (install::install_copy(c, source.c_str(), target.c_str(), install::copy_shared) != install::status_done)
                return 1;
        }
        install::install_close(c);
        return 0;
    }
    for (unsigned i = 0; i < 100000; ++i) {
        // Long names, so that records cross the key stream's end and pages.
        std::string path = dir + "\\f" + std::to_string(i) + std::string(40 + i % 90, 'x');
        if (install::install_copy(c, nullptr, path.c_str(), 0) != install::status_done)
            return 1;
        platform::write_whole_file(progress, std::to_string(i + 1));
    }
    install::install_close(c);
    return 0;
}
