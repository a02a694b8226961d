// The registry through the Win32 API, call for call.
#include "platform/registry.h"
#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace platform {
namespace {

// The A calls want a terminated string, which a string_view does not promise. The copy lives until
// the end of the full expression, so its c_str() holds for the length of the call it is passed to.
std::string z(std::string_view s) { return std::string(s); }

// The predefined keys are translated by name; any other key is an opened HKEY carried as an
// integer, which from_hkey() made and the default case turns back.
HKEY to_hkey(hkey_t key)
{
    switch (key) {
    case hkey_classes_root: return HKEY_CLASSES_ROOT;
    case hkey_current_user: return HKEY_CURRENT_USER;
    case hkey_local_machine: return HKEY_LOCAL_MACHINE;
    case hkey_users: return HKEY_USERS;
    case hkey_performance_data: return HKEY_PERFORMANCE_DATA;
    case hkey_current_config: return HKEY_CURRENT_CONFIG;
    case hkey_dyn_data: return HKEY_DYN_DATA;
    default: return reinterpret_cast<HKEY>(key);
    }
}

hkey_t from_hkey(HKEY key) { return reinterpret_cast<hkey_t>(key); }

// The calls return their error; keep last_error() in step for callers that
// read it the usual way.
std::uint32_t done(LONG r)
{
    // Success is passed on as well, as 0, so that an error from an earlier call does not stay
    // behind after a call that worked.
    set_last_error(static_cast<std::uint32_t>(r));
    return static_cast<std::uint32_t>(r);
}

// Holds no state: each method turns the key and strings into Win32 form, makes the call, hands
// results back and returns through done().
class Win32Registry final : public Registry {
public:
    std::uint32_t open_key(hkey_t root, std::string_view sub_key, std::uint32_t access, hkey_t& result) override
    {
        HKEY out = nullptr;
        LONG r = RegOpenKeyExA(to_hkey(root), z(sub_key).c_str(), 0, access, &out);
        // A failed open gives 0 and not whatever the caller's variable held before. An opened key
        // belongs to the caller, who ends it with close_key().
        result = r == ERROR_SUCCESS ? from_hkey(out) : 0;
        return done(r);
    }

    std::uint32_t create_key(hkey_t root, std::string_view sub_key, std::uint32_t options, std::uint32_t access,
                             hkey_t& result, std::uint32_t* disposition) override
    {
        HKEY out = nullptr;
        DWORD disp = 0;
        LONG r = RegCreateKeyExA(to_hkey(root), z(sub_key).c_str(), 0, nullptr, options, access, nullptr, &out, &disp);
        result = r == ERROR_SUCCESS ? from_hkey(out) : 0;
        // Tells a new key from one that was there already. It is written only on success;
        // otherwise the caller's value stays as it was.
        if (r == ERROR_SUCCESS && disposition)
            *disposition = disp;
        return done(r);
    }

    std::uint32_t close_key(hkey_t key) override
    {
        // Predefined keys are not opened by the caller, so closing one is a successful no-op and
        // code may close whatever root it was given.
        if (is_predefined_key(key))
            return done(ERROR_SUCCESS);
        return done(RegCloseKey(to_hkey(key)));
    }

    std::uint32_t query_value(hkey_t key, std::string_view name, std::uint32_t* type, void* data,
                              std::uint32_t* size) override
    {
        DWORD t = 0;
        // In, the size is the capacity of data; out, it is the size of the value. Without a size
        // pointer Win32 gets null too, which it accepts only when data is null as well.
        DWORD s = size ? *size : 0;
        // An empty name means the key's default value, which is asked for with null.
        LONG r = RegQueryValueExA(to_hkey(key), name.empty() ? nullptr : z(name).c_str(), nullptr, &t,
                                  static_cast<BYTE*>(data), size ? &s : nullptr);
        // ERROR_MORE_DATA still brings the type and the size needed: a 10-byte value read into 4
        // bytes returns that error with *size at 10, and the caller can retry with a larger
        // buffer.
        if (type && (r == ERROR_SUCCESS || r == ERROR_MORE_DATA))
            *type = t;
        if (size && (r == ERROR_SUCCESS || r == ERROR_MORE_DATA))
            *size = s;
        return done(r);
    }

    std::uint32_t set_value(hkey_t key, std::string_view name, std::uint32_t type, const void* data,
                            std::uint32_t size) override
    {
        // The size is handed on unchanged; for string types Win32 expects it to count the
        // terminating null.
        return done(RegSetValueExA(to_hkey(key), name.empty() ? nullptr : z(name).c_str(), 0, type,
                                   static_cast<const BYTE*>(data), size));
    }

    std::uint32_t delete_value(hkey_t key, std::string_view name) override
    {
        return done(RegDeleteValueA(to_hkey(key), name.empty() ? nullptr : z(name).c_str()));
    }

    std::uint32_t enum_key(hkey_t key, std::uint32_t index, char* name, std::uint32_t* name_size) override
    {
        // In, the count includes room for the terminating null; out, it does not. "Setup" read
        // into 16 characters goes in as 16 and comes back as 5, so a loop over the index must set
        // the capacity again before each call.
        DWORD n = name_size ? *name_size : 0;
        LONG r = RegEnumKeyExA(to_hkey(key), index, name, &n, nullptr, nullptr, nullptr, nullptr);
        if (name_size && r == ERROR_SUCCESS)
            *name_size = n;
        return done(r);
    }

    std::uint32_t enum_value(hkey_t key, std::uint32_t index, char* name, std::uint32_t* name_size,
                             std::uint32_t* type, void* data, std::uint32_t* size) override
    {
        DWORD n = name_size ? *name_size : 0;
        DWORD t = 0;
        DWORD s = size ? *size : 0;
        LONG r = RegEnumValueA(to_hkey(key), index, name, &n, nullptr, &t, static_cast<BYTE*>(data),
                               size ? &s : nullptr);
        // Type and data size are also handed back for ERROR_MORE_DATA, the name length only on
        // success, so after a failure *name_size still holds the capacity.
        if (r == ERROR_SUCCESS || r == ERROR_MORE_DATA) {
            if (name_size && r == ERROR_SUCCESS)
                *name_size = n;
            if (type)
                *type = t;
            if (size)
                *size = s;
        }
        return done(r);
    }

    std::uint32_t delete_key(hkey_t key, std::string_view sub_key) override
    {
        // On the NT family this call refuses a key that still has subkeys; they have to be deleted
        // first.
        return done(RegDeleteKeyA(to_hkey(key), z(sub_key).c_str()));
    }

    std::uint32_t flush_key(hkey_t key) override { return done(RegFlushKey(to_hkey(key))); }

    std::uint32_t key_name(hkey_t key, std::string& name) override
    {
        // Cleared first, so that every error return leaves the name empty.
        name.clear();
        if (is_predefined_key(key))
            return done(ERROR_INVALID_HANDLE);
        // NtQueryKey's KeyNameInformation (3): a ULONG byte count, then the
        // name in UTF-16. Looked up at run time: the 9x family has none.
        using query_t = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
        // Takes no reference on the library, so there is nothing to free on any of the ways out.
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        auto query = ntdll ? reinterpret_cast<query_t>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryKey")))
                           : nullptr;
        if (!query)
            return done(ERROR_NOT_SUPPORTED);
        std::string buffer(1024, '\0');
        for (;;) {
            ULONG needed = 0;
            LONG status = query(to_hkey(key), 3, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
            constexpr LONG buffer_overflow = static_cast<LONG>(0x80000005), buffer_too_small = static_cast<LONG>(0xC0000023);
            // Repeats only when the size asked for is larger than the buffer, so each round grows
            // it and the loop ends; requests of 1 MiB and more are refused. A name needing 1500
            // bytes fails at 1024 and is read in the second round. Any other nonzero status ends
            // as an invalid handle.
            if ((status == buffer_overflow || status == buffer_too_small) && needed > buffer.size() &&
                needed < 0x100000) {
                buffer.assign(needed, '\0');
                continue;
            }
            if (status != 0)
                return done(ERROR_INVALID_HANDLE);
            break;
        }
        ULONG bytes = 0;
        std::memcpy(&bytes, buffer.data(), sizeof bytes);
        // Keeps the copy inside the buffer whatever the count says: with 1024 bytes, at most 1020
        // can follow the 4-byte count.
        bytes = std::min<ULONG>(bytes, static_cast<ULONG>(buffer.size() - sizeof bytes));
        std::wstring wide(bytes / 2, L'\0');
        std::memcpy(wide.data(), buffer.data() + sizeof bytes, wide.size() * 2);
        // The first call only measures, the second converts. The length is given explicitly, so no
        // terminating null is counted or ends up in the name.
        int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
        name.assign(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
        if (n > 0)
            WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), name.data(), n, nullptr, nullptr);
        return done(ERROR_SUCCESS);
    }
};

} // namespace

Registry& Registry::real()
{
    // Built on the first call and kept until the program ends; callers borrow it and must not
    // delete it.
    static Win32Registry instance;
    return instance;
}

} // namespace platform
