// PendingFileRenameOperations, where the NT family keeps the file
// operations of its next start: a REG_MULTI_SZ value under the Session
// Manager key holding pairs of strings (the file; where it goes, empty for a
// deletion and with "!" before it where an existing file there is
// replaced), each path in its NT form with "\??\" before it, and one
// closing terminator. The posix personality records delayed moves there (as
// MoveFileExA does on Windows, so a Wine prefix carries them out when it
// next starts); the install engine lists and applies them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace platform {

inline constexpr std::string_view session_manager_key = "System\\CurrentControlSet\\Control\\Session Manager";
inline constexpr std::string_view pending_renames_value = "PendingFileRenameOperations";

// One operation, its paths without "\??\".
struct pending_rename_t {
    std::string from;     // the file moved or deleted
    std::string to;       // where it goes; empty for a deletion
    bool replace = false; // an existing `to` is replaced ("!" before it)
};

// The strings of the value's data as they are stored, in order, without
// the closing terminator; and the data of such strings.
std::vector<std::string> split_pending_strings(std::string_view data);
std::string join_pending_strings(const std::vector<std::string>& strings);
// The operations of stored strings (a string left without a pair is none),
// and the two stored strings of an operation.
std::vector<pending_rename_t> pending_renames_of(const std::vector<std::string>& strings);
void store_pending_rename(const pending_rename_t& op, std::vector<std::string>& strings);

// The value's stored strings under an open key (none when the value is
// missing or not a REG_MULTI_SZ).
std::vector<std::string> read_pending_strings(hkey_t key);
// Writes them back; no strings delete the value. A Win32 error number.
std::uint32_t write_pending_strings(hkey_t key, const std::vector<std::string>& strings);

// The operations registered for the next start, in order.
std::vector<pending_rename_t> pending_renames();
// Carries them out in order, as the next start would, and keeps only those
// that failed in the value; they are returned. When the value cannot be
// written (a Wine server holds the prefix's registry), nothing is carried
// out and every operation is returned.
//
// Applying can be cut at any moment (a kill, a power cut) and run again:
// each operation is taken off the value as soon as it is done, so a second
// run repeats at most the one that was under way, and each kind is safe to
// repeat (a deletion of what is gone, a move whose source is gone and whose
// target stands, are done). A deletion of a path directly followed by a move
// onto that path, as older registrations made a replacement, is first
// written back as the one replacing move it stands for and then carried out
// as that: the old file stays until the new one is in place, whoever
// carries the value out after a cut.
std::vector<pending_rename_t> apply_pending_renames();

// Adds a move (or, with an empty `to`, a deletion) of `from` to the value,
// both made absolute, after the operations already there, which stay as
// they are stored; `replace` marks a move that replaces an existing `to`.
// False with the last error set when it cannot be written.
bool record_pending_rename(std::string_view from, std::string_view to, bool replace);

// Where the value ends with a replacing move onto `to` right after a
// deletion of `to`, takes that deletion out: the move replaces the file in
// one step, and a deletion before it would leave nothing there when the
// move fails. True when the value was changed.
bool fold_deletion_into_replacement(std::string_view to);

} // namespace platform
