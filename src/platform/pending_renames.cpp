// The format of PendingFileRenameOperations, shared by both personalities.
#include "platform/pending_renames.h"

#include "platform/files.h"

namespace platform {
namespace {

constexpr std::string_view nt_prefix = "\\??\\";

// The stored strings carry the NT prefix, which the calls of files() don't expect. A path without
// it passes unchanged.
std::string without_nt_prefix(std::string_view path)
{
    if (path.substr(0, nt_prefix.size()) == nt_prefix)
        path.remove_prefix(nt_prefix.size());
    return std::string(path);
}

// One operation, as a start of the system carries it out.
bool carry_out(const pending_rename_t& op)
{
    Files& f = files();
    if (op.to.empty()) {
        std::uint32_t a = f.get_attributes(op.from);
        if (a == invalid_attributes)
            return true; // nothing left to delete
        // Directories need their own call. If it fails, the operation counts as failed and
        // apply_pending_renames keeps it.
        if (a & attr_directory)
            return f.remove_directory(op.from);
        // Windows refuses to delete a read-only file, so the attribute is cleared first.
        if (a & attr_readonly)
            f.set_attributes(op.from, a & ~attr_readonly);
        return f.delete_file(op.from);
    }
    return f.move_file(op.from, op.to, op.replace);
}

} // namespace

// Empty strings must be kept, because an empty second string of a pair means "delete". The usual
// reading of a multi-string, which stops at the first empty one, would lose everything after a
// deletion. "a" followed by three terminators splits into "a" and two empty strings; the count is
// odd, so the last is dropped and the pair remains.
std::vector<std::string> split_pending_strings(std::string_view data)
{
    std::vector<std::string> strings;
    for (std::size_t pos = 0; pos < data.size();) {
        std::size_t end = data.find('\0', pos);
        if (end == std::string_view::npos)
            end = data.size();
        strings.emplace_back(data.substr(pos, end - pos));
        pos = end + 1;
    }
    // One closing terminator follows the pairs: an odd count shows it.
    if (strings.size() % 2 == 1 && strings.back().empty())
        strings.pop_back();
    return strings;
}

// The reverse of split_pending_strings: a terminator after each string and one more to close the
// list.
std::string join_pending_strings(const std::vector<std::string>& strings)
{
    std::string data;
    for (const std::string& s : strings) {
        data += s;
        data += '\0';
    }
    data += '\0';
    return data;
}

std::vector<pending_rename_t> pending_renames_of(const std::vector<std::string>& strings)
{
    std::vector<pending_rename_t> ops;
    // Strings go in pairs, source then target; a last one without a partner is ignored.
    for (std::size_t i = 0; i + 1 < strings.size(); i += 2) {
        std::string_view to = strings[i + 1];
        // The "!" stands before the NT prefix, so it has to come off first or the prefix wouldn't
        // be recognised.
        bool replace = !to.empty() && to[0] == '!';
        if (replace)
            to.remove_prefix(1);
        ops.push_back({without_nt_prefix(strings[i]), without_nt_prefix(to), replace});
    }
    return ops;
}

// Adds exactly two strings for each operation, also for a deletion, so that the pairs after it
// stay aligned.
void store_pending_rename(const pending_rename_t& op, std::vector<std::string>& strings)
{
    strings.push_back(std::string(nt_prefix) + op.from);
    if (op.to.empty())
        strings.emplace_back();
    else
        strings.push_back((op.replace ? "!" : "") + std::string(nt_prefix) + op.to);
}

std::vector<std::string> read_pending_strings(hkey_t key)
{
    Registry& reg = registry();
    std::uint32_t type = 0, size = 0;
    // The first query passes no buffer and only learns the type and size. A missing value, another
    // type or an empty value all give an empty list.
    if (reg.query_value(key, pending_renames_value, &type, nullptr, &size) != error_success || type != reg_multi_sz ||
        size == 0)
        return {};
    std::string data(size, '\0');
    if (reg.query_value(key, pending_renames_value, &type, data.data(), &size) != error_success)
        return {};
    // The second query may report fewer bytes than the first; the rest of the buffer would
    // otherwise be read as extra empty strings.
    data.resize(size);
    return split_pending_strings(data);
}

std::uint32_t write_pending_strings(hkey_t key, const std::vector<std::string>& strings)
{
    Registry& reg = registry();
    if (strings.empty()) {
        // An empty list is stored as no value at all, and a value that is already missing counts
        // as success.
        std::uint32_t rc = reg.delete_value(key, pending_renames_value);
        return rc == error_file_not_found ? error_success : rc;
    }
    std::string data = join_pending_strings(strings);
    return reg.set_value(key, pending_renames_value, reg_multi_sz, data.data(), static_cast<std::uint32_t>(data.size()));
}

std::vector<pending_rename_t> pending_renames()
{
    hkey_t key = 0;
    if (registry().open_key(hkey_local_machine, session_manager_key, key_all_access, key) != error_success)
        return {};
    std::vector<pending_rename_t> ops = pending_renames_of(read_pending_strings(key));
    registry().close_key(key);
    return ops;
}

// Carries out the stored operations in order and returns those still pending. That is the whole
// list when the value can't be written back, since nothing is attempted then, and an empty list
// when the key can't be opened.
std::vector<pending_rename_t> apply_pending_renames()
{
    Registry& reg = registry();
    hkey_t key = 0;
    if (reg.open_key(hkey_local_machine, session_manager_key, key_all_access, key) != error_success)
        return {};
    std::vector<std::string> stored = read_pending_strings(key);
    std::vector<pending_rename_t> ops = pending_renames_of(stored);
    // The value is written back as it stands first: only when that is
    // possible can it be told afterwards what was done.
    if (ops.empty() || write_pending_strings(key, stored) != error_success || reg.flush_key(key) != error_success) {
        reg.close_key(key);
        return ops;
    }
    std::vector<pending_rename_t> failed;
    std::vector<std::string> kept;
    for (const auto& op : ops)
        if (!carry_out(op)) {
            failed.push_back(op);
            // Failed operations go back in their old order, to be tried again at the next call.
            store_pending_rename(op, kept);
        }
    // With nothing kept, this removes the value.
    write_pending_strings(key, kept);
    reg.flush_key(key);
    reg.close_key(key);
    return failed;
}

// Adds one operation to the end of the stored list; an empty `to` asks for deletion. Returns false
// with the registry's error in last_error() when the key or the value can't be written.
bool record_pending_rename(std::string_view from, std::string_view to)
{
    std::string src, dst;
    // Paths are made absolute now, because the current directory won't be the same when the
    // operation is carried out. For a deletion dst stays empty.
    if (!files().full_path(from, src) || (!to.empty() && !files().full_path(to, dst)))
        return false;
    Registry& reg = registry();
    hkey_t key = 0;
    // Creates the key when it is missing, where the functions that read the list merely open it.
    std::uint32_t rc =
        reg.create_key(hkey_local_machine, session_manager_key, reg_option_non_volatile, key_all_access, key, nullptr);
    if (rc != error_success) {
        set_last_error(rc);
        return false;
    }
    // The whole list is read, extended and written back, so operations recorded earlier keep their
    // place before this one.
    std::vector<std::string> strings = read_pending_strings(key);
    store_pending_rename({src, dst, false}, strings);
    rc = write_pending_strings(key, strings);
    reg.flush_key(key);
    reg.close_key(key);
    if (rc != error_success) {
        set_last_error(rc);
        return false;
    }
    return true;
}

} // namespace platform
