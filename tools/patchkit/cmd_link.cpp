// patchkit link show: what a shell link or an internet shortcut holds, so
// support staff can see what a patch made.
#include "command.h"

#include "platform/files.h"
#include "platform/shell.h"

#include <iostream>

namespace patchkit {
namespace {

// Prints the fields of one file, tried first as a shell link and then as an internet shortcut, and
// fails with 1 when it is missing or neither.
int link(args_t args)
{
    if (args.size() != 2 || args[0] != "show")
        return fail(2, "usage: patchkit link show FILE");
    std::string path = windows_path(args[1]);
    if (!platform::file_exists(path))
        return fail(1, "cannot read " + args[1]);
    platform::shell_link_t link;
    if (platform::shell().load_link(path, link)) {
        std::cout << "target: " << link.target << '\n';
        // An absent field prints like an empty one, so a shell link gives the same five lines
        // whichever fields it has.
        std::cout << "arguments: " << link.arguments.value_or("") << '\n';
        std::cout << "working directory: " << link.working_directory.value_or("") << '\n';
        std::cout << "description: " << link.description.value_or("") << '\n';
        std::cout << "icon: " << link.icon_file.value_or("");
        // The index has meaning only beside a named file: app.ico with index 2 prints as
        // "app.ico,2".
        if (link.icon_file && !link.icon_file->empty())
            std::cout << ',' << link.icon_index;
        std::cout << '\n';
        return 0;
    }
    if (auto url = platform::read_internet_shortcut(path)) {
        std::cout << "url: " << *url << '\n';
        return 0;
    }
    return fail(1, args[1] + " is neither a shell link nor an internet shortcut");
}

} // namespace

PATCHKIT_COMMAND("link", "link show FILE   what a shell link (.lnk) or internet shortcut (.url) holds", link);

} // namespace patchkit
