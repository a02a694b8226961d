/*
 * Lets a Wine prefix fall idle, then applies its waiting file operations and reports how many went
 * through. The wait must come first, since a running Wine server holds the registry that lists
 * them.
 */
#include "platform/posix/restart.h"

#include "platform/pending_renames.h"
#include "platform/posix/hive_store.h"
#include "platform/posix/pathmap.h"

#include <thread>

namespace platform::posix {

bool restart_prefix(std::ostream& out, std::chrono::milliseconds poll)
{
    std::string prefix = wine_prefix();
    if (wine_server_running(prefix)) {
        out << "Restart: waiting for the Windows programs of " << prefix
            << " to end (Ctrl-C leaves the file operations to the prefix's next start)..." << std::endl;
        while (wine_server_running(prefix))
            std::this_thread::sleep_for(poll);
    }
    // Counted before applying, because afterwards only the remainder is known: 5 before and 2 left
    // are reported as 3 of 5.
    std::size_t before = pending_renames().size();
    std::size_t left = apply_pending_renames().size();
    if (before == 0)
        out << "Restart: no file operations were waiting in " << prefix << "." << std::endl;
    else
        out << "Restart: " << (before - left) << " of " << before << " file operations waiting in " << prefix
            << " carried out" << (left ? ", the others stay for the prefix's next start." : ".") << std::endl;
    return left == 0;
}

} // namespace platform::posix
