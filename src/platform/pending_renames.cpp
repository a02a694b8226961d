// The format of PendingFileRenameOperations, shared by both personalities.
#include "platform/pending_renames.h"

#include "platform/files.h"
#include "platform/nocase.h"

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

// One operation, as a start of the system carries it out. Each is safe to
// repeat after it was done, for a cut run repeats the one under way.
bool carry_out(const pending_rename_t& op)
{
    Files& f = files();
    std::uint32_t a = f.get_attributes(op.from);
    if (op.to.empty()) {
        if (a == invalid_attributes)
            return true; // nothing left to delete
        if (a & attr_directory)
            return f.remove_directory(op.from);
        if (a & attr_readonly)
            f.set_attributes(op.from, a & ~attr_readonly);
        return f.delete_file(op.from);
    }
    if (a == invalid_attributes)
        // Nothing left to move: done already when the target stands, by a
        // run that was cut before it could take the operation off.
        return f.get_attributes(op.to) != invalid_attributes;
    // A replacing move takes the place of a read-only file as well; the
    // flag comes back when the file stays.
    std::uint32_t t = op.replace ? f.get_attributes(op.to) : invalid_attributes;
    bool unflagged = t != invalid_attributes && (t & attr_readonly) && !(t & attr_directory) &&
                     f.set_attributes(op.to, t & ~attr_readonly);
    if (f.move_file(op.from, op.to, op.replace))
        return true;
    if (unflagged)
        f.set_attributes(op.to, t);
    return false;
}

// The Session Manager key, open while the object lives (also when a
// file operation throws).
struct session_key_t {
    hkey_t key = 0;
    bool open()
    {
        return registry().open_key(hkey_local_machine, session_manager_key, key_all_access, key) == error_success;
    }
    ~session_key_t()
    {
        if (key)
            registry().close_key(key);
    }
};

// A deletion of a path at `i` directly followed by a move onto it: the
// replacement as older registrations made it, and as one step it is made.
bool is_split_replacement(const std::vector<pending_rename_t>& ops, std::size_t i)
{
    if (i + 1 >= ops.size() || !ops[i].to.empty() || ops[i + 1].to.empty() || !equal_nocase(ops[i].from, ops[i + 1].to))
        return false;
    std::uint32_t a = files().get_attributes(ops[i].from);
    return a == invalid_attributes || !(a & attr_directory);
}

// Puts `with` in the place of the strings `what` in the stored value, read
// anew (another program may have added operations since), looked for from
// the string `from` on and then from the start. What is no longer there is
// left as it is. The value is written and flushed at once: the change must
// be on disk before the next operation is carried out.
bool change_stored(hkey_t key, std::size_t from, const std::vector<std::string>& what,
                   const std::vector<std::string>& with)
{
    std::vector<std::string> stored = read_pending_strings(key);
    auto matches_at = [&](std::size_t at) {
        if (at % 2 || at + what.size() > stored.size())
            return false;
        for (std::size_t k = 0; k < what.size(); ++k)
            if (stored[at + k] != what[k])
                return false;
        return true;
    };
    std::size_t at = from;
    if (!matches_at(at))
        for (at = 0; at < stored.size() && !matches_at(at); at += 2) {
        }
    if (at >= stored.size())
        return true;
    stored.erase(stored.begin() + static_cast<std::ptrdiff_t>(at),
                 stored.begin() + static_cast<std::ptrdiff_t>(at + what.size()));
    stored.insert(stored.begin() + static_cast<std::ptrdiff_t>(at), with.begin(), with.end());
    return write_pending_strings(key, stored) == error_success && registry().flush_key(key) == error_success;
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

std::vector<pending_rename_t> apply_pending_renames()
{
    Registry& reg = registry();
    session_key_t session;
    if (!session.open())
        return {};
    hkey_t key = session.key;
    std::vector<std::string> stored = read_pending_strings(key);
    std::vector<pending_rename_t> ops = pending_renames_of(stored);
    // The value is written back as it stands first: only when that is
    // possible can it be told afterwards what was done.
    if (ops.empty() || write_pending_strings(key, stored) != error_success || reg.flush_key(key) != error_success)
        return ops;
    auto strings_of = [&](std::size_t i, std::size_t n) {
        return std::vector<std::string>(stored.begin() + static_cast<std::ptrdiff_t>(2 * i),
                                        stored.begin() + static_cast<std::ptrdiff_t>(2 * (i + n)));
    };
    std::vector<pending_rename_t> failed;
    std::size_t i = 0;
    for (; i < ops.size(); ++i) {
        // Where the failed ones stay: at the value's head, in order.
        std::size_t kept = 2 * failed.size();
        pending_rename_t op = ops[i];
        std::vector<std::string> listed = strings_of(i, 1);
        if (is_split_replacement(ops, i)) {
            // Written back as the one replacing move first: carried out by
            // whoever comes after a cut, it keeps the old file until the new
            // one is in place, and the deletion cannot run on its own.
            op = {ops[i + 1].from, ops[i + 1].to, true};
            std::string to = stored[2 * i + 3];
            std::vector<std::string> single{stored[2 * i + 2], to[0] == '!' ? to : "!" + to};
            if (!change_stored(key, kept, strings_of(i, 2), single))
                break;
            listed = single;
            ++i;
        }
        if (!carry_out(op)) {
            failed.push_back(op);
            continue;
        }
        // Taken off before the next one runs, so that a cut run repeats
        // this one at most; a value that cannot be told stops the run.
        if (!change_stored(key, kept, listed, {})) {
            ++i;
            break;
        }
    }
    // What a value that could no longer be written left undone stays listed.
    failed.insert(failed.end(), ops.begin() + static_cast<std::ptrdiff_t>(std::min(i, ops.size())), ops.end());
    return failed;
}

bool fold_deletion_into_replacement(std::string_view to)
{
    session_key_t session;
    if (!session.open())
        return false;
    hkey_t key = session.key;
    std::vector<std::string> stored = read_pending_strings(key);
    std::vector<pending_rename_t> ops = pending_renames_of(stored);
    std::size_t n = ops.size();
    bool changed = false;
    if (n >= 2 && ops[n - 1].replace && equal_nocase(ops[n - 1].to, to) && is_split_replacement(ops, n - 2)) {
        stored.erase(stored.begin() + static_cast<std::ptrdiff_t>(2 * (n - 2)),
                     stored.begin() + static_cast<std::ptrdiff_t>(2 * (n - 1)));
        changed = write_pending_strings(key, stored) == error_success && registry().flush_key(key) == error_success;
    }
    return changed;
}

bool record_pending_rename(std::string_view from, std::string_view to, bool replace)
{
    std::string src, dst;
    if (!files().full_path(from, src) || (!to.empty() && !files().full_path(to, dst)))
        return false;
    Registry& reg = registry();
    hkey_t key = 0;
    std::uint32_t rc =
        reg.create_key(hkey_local_machine, session_manager_key, reg_option_non_volatile, key_all_access, key, nullptr);
    if (rc != error_success) {
        set_last_error(rc);
        return false;
    }
    std::vector<std::string> strings = read_pending_strings(key);
    store_pending_rename({src, dst, replace && !dst.empty()}, strings);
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
