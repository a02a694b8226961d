// File-system utilities: path strings, scratch names, drive and system
// queries, disk-space accounting. Paths are Windows paths in the ANSI code
// page; every scan steps over a two-byte character as a whole.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/files.h"
#include "platform/path_limit.h"
#include "platform/threads.h"

namespace fsutil {

inline constexpr std::size_t npos = std::string_view::npos;

// --- path strings ------------------------------------------------------------

// Position just after the root (C:\, TARGETDIR:\, \\server\share\), or npos
// when the path has none.
std::size_t path_root_end(std::string_view path);
// True when the path is exactly its root.
bool path_is_root(std::string_view path);
// Position of the first of the backslashes that end the path, or its end.
std::size_t path_trailing_backslashes(std::string_view path);
// Where to cut the path to get its directory. With `is_directory`, a path
// naming an existing directory is its own directory.
std::size_t path_directory_cut(std::string_view path, bool is_directory);
// The directory of a path: up to its last backslash, a root keeping its
// backslash ("C:\x" gives "C:\"); empty for a path without one.
std::string_view path_directory(std::string_view path);
// False when the last component is "." or "..".
bool path_is_ordinary_name(std::string_view path);
// The last component: the text after the last backslash, the whole path
// without one.
std::string_view path_last_component(std::string_view path);
// Lexical normalisation, in place: "." and ".." resolved below the root,
// runs of backslashes folded, the bytes "*/:<>?| and the double quote
// dropped from components, trailing backslashes removed.
std::string& path_normalise(std::string& path);
// The long-name form, in place: each component replaced by the name the file
// system stores. A path that does not exist stays as it was. When the result
// does not fit `buffer_size` bytes, the path is unchanged, `needed` receives
// the size it would need (terminator included) and the result is false.
bool path_long_name(std::string& path, std::size_t buffer_size = platform::path_buffer_size, std::size_t* needed = nullptr);

// --- scratch names -------------------------------------------------------------

// Makes and reserves (creates empty) a name "<dir>\<8 hex digits><suffix>" in
// `dir` (the system temporary folder for none). `extension`: none gives
// ".tmp", "" no suffix, ".x" itself, "x" ".x". The name is cut to
// `buffer_size` - 1 characters. False when the directory cannot be written.
bool make_scratch_file(const char* dir, const char* extension, std::string& name, std::size_t buffer_size = platform::path_buffer_size);
// The same into a fresh string; nullopt on failure. The caller deletes the file.
std::optional<std::string> scratch_file_copy(const char* dir, const char* extension);
std::optional<std::string> temp_scratch_file();

// A work file beside `target`: where a file is written whole before it is
// moved over the target, so that a run cut short at any moment leaves the
// target as it was. The name has the scratch form, eight hexadecimal digits
// and an extension, with digits drawn from the target's name (compared
// without case) and the extension ".part", so that it is recognisable as a
// work file of this system for that target: one that a killed run left
// behind, and that no one holds open, is removed when the same target is
// next written. The file is created, and held open for writing in *file
// when given; none when the target's directory cannot take it.
inline constexpr const char* work_file_extension = ".part";
std::optional<std::string> create_work_file(std::string_view target, platform::file_ptr* file = nullptr);
// The same name given to a file of Files::create_unnamed (closed once
// named), for a target that another file holds already.
std::optional<std::string> name_work_file(std::string_view target, platform::file_ptr& file);
// Removes the work files of `target` that a run cut short left (those no
// one holds open), in the order a claim tries their names, up to the first
// name that is free. False when one stands and cannot be removed.
bool remove_left_work_files(std::string_view target);

// --- drive and system queries ------------------------------------------------------

// The drive type of the path's root (platform::drive_* numbers); 1 for a
// path without a root. Drive letters are answered from a process-wide cache.
std::uint32_t drive_type(std::string_view path);
// Free bytes available to the caller (selector 1) or the drive's total size
// (selector 0): the low 32 bits, the high ones in `high` when given. Without
// `high`, a count of 4 GiB or more gives 0xFFFFFFFF.
std::uint32_t free_space(std::string_view path, std::uint32_t* high, int selector);
std::uint32_t free_bytes(std::string_view path, std::uint32_t* high);
// The bytes free to the caller on the volume that holds `directory` (not
// only its drive's root: a folder may lie on a volume of its own). False
// when the volume does not say.
bool volume_free_bytes(std::string_view directory, std::uint64_t& free);
// The platform identifier (platform::platform_*).
std::uint32_t platform_id();
// Low 32 bits of the size of the file (first match of a pattern); 0 when none.
std::uint32_t file_size(std::string_view path);

// --- disk-space accounting -------------------------------------------------------------

// The allocation unit of the path's drive, never 0; cached per drive letter.
std::uint32_t drive_cluster_size(std::string_view path);
// The disk space a file of `size` bytes takes: whole units plus 400 bytes.
std::uint32_t disk_usage(std::uint32_t size, std::uint32_t unit);
// Windows 98 and its successors of the 9x family.
bool is_win98_family();

// --- file versions and times -------------------------------------------------------------

// The version text of a file: "%d.%d.%d.%d" from its version resource, "0"
// when the file does not exist. Copied into `buffer`, cut to *size - 1 and
// terminated; when the text does not fit, *size receives its length + 1.
// Returns the buffer, or null when the file has no readable version resource.
char* file_version_text(std::string_view path, char* buffer, std::uint32_t* size);
// The same as a new string; nullopt for no version resource.
std::optional<std::string> file_version_copy(std::string_view path);
// The ordering of files' version resources for the update-by-version rule
// (null for none): the dotted numbers compared one by one as numbers, -1, 0
// or 1 as A is older, equal or newer; -2 when both are none. A missing file
// ("0") is older than a file without version resource, which equals any
// version. Script and registry versions use driver::version_compare.
int compare_version_texts(const char* a, const char* b);
int compare_file_versions(std::string_view a, std::string_view b);
// Whether a file's version can be learnt: true for a missing file or one
// that can be opened for reading; false for one that stands there but
// cannot be read (another program holds it open without sharing, or the
// user may not read it), whose "no version resource" would be a guess.
bool file_version_readable(std::string_view path);
// The last-write time (FILETIME units); 0 when it cannot be read.
std::uint64_t last_write_time(std::string_view path);
// -1, 0 or 1 as A's last-write time is earlier than, equal to or later than B's.
int compare_file_times(std::string_view a, std::string_view b);

// --- destination check, make-room and removal ---------------------------------------

// Answers of destination_check and make_room.
enum dest_state_t : std::uint32_t {
    dest_blocked = 0,     // cannot be written / the way cannot be cleared
    dest_creatable = 1,   // can be created / nothing was in the way
    dest_writable = 2,    // can be overwritten now / something was removed
    dest_at_restart = 3,  // in use, replaceable at the next start of Windows
};

// Whether an absolute path can be written: as a file, or with `directory`
// as a directory that can hold new files. Leaves the disk as it found it.
std::uint32_t destination_check(std::string_view path, bool directory);
// The same for a file target whose attributes the caller has just read
// (`attributes`; invalid_attributes when nothing stood there): the lookup
// is not made again.
std::uint32_t destination_check(std::string_view path, std::uint32_t attributes);
// The simpler check of a single file: 0, 1 or 3. `attributes` are the
// file's attributes when the caller has them.
std::uint32_t in_use_check(std::string_view path, std::optional<std::uint32_t> attributes = std::nullopt);

// The restart-time deletion that file removal hands a file in use to,
// lent by the caller with the call (the install engine's
// install::restart_deleter()): true when the deletion is registered
// (measuring: could be). A removal whose deletion is not registered fails.
// An empty one (no `remove`) defers nothing: such a removal fails too.
struct restart_deleter_t {
    bool (*remove)(void* context, std::string_view target, bool perform) = nullptr;
    void* context = nullptr; // handed back to `remove`
};

// Called in measuring mode before and after a removal: the path, the go-on
// flag (clear it to skip the removal), the bytes removed, the context.
using make_room_fn = void (*)(std::string_view path, std::uint32_t& go_on, std::uint32_t bytes, void* context);
// Clears whatever stands where a file or (with `directory`) a directory
// must go; what is in use is handed to `deleter`. Measuring (perform false)
// changes nothing on disk.
std::uint32_t make_room(std::string_view path, bool directory, make_room_fn callback, void* context, bool perform,
                        const restart_deleter_t& deleter = {});

// Deletes a file or a whole tree, counting the low 32 bits of the sizes
// removed now and deferred to the next restart (either counter may be
// null). With `allow_deferral`, what is in use is handed to `deleter`
// (without one nothing is deferred). Measuring only counts. True on success.
bool remove_path(std::string_view path, bool allow_deferral, std::uint32_t* removed, std::uint32_t* deferred,
                 bool perform, const restart_deleter_t& deleter = {});

// --- progress record of transfers ---------------------------------------------------

// What a transfer (or a directory walk) hands its callback. The words the
// callback writes are atomic: a running transfer reads them on its own thread.
struct copy_progress_t {
    const char* source = "";
    const char* destination = "";
    std::uint32_t bytes = 0;
    std::atomic<std::uint32_t> cancel_word{0}; // the callback stores 1 to stop the copy
    std::atomic<std::uint32_t> pause_word{0};  // the callback stores 1 to hold the worker
    platform::Event* event = nullptr;                    // the progress event; none outside a copy
    std::uint32_t done = 0;                    // 1 in the final callback
    std::atomic<std::uint32_t> stop_before_start{0};
    std::uint8_t stalled = 0; // the last write call wrote nothing although bytes remained
};

// A transfer's callback. In progress callbacks a zero lowest byte of the
// answer stops the transfer; other answers are not used.
using copy_callback_t = std::uint32_t (*)(copy_progress_t& progress, void* user);

// --- directory chains --------------------------------------------------------------------

// Visits every component of `path` from the root down and reports each to
// the callback (the last with done = 1). A file standing where a directory
// must go is removed (measured only, without `create`); with `create`,
// missing directories are made. 1 on success, 0 on failure. `reported`
// names a folder of the path (or the path itself) whose components the
// caller needs no report of (an earlier walk reported them): while it is a
// folder still, they are neither looked up nor reported.
std::uint32_t walk_directory_chain(std::string_view path, copy_callback_t callback, void* context, bool create,
                                   std::string_view reported = {});

// --- threaded file copy -----------------------------------------------------------------

// Copies a file on a worker thread while this thread passes progress to the
// callback (may be null). Measuring (perform false) only reports the disk
// usage of the source, or of *known_size when given. 1 on success, 0 on
// failure.
std::uint32_t copy_file_threaded(std::string_view source, std::string_view destination, copy_callback_t callback,
                                 void* user, bool perform, const std::uint32_t* known_size = nullptr);

// Clears the process-wide drive-type and cluster caches. Tests use it to
// start from a first call again.
void reset_caches();

} // namespace fsutil
