// The registry, in Windows terms: the eight calls the core uses, with the
// Win32 calling conventions (buffer sizes in and out, Win32 error numbers as
// results). win32/ passes them to the real API; posix/ keeps the keys in a
// Wine prefix's hive files, so both see one registry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/service.h"

namespace platform {

// An open key or a predefined root. 0 is no key.
using hkey_t = std::uintptr_t;

// The predefined roots, with Windows' numbers.
constexpr hkey_t hkey_classes_root = 0x80000000u;
constexpr hkey_t hkey_current_user = 0x80000001u;
constexpr hkey_t hkey_local_machine = 0x80000002u;
constexpr hkey_t hkey_users = 0x80000003u;
constexpr hkey_t hkey_performance_data = 0x80000004u;
constexpr hkey_t hkey_current_config = 0x80000005u;
constexpr hkey_t hkey_dyn_data = 0x80000006u;

inline bool is_predefined_key(hkey_t key) { return key >= hkey_classes_root && key <= hkey_dyn_data; }

// Value types.
enum : std::uint32_t {
    reg_none = 0,
    reg_sz = 1,
    reg_expand_sz = 2,
    reg_binary = 3,
    reg_dword = 4,
    reg_dword_big_endian = 5,
    reg_link = 6,
    reg_multi_sz = 7,
    reg_resource_list = 8,
    reg_qword = 11,
};

// Access rights; the core opens every key with key_all_access.
enum : std::uint32_t {
    key_query_value = 0x0001,
    key_set_value = 0x0002,
    key_create_sub_key = 0x0004,
    key_enumerate_sub_keys = 0x0008,
    key_read = 0x20019,
    key_write = 0x20006,
    key_all_access = 0xF003F,
};

// Creation options and dispositions, as RegCreateKeyExA numbers them.
enum : std::uint32_t {
    reg_option_non_volatile = 0,
    reg_option_volatile = 1,
    reg_created_new_key = 1,
    reg_opened_existing_key = 2,
};

// Win32 error numbers of the registry calls (the common ones are in files.h:
// file_not_found for a missing key or value, access_denied, invalid_handle,
// invalid_parameter, not_enough_memory).
enum : std::uint32_t {
    error_more_data = 234,
    error_no_more_items = 259,
    error_badkey = 1010,
    error_cantopen = 1011,
    error_cantread = 1012,
    error_cantwrite = 1013,
    error_registry_corrupt = 1015,
    error_key_deleted = 1018,
    error_busy = 170,
};

class Registry {
public:
    virtual ~Registry() = default;
    static Registry& real();

    // RegOpenKeyExA: `result` receives the open key (0 on failure). An empty
    // sub_key opens `root` itself again.
    virtual std::uint32_t open_key(hkey_t root, std::string_view sub_key, std::uint32_t access, hkey_t& result) = 0;
    // RegCreateKeyExA without a class and with default security; every
    // missing key on the way is created. `disposition` may be null.
    virtual std::uint32_t create_key(hkey_t root, std::string_view sub_key, std::uint32_t options,
                                     std::uint32_t access, hkey_t& result, std::uint32_t* disposition) = 0;
    // RegCloseKey. Closing a predefined root does nothing.
    virtual std::uint32_t close_key(hkey_t key) = 0;

    // RegQueryValueExA; an empty name is the default value. `type`, `data`
    // and `size` may each be null; with `data` null `*size` receives the
    // size needed. A buffer too small gives error_more_data and the size
    // needed.
    virtual std::uint32_t query_value(hkey_t key, std::string_view name, std::uint32_t* type, void* data,
                                      std::uint32_t* size) = 0;
    // RegSetValueExA: `size` bytes of `data`; string types are expected to
    // include their terminating zero.
    virtual std::uint32_t set_value(hkey_t key, std::string_view name, std::uint32_t type, const void* data,
                                    std::uint32_t size) = 0;
    // RegDeleteValueA.
    virtual std::uint32_t delete_value(hkey_t key, std::string_view name) = 0;

    // RegEnumKeyExA: the name of the subkey at `index` into `name`, whose
    // capacity in characters (with the terminator) `*name_size` gives; on
    // success `*name_size` is the length without the terminator.
    // error_no_more_items past the end, error_more_data when it does not fit.
    virtual std::uint32_t enum_key(hkey_t key, std::uint32_t index, char* name, std::uint32_t* name_size) = 0;
    // RegEnumValueA: as enum_key for the value's name; `type`, `data` and
    // `size` (each may be null) as in query_value.
    virtual std::uint32_t enum_value(hkey_t key, std::uint32_t index, char* name, std::uint32_t* name_size,
                                     std::uint32_t* type, void* data, std::uint32_t* size) = 0;
    // RegDeleteKeyA: deletes a key that has no subkeys (access_denied when
    // it has some).
    virtual std::uint32_t delete_key(hkey_t key, std::string_view sub_key) = 0;

    // RegFlushKey: the key's changes are on disk when it returns.
    virtual std::uint32_t flush_key(hkey_t key) = 0;

    // The full name of an open key in the registry's own namespace
    // ("\REGISTRY\Machine\Software\Classes"), as the system knows it: the
    // key a link led to where the system follows links. Not one of the
    // registry calls (NtQueryKey on the NT family); error_not_supported where
    // the system has no such name (the 9x family), error_invalid_handle for a
    // predefined root, which is no open key.
    virtual std::uint32_t key_name(hkey_t key, std::string& name)
    {
        (void)key;
        name.clear();
        return error_not_supported;
    }

    // A longer account of the calling thread's last failure where the
    // implementation has one (the hive file and line it could not read, the
    // running server it will not write behind); empty otherwise.
    virtual std::string last_detail() { return {}; }

    // Whether a change below `key` (an open key or a root) could be written
    // now, without changing anything: error_success, or the error that the
    // change would meet (error_busy while another program keeps this
    // registry in memory), explained by last_detail().
    virtual std::uint32_t check_writable(hkey_t key) { return error_success; }
};

inline Registry& registry() { return Service<Registry>::get(); }

// A Registry that passes every call to the one installed before it: fakes
// derive from it and override only what they change.
class RegistryForwarder : public Registry {
public:
    RegistryForwarder() : inner_(registry()) {}
    explicit RegistryForwarder(Registry& inner) : inner_(inner) {}
    std::uint32_t open_key(hkey_t root, std::string_view sub_key, std::uint32_t access, hkey_t& result) override
    {
        return inner_.open_key(root, sub_key, access, result);
    }
    std::uint32_t create_key(hkey_t root, std::string_view sub_key, std::uint32_t options, std::uint32_t access,
                             hkey_t& result, std::uint32_t* disposition) override
    {
        return inner_.create_key(root, sub_key, options, access, result, disposition);
    }
    std::uint32_t close_key(hkey_t key) override { return inner_.close_key(key); }
    std::uint32_t query_value(hkey_t key, std::string_view name, std::uint32_t* type, void* data,
                              std::uint32_t* size) override
    {
        return inner_.query_value(key, name, type, data, size);
    }
    std::uint32_t set_value(hkey_t key, std::string_view name, std::uint32_t type, const void* data,
                            std::uint32_t size) override
    {
        return inner_.set_value(key, name, type, data, size);
    }
    std::uint32_t delete_value(hkey_t key, std::string_view name) override { return inner_.delete_value(key, name); }
    std::uint32_t enum_key(hkey_t key, std::uint32_t index, char* name, std::uint32_t* name_size) override
    {
        return inner_.enum_key(key, index, name, name_size);
    }
    std::uint32_t enum_value(hkey_t key, std::uint32_t index, char* name, std::uint32_t* name_size,
                             std::uint32_t* type, void* data, std::uint32_t* size) override
    {
        return inner_.enum_value(key, index, name, name_size, type, data, size);
    }
    std::uint32_t delete_key(hkey_t key, std::string_view sub_key) override { return inner_.delete_key(key, sub_key); }
    std::uint32_t flush_key(hkey_t key) override { return inner_.flush_key(key); }
    std::uint32_t key_name(hkey_t key, std::string& name) override { return inner_.key_name(key, name); }
    std::string last_detail() override { return inner_.last_detail(); }
    std::uint32_t check_writable(hkey_t key) override { return inner_.check_writable(key); }

protected:
    Registry& inner_;
};

} // namespace platform
