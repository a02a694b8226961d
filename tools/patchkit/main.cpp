#include "command.h"

#include "platform/files.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

namespace patchkit {
namespace {

struct command_t {
    std::string name;
    std::string usage;
    command_fn run;
};

std::vector<command_t>& commands()
{
    // Built on first use: registrars in other source files may run before this file's own static
    // objects exist, in no fixed order.
    static std::vector<command_t> all;
    return all;
}

int usage(std::ostream& out)
{
    auto all = commands();
    std::sort(all.begin(), all.end(), [](const command_t& a, const command_t& b) { return a.name < b.name; });
    out << "usage: patchkit COMMAND ARGS...\n";
    // A usage of several lines: a line that starts with a blank goes on
    // below the one before it, any other is a form of its own.
    for (const auto& c : all) {
        std::string_view rest = c.usage;
        while (!rest.empty()) {
            std::string_view line = rest.substr(0, rest.find('\n'));
            rest.remove_prefix(std::min(rest.size(), line.size() + 1));
            out << (line.starts_with(' ') ? "         " : "  patchkit ") << line << '\n';
        }
    }
    return 2;
}

} // namespace

registrar::registrar(const char* name, const char* usage, command_fn run) { commands().push_back({name, usage, run}); }

int fail(int code, std::string_view message)
{
    // What was printed before the failure comes before it.
    std::fflush(stdout);
    std::cerr << "patchkit: " << message << '\n';
    return code;
}

std::string windows_path(const std::string& arg) { return platform::path_from_command_line(arg); }

} // namespace patchkit

int main(int argc, char** argv)
{
    using namespace patchkit;
    platform::use_binary_stdout();
    if (argc < 2)
        return usage(std::cerr);
    std::string name = argv[1];
    if (name == "-h" || name == "--help" || name == "help") {
        usage(std::cout);
        return 0;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const auto& c : commands())
        if (c.name == name)
            return c.run(args);
    std::cerr << "patchkit: unknown command '" << name << "'\n";
    return usage(std::cerr);
}
