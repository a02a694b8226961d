#include "registry/registry.h"

#include <cstring>
#include <new>
#include <vector>

namespace registry {
namespace {

using platform::registry;

constexpr std::uint32_t name_buffer = 260;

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

// Closes a key on every path out of a function.
struct key_guard {
    hkey_t key;
    ~key_guard()
    {
        if (key)
            registry().close_key(key);
    }
};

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
    key_guard key{reg_open_key(root, path)};
    if (!key.key)
        return nullptr;
    return reg_query_value(key.key, name, type, size);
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

int reg_delete_tree(hkey_t root, const char* path)
{
    if (!path || !*path)
        return 0;
    hkey_t key = reg_open_key(root, path);
    if (!key)
        return 1;
    // All names first: deleting while enumerating would shift the indexes.
    std::vector<reg_text_t> names;
    bool ok = true;
    for (std::uint32_t i = 0;; ++i) {
        reg_text_t name;
        std::uint32_t e = enum_name(key, i, false, name);
        if (e == platform::error_no_more_items)
            break;
        if (e != platform::error_success) {
            ok = false; // a subkey that cannot be named cannot be deleted
            break;
        }
        names.push_back(std::move(name));
    }
    for (auto& name : names)
        if (!reg_delete_tree(key, name.get()))
            ok = false;
    registry().close_key(key);
    if (registry().delete_key(root, path) != platform::error_success)
        return 0;
    return ok ? 1 : 0;
}

reg_snapshot_ptr reg_snapshot_tree(hkey_t root, const char* path)
{
    key_guard key{reg_open_key(root, path)};
    if (!key.key)
        return nullptr;
    auto snapshot = std::make_unique<reg_snapshot_t>();
    // A name that cannot be read fails the whole snapshot: a tree missing
    // part of itself must not be written anywhere in its place.
    for (std::uint32_t i = 0;; ++i) {
        reg_text_t name;
        std::uint32_t e = enum_name(key.key, i, true, name);
        if (e == platform::error_no_more_items)
            break;
        if (e != platform::error_success)
            return nullptr;
        auto value = std::make_unique<reg_value_t>();
        value->data = reg_query_value(key.key, name.get(), &value->type, &value->size);
        if (!value->data)
            return nullptr;
        value->name = std::move(name);
        value->next = std::move(snapshot->values);
        snapshot->values = std::move(value);
    }
    for (std::uint32_t i = 0;; ++i) {
        reg_text_t name;
        std::uint32_t e = enum_name(key.key, i, false, name);
        if (e == platform::error_no_more_items)
            break;
        if (e != platform::error_success)
            return nullptr;
        auto sub = std::make_unique<reg_subkey_t>();
        sub->child = reg_snapshot_tree(key.key, name.get());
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
    key_guard key{reg_create_key(root, path, nullptr)};
    if (!key.key)
        return 0;
    for (const reg_value_t* v = snapshot->values.get(); v; v = v->next.get())
        if (!reg_set_value(key.key, v->name.get(), v->type, v->data.get(), v->size))
            return 0;
    for (const reg_subkey_t* s = snapshot->subkeys.get(); s; s = s->next.get())
        if (s->name && s->child && !reg_write_snapshot(s->child.get(), key.key, s->name.get()))
            return 0;
    return 1;
}

int reg_move_tree(hkey_t src_root, const char* src_path, hkey_t dst_root, const char* dst_path, int delete_source,
                  int keep_destination)
{
    if (!src_root || !dst_root || !src_path || !*src_path || !dst_path || !*dst_path)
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
        reg_delete_tree(dst_root, dst_path);
    if (delete_source)
        reg_delete_tree(src_root, src_path);
    int result = reg_write_snapshot(snapshot.get(), dst_root, dst_path);
    if (!result && delete_source)
        reg_write_snapshot(snapshot.get(), src_root, src_path);
    reg_free_snapshot(std::move(snapshot));
    return result;
}

} // namespace registry
