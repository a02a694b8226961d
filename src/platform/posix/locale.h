// The system language of a Linux session, as a Windows language identifier.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::posix {

// From LC_ALL, then LC_MESSAGES, then LANG; English (United States) for
// "C", "POSIX" and anything unknown.
std::uint32_t lcid_from_environment();
// The identifier of one locale name such as "de_AT.UTF-8".
std::uint32_t lcid_from_locale(std::string_view locale);

} // namespace platform::posix
