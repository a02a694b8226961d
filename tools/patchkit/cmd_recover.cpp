// patchkit recover: finishes the journal a patcher left in a game's folder
// (docs/rollback.md): an interrupted patch is rolled back, a successful
// run's set-aside files are removed.
#include "command.h"

#include "install/install.h"
#include "install/journal.h"
#include "platform/files.h"

#include <iostream>

namespace patchkit {
namespace {

int recover(args_t args)
{
    if (args.size() != 1)
        return fail(2, "usage: patchkit recover DIR");
    std::string dir = windows_path(args[0]);
    if (!platform::directory_exists(dir))
        return fail(1, args[0] + " is not a folder");
    install::recover_report_t report;
    std::string detail;
    switch (install::recover_journal(dir, &report, &detail)) {
    case install::recover_none: std::cout << "no patch journal in " << args[0] << '\n'; return 0;
    case install::recover_rolled_back:
        std::cout << "rolled back the interrupted patch: " << report.restored << " files put back, " << report.removed
                  << " new files removed\n";
        return 0;
    case install::recover_completed: std::cout << "removed the set-aside files of a finished patch\n"; return 0;
    case install::recover_unreadable: return fail(3, detail + "; nothing was changed");
    default: return fail(1, detail + "; the journal stays for another try");
    }
}

} // namespace

PATCHKIT_COMMAND("recover", "recover DIR           roll back a patch that was interrupted in DIR", recover);

} // namespace patchkit
