// Install engine: copies under update rules, the install log, shared-file
// counts, and the replacement of files in use at the next restart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fsutil/fsutil.h"
#include "platform/pending_renames.h"

namespace install {

// --- replacement at the next restart --------------------------------------------

// Stages `source` in a scratch file on the target's drive and registers the
// move of that file onto `target` for the next start of Windows. The staging
// copy reports through `sender` with `job` like any other transfer. Nothing
// is registered (false) when the scratch file cannot be made or filled, or
// the registration fails; measuring (perform false) registers nothing and
// leaves no scratch file.
bool replace_at_restart(const char* source, const char* target, fsutil::copy_callback_t sender, void* job,
                        bool perform);
// Registers the deletion of `target` at the next start.
bool delete_at_restart(const char* target, bool perform);
// Installs the install engine's restart-time operations where the engines
// below it reach them: file removal hands files in use to
// `delete_at_restart`, the archive engine replaces a target in use through
// `substitute_at_restart`. Programs call it once at start.
void connect_engines();

// A scratch file that replaces `target` at the next start: the caller writes
// the new content into it. Measuring gives the name without a file.
std::optional<std::string> substitute_at_restart(const char* target, bool perform);

// --- pending restart-time operations (as the NT family records them) -----------

// An operation: the file moved or deleted, where it goes (empty for a
// deletion), and whether an existing target is replaced.
using pending_op_t = platform::pending_rename_t;

// The operations registered for the next start, in order, from
// PendingFileRenameOperations; paths without their "\??\" prefix.
std::vector<pending_op_t> pending_operations();
// Carries them out in order (what a restart does) and keeps only those that
// failed in the list; they are returned.
std::vector<pending_op_t> apply_pending_operations();

} // namespace install
