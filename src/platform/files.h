// Files and directories, in Windows terms: paths are Windows paths in the
// ANSI code page, errors are Win32 error numbers, share modes are enforced.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/service.h"

namespace platform {

// Win32 error numbers that the core tests for.
enum : std::uint32_t {
    error_success = 0,
    error_file_not_found = 2,
    error_path_not_found = 3,
    error_access_denied = 5,
    error_invalid_handle = 6,
    error_not_enough_memory = 8,
    error_no_more_files = 18,
    error_write_protect = 19,
    error_not_ready = 21,
    error_sharing_violation = 32,
    error_lock_violation = 33,
    error_handle_eof = 38,
    error_not_supported = 50,
    error_file_exists = 80,
    error_invalid_parameter = 87,
    error_disk_full = 112,
    error_invalid_name = 123,
    error_dir_not_empty = 145,
    error_already_exists = 183,
    error_filename_exceed_range = 206,
};

// The error of the calling thread's last failed platform call (GetLastError).
std::uint32_t last_error();
void set_last_error(std::uint32_t error);

// File attribute bits, as Windows numbers them.
enum : std::uint32_t {
    attr_readonly = 0x01,
    attr_hidden = 0x02,
    attr_system = 0x04,
    attr_directory = 0x10,
    attr_archive = 0x20,
    attr_normal = 0x80,
    attr_temporary = 0x100,
    // A symbolic link (or junction): the directory bit says what it points
    // to; removing it removes the link, never what it points to.
    attr_reparse_point = 0x400,
    invalid_attributes = 0xFFFFFFFFu,
};

enum access_t : std::uint32_t { access_read = 1, access_write = 2, access_read_write = 3 };
enum share_t : std::uint32_t { share_none = 0, share_read = 1, share_write = 2, share_delete = 4 };
// The creation dispositions, numbered as CreateFileA's.
enum disposition_t : std::uint32_t {
    create_new = 1,
    create_always = 2,
    open_existing = 3,
    open_always = 4,
    truncate_existing = 5,
};
enum seek_t : std::uint32_t { seek_begin = 0, seek_current = 1, seek_end = 2 };

// A point in time as a FILETIME: 100 ns units since 1601-01-01 UTC.
using file_time_t = std::uint64_t;

// What an open file is, whatever name reached it: the volume and the file's
// number on it (GetFileInformationByHandle's serial number and index).
struct file_identity_t {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const file_identity_t&) const = default;
};

class File {
public:
    virtual ~File() = default;
    // Reads up to n bytes; `got` receives how many (0 at the end). False on error.
    virtual bool read(void* buffer, std::uint32_t n, std::uint32_t& got) = 0;
    // Writes n bytes; `put` receives how many were written. False on error.
    virtual bool write(const void* buffer, std::uint32_t n, std::uint32_t& put) = 0;
    // Moves the file pointer; returns the new position, or -1 on error.
    virtual std::int64_t seek(std::int64_t offset, seek_t from) = 0;
    // The file's size, or -1 on error.
    virtual std::int64_t size() = 0;
    // Cuts or extends the file at the current position.
    virtual bool set_end() = 0;
    virtual bool flush() = 0;
    // Any of the three may be null when not wanted; 0 means unchanged on set.
    virtual bool get_times(file_time_t* creation, file_time_t* access, file_time_t* write) = 0;
    virtual bool set_times(const file_time_t* creation, const file_time_t* access, const file_time_t* write) = 0;
    // The file's identity; false where the system cannot tell it.
    virtual bool identity(file_identity_t& out)
    {
        (void)out;
        set_last_error(error_not_supported);
        return false;
    }
};
using file_ptr = std::unique_ptr<File>;

// One directory entry, as FindFirstFileA reports it.
struct find_data_t {
    std::uint32_t attributes = 0;
    file_time_t creation_time = 0;
    file_time_t access_time = 0;
    file_time_t write_time = 0;
    std::uint64_t size = 0;
    std::string name;       // the stored (long) name
    std::string short_name; // the 8.3 alias, empty when the system keeps none
};

class Finder {
public:
    virtual ~Finder() = default;
    // The next match, false (with error_no_more_files) at the end.
    virtual bool next(find_data_t& data) = 0;
};
using finder_ptr = std::unique_ptr<Finder>;

class Files {
public:
    virtual ~Files() = default;
    static Files& real();

    // CreateFileA: null with last_error() set on failure.
    virtual file_ptr open(std::string_view path, std::uint32_t access, std::uint32_t share,
                          disposition_t disposition, std::uint32_t attributes = attr_normal) = 0;
    // FindFirstFileA with Windows wildcard semantics in the last component;
    // null (error_file_not_found and the like) when nothing matches.
    virtual finder_ptr find_first(std::string_view pattern, find_data_t& first) = 0;
    virtual std::uint32_t get_attributes(std::string_view path) = 0;
    // What stands at `path`: invalid_attributes for nothing, else
    // attr_directory, attr_reparse_point (with attr_directory for a link
    // that leads to one) or attr_normal, and no other bit. For the many
    // callers that ask only that, where the other bits cost more to learn.
    virtual std::uint32_t get_kind(std::string_view path)
    {
        std::uint32_t a = get_attributes(path);
        return a == invalid_attributes ? a
               : (a & (attr_directory | attr_reparse_point)) ? a & (attr_directory | attr_reparse_point)
                                                              : attr_normal;
    }
    virtual bool set_attributes(std::string_view path, std::uint32_t attributes) = 0;
    virtual bool delete_file(std::string_view path) = 0;
    virtual bool create_directory(std::string_view path) = 0;
    virtual bool remove_directory(std::string_view path) = 0;
    // Whether this user may add names to the directory at `path` and take
    // them away (create, move into, delete in it), asked without changing
    // anything: false (error_access_denied) for a directory that is
    // immutable or whose permissions refuse it. Where the system cannot
    // tell, true.
    virtual bool takes_new_names(std::string_view path)
    {
        (void)path;
        return true;
    }
    // MoveFileExA without the restart-time flag; `replace` overwrites a file.
    virtual bool move_file(std::string_view from, std::string_view to, bool replace) = 0;
    // CopyFileA: contents, attributes and last-write time (and on Linux the
    // permission bits, so a copied executable still runs).
    virtual bool copy_file(std::string_view from, std::string_view to, bool fail_if_exists) = 0;
    // GetFullPathNameA: the absolute, lexically resolved form of a path.
    virtual bool full_path(std::string_view path, std::string& out) = 0;
    // GetShortPathNameA: the 8.3 form where the system keeps one, else the
    // path as stored. False when the path does not exist.
    virtual bool short_path(std::string_view path, std::string& out) = 0;
    // MoveFileExA with MOVEFILE_DELAY_UNTIL_REBOOT: `from` is moved onto
    // `to` (or deleted, for an empty `to`) when the system next starts; with
    // `replace` (MOVEFILE_REPLACE_EXISTING as well) the move takes the place
    // of an existing `to` in one step. Registrations are carried out in the
    // order they were made.
    virtual bool move_at_restart(std::string_view from, std::string_view to, bool replace)
    {
        set_last_error(error_not_supported);
        return false;
    }
    // CreateHardLinkA: a second name `link` for the existing file `existing`
    // (same content, time stamps and attributes, no copy); false where the
    // volume keeps no such names or `link` exists.
    virtual bool create_hard_link(std::string_view link, std::string_view existing)
    {
        (void)link;
        (void)existing;
        set_last_error(error_not_supported);
        return false;
    }
    // Makes the names in the directory at `path` (a rename, a new file)
    // durable. Windows keeps a directory's names with the file they name
    // (a flushed file flushes them); on Linux the directory is synced.
    virtual bool flush_directory(std::string_view path)
    {
        (void)path;
        return true;
    }
    // A folder's own last write time, which every name made or taken away
    // in it changes: read and set again so that a rollback leaves the folder
    // as it was. False with error_not_supported where the system cannot
    // open a folder for it (the 9x family).
    virtual bool get_directory_time(std::string_view path, file_time_t& write)
    {
        (void)path;
        (void)write;
        set_last_error(error_not_supported);
        return false;
    }
    virtual bool set_directory_time(std::string_view path, file_time_t write)
    {
        (void)path;
        (void)write;
        set_last_error(error_not_supported);
        return false;
    }
    // A new file for writing that has no name yet, in the directory where
    // `path` would be: no other open can reach it, and it is gone when it is
    // closed unnamed, so that a file written this way is seen by others
    // complete or not at all. Null with error_not_supported where the system
    // keeps no such files (a named work file does instead), with
    // error_path_not_found where the directory is missing.
    virtual file_ptr create_unnamed(std::string_view path)
    {
        (void)path;
        set_last_error(error_not_supported);
        return nullptr;
    }
    // Gives a file of create_unnamed the name `path` and closes it, where
    // nothing of that name (in any case) exists. Otherwise false with the
    // file still open and unnamed: error_file_exists when the name is taken.
    virtual bool name_unnamed(file_ptr& file, std::string_view path)
    {
        (void)file;
        (void)path;
        set_last_error(error_not_supported);
        return false;
    }
};

inline Files& files() { return Service<Files>::get(); }

// A path as the user typed it on a command line, in its Windows form. On
// Linux a host path ("/home/u/Games") becomes its Z: form; Windows paths
// pass unchanged.
std::string path_from_command_line(std::string_view arg);
// The form in which to show a Windows path to the user: on Linux a Z: path
// is shown as the host path it stands for; everything else as it is.
std::string path_for_display(std::string_view windows_path);

// Makes standard output carry bytes unchanged (Windows' C runtime would
// otherwise turn LF into CR LF); nothing to do on Linux.
void use_binary_stdout();
// Whether standard output is a terminal (a console), where lines of
// progress are worth showing as each one comes rather than in blocks.
bool stdout_is_terminal();

// Convenience: whole-file helpers over the service, used by tools and tests.
bool read_whole_file(std::string_view path, std::string& out);
bool write_whole_file(std::string_view path, std::string_view data);
// Copies the rest of `from` to `to` in 64 KiB steps; false on any error.
bool copy_stream(File& from, File& to);
inline bool file_exists(std::string_view path)
{
    std::uint32_t a = files().get_kind(path);
    return a != invalid_attributes && !(a & attr_directory);
}
inline bool directory_exists(std::string_view path)
{
    std::uint32_t a = files().get_kind(path);
    return a != invalid_attributes && (a & attr_directory);
}

} // namespace platform
