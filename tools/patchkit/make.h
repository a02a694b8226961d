// patchkit make: a patch from two releases of a game. The plan (which files
// to copy and how), the scripts it writes, and the archive it packs; each
// piece in its own file, cmd_make.cpp runs them in order.
#pragma once

#include "platform/nocase.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace patchkit::make {

// A name as Windows compares it.
using platform::folded;
// Whether two files hold the same bytes.
bool same_content(const std::string& a, const std::string& b);
// A relative path with "/" for its backslashes.
std::string slashes(std::string s);

// One file of a release tree.
struct tree_file_t {
    std::string rel;  // below the tree, backslash separated, as the tree spells it
    std::string path; // Windows path
    std::uint64_t size = 0;
    std::uint64_t time = 0; // last write, a UTC file time (0: unknown)
};

struct tree_t {
    std::string root;                         // Windows path
    std::vector<tree_file_t> files;           // sorted by folded name
    std::map<std::string, std::size_t> index; // folded rel -> files
    std::vector<std::string> empty_dirs;      // directories with nothing below them
};

// Reads a tree; false with `error` set when it cannot be read or holds two
// names that Windows would take for one.
bool scan_tree(const std::string& root, tree_t& tree, std::string& error);

enum rule_t { rule_copy, rule_version };

struct plan_entry_t {
    std::string rel;                 // NEW's spelling
    rule_t rule = rule_copy;
    bool added = false;              // not in OLD
    std::optional<std::uint64_t> old_size;
    std::uint64_t new_size = 0;
    std::optional<std::string> old_version, new_version;
    std::string note;                // why the rule, when it is not plain
    // --delta: the delta that ships instead of the whole file (empty: the
    // file ships whole), made against OLD's file `delta_from` (the same
    // name unless renamed); the deflated sizes of both, 0 when not made.
    std::string delta;
    std::string delta_from;
    std::uint64_t whole_packed = 0, delta_packed = 0;
};

// The archive keeps the files of each rule below a folder of its own
// (plain copies below "copy/", the version rule's below "version/"), and
// the script installs them with one copy per name at the top of the game's
// folder: a folder with everything below it. The archive holds only
// planned files, so a folder's copy installs exactly them; and since every
// directive walks the whole archive, one per file would make the job
// quadratic in the number of files.
inline constexpr const char* plain_folder = "copy";
inline constexpr const char* version_folder = "version";
// Deltas lie below their own folder, which no folder copy names; each has
// a copy of its own (docs/delta.md).
inline constexpr const char* delta_folder = "delta";
// The archive name of a planned file.
std::string archive_name(const struct plan_entry_t& e);

// omra.inf's values that the checks and the version record use.
struct version_file_t {
    bool present = false;
    std::string version, platform, language, qa, branch, display, display_name;
};
version_file_t read_version_file(const std::string& root);

struct plan_t {
    std::vector<plan_entry_t> entries;  // sorted by folded name
    std::vector<std::string> removed;   // in OLD only: the patch cannot remove them
    std::vector<std::string> renamed;   // same content, the name differs in case only
    std::vector<std::string> warnings;
    std::size_t identical = 0;
    std::size_t directives = 0;
};

// One directive: a name at the top of the game's folder under one rule.
struct top_copy_t {
    std::string name;
    bool folder = false;
    rule_t rule = rule_copy;
};
std::vector<top_copy_t> top_copies(const plan_t& plan);

inline constexpr const char* version_file_name = "omra.inf";
// The largest file an archive without Zip64 holds for the patcher: its size
// fields are 32-bit, and 0xFFFFFFFF stands for a Zip64 value.
inline constexpr std::uint64_t max_entry_size = 0xFFFFFFFEull;

// Compares OLD and NEW; the version file is left to the patcher, which writes it.
bool make_plan(const tree_t& old_tree, const tree_t& new_tree, plan_t& plan, std::string& error);

// The values the generated script gives its version checks and its
// version-file writes.
struct versions_t {
    std::string from, to, display_from, display_to, display_from_name, display_to_name;
    std::vector<std::string> platforms, codes; // accepted values, NEW's first
    std::string qa_out, platform_out, branch_out;
    std::string language, branch_low, branch_high;
    std::string exe_path; // the program a folder is recognised by, when make names it
    std::string game_key; // the registry record the game is found by, when make names it
};
bool choose_versions(const version_file_t& old_file, const version_file_t& new_file, const std::optional<std::string>& from,
                     const std::optional<std::string>& to, versions_t& out, std::vector<std::string>& warnings,
                     std::string& error);

// patch.ldl: the checks' values and the filecopy directives.
std::string patch_script(const plan_t& plan, const versions_t& v);

// An entry of the archive.
struct zip_item_t {
    std::string name;       // "/" separated; a folder ends in "/"
    std::string host_path;  // Windows path of the file's bytes; empty: `data`
    std::string data;
    bool folder = false;
    std::uint64_t size = 0;
    std::uint64_t time = 0; // the file's last write (UTC file time); 0: the archive's fixed date
    std::string extra;      // the extra field of both records (a delta's header, docs/delta.md)
};

struct pack_stats_t {
    std::uint64_t in = 0, out = 0;
    std::size_t stored = 0, deflated = 0;
};
// The size of `data` deflated as patchkit make ships it.
std::size_t shipped_size(const std::string& data);
// Whether this build makes deltas (the mingw build has no matcher).
bool can_make_deltas();
// --delta: for each changed file, a delta against OLD's file (an added
// file against a removed one of the same extension and a size within a
// factor of 2, a renamed file), kept where it ships smaller than the whole
// file. `notes` says why files ship whole where that is worth a word.
void choose_deltas(plan_t& plan, const tree_t& old_tree, const tree_t& new_tree, std::vector<std::string>& notes);

// The name of the compressor this build packs with.
const char* compressor_name();
// Writes the archive sorted by name, each entry dated by its item's time
// (in this machine's local time, as ZIP dates are) or the fixed date, sizes
// and CRC in the local headers and no data descriptors; false with `error`
// set.
bool write_zip(const std::string& path, std::vector<zip_item_t> items, unsigned threads, pack_stats_t& stats,
               std::string& error);

// The DOS date and time of a ZIP entry for a UTC file time: local time,
// cut to its two seconds (as the patcher's update-by-time rule rounds the
// installed file's time), held within 1980 to 2107; 0 gives 1980-01-01.
struct dos_stamp_t {
    std::uint16_t date = (1 << 5) | 1, time = 0;
};
dos_stamp_t dos_stamp(std::uint64_t utc_file_time);

// Starter language files for --init-texts: language.ldl and English.ldl.
std::string starter_language_switch();
std::string starter_english_texts();

} // namespace patchkit::make
