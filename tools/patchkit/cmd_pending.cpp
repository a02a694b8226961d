// patchkit pending: the file operations registered for the next start of
// Windows, and carrying them out as that start would.
#include "command.h"

#include "platform/pending_renames.h"

#include <iostream>

namespace patchkit {
namespace {

void print(const platform::pending_rename_t& op)
{
    // An empty target is how a registered delete is told from a move, so this test has to come
    // before the one on replace.
    if (op.to.empty())
        std::cout << "delete " << op.from << '\n';
    else
        std::cout << "move " << op.from << (op.replace ? " over " : " to ") << op.to << '\n';
}

int pending(args_t args)
{
    // Exactly one word is taken, so "pending list apply" is refused before anything is carried
    // out.
    if (args.size() != 1 || (args[0] != "list" && args[0] != "apply"))
        return fail(2, "usage: patchkit pending list|apply");
    if (args[0] == "list") {
        for (const auto& op : platform::pending_renames())
            print(op);
        return 0;
    }
    // Counted before applying, because the call returns only the failures. With 5 operations
    // registered and 2 failed it prints "3 done, 2 still pending" and returns 1.
    std::size_t before = platform::pending_renames().size();
    std::vector<platform::pending_rename_t> failed = platform::apply_pending_renames();
    for (const auto& op : failed) {
        if (op.to.empty())
            std::cerr << "patchkit: cannot delete " << op.from << '\n';
        else
            std::cerr << "patchkit: cannot move " << op.from << " to " << op.to << '\n';
    }
    std::cout << (before - failed.size()) << " done, " << failed.size() << " still pending\n";
    return failed.empty() ? 0 : 1;
}

} // namespace

PATCHKIT_COMMAND("pending", "pending list|apply   show or carry out the file operations waiting for a restart",
                 pending);

} // namespace patchkit
