// Restart-time file operations of the posix personality.
#pragma once

#include <string_view>

namespace platform::posix {

// Records a move (or, with an empty `to`, a deletion) for the next start
// where Windows keeps them: PendingFileRenameOperations under the Session
// Manager key, so a Wine prefix carries it out when it next starts.
bool record_restart_move(std::string_view from, std::string_view to);

} // namespace platform::posix
