// The patch driver: the run of one patch and the bound-archive locator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ui.h"

namespace driver {

// The process-wide record of one run. Later steps add their fields here.
struct run_state_t {
    std::string start_directory;   // working directory at start
    std::string executable_path;   // the patcher's own file, also the bound archive
    std::uint32_t archive_offset = 0;
    bool forced = false;
    platform::window_t background_window = nullptr;
    platform::window_t status_dialog = nullptr;
};

// The text shown when the executable carries no archive.
inline constexpr const char* no_archive_text = "No zip file bound to this executable";

// One patch run with a state the caller owns (tests look at it afterwards).
int patcher_run(const char* command_line, run_state_t& state);

enum bound_mode_t : int { bound_read = 0, bound_bind = 1 };

// Read mode: the offset of the archive bound to the executable at `path`, 0
// for none. Binding mode: stores the file's current size as that offset; 1
// when done, 0 when the file cannot be used. A PE executable keeps the offset
// in its file header's time-stamp field; an ELF executable in bytes 12 to 15
// of its identification (padding the loader ignores).
std::uint32_t find_bound_archive(std::string_view path, int mode);

enum executable_format_t { format_none, format_pe, format_elf };
// What kind of executable the file at `path` is, as the locator sees it.
executable_format_t executable_format(std::string_view path);

} // namespace driver

// The program's entry (platform/entry.h).
int patcher_main(const char* command_line);
