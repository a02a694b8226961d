// patchkit version: the version texts that the "version" update rule compares.
#include "command.h"

#include "fsutil/fsutil.h"

#include <iostream>

namespace patchkit {
namespace {

int version(args_t args)
{
    if (args.empty())
        return fail(2, "usage: patchkit version FILE...");
    for (const std::string& arg : args) {
        std::string text = fsutil::file_version_copy(windows_path(arg)).value_or("none");
        if (args.size() == 1)
            std::cout << text << '\n';
        else
            std::cout << text << "  " << arg << '\n';
    }
    return 0;
}

} // namespace

PATCHKIT_COMMAND("version", "version FILE...   print each file's version text (0 missing, none without version resource)",
                 version);

} // namespace patchkit
