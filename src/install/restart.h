// Replacement at the next restart: a file's new content staged and
// registered to replace it when Windows next starts, and the restart
// deleter that file removal takes with the call. The registered
// operations themselves are platform/pending_renames.h.
#pragma once

#include "fsutil/fsutil.h"

namespace install {

// Stages `source` in a scratch file on the target's drive and registers the
// move of that file onto `target` for the next start of Windows, as the one
// operation that replaces it (the old file stays until then). The staging
// copy reports through `sender` with `job` like any other transfer. Nothing
// is registered (false) when the scratch file cannot be made or filled, or
// the registration fails; measuring (perform false) registers nothing and
// leaves no scratch file.
bool replace_at_restart(const char* source, const char* target, fsutil::copy_callback_t sender, void* job,
                        bool perform);
// The restart deleter that file removal (fsutil::remove_path, make_room)
// takes with the call: files in use are deleted at the next start; measuring
// asks whether that deletion could be registered.
fsutil::restart_deleter_t restart_deleter();

} // namespace install
