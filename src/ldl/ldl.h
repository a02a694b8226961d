// LDL, the patch script language: the reader that turns a script file and
// everything it imports into one tree of blocks, the queries over that tree
// (with template resolution), and the choice of the language file.
//
// A script does not change after ldl_open; every string a query returns
// belongs to the script and stays valid until ldl_close. Absent results
// ("none") are null pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ldl_t;
struct ldl_block_t;

// One string attribute of a block. Names are unique within their block
// (ASCII letters folded); the value has any length and holds no NUL. Both
// live in the script's memory, each followed by a NUL.
struct ldl_attr_t {
    std::string_view name;
    std::string_view value;
    const ldl_attr_t* next = nullptr; // the block's older attribute
};

// One entry of a block's template list: a block, or empty (null), which ends
// the template search at that point.
struct ldl_template_t {
    const ldl_block_t* block = nullptr;
    const ldl_template_t* next = nullptr;
};

// A block. Its full name (the non-empty short names from the top level
// down, joined by ".") is not stored: ldl_full_name composes it.
struct ldl_block_t {
    std::string_view name;                     // short name, followed by a NUL
    const ldl_block_t* parent = nullptr;
    const ldl_block_t* children = nullptr;     // newest first
    const ldl_block_t* next_sibling = nullptr; // the next older sibling
    const ldl_attr_t* attrs = nullptr;         // newest first
    const ldl_template_t* templates = nullptr; // newest first: searched first
    const ldl_t* script = nullptr;
};

// Limits of the reader. A header whose block name (or the full name it
// gives) is longer than ldl_max_name, or whose token is longer than
// ldl_max_token, ends the reading of its file as a syntax error does; a
// "string" statement whose attribute name is longer than ldl_max_name sets
// nothing. An import whose built path is longer than ldl_max_token reads
// nothing.
inline constexpr std::size_t ldl_max_name = 255;
inline constexpr std::size_t ldl_max_token = 4095;
// Bounds that keep a script of crafted files finite: files nested deeper
// than this, files beyond the count, a file larger than the size, or a file
// that would bring the script's text past the total, contribute nothing.
inline constexpr int ldl_max_import_depth = 32;
inline constexpr std::size_t ldl_max_files = 1024;
inline constexpr std::size_t ldl_max_file_size = 4u << 20;
inline constexpr std::size_t ldl_max_total_size = 16u << 20;
// Blocks nest at most this deep: a header inside this many open blocks, or
// one that would put a block (or a part of its dotted name) deeper than this
// below the top level, ends the reading of its file as a syntax error does.
inline constexpr std::size_t ldl_max_depth = 32;
// A script holds ldl_free_blocks blocks, and beyond that one for every
// ldl_text_per_block bytes of the files read so far; a header that would
// create more ends the reading of its file. No script of a sensible shape
// comes near it: it keeps a script's memory a small multiple of its size
// when headers of short dotted names would make a block of every byte or two.
inline constexpr std::size_t ldl_free_blocks = 4096;
inline constexpr std::size_t ldl_text_per_block = 16;
// A template walk ends after this many turns, whatever it has yielded.
inline constexpr std::uint32_t ldl_max_walk_turns = 1u << 18;

// Where a limit above stopped the reading of a file, or kept a file from
// being read. The patcher reports nothing; patchkit shows these to authors.
// Only the first ldl_max_problems are kept.
inline constexpr std::size_t ldl_max_problems = 64;
struct ldl_problem_t {
    std::string file;
    std::uint32_t line = 0; // 1-based; 0 when the file was not read at all
    std::string message;
};

// The script. Its fields are read-only for callers.
struct ldl_t {
    const ldl_block_t* top_level = nullptr; // newest first, through next_sibling
    std::vector<std::string> loaded_files;  // every file read (or tried), in reading order
    std::vector<ldl_problem_t> problems;    // in reading order

    struct store_t;
    std::unique_ptr<store_t> store; // blocks, attributes, index
    ldl_t();
    ~ldl_t();
};

// --- reader ------------------------------------------------------------------

// Reads the file at `path` (made absolute against the current directory) and
// everything it imports. None when the result has no top-level block.
ldl_t* ldl_open(const char* path);
void ldl_close(ldl_t* script);

struct ldl_closer {
    void operator()(ldl_t* s) const { ldl_close(s); }
};
using ldl_ptr = std::unique_ptr<ldl_t, ldl_closer>;

// --- queries -------------------------------------------------------------------

// Visitors return non-zero to go on, zero to stop the whole walk.
using ldl_block_visitor_t = std::uint32_t (*)(const ldl_block_t* child, void* context);
using ldl_attr_visitor_t = std::uint32_t (*)(const ldl_attr_t* attr, void* context);

// The block with that full name, else the first block that resolving the
// dotted path through templates yields.
const ldl_block_t* ldl_find_block(const ldl_t* script, const char* path);
// The block's own value of `name`, else the first one found through its
// templates in resolution order.
const char* ldl_get_attr(const ldl_block_t* block, const char* name);
const char* ldl_block_name(const ldl_block_t* block);
// The block's full name, such as "switch.string_e".
std::string ldl_full_name(const ldl_block_t* block);
// Own children newest first, then inherited ones whose names the block has
// not shown yet.
void ldl_for_each_child(const ldl_block_t* block, ldl_block_visitor_t visitor, void* context);
void ldl_for_each_attr(const ldl_block_t* block, ldl_attr_visitor_t visitor, void* context);
// Numbered names prefix_N in ascending N: start with none, pass each result
// back in until none comes.
const ldl_block_t* ldl_next_numbered_block(const ldl_block_t* block, const ldl_block_t* previous, const char* prefix);
const ldl_attr_t* ldl_next_numbered_attr(const ldl_block_t* block, const ldl_attr_t* previous, const char* prefix);

// The patch script that global_string reads. Setup installs it once; the
// script stays owned by whoever opened it.
void ldl_set_patch_script(const ldl_t* script);
const ldl_t* ldl_patch_script();
// The attribute `name` of the patch script's "global_strings" block.
const char* global_string(const char* name);

// --- texts -----------------------------------------------------------------------

// A script text with its "%s" placeholders replaced, in order, by `values`.
// The text is never a format: "%%" stands for one "%", a "%s" beyond the
// values stands for nothing, and any other "%" sequence stays as it is.
std::string ldl_fill_text(std::string_view text, std::initializer_list<std::string_view> values);
// How many values ldl_fill_text would place into `text`.
std::size_t ldl_count_placeholders(std::string_view text);

// --- language selection ----------------------------------------------------------

// Reads "<base>.ldl" (relative to the current directory) and returns the
// "file" value of the "switch" child that best matches the system language.
std::optional<std::string> ldl_select_language(const char* base);
// The match score of one language name against a language identifier (the
// low 16 bits of an LCID): 0 default, 1 language, 2 sublanguage, -1 none.
int ldl_language_score(const char* name, std::uint32_t langid);
