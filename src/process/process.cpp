#include "process/process.h"

#include "platform/nocase.h"
#include "platform/process_list.h"
#include "platform/system.h"

#include <string>

namespace process {

bool path_matches(std::string_view path, std::string_view text, std::uint32_t exact)
{
    if (text.empty())
        return false;
    if (exact)
        return platform::equal_nocase(path, text);
    return platform::ends_with_nocase(path, text);
}

std::uint32_t is_process_running(std::string_view text, std::uint32_t exact)
{
    if (text.empty())
        return 0;
    platform::os_version_t version;
    std::uint32_t family = platform::sys().os_version(version) && version.platform_id == platform::platform_nt
                               ? platform::platform_nt
                               : platform::platform_win9x;
    // The list may show a program by another path than the one it was
    // asked by (a path through a link, on Linux): either counts.
    std::string listed = exact ? platform::process_list().listed_path(text) : std::string(text);
    auto matches = [&](std::string_view path) {
        return path_matches(path, text, exact) || (listed != text && path_matches(path, listed, exact));
    };
    return platform::process_list().search(family, matches) == platform::process_found ? 1 : 0;
}

} // namespace process
