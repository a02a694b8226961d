// Windows wildcard matching for directory listings.
#pragma once

#include <string_view>

namespace platform::posix {

bool has_wildcards(std::string_view mask);
// "*" any run, "?" one character, ASCII case ignored; a name without a dot
// also matches as if it ended in "." (so "*.*" and "name.*" match "name").
bool wildcard_match(std::string_view mask, std::string_view name);
int compare_nocase(std::string_view a, std::string_view b);

} // namespace platform::posix
