// The only door to the operating system. Everything above sees Windows
// semantics; win32/ calls the real API, posix/ gives it a Wine-like meaning.
#pragma once

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/ui.h"

#include <string_view>

namespace platform {

// ASCII letters without case, every other byte as it is: how names of
// files, registry roots and locales are matched.
inline bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace platform
