#include "platform/posix/locale.h"

#include <cstdlib>

namespace platform::posix {

std::uint32_t lcid_from_locale(std::string_view locale)
{
    // The full table arrives with language selection; English until then.
    (void)locale;
    return 0x0409;
}

std::uint32_t lcid_from_environment()
{
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v)
            return lcid_from_locale(v);
    }
    return 0x0409;
}

} // namespace platform::posix
