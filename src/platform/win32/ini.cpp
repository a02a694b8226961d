/*
 * Reads and writes single values of INI files through the Win32 profile calls. Each call names its
 * file anew, so no state is kept between them. A failed write leaves its error in the platform
 * layer's last error.
 */
#include "platform/ini.h"
#include "platform/files.h"

#include <windows.h>

#include <string>
#include <vector>

namespace platform {
namespace {

class Win32Profiles final : public Profiles {
public:
    std::string get_string(std::string_view file, std::string_view section, std::string_view key,
                           std::string_view default_value, std::uint32_t size) override
    {
        // Without this, the fallback length size - 1 below would wrap around.
        if (size == 0)
            return {};
        std::vector<char> buffer(size, '\0');
        DWORD n = GetPrivateProfileStringA(std::string(section).c_str(), std::string(key).c_str(),
                                           std::string(default_value).c_str(), buffer.data(), size,
                                           std::string(file).c_str());
        // n leaves out the NUL, so a size of 8 yields at most 7 characters and a longer value is
        // cut.
        return std::string(buffer.data(), n < size ? n : size - 1);
    }

    bool write_string(std::string_view file, std::string_view section, std::string_view key,
                      std::string_view value) override
    {
        if (WritePrivateProfileStringA(std::string(section).c_str(), std::string(key).c_str(),
                                       std::string(value).c_str(), std::string(file).c_str()))
            return true;
        set_last_error(GetLastError());
        return false;
    }
};

} // namespace

Profiles& Profiles::real()
{
    static Win32Profiles instance;
    return instance;
}

} // namespace platform
