// Version resources through the version API itself.
#include "platform/version.h"

#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

bool file_version(std::string_view path, file_version_t& out)
{
    std::string p(path);
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(p.c_str(), &handle);
    if (size == 0)
        return false;
    std::vector<char> block;
    try {
        block.resize(size);
    } catch (const std::exception&) { // a size that cannot be had: no version
        return false;
    }
    if (!GetFileVersionInfoA(p.c_str(), 0, size, block.data()))
        return false;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    char root[] = "\\";
    // A root value shorter than the record is not one (the API still
    // answers with its address).
    if (!VerQueryValueA(block.data(), root, reinterpret_cast<void**>(&fixed), &len) || !fixed ||
        len < sizeof(VS_FIXEDFILEINFO))
        return false;
    out.ms = fixed->dwFileVersionMS;
    out.ls = fixed->dwFileVersionLS;
    return true;
}

} // namespace platform
