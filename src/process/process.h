// Running-product detection: is a process running whose executable path
// equals, or ends with, a given text? The driver asks it before patching in
// forced mode and the waiting dialog asks it while it waits.
#pragma once

#include <cstdint>
#include <string_view>

namespace process {

// Whether an executable path answers `text`: exactly (`exact` non-zero) or
// as its end (0), ignoring the case of the letters A to Z. An empty text
// names no program and answers no path.
bool path_matches(std::string_view path, std::string_view text, std::uint32_t exact);

// 1 when a process runs whose executable path matches `text` in the mode,
// else 0, also when the system's process list cannot be read. The list
// comes from the interface of the platform family (NT when the version
// query says so, the 9x family otherwise and when it fails).
std::uint32_t is_process_running(std::string_view text, std::uint32_t exact);

} // namespace process
