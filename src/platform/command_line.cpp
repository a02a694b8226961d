// Splitting a Windows command line as the C runtime does, for the systems
// that start a program with an argument vector rather than one line.
#include "platform/process.h"

namespace platform {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

} // namespace

std::vector<std::string> split_command_line(std::string_view line)
{
    std::vector<std::string> args;
    std::size_t i = 0, n = line.size();

    // The program: quotes only group, backslashes are path separators.
    std::string program;
    bool quoted = false;
    while (i < n && (quoted || !blank(line[i]))) {
        if (line[i] == '"')
            quoted = !quoted;
        else
            program += line[i];
        ++i;
    }
    args.push_back(std::move(program));

    for (;;) {
        while (i < n && blank(line[i]))
            ++i;
        if (i >= n)
            break;
        std::string arg;
        quoted = false;
        for (;;) {
            std::size_t slashes = 0;
            while (i < n && line[i] == '\\') {
                ++slashes;
                ++i;
            }
            bool copy = true;
            if (i < n && line[i] == '"') {
                if (slashes % 2 == 0) {
                    if (quoted && i + 1 < n && line[i + 1] == '"')
                        ++i; // a doubled quote inside a group is one quote
                    else {
                        copy = false;
                        quoted = !quoted;
                    }
                }
                slashes /= 2;
            }
            arg.append(slashes, '\\');
            if (i >= n || (!quoted && blank(line[i])))
                break;
            if (copy)
                arg += line[i];
            ++i;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

} // namespace platform
