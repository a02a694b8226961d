// Path macros: "TARGETDIR:/data/x.dat" and the like, a name, a colon and a
// slash at the start of a path, turned into the real directory on the
// user's machine. The places that only the driver knows (the install
// directory, its own executable, the owner window and the script's texts)
// come in a context that the driver fills, so the engines below it can
// expand their paths without reaching up.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui.h"

namespace macros {

struct macro_context_t {
    std::string install_dir;     // "TARGETDIR:\"; empty while unknown
    std::string executable_path; // the patcher's own file: "SRCDIR:\" is its directory, "ZIPDIR:\" the file itself
    platform::window_t owner = nullptr; // owns the insert-CD prompt (the status dialog)
    // The script's text of a key ("szInsertCD", "szInformation"), none when
    // the script has none; asked again each time. May be null: no texts.
    const char* (*text)(const char* key) = nullptr;
};

// The macros, in the order they are compared.
inline constexpr const char* macro_names[] = {
    "TARGETDIR:\\", "SRCDIR:\\", "ZIPDIR:\\", "WINDIR:\\", "SYSDIR:\\", "PROGRAM_FILES_DIR:\\",
    "START_MENU_PROGRAMS_DIR:\\", "START_MENU_DIR:\\", "DESKTOP:\\", "FONTS:\\", "SENDTO:\\", "STARTUP:\\",
    "TEMP:\\", "CDDIR:\\", "NOINSERT_CDDIR:\\",
};

// Expands `input`, whose "/" are first turned into "\" in place. A path
// without a root is put below `base` (none: it comes back as it is); a root
// that is no macro, or a macro whose directory is empty, leaves the path as
// it is. Returns 1, except: the CD macros give 0 when no CD-ROM drive holds
// the file (after the prompt's Cancel for "CDDIR:\"), and a result of 260
// characters or more is refused with 0 and an empty output.
int expand_path(const macro_context_t& context, std::string& input, std::string& output,
                const char* base = nullptr);

// The Program Files directory: the registry's "ProgramFilesDir", else the
// Windows directory's root followed by "Program Files".
std::optional<std::string> program_files_dir();

// "SRCDIR:\": the executable's path cut at its last backslash, which stays
// when it is the one after the drive (C:\patch.exe gives C:\).
std::string executable_directory(std::string_view executable_path);

} // namespace macros
