// patchkit running: asks the patcher's question about running programs by
// hand, as the driver and the waiting dialog ask it.
#include "command.h"

#include "platform/files.h"
#include "process/process.h"

#include <iostream>
#include <vector>

namespace patchkit {
namespace {

int running(args_t args)
{
    bool suffix = false;
    std::vector<std::string> texts;
    for (const std::string& arg : args) {
        if (arg == "--suffix")
            suffix = true;
        else
            texts.push_back(arg);
    }
    if (texts.size() != 1 || texts[0].empty())
        return fail(2, "usage: patchkit running PATH | patchkit running NAME --suffix");
    const std::string* text = &texts[0];
    // A path is compared in its absolute Windows form (a relative one taken
    // from the current directory); a name's end is compared as typed.
    std::string wanted = *text;
    if (!suffix && !platform::files().full_path(windows_path(*text), wanted))
        return fail(2, "not a path: " + *text);
    bool found = process::is_process_running(wanted, suffix ? 0 : 1) != 0;
    std::cout << (found ? "running: " : "not running: ") << wanted << '\n';
    return found ? 0 : 1;
}

} // namespace

PATCHKIT_COMMAND("running", "running PATH | NAME --suffix   exit 0 when a process runs that program (the path, or a path ending in NAME), else 1",
                 running);

} // namespace patchkit
