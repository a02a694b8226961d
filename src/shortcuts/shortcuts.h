// The shortcuts a patch script describes: the "start_menu" tree of folders,
// each listing by number the "shortcut" entries to make in it. A shortcut
// to a file opens the launcher "slaunch.exe" in the product's "uninstall"
// folder with the real target on its command line; one to an "http://"
// address becomes an internet shortcut.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "install/install.h"
#include "ldl/ldl.h"
#include "macros/macros.h"

namespace shortcuts {

// Walks "start_menu" of `script` and makes its folders and shortcuts
// through `context`; `install_log` (the product's log, may be empty) is
// what an "UNINSTALL" shortcut hands the uninstaller. Nothing is reported
// from here: missing blocks, keys and labels skip their entry, and the
// install engine reports a folder or link it cannot make.
void create_shortcuts(const ldl_t* script, install::install_context_t* context, const char* install_log,
                      const macros::macro_context_t& macros);

// The launcher's command line: "/e:", "/o:", "/n:", "/w:" items for the
// values that are present, each quoted, with a backslash before every
// quote and backslash of the value, so that no value can end its item or
// add one. None when it would be 520 characters or more.
inline constexpr std::size_t max_command_line = 519;
std::optional<std::string> launcher_command_line(const char* file, const char* options, const char* insert_cd,
                                                 const char* working_directory);

// Whether a shortcut's label can be a file name in its folder: one plain
// name, no separator, drive, "." or "..", device name or character that
// file names cannot hold.
bool safe_label(std::string_view label);
// Whether a block's "dir" keeps its folder where it belongs: a relative
// folder of plain names (no "." or "..", no device name), or one below a
// path macro; a bare drive or network path is refused.
bool safe_folder(std::string_view dir);

// The Internet-shortcut writer: "label.url" in the shortcut folder, made
// and registered through `context`, written in measuring mode too.
void write_internet_shortcut(install::install_context_t* context, const char* folder, const char* label,
                             const char* address);

} // namespace shortcuts
