// The registry service of the posix personality: the Win32 registry calls
// over the hive store, with the A calls' texts in the ANSI code page.
#include "platform/registry.h"

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/posix/hive_store.h"

#include <cstring>
#include <mutex>

namespace platform {
namespace {

using posix::fail;
using posix::handle_t;
using posix::hive_value_t;
using posix::key_path_t;
using posix::now_filetime;
using posix::ok;
using posix::journal_op_t;
using posix::wstring_t;

constexpr std::uint32_t error_bad_pathname = 161;
// Both limits are compared with the length of the ANSI text in bytes, before it is converted to
// UTF-16, and leave out the terminating zero.
constexpr std::size_t max_key_name = 255;
constexpr std::size_t max_value_name = 16383;

wstring_t from_ansi(std::string_view s) { return utf16_from_ansi(s); }
std::string to_ansi(posix::wstring_view_t s) { return ansi_from_utf16(s); }

// Decides the conversion in both directions: set_value widens these types to UTF-16 and ansi_data
// narrows them again. The two must use the same test, or a caller would read back other bytes than
// it wrote.
bool is_string_type(std::uint32_t type) { return type == reg_sz || type == reg_expand_sz || type == reg_multi_sz; }

// Value data as the A calls see it: string types in the ANSI code page.
std::string ansi_data(const hive_value_t& v)
{
    // Other types, such as binary data and numbers, pass through byte for byte.
    if (!is_string_type(v.type))
        return v.data;
    return to_ansi(posix::utf16_from_bytes(v.data));
}

// Splits a sub key path. A leading backslash is a bad path name; empty
// names inside and trailing backslashes are skipped, as Windows does.
std::uint32_t split_sub_key(std::string_view s, key_path_t& out)
{
    if (!s.empty() && s.front() == '\\')
        return error_bad_pathname;
    std::size_t start = 0;
    // The loop runs one step past the end so that the last name is closed like those before a
    // backslash. "A\\B\" with a doubled backslash in the middle appends A and B, as zero-length
    // pieces are dropped. An empty string appends nothing and so names the root key itself. On an
    // error, names already appended stay in `out`, so the caller must give up the path.
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '\\') {
            if (i - start > max_key_name)
                return error_invalid_parameter;
            if (i > start)
                out.push_back(from_ansi(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    return error_success;
}

// Each call takes the store's lock through enter, turns the key into a handle_t and works on its
// node. A change follows a fixed order: begin_write, the node in memory, the journal unless the
// key is volatile, then finish. The lock is a plain mutex, so no method here may call another one
// that enters.
class PosixRegistry final : public Registry {
public:
    std::uint32_t open_key(hkey_t root, std::string_view sub_key, std::uint32_t access, hkey_t& result) override
    {
        result = 0;
        auto lock = enter();
        key_path_t path;
        if (std::uint32_t e = store_.root_path(root, path))
            return fail(e);
        // Marks where the root's own path ends and the caller's sub key begins; it has to be taken
        // before split_sub_key appends to the same vector.
        const std::size_t base_size = path.size();
        if (std::uint32_t e = split_sub_key(sub_key, path))
            return fail(e);
        handle_t h;
        // A predefined root has no handle in the store to look up. For any other root, `use` must
        // accept the handle before the sub key is resolved; `base` itself is not needed
        // afterwards.
        if (!is_predefined_key(root)) {
            handle_t base;
            if (std::uint32_t e = store_.use(root, base))
                return fail(e);
        }
        if (std::uint32_t e = store_.resolve(path, base_size, false, false, h))
            return fail(e);
        result = store_.add_handle(std::move(h));
        return ok();
    }

    std::uint32_t create_key(hkey_t root, std::string_view sub_key, std::uint32_t options, std::uint32_t access,
                             hkey_t& result, std::uint32_t* disposition) override
    {
        result = 0;
        auto lock = enter();
        key_path_t path;
        if (std::uint32_t e = store_.root_path(root, path))
            return fail(e);
        if (!is_predefined_key(root)) {
            handle_t base;
            if (std::uint32_t e = store_.use(root, base))
                return fail(e);
        }
        const std::size_t base_size = path.size();
        if (std::uint32_t e = split_sub_key(sub_key, path))
            return fail(e);
        handle_t h;
        bool created = false;
        std::uint32_t e = store_.resolve(path, base_size, true, (options & reg_option_volatile) != 0, h, &created);
        // The result of after_change is dropped here so that the caller gets the error of resolve,
        // the first thing that went wrong.
        if (e) {
            store_.after_change();
            return fail(e);
        }
        if (disposition)
            *disposition = created ? reg_created_new_key : reg_opened_existing_key;
        result = store_.add_handle(std::move(h));
        return ok();
    }

    std::uint32_t close_key(hkey_t key) override
    {
        auto lock = enter();
        if (std::uint32_t e = store_.close(key))
            return fail(e);
        return ok();
    }

    std::uint32_t query_value(hkey_t key, std::string_view name, std::uint32_t* type, void* data,
                              std::uint32_t* size) override
    {
        auto lock = enter();
        if (data && !size)
            return fail(error_invalid_parameter);
        handle_t h;
        if (std::uint32_t e = store_.use(key, h))
            return fail(e);
        // A handle without a node stands for the level that lists the user hives, as enum_key
        // shows. It holds no values: reading finds nothing, and setting or deleting one is denied.
        if (!h.node)
            return fail(error_file_not_found);
        hive_value_t* v = h.node->find_value(from_ansi(name));
        if (!v)
            return fail(error_file_not_found);
        return deliver(*v, type, data, size);
    }

    std::uint32_t set_value(hkey_t key, std::string_view name, std::uint32_t type, const void* data,
                            std::uint32_t size) override
    {
        auto lock = enter();
        if (!data && size)
            return fail(error_invalid_parameter);
        if (name.size() > max_value_name)
            return fail(error_invalid_parameter);
        handle_t h;
        if (std::uint32_t e = store_.use(key, h))
            return fail(e);
        if (!h.node)
            return fail(error_access_denied);
        // Asked before the node is touched, so a refusal leaves the key in memory as it was.
        if (std::uint32_t e = store_.begin_write(*h.hive))
            return fail(e);
        std::string bytes = data ? std::string(static_cast<const char*>(data), size) : std::string();
        // Strings are stored as UTF-16LE whatever the caller passed: in a single-byte code page,
        // "abc" with its zero comes in as 4 bytes and is kept as 8. Other types are kept
        // unchanged.
        if (is_string_type(type))
            bytes = posix::utf16le_bytes(from_ansi(bytes));
        wstring_t wname = from_ansi(name);
        h.node->set_value(wname, type, bytes);
        h.node->modified = now_filetime();
        // A volatile key is left out of the journal. `bytes` is moved away here, which is only
        // possible because set_value on the node has already used it.
        if (!h.node->is_volatile)
            store_.journal(*h.hive, {journal_op_t::set, relative(h), wname, type, std::move(bytes)});
        return finish();
    }

    std::uint32_t delete_value(hkey_t key, std::string_view name) override
    {
        auto lock = enter();
        handle_t h;
        if (std::uint32_t e = store_.use(key, h))
            return fail(e);
        if (!h.node)
            return fail(error_access_denied);
        wstring_t wname = from_ansi(name);
        // Looked up before begin_write, so deleting a value that does not exist never asks for
        // write access to the hive.
        if (!h.node->find_value(wname))
            return fail(error_file_not_found);
        if (std::uint32_t e = store_.begin_write(*h.hive))
            return fail(e);
        h.node->remove_value(wname);
        h.node->modified = now_filetime();
        if (!h.node->is_volatile)
            store_.journal(*h.hive, {journal_op_t::remove_value, relative(h), wname});
        return finish();
    }

    std::uint32_t enum_key(hkey_t key, std::uint32_t index, char* name, std::uint32_t* name_size) override
    {
        auto lock = enter();
        if (!name || !name_size)
            return fail(error_invalid_parameter);
        handle_t h;
        if (std::uint32_t e = store_.use(key, h))
            return fail(e);
        wstring_t found;
        if (h.node) {
            if (index >= h.node->subkeys.size())
                return fail(error_no_more_items);
            found = h.node->subkeys[index]->name;
        } else {
            // HKEY_USERS: the user hives.
            const wstring_t names[2] = {u".Default", store_.user_sid()};
            // Index 0 gives .Default and index 1 the user's SID; from 2 on the list has ended.
            if (index >= 2)
                return fail(error_no_more_items);
            found = names[index];
        }
        return deliver_name(to_ansi(found), name, name_size);
    }

    std::uint32_t enum_value(hkey_t key, std::uint32_t index, char* name, std::uint32_t* name_size,
                             std::uint32_t* type, void* data, std::uint32_t* size) override
    {
        auto lock = enter();
        if (!name || !name_size || (data && !size))
            return fail(error_invalid_parameter);
        handle_t h;
        if (std::uint32_t e = store_.use(key, h))
            return fail(e);
        if (!h.node || index >= h.node->values.size())
            return fail(error_no_more_items);
        const hive_value_t& v = h.node->values[index];
        std::string n = to_ansi(v.name);
        // The name needs room for its zero, so "Path" takes a buffer of 5 and comes back with a
        // size of 4. This is tested before deliver, so a name that does not fit leaves the type,
        // data and data size untouched.
        if (n.size() >= *name_size)
            return fail(error_more_data);
        std::uint32_t e = deliver(v, type, data, size);
        // Data that does not fit still lets the name through: the caller gets the name, the type
        // and the needed size along with error_more_data.
        if (e && e != error_more_data)
            return e;
        std::memcpy(name, n.data(), n.size());
        name[n.size()] = 0;
        *name_size = static_cast<std::uint32_t>(n.size());
        return e ? fail(e) : ok();
    }

    std::uint32_t delete_key(hkey_t key, std::string_view sub_key) override
    {
        auto lock = enter();
        key_path_t path;
        if (std::uint32_t e = store_.root_path(key, path))
            return fail(e);
        if (!is_predefined_key(key)) {
            handle_t base;
            if (std::uint32_t e = store_.use(key, base))
                return fail(e);
        }
        // As in open_key, but an empty sub key here means that the given key itself is to be
        // deleted.
        const std::size_t base_size = path.size();
        if (std::uint32_t e = split_sub_key(sub_key, path))
            return fail(e);
        handle_t h;
        if (std::uint32_t e = store_.resolve(path, base_size, false, false, h, nullptr, true))
            return fail(e);
        // Hive roots and the nodes above them stay.
        if (!h.node || !h.hive || h.path.size() <= h.hive->mount.size())
            return fail(error_access_denied);
        // Deletion is not recursive: a key with sub keys is refused, and the caller has to remove
        // those first.
        if (!h.node->subkeys.empty())
            return fail(error_access_denied);
        handle_t parent;
        // Built from h.path, where resolve arrived, and not from the path that was asked for. The
        // check against the mount has shown that h.path is longer than the mount, so one part can
        // be dropped and the parent is at least the hive's root.
        key_path_t parent_path(h.path.begin(), h.path.end() - 1);
        if (std::uint32_t e = store_.resolve(parent_path, parent_path.size(), false, false, parent))
            return fail(e);
        if (!h.node->is_volatile)
            if (std::uint32_t e = store_.begin_write(*h.hive))
                return fail(e);
        parent.node->remove_subkey(h.node.get());
        parent.node->modified = now_filetime();
        if (!h.node->is_volatile)
            store_.journal(*h.hive, {journal_op_t::remove_key, relative(h)});
        return finish();
    }

    std::uint32_t flush_key(hkey_t key) override
    {
        auto lock = enter();
        handle_t h;
        if (std::uint32_t e = store_.use(key, h))
            return fail(e);
        // A handle that belongs to no hive has nothing to write out, and flushing it succeeds.
        if (h.hive)
            if (std::uint32_t e = store_.flush(*h.hive))
                return fail(e);
        return ok();
    }

    std::uint32_t key_name(hkey_t key, std::string& name) override
    {
        name.clear();
        auto lock = enter();
        if (is_predefined_key(key))
            return fail(error_invalid_handle);
        handle_t h;
        if (std::uint32_t e = store_.use(key, h))
            return fail(e);
        name = "\\REGISTRY";
        // Parts A and B give \REGISTRY\A\B. The path comes from the handle, so it is the key that
        // was actually opened.
        for (const auto& part : h.path)
            name += "\\" + to_ansi(part);
        return ok();
    }

    // Does not go through enter, which would clear the very text that is asked for.
    std::string last_detail() override { return posix::failure_detail(); }

    std::uint32_t check_writable(hkey_t key) override
    {
        auto lock = enter();
        handle_t h;
        if (std::uint32_t e = store_.use(key, h))
            return fail(e);
        // Puts the same question to the hive as set_value does, without changing a value
        // afterwards.
        if (h.hive)
            if (std::uint32_t e = store_.begin_write(*h.hive))
                return fail(e);
        return ok();
    }

private:
    // The returned lock has to be kept in a local variable for the whole call, since dropping it
    // would release the store at once. The prefix is selected under the lock and before any key is
    // looked up, so one call works on one prefix throughout.
    std::unique_lock<std::mutex> enter()
    {
        std::unique_lock lock(store_.mutex_);
        posix::clear_failure_detail();
        store_.select_prefix();
        return lock;
    }

    // The path as the hive's journal needs it, counted from the hive's root: with a mount of 2
    // parts, a path of 4 keeps its last 2. h.hive must not be null.
    static key_path_t relative(const handle_t& h)
    {
        return key_path_t(h.path.begin() + static_cast<std::ptrdiff_t>(h.hive->mount.size()), h.path.end());
    }

    std::uint32_t finish()
    {
        if (std::uint32_t e = store_.after_change())
            return fail(e);
        return ok();
    }

    // Follows the Win32 convention for sizes. Without a buffer only the needed size is given, and
    // that is a success; with one that is too small the size is given, nothing is copied and the
    // result is error_more_data. Sizes count the converted ANSI bytes, not those stored. The type
    // is filled in either way.
    static std::uint32_t deliver(const hive_value_t& v, std::uint32_t* type, void* data, std::uint32_t* size)
    {
        std::string bytes = ansi_data(v);
        if (type)
            *type = v.type;
        if (size) {
            auto needed = static_cast<std::uint32_t>(bytes.size());
            if (data && *size < needed) {
                *size = needed;
                return fail(error_more_data);
            }
            if (data)
                std::memcpy(data, bytes.data(), bytes.size());
            *size = needed;
        }
        return ok();
    }

    static std::uint32_t deliver_name(const std::string& n, char* name, std::uint32_t* name_size)
    {
        if (n.size() >= *name_size)
            return fail(error_more_data);
        std::memcpy(name, n.data(), n.size());
        name[n.size()] = 0;
        *name_size = static_cast<std::uint32_t>(n.size());
        return ok();
    }

    posix::HiveStore store_;
};

} // namespace

// The one instance, and with it the one store and lock, is built on first use and shared by all
// threads.
Registry& Registry::real()
{
    static PosixRegistry instance;
    return instance;
}

} // namespace platform
