// Pieces shared by the engine's own files.
#pragma once

#include "archive/archive.h"

#include <optional>
#include <string>
#include <string_view>

namespace archive::detail {

// Moves an entry's finished scratch file over its target (or, with the
// target in use, under the restart-time substitute). The entry's status.
std::uint32_t commit_output(const std::string& scratch, const std::string& target);
// Whether the path ends with a backslash (a directory entry's target).
bool ends_with_backslash(std::string_view path);
// The directory part of a path (a root keeps its backslash).
std::string directory_part(std::string_view path);
std::optional<std::string> restart_substitute(std::string_view target);

} // namespace archive::detail
