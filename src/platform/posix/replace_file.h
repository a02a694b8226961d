// Writing a whole small file so that a run cut short at any moment leaves
// either the old file or the new one: the bytes go to a work file beside
// it, which then takes its place. The old file's permission bits and DOS
// attributes carry over; a symbolic link at the path is replaced, never
// followed, so a link planted there cannot send the write elsewhere.
#pragma once

#include <string_view>

namespace platform::posix {

// False with the Win32 error set when the file cannot be written (its
// directory missing, no right to write there); the old file is then as it was.
bool replace_file(std::string_view windows_path, std::string_view data);
// Removes the work files that replacements of the file cut short by a kill
// left beside it (".NAME." and six characters); false when one stays.
bool remove_left_replacements(std::string_view windows_path);

} // namespace platform::posix
