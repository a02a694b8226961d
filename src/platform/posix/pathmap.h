// How Windows paths meet the host's file system, the way Wine does it:
// drive letters stand for host directories (C: for the prefix's drive_c,
// Z: for /, others from the prefix's dosdevices links), and each component
// is looked up case-insensitively, exact match first.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::posix {

// The Wine prefix: $WINEPREFIX, or ~/.wine when unset.
std::string wine_prefix();

// The host directory that drive `letter` stands for; nullopt when unmapped.
std::optional<std::string> drive_host_dir(char letter);

// The absolute Windows form of `path`: separators made backslashes, a
// relative path put after the current directory, "." and ".." resolved.
// Empty for a path that cannot be made absolute.
std::string absolute_windows_path(std::string_view path);

struct host_path_t {
    std::string path;  // host path; components that exist carry their stored names
    bool exists = false;
    bool parent_exists = false;
    // The lstat of `path` made while looking it up, when one was made and
    // found it: callers need not ask again.
    bool have_lstat = false;
    struct stat lstat_data {};
};

class name_lookup_t;

// The host path of a Windows path; nullopt when its drive is unmapped or it
// names a network share.
std::optional<host_path_t> to_host(std::string_view windows_path);
// The same within a lookup already begun: calls that resolve two paths
// bring the layer's view up to date once for both.
std::optional<host_path_t> to_host(std::string_view windows_path, name_lookup_t& lookup);

// The Windows form of an absolute host path: under drive_c it is C:,
// anything else is Z:.
std::string to_windows(std::string_view host_path);

} // namespace platform::posix
