// INI files through the profile functions: the real GetPrivateProfileStringA
// and WritePrivateProfileStringA on Windows; on Linux the same model kept by
// this layer (profile_text.h says what it is).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/path_limit.h"
#include "platform/service.h"

namespace platform {

class Profiles {
public:
    virtual ~Profiles() = default;
    static Profiles& real();

    // GetPrivateProfileStringA with a section and a key: the value, or the
    // default when the file, the section or the key is missing, as a buffer
    // of `size` bytes receives it (at most size - 1 characters). A file name
    // without a directory lies in the Windows directory.
    virtual std::string get_string(std::string_view file, std::string_view section, std::string_view key,
                                   std::string_view default_value, std::uint32_t size = platform::path_buffer_size) = 0;
    // WritePrivateProfileStringA: sets the key, making the file, the section
    // or the key when missing. False (last_error() set) when the file cannot
    // be written; its directory is never made.
    virtual bool write_string(std::string_view file, std::string_view section, std::string_view key,
                              std::string_view value) = 0;
    // Removes the scratch copies that writes to `file` cut short by a kill
    // left beside it; false when one stays. Windows writes in place, so
    // there are none there.
    virtual bool remove_left_copies(std::string_view file)
    {
        (void)file;
        return true;
    }
};

inline Profiles& profiles() { return Service<Profiles>::get(); }

} // namespace platform
