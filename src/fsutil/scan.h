// Character-wise scans of ANSI paths, private to this folder.
#pragma once

#include "fsutil/fsutil.h"
#include "platform/platform.h"

namespace fsutil::detail {

inline std::size_t char_width(std::string_view s, std::size_t i)
{
    return platform::ansi_char_width(s, i);
}

using platform::equal_nocase;

// Ends of the components after the root: the positions of the backslashes
// that end them (one per run), and last the path's own end when it does not
// end in a backslash.
template <class Visit>
void for_each_component_end(std::string_view path, std::size_t root_end, Visit visit)
{
    bool in_name = false;
    for (std::size_t i = root_end; i < path.size(); i += char_width(path, i)) {
        if (path[i] == '\\') {
            if (in_name && !visit(i, false))
                return;
            in_name = false;
        } else {
            in_name = true;
        }
    }
    if (in_name)
        visit(path.size(), true);
}

// A path with a root as it stands; one without gets the current directory
// and a backslash in front.
inline std::string absolute(std::string_view path)
{
    if (path_root_end(path) != npos)
        return std::string(path);
    std::string cwd = platform::sys().current_directory();
    cwd.resize(path_trailing_backslashes(cwd));
    return cwd + "\\" + std::string(path);
}

} // namespace fsutil::detail
