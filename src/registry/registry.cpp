#include "registry/registry.h"

#include "platform/path_limit.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace registry {
namespace {

using platform::registry;

constexpr auto name_buffer = static_cast<std::uint32_t>(platform::path_buffer_size);

const char* or_empty(const char* s) { return s ? s : ""; }

reg_text_t copy_text(const char* s, std::size_t n)
{
    auto out = std::make_unique<char[]>(n + 1);
    std::memcpy(out.get(), s, n);
    out[n] = 0;
    return out;
}

// One enumeration step with its status, so that a walk over a whole key
// can tell "no more" from "could not read this one".
std::uint32_t enum_name(hkey_t key, std::uint32_t index, bool values, reg_text_t& out)
{
    char buf[name_buffer];
    std::uint32_t n = name_buffer;
    std::uint32_t e = values ? registry().enum_value(key, index, buf, &n, nullptr, nullptr, nullptr)
                             : registry().enum_key(key, index, buf, &n);
    if (e == platform::error_success)
        out = copy_text(buf, n);
    return e;
}

// --- keys that no deletion takes away ------------------------------------------

// The names of a key below \REGISTRY ("Machine", "Software", "Classes").
using key_name_t = std::vector<std::string>;

// The hives' roots and the registry's top keys (every key one or two names
// below \REGISTRY: \REGISTRY\Machine, \REGISTRY\User\S-1-5-21-..., and on
// Windows the machine's hives, \REGISTRY\Machine\SOFTWARE and the others),
// the keys that the predefined roots stand for, and their 32-bit views;
// each with the keys above it. "*" is any one name.
constexpr std::string_view kept_keys[] = {
    "*\\*",
    "Machine\\Software\\Classes\\Wow6432Node",
    "Machine\\Software\\Wow6432Node\\Classes",
    "Machine\\System\\*\\Hardware Profiles\\Current",
    "User\\*\\Software\\Classes",
};

// A registry tree is at most this deep on Windows; a walk deeper than that
// has gone round a loop of links.
constexpr std::size_t max_depth = 512;

bool is_kept(const key_name_t& name)
{
    static const std::vector<key_name_t> patterns = [] {
        std::vector<key_name_t> out;
        for (std::string_view pattern : kept_keys)
            out.push_back(reg_split_path(pattern));
        return out;
    }();
    for (const auto& p : patterns) {
        if (name.size() > p.size())
            continue;
        bool match = true;
        for (std::size_t i = 0; i < name.size() && match; ++i)
            match = p[i] == "*" || name[i] == "*" || platform::equal_nocase(p[i], name[i]);
        if (match)
            return true;
    }
    return false;
}

// The name the system gives an open key, below \REGISTRY.
bool system_name(hkey_t key, key_name_t& out)
{
    std::string text;
    if (platform::is_predefined_key(key) || registry().key_name(key, text) != platform::error_success)
        return false;
    key_name_t parts = reg_split_path(text);
    if (parts.empty() || !platform::equal_nocase(parts[0], "REGISTRY"))
        return false;
    out.assign(parts.begin() + 1, parts.end());
    return true;
}

// What a predefined root stands for ("*" for the current user's name), or
// the system's name of an open key.
bool root_name(hkey_t root, key_name_t& out)
{
    switch (root) {
    case platform::hkey_local_machine: out = {"Machine"}; return true;
    case platform::hkey_users: out = {"User"}; return true;
    case platform::hkey_current_user: out = {"User", "*"}; return true;
    case platform::hkey_classes_root: out = {"Machine", "Software", "Classes"}; return true;
    case platform::hkey_current_config:
        out = {"Machine", "System", "CurrentControlSet", "Hardware Profiles", "Current"};
        return true;
    case platform::hkey_dyn_data: out = {"DynData"}; return true;
    case platform::hkey_performance_data: out = {"PerfData"}; return true;
    default: return system_name(root, out);
    }
}

// The names of a tree's keys, read before any of them is deleted.
// (A struct of its own, not a pair: a pair may not hold the type that is
// still being defined, and clang refuses it.)
struct tree_names_t {
    struct subkey_t;
    std::vector<subkey_t> subkeys;
    bool complete = true; // false: a subkey could not be named
};
struct tree_names_t::subkey_t {
    reg_text_t name;
    tree_names_t below;
};

// Walks the tree of an open key: whether it holds a kept key under the
// names the system gives (a link below it may lead to one), or goes round
// a loop. `tree` (may be null) receives the names of its keys.
bool holds_kept(hkey_t key, std::vector<key_name_t>& above, tree_names_t* tree)
{
    key_name_t name;
    if (system_name(key, name)) {
        if (is_kept(name))
            return true;
        for (const auto& a : above)
            if (a.size() >= name.size() &&
                std::equal(name.begin(), name.end(), a.begin(),
                           [](const auto& x, const auto& y) { return platform::equal_nocase(x, y); }))
                return true; // a link back to itself or above
    }
    if (above.size() >= max_depth)
        return true;
    above.push_back(std::move(name));
    bool kept = false;
    for (std::uint32_t i = 0; !kept; ++i) {
        reg_text_t sub;
        std::uint32_t e = enum_name(key, i, false, sub);
        if (e != platform::error_success) {
            if (tree && e != platform::error_no_more_items)
                tree->complete = false;
            break;
        }
        reg_key_ptr child{reg_open_key(key, sub.get())};
        tree_names_t* below = nullptr;
        if (tree) {
            tree->subkeys.push_back({std::move(sub), {}});
            below = &tree->subkeys.back().below;
        }
        if (child)
            kept = holds_kept(child.get(), above, below);
    }
    above.pop_back();
    return kept;
}

// Deletes the subkeys of an open key, deepest first, by the names read;
// then closes the key and deletes it (root\path). 1 when all of it is gone.
int delete_walked(hkey_t root, const char* path, hkey_t key, const tree_names_t& tree)
{
    bool ok = tree.complete; // a subkey that cannot be named cannot be deleted
    for (const auto& [name, below] : tree.subkeys) {
        hkey_t child = reg_open_key(key, name.get());
        if (child && !delete_walked(key, name.get(), child, below))
            ok = false;
    }
    registry().close_key(key);
    if (registry().delete_key(root, path) != platform::error_success)
        return 0;
    return ok ? 1 : 0;
}

// Whether root\path is kept by the name given, which may not exist yet or
// may be reached through a link that the system does not resolve in its
// names.
bool kept_by_name(hkey_t root, const char* path)
{
    key_name_t spelled;
    if (!root_name(root, spelled))
        return false;
    key_name_t below = reg_split_path(path);
    spelled.insert(spelled.end(), below.begin(), below.end());
    return is_kept(spelled);
}

void free_chain(std::unique_ptr<reg_value_t>& head)
{
    while (head)
        head = std::move(head->next);
}

void free_chain(std::unique_ptr<reg_subkey_t>& head)
{
    while (head)
        head = std::move(head->next);
}

} // namespace

reg_value_t::~reg_value_t() { free_chain(next); }
reg_subkey_t::~reg_subkey_t() { free_chain(next); }

hkey_t reg_open_key(hkey_t root, const char* path)
{
    hkey_t key = 0;
    if (registry().open_key(root, or_empty(path), platform::key_all_access, key) != platform::error_success)
        return 0;
    return key;
}

hkey_t reg_create_key(hkey_t root, const char* path, std::uint32_t* disposition)
{
    hkey_t key = 0;
    std::uint32_t disp = 0;
    if (registry().create_key(root, or_empty(path), platform::reg_option_non_volatile, platform::key_all_access, key,
                              &disp) != platform::error_success)
        return 0;
    if (disposition)
        *disposition = disp;
    return key;
}

void reg_close_key(hkey_t key)
{
    if (key)
        registry().close_key(key);
}

reg_data_t reg_query_value(hkey_t key, const char* name, std::uint32_t* type, std::uint32_t* size)
{
    std::uint32_t needed = 0;
    if (registry().query_value(key, or_empty(name), nullptr, nullptr, &needed) != platform::error_success)
        return nullptr;
    // The two extra bytes must not wrap a 32-bit size; a failed allocation
    // is a failure like any other, not an exception.
    if (needed > 0xFFFFFFFFu - 2)
        return nullptr;
    reg_data_t data;
    try {
        data = std::make_unique<std::uint8_t[]>(std::size_t(needed) + 2);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    std::uint32_t t = 0, got = needed;
    if (registry().query_value(key, or_empty(name), &t, data.get(), &got) != platform::error_success)
        return nullptr;
    if (type)
        *type = t;
    if (size)
        *size = got;
    return data;
}

reg_data_t reg_read_value(hkey_t root, const char* path, const char* name, std::uint32_t* type, std::uint32_t* size)
{
    reg_key_ptr key{reg_open_key(root, path)};
    if (!key)
        return nullptr;
    return reg_query_value(key.get(), name, type, size);
}

int reg_set_value(hkey_t key, const char* name, std::uint32_t type, const void* data, std::uint32_t size)
{
    return registry().set_value(key, or_empty(name), type, data, size) == platform::error_success ? 1 : 0;
}

int reg_delete_value(hkey_t key, const char* name)
{
    return registry().delete_value(key, or_empty(name)) == platform::error_success ? 1 : 0;
}

reg_text_t reg_enum_subkey(hkey_t key, std::uint32_t index)
{
    reg_text_t name;
    enum_name(key, index, false, name);
    return name;
}

reg_text_t reg_enum_value(hkey_t key, std::uint32_t index)
{
    reg_text_t name;
    enum_name(key, index, true, name);
    return name;
}

std::vector<std::string> reg_split_path(std::string_view path)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '\\') {
            if (i > start)
                out.emplace_back(path.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

namespace {

// Whether root\path must not be deleted (by the name given, and by the
// names of what is there); `tree` receives the names of its keys.
bool check_tree(hkey_t root, const char* path, tree_names_t& tree)
{
    if (!path || !*path || kept_by_name(root, path))
        return true;
    reg_key_ptr key{reg_open_key(root, path)};
    if (!key)
        return false;
    std::vector<key_name_t> above;
    return holds_kept(key.get(), above, &tree);
}

// Deletes a checked tree by the names read then.
int delete_checked(hkey_t root, const char* path, const tree_names_t& tree)
{
    hkey_t key = reg_open_key(root, path);
    if (!key)
        return 1;
    return delete_walked(root, path, key, tree);
}

} // namespace

int reg_protected_tree(hkey_t root, const char* path)
{
    tree_names_t tree;
    return check_tree(root, path, tree) ? 1 : 0;
}

int reg_delete_tree(hkey_t root, const char* path)
{
    // All names first, all checked before anything is deleted (deleting
    // while enumerating would shift the indexes anyway).
    tree_names_t tree;
    if (check_tree(root, path, tree)) {
        platform::set_last_error(platform::error_access_denied);
        return 0;
    }
    return delete_checked(root, path, tree);
}

reg_snapshot_ptr reg_snapshot_tree(hkey_t root, const char* path)
{
    reg_key_ptr key{reg_open_key(root, path)};
    if (!key)
        return nullptr;
    auto snapshot = std::make_unique<reg_snapshot_t>();
    // A name that cannot be read fails the whole snapshot: a tree missing
    // part of itself must not be written anywhere in its place.
    for (std::uint32_t i = 0;; ++i) {
        reg_text_t name;
        std::uint32_t e = enum_name(key.get(), i, true, name);
        if (e == platform::error_no_more_items)
            break;
        if (e != platform::error_success)
            return nullptr;
        auto value = std::make_unique<reg_value_t>();
        value->data = reg_query_value(key.get(), name.get(), &value->type, &value->size);
        if (!value->data)
            return nullptr;
        value->name = std::move(name);
        value->next = std::move(snapshot->values);
        snapshot->values = std::move(value);
    }
    for (std::uint32_t i = 0;; ++i) {
        reg_text_t name;
        std::uint32_t e = enum_name(key.get(), i, false, name);
        if (e == platform::error_no_more_items)
            break;
        if (e != platform::error_success)
            return nullptr;
        auto sub = std::make_unique<reg_subkey_t>();
        sub->child = reg_snapshot_tree(key.get(), name.get());
        if (!sub->child)
            return nullptr;
        sub->name = std::move(name);
        sub->next = std::move(snapshot->subkeys);
        snapshot->subkeys = std::move(sub);
    }
    return snapshot;
}

void reg_free_snapshot(reg_snapshot_ptr snapshot) { snapshot.reset(); }

int reg_write_snapshot(const reg_snapshot_t* snapshot, hkey_t root, const char* path)
{
    if (!snapshot)
        return 0;
    reg_key_ptr key{reg_create_key(root, path, nullptr)};
    if (!key)
        return 0;
    for (const reg_value_t* v = snapshot->values.get(); v; v = v->next.get())
        if (!reg_set_value(key.get(), v->name.get(), v->type, v->data.get(), v->size))
            return 0;
    for (const reg_subkey_t* s = snapshot->subkeys.get(); s; s = s->next.get())
        if (s->name && s->child && !reg_write_snapshot(s->child.get(), key.get(), s->name.get()))
            return 0;
    return 1;
}

int reg_move_tree(hkey_t src_root, const char* src_path, hkey_t dst_root, const char* dst_path, int delete_source,
                  int keep_destination)
{
    if (!src_root || !dst_root || !src_path || !*src_path || !dst_path || !*dst_path)
        return 0;
    // A root is neither moved away nor cleared to make room: refused before
    // anything is written, where the deletions alone would be refused later.
    // The names read here are the ones deleted below.
    tree_names_t src_tree, dst_tree;
    if ((delete_source && check_tree(src_root, src_path, src_tree)) ||
        (!keep_destination && check_tree(dst_root, dst_path, dst_tree)))
        return 0;
    std::uint32_t disposition = 0;
    hkey_t probe = reg_create_key(dst_root, dst_path, &disposition);
    if (!probe)
        return 0;
    registry().close_key(probe);
    if (disposition == platform::reg_created_new_key)
        registry().delete_key(dst_root, dst_path);

    reg_snapshot_ptr snapshot = reg_snapshot_tree(src_root, src_path);
    if (!snapshot)
        return 0;
    if (!keep_destination)
        delete_checked(dst_root, dst_path, dst_tree);
    if (delete_source)
        delete_checked(src_root, src_path, src_tree);
    int result = reg_write_snapshot(snapshot.get(), dst_root, dst_path);
    if (!result && delete_source)
        reg_write_snapshot(snapshot.get(), src_root, src_path);
    reg_free_snapshot(std::move(snapshot));
    return result;
}

} // namespace registry
