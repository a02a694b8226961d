// The Linux entry point: the arguments are joined into one command line, as
// Windows hands it over, with host paths given in their Z: form.
#include "platform/entry.h"
#include "platform/files.h"

#include <string>

int main(int argc, char** argv)
{
    std::string line;
    for (int i = 1; i < argc; ++i) {
        std::string arg = platform::path_from_command_line(argv[i]);
        if (!line.empty())
            line += ' ';
        if (arg.find(' ') != std::string::npos)
            line += '"' + arg + '"';
        else
            line += arg;
    }
    return patcher_main(line.c_str());
}
