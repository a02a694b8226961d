// Registry access: single values, and what the registry itself lacks:
// deleting a key with everything below it, reading a key tree into memory
// (a snapshot), writing a snapshot under another name, and moving or
// copying a key tree with a way back when writing fails.
//
// Every key is opened and created with all access rights. Texts and data
// returned are new allocations owned by the caller; a failure returns none
// (a null pointer, key 0, or 0 for the flags) and leaves no key open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace registry {

using platform::hkey_t;

// Owned texts (zero-terminated) and owned data.
using reg_text_t = std::unique_ptr<char[]>;
using reg_data_t = std::unique_ptr<std::uint8_t[]>;

struct reg_snapshot_t;

// One value of a snapshot.
struct reg_value_t {
    reg_text_t name;          // empty for the key's default value
    std::uint32_t type = 0;   // the registry type
    std::uint32_t size = 0;   // bytes of data
    reg_data_t data;
    std::unique_ptr<reg_value_t> next;
    ~reg_value_t();           // releases the rest of the list without recursing
};

// One subkey of a snapshot.
struct reg_subkey_t {
    std::unique_ptr<reg_snapshot_t> child;
    reg_text_t name;
    std::unique_ptr<reg_subkey_t> next;
    ~reg_subkey_t();
};

// A key tree. Both lists hold the enumeration order reversed (each record
// read is put in front), and writing follows the lists.
struct reg_snapshot_t {
    std::unique_ptr<reg_value_t> values;
    std::unique_ptr<reg_subkey_t> subkeys;
};
using reg_snapshot_ptr = std::unique_ptr<reg_snapshot_t>;

// Opens root\path; 0 when it cannot be opened.
hkey_t reg_open_key(hkey_t root, const char* path);
// Opens root\path, creating it (and the keys on the way) when missing; 0
// on failure. `disposition` (may be null) receives 1 when the key was
// newly created, 2 when it existed.
hkey_t reg_create_key(hkey_t root, const char* path, std::uint32_t* disposition);
void reg_close_key(hkey_t key);

// A key closed by its owner on every way out (0: none), as ldl_ptr is a script.
class reg_key_ptr {
public:
    reg_key_ptr() = default;
    explicit reg_key_ptr(hkey_t key) : key_(key) {}
    reg_key_ptr(reg_key_ptr&& other) noexcept : key_(other.release()) {}
    reg_key_ptr& operator=(reg_key_ptr&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~reg_key_ptr() { reset(); }
    hkey_t get() const { return key_; }
    explicit operator bool() const { return key_ != 0; }
    hkey_t release()
    {
        hkey_t key = key_;
        key_ = 0;
        return key;
    }
    void reset(hkey_t key = 0)
    {
        reg_close_key(key_);
        key_ = key;
    }

private:
    hkey_t key_ = 0;
};

// The data of a value (name null or empty: the default value), or none.
// `type` and `size` may be null. The data is followed by two zero bytes
// that `size` does not count, so string data stored without its
// terminating zero still reads as a terminated text.
reg_data_t reg_query_value(hkey_t key, const char* name, std::uint32_t* type, std::uint32_t* size);
// As reg_query_value for root\path, which it opens and closes itself.
reg_data_t reg_read_value(hkey_t root, const char* path, const char* name, std::uint32_t* type,
                          std::uint32_t* size);
// 1 on success, 0 on failure.
int reg_set_value(hkey_t key, const char* name, std::uint32_t type, const void* data, std::uint32_t size);
// Removes a value; 1 on success, 0 on failure.
int reg_delete_value(hkey_t key, const char* name);

// The name of the subkey (or value) at `index`, or none past the end.
// Names are limited to 259 characters: a longer one gives none too.
reg_text_t reg_enum_subkey(hkey_t key, std::uint32_t index);
reg_text_t reg_enum_value(hkey_t key, std::uint32_t index);

// Deletes root\path with every key below it. 1 when the key is gone
// (also when it never existed), 0 when not. A protected tree (below) is
// refused (0, access denied) before anything is deleted.
int reg_delete_tree(hkey_t root, const char* path);

// A key path's names, as the registry reads them: empty ones (doubled or
// trailing backslashes) are skipped.
std::vector<std::string> reg_split_path(std::string_view path);

// 1 when deleting root\path would take away a root: the key that a
// predefined root stands for (also an empty path, the root itself), a
// hive's root, a key above one of them, or a tree that holds one through a
// link; under any name that reaches it. 0 otherwise.
int reg_protected_tree(hkey_t root, const char* path);

// Reads root\path with everything below it; none when any part of it
// cannot be read.
reg_snapshot_ptr reg_snapshot_tree(hkey_t root, const char* path);
void reg_free_snapshot(reg_snapshot_ptr snapshot);
// Writes a snapshot at root\path (created when missing); 1 on success.
int reg_write_snapshot(const reg_snapshot_t* snapshot, hkey_t root, const char* path);

// Copies (delete_source 0) or moves (delete_source 1) src_root\src_path to
// dst_root\dst_path, first deleting what is there unless keep_destination.
// When writing fails after the source was deleted, the source is written
// back. 1 on success, 0 on failure.
int reg_move_tree(hkey_t src_root, const char* src_path, hkey_t dst_root, const char* dst_path, int delete_source,
                  int keep_destination);

} // namespace registry
