// Wine's registry text format ("WINE REGISTRY Version 2"): one hive file
// parsed into a key tree and written back, keeping everything that Wine
// writes (timestamps, classes, links, values of any type, unknown option
// lines) so that a hive survives a round trip through this code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::posix {

// Names and string data are UTF-16, as Wine keeps them.
using wstring_t = std::u16string;
using wstring_view_t = std::u16string_view;

// The registry's case folding: ASCII, Latin-1, Greek and Cyrillic letters.
char16_t fold16(char16_t c);
bool equal_fold(wstring_view_t a, wstring_view_t b);
// Ordering by code units folded to lower case, shorter first on a common prefix: the
// order in which Wine keeps (and enumerates) subkeys and values.
int compare_fold(wstring_view_t a, wstring_view_t b);

struct hive_value_t {
    wstring_t name;     // empty: the key's default value
    std::uint32_t type = 0;
    std::string data;   // bytes as stored; string types are UTF-16LE
};

struct hive_key_t {
    wstring_t name;
    std::vector<std::shared_ptr<hive_key_t>> subkeys; // ordered by compare_fold
    std::vector<hive_value_t> values;                  // ordered by compare_fold
    std::uint64_t modified = 0;       // FILETIME of the last change
    std::vector<std::string> options; // option lines kept verbatim ("#class=...", unknown ones)
    bool link = false;                // "#link": SymbolicLinkValue names the target
    bool is_volatile = false;         // never written to the file
    bool deleted = false;             // removed while a handle still refers to it

    std::shared_ptr<hive_key_t> find_subkey(wstring_view_t n) const;
    // Inserts a new subkey in order; the caller checked it is missing.
    std::shared_ptr<hive_key_t> add_subkey(wstring_view_t n, std::uint64_t now);
    // Removes the subkey from the list (and marks it deleted).
    void remove_subkey(const hive_key_t* child);
    hive_value_t* find_value(wstring_view_t n);
    void set_value(wstring_view_t n, std::uint32_t type, std::string data);
    bool remove_value(wstring_view_t n);
};

struct hive_file_t {
    std::string header = "WINE REGISTRY Version 2\n"; // everything before the first key, verbatim
    std::shared_ptr<hive_key_t> root = std::make_shared<hive_key_t>();
    bool root_section = false; // the file lists the root itself ("[]"), as Wine does for an empty hive
};

struct hive_error_t {
    std::size_t line = 0;
    std::string message;
};

// Keys lie at most this many names below the hive's root, as on Windows.
constexpr std::size_t max_key_depth = 512;

// Parses a whole hive file; on failure `error` says where and why. A key
// deeper than max_key_depth is refused.
std::optional<hive_file_t> parse_hive(std::string_view text, hive_error_t& error);
// The text of a hive as Wine writes it.
std::string write_hive(const hive_file_t& hive);
// The header of a new hive whose keys are relative to `root_path`
// (for example u"REGISTRY\\Machine").
std::string hive_header(wstring_view_t root_path);
// The root path a hive's header names ("REGISTRY\User\S-1-5-21-..."), or
// empty when it names none.
wstring_t hive_root_path(std::string_view header);

// The file's escapes: "\\" and the quote characters, C escapes, octal and
// "\x" with up to four hex digits; characters above 127 always as "\x".
std::string escape16(wstring_view_t s, char quote1, char quote2);
// Reads an escaped string from `in` up to (not past) the unescaped
// `terminator`; false when the terminator is missing.
bool unescape16(std::string_view in, char terminator, wstring_t& out, std::size_t& consumed);

std::string utf16le_bytes(wstring_view_t s);
wstring_t utf16_from_bytes(std::string_view bytes);

} // namespace platform::posix
