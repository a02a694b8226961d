// Case-insensitive names in host directories, at a cost that does not grow
// with the directory: the layer keeps the names of the directories it works
// in, folded, and the kernel tells it of every change to them (inotify), its
// own and other processes' alike. docs/linux-files.md explains why an answer
// can be trusted.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::posix {

struct stored_name_t {
    std::string name;
    bool have_lstat = false; // the lstat that proved it exists, when one was made
    struct stat lstat_data {};
};

// What the names kept of a directory say of one name.
struct kept_name_t {
    enum state_t {
        not_kept, // the directory's names are not kept: only the directory can tell
        absent,   // they are kept, and none of them is the name
        present,  // they are kept, and `stored` is the name as it is there
    };
    state_t state = not_kept;
    stored_name_t stored; // when present
};

// One path lookup. Made at its start, it brings the layer's view up to date:
// every answer it gives reflects each change that finished before it was
// made, whichever process made it.
class name_lookup_t {
public:
    name_lookup_t();
    name_lookup_t(const name_lookup_t&) = delete;
    name_lookup_t& operator=(const name_lookup_t&) = delete;

    // The stored name in host directory `dir` equal to `name` with ASCII
    // letters folded (the exact spelling is one of them); nullopt when none.
    // `dir_stat` is what the caller knows of `dir` (may be null).
    std::optional<stored_name_t> find(const std::string& dir, const struct stat* dir_stat, std::string_view name);

    // The same from the names kept of `dir` (whose stat is `dir_stat`), the
    // exact spelling first, when they are kept; not_kept when they are not
    // (then find() lists the directory and keeps them).
    kept_name_t find_kept(const std::string& dir, const struct stat& dir_stat, std::string_view name);

    // The target of the drive link `letter` in the prefix's dosdevices
    // directory, as readlink gives it; nullopt when there is none.
    std::optional<std::string> drive_link(const std::string& prefix, char letter);

    // lstat of a directory, made once in this lookup: a call that resolves
    // two paths in one directory asks for it once.
    bool lstat_directory(const std::string& path, struct stat& st);

private:
    void* index_; // the index brought up to date, or null: list every directory
    std::string seen_dir_;
    struct stat seen_st_ {};
};

struct name_index_stats_t {
    std::size_t directories = 0; // directories whose names are kept
    std::size_t names = 0;
    std::size_t bytes = 0;       // memory the kept names take
    std::size_t watches = 0;     // kernel watches held
    std::uint64_t listings = 0;  // whole directory listings made, ever
    bool active = false;         // false: every lookup lists its directory
};
name_index_stats_t name_index_stats();

struct name_index_limits_t {
    std::size_t directories;
    std::size_t bytes;
};
name_index_limits_t name_index_limits();

// Adds the layer's watch (for the change notices it keeps names by) to the
// inotify instance `inotify_fd` on exactly the directory open as `dir_fd`;
// the watch descriptor, or -1. Safe to call again, from any thread, on a
// directory already watched: no change made meanwhile goes unreported.
int add_directory_watch(int inotify_fd, int dir_fd);

// Off: every case-insensitive lookup lists its directory, as without an
// index. For tests, which compare both ways.
void set_name_index_enabled(bool enabled);

} // namespace platform::posix
