// Product location's three attempts, private to the driver and its tests.
// Each returns the product's executable path when the product is found,
// else none; the buffers it fills are the run state's.
#pragma once

#include <optional>
#include <string>

namespace driver {

// The executable path of the command-line attempt is a text of 520 bytes.
inline constexpr std::size_t max_joined_chars = 519;

// The directory from "-here" (then `start_directory`) or from the first word
// of the command line that names an existing directory, holding `exe_name`.
// The log path becomes that directory joined with `log_name`, or empty.
std::optional<std::string> locate_from_command_line(const char* command_line, const std::string& start_directory,
                                                    std::string& directory, const char* exe_name,
                                                    const char* log_name, std::string& log);

// HKLM\SOFTWARE\<game_key>: its "EXE" (else the script's "szRegProductKey")
// names the App Paths entry, whose default value is the executable and whose
// "Path" the install directory.
std::optional<std::string> locate_from_game_key(const char* game_key, std::string& directory);

// The product's Uninstall entry: "EXE" is the executable; the argument of
// "UninstallString" is the install log, two levels below the install
// directory.
std::optional<std::string> locate_from_uninstall_key(const char* uninstall_key, std::string& directory,
                                                     std::string& log);

} // namespace driver
