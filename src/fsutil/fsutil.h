// File-system utilities: path strings, scratch names, drive and system
// queries, disk-space accounting. Paths are Windows paths in the ANSI code
// page; every scan steps over a two-byte character as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fsutil {

inline constexpr std::size_t npos = std::string_view::npos;
// Path buffers of the design hold 260 bytes: 259 characters and the NUL.
inline constexpr std::size_t max_path = 260;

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
// False when the last component is "." or "..".
bool path_is_ordinary_name(std::string_view path);
// Lexical normalisation, in place: "." and ".." resolved below the root,
// runs of backslashes folded, the bytes "*/:<>?| and the double quote
// dropped from components, trailing backslashes removed.
std::string& path_normalise(std::string& path);
// The long-name form, in place: each component replaced by the name the file
// system stores. A path that does not exist stays as it was. When the result
// does not fit `buffer_size` bytes, the path is unchanged, `needed` receives
// the size it would need (terminator included) and the result is false.
bool path_long_name(std::string& path, std::size_t buffer_size = max_path, std::size_t* needed = nullptr);

// --- scratch names -------------------------------------------------------------

// Makes and reserves (creates empty) a name "<dir>\<8 hex digits><suffix>" in
// `dir` (the system temporary folder for none). `extension`: none gives
// ".tmp", "" no suffix, ".x" itself, "x" ".x". The name is cut to
// `buffer_size` - 1 characters. False when the directory cannot be written.
bool make_scratch_file(const char* dir, const char* extension, std::string& name, std::size_t buffer_size = max_path);
// The same into a fresh string; nullopt on failure. The caller deletes the file.
std::optional<std::string> scratch_file_copy(const char* dir, const char* extension);
std::optional<std::string> temp_scratch_file();

// --- drive and system queries ------------------------------------------------------

// The drive type of the path's root (platform::drive_* numbers); 1 for a
// path without a root. Drive letters are answered from a process-wide cache.
std::uint32_t drive_type(std::string_view path);
// Free bytes available to the caller (selector 1) or the drive's total size
// (selector 0): the low 32 bits, the high ones in `high` when given. Without
// `high`, a count of 4 GiB or more gives 0xFFFFFFFF.
std::uint32_t free_space(std::string_view path, std::uint32_t* high, int selector);
std::uint32_t free_bytes(std::string_view path, std::uint32_t* high);
// The platform identifier (platform::platform_*).
std::uint32_t platform_id();
// Low 32 bits of the size of the file (first match of a pattern); 0 when none.
std::uint32_t file_size(std::string_view path);

// --- disk-space accounting -------------------------------------------------------------

// The allocation unit of the path's drive, never 0; cached per drive letter.
std::uint32_t drive_cluster_size(std::string_view path);
// The disk space a file of `size` bytes takes: whole units plus 400 bytes.
std::uint32_t disk_usage(std::uint32_t size, std::uint32_t unit);
std::uint32_t gcd(std::uint32_t a, std::uint32_t b);
// Windows 98 and its successors of the 9x family.
bool is_win98_family();

// Clears the process-wide drive-type and cluster caches. Tests use it to
// start from a first call again.
void reset_caches();

} // namespace fsutil
