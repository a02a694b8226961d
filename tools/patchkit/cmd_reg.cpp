// patchkit reg: importing, exporting and showing registry keys in the text
// format of the Windows registry editor, so that an author can make a
// machine (or a Wine prefix) look as if the game were installed, and see
// what a patch changed.
#include "command.h"

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/reg_text.h"
#include "platform/registry.h"
#include "registry/registry.h"

#include <cstdio>
#include <iostream>
#include <optional>
#include <vector>

namespace patchkit {
namespace {

using platform::hkey_t;
using platform::registry;

// The header decides how hex string data is read: under this one the bytes are UTF-16LE, under
// REGEDIT4 they are already in the ANSI code page. The export writes this one.
constexpr std::string_view header_v5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view header_v4 = "REGEDIT4";

// --- roots and key names --------------------------------------------------------

struct root_name_t {
    // Both spellings are accepted on input in any letter case; output uses the full one, so
    // "hklm\Software" is shown as HKEY_LOCAL_MACHINE\Software.
    const char* full;
    const char* brief;
    hkey_t key;
    // Added to the number of names in a path before it is compared with max_depth. 511 names below
    // HKEY_CLASSES_ROOT count as 513 and are refused, while 513 names below HKEY_USERS count as
    // 512 and pass.
    int depth; // names between its hive's root and the root (HKEY_USERS: its first name is the hive)
};
// Other code keeps pointers into this table and compares roots by address, so a root must appear
// once and the table must outlive every key_name_t.
constexpr root_name_t roots[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM", platform::hkey_local_machine, 0},
    {"HKEY_CURRENT_USER", "HKCU", platform::hkey_current_user, 0},
    {"HKEY_CLASSES_ROOT", "HKCR", platform::hkey_classes_root, 2},
    {"HKEY_USERS", "HKU", platform::hkey_users, -1},
    {"HKEY_CURRENT_CONFIG", "HKCC", platform::hkey_current_config, 4},
    {"HKEY_DYN_DATA", "HKDD", platform::hkey_dyn_data, 0},
};

// The registry's limits, as Windows has them and the Linux store keeps them.
constexpr std::size_t max_key_name = 255;
// This limit also sizes the buffer in values_of, so an import and an enumeration agree on the
// longest name.
constexpr std::size_t max_value_name = 16383;
constexpr std::size_t max_depth = 512; // names below a hive's root

using names_t = std::vector<std::string>;

// root points into the table above and is set in any key that parse_key_name returns; full()
// dereferences it unchecked, so a default-made key must not be asked for its name.
struct key_name_t {
    const root_name_t* root = nullptr;
    std::string path; // below the root, may be empty
    std::string full() const { return path.empty() ? root->full : std::string(root->full) + "\\" + path; }
    names_t names() const { return registry::reg_split_path(path); }
};

// Splits at the first backslash and looks the head up in the table. "HKCU\Software\Game\" gives
// the HKEY_CURRENT_USER entry and the path "Software\Game". The names themselves are not judged
// here; that is the work of key_problem.
std::optional<key_name_t> parse_key_name(std::string_view s)
{
    std::size_t cut = s.find('\\');
    std::string_view head = s.substr(0, cut);
    for (const auto& r : roots) {
        if (platform::equal_nocase(head, r.full) || platform::equal_nocase(head, r.brief)) {
            // Without a backslash the whole text was the root's name and the path stays empty,
            // which stands for the root itself.
            key_name_t k{&r, cut == std::string_view::npos ? std::string() : std::string(s.substr(cut + 1))};
            // Only trailing backslashes are dropped. One at the front stays in the path, so that
            // key_problem can refuse it.
            while (!k.path.empty() && k.path.back() == '\\')
                k.path.pop_back();
            return k;
        }
    }
    return std::nullopt;
}

// --- text encodings: the registry's texts are in the ANSI code page --------

std::string utf16le_from_ansi(std::string_view s)
{
    std::string out;
    for (char16_t c : platform::utf16_from_ansi(s)) {
        // Low byte first: "A" becomes 41 00. The registry's hex data and the exported file both
        // need this order.
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

std::string ansi_from_utf16le(std::string_view s)
{
    std::u16string text;
    // The step is two bytes, and an odd last byte is dropped. Value data is checked for an even
    // size before it comes here; a file's text is not. The unsigned casts keep bytes from 0x80 up
    // from spreading their sign into the other half.
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(s[i]) | static_cast<unsigned char>(s[i + 1]) << 8));
    return platform::ansi_from_utf16(text);
}

// A file's text in the ANSI code page: UTF-16LE and UTF-8 (by their byte
// order marks) are converted, anything else is taken as it is. A byte that
// starts no UTF-8 sequence stands for itself, as in a file that was edited
// in the code page after all.
std::string file_text_as_ansi(const std::string& raw)
{
    // The mark itself is cut off, since otherwise it would stand before the header line and the
    // header would not be recognised.
    if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE)
        return ansi_from_utf16le(std::string_view(raw).substr(2));
    if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        std::u16string text;
        for (std::size_t i = 3; i < raw.size();) {
            auto b = static_cast<unsigned char>(raw[i]);
            std::uint32_t cp = b;
            // The lead byte gives the length of the sequence. A stray continuation byte (0x80 to
            // 0xBF) falls through to 1 and is taken as a character of its own.
            std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            if (n > 1 && i + n <= raw.size()) {
                // The mask strips the length bits from the lead byte. For C3 A9, n is 2 and the
                // mask 0x1F, which leaves 3; shifted by six and joined with 0x29 that gives 0xE9.
                cp = b & (0xFF >> (n + 1));
                for (std::size_t k = 1; k < n; ++k)
                    cp = (cp << 6) | (static_cast<unsigned char>(raw[i + k]) & 0x3F);
            } else {
                // A sequence cut off by the end of the file comes here too: its lead byte is taken
                // alone, so the loop never reads past the text.
                n = 1;
            }
            // Beyond the 16-bit range the code page holds nothing.
            text.push_back(cp <= 0xFFFF ? static_cast<char16_t>(cp) : u'\uFFFD');
            i += n;
        }
        return platform::ansi_from_utf16(text);
    }
    return raw;
}

// --- the .reg format ------------------------------------------------------------------

struct op_t {
    // What the other fields mean depends on this: the two key kinds use only key and line,
    // delete_value adds name, and set_value uses them all.
    enum kind_t { open_key, delete_key, set_value, delete_value } kind;
    // For a value this is a copy of the key line it stands under, so an error message can name the
    // key without looking back through the list.
    key_name_t key;
    std::size_t line = 0;  // where the file says it, from 1
    std::string name = {}; // empty: the default value
    std::uint32_t type = 0;
    std::string data = {};
};

// What the registry would refuse in a key's name, found before anything
// is written; empty when nothing.
std::string key_problem(const key_name_t& key)
{
    // Tested on the path as written, before it is split into names.
    if (!key.path.empty() && key.path.front() == '\\')
        return "the key name begins with a backslash";
    if (key.path.find('\0') != std::string::npos)
        return "a NUL character in the key name";
    names_t names = key.names();
    for (const auto& n : names)
        if (n.size() > max_key_name)
            return "a key name longer than " + std::to_string(max_key_name) + " characters (\"" + n.substr(0, 24) +
                   "...\")";
    // Compared as signed numbers because the depth of HKEY_USERS is -1: with no names the sum is
    // -1, which in an unsigned type would wrap round to a huge depth and refuse the bare root.
    if (static_cast<long long>(names.size()) + key.root->depth > static_cast<long long>(max_depth))
        return "a key more than " + std::to_string(max_depth) + " levels deep";
    return {};
}

// The counterpart of key_problem for one value, also empty when nothing is wrong. The parser asks
// it before it reads the data, so a bad name is reported first.
std::string value_problem(const key_name_t& key, const std::string& name)
{
    if (key.root->key == platform::hkey_users && key.path.empty())
        return "HKEY_USERS holds no values of its own, only the users' hives";
    // The quoted form has the escape \0, so a file can spell a name with a NUL in it; the name
    // would be cut there when it is passed on as a C string.
    if (name.find('\0') != std::string::npos)
        return "a NUL character in the value name";
    if (name.size() > max_value_name)
        return "a value name longer than " + std::to_string(max_value_name) + " characters";
    return {};
}

// Filled only when parse_reg_file returns nothing; reg_import turns it into "file:line: message".
struct parse_error_t {
    std::size_t line = 0;
    std::string message;
};

using platform::reg_text::trim;

// A quoted text after its opening quote; `used` counts through the closing one.
bool parse_quoted(std::string_view s, std::string& out, std::size_t& used, std::string& message)
{
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            // The count starts after the opening quote, so callers add one for that. For "a\"b"=1
            // the closing quote is at index 4 of what follows the opening one, used is 5, and the
            // caller goes on at 6, the equals sign.
            used = i + 1;
            return true;
        }
        if (c == '\\') {
            // A backslash as the very last character escapes nothing and is reported as a missing
            // closing quote.
            if (++i == s.size())
                break;
            switch (s[i]) {
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case '0': out += '\0'; break;
            default: message = std::string("unknown escape \\") + s[i]; return false;
            }
            continue;
        }
        out += c;
    }
    message = "missing closing quote";
    return false;
}

// The file's lines, each without the CR of its line end.
std::vector<std::string_view> split_lines(const std::string& text)
{
    // The views point into text, so it has to outlive them. The parser copies what it keeps into
    // its operations.
    std::vector<std::string_view> lines;
    // The test is <= so that the piece after the last line feed counts as well: "a\n" gives "a"
    // and an empty line, and an empty text gives one empty line. After the last piece pos is one
    // past the size, which ends the loop.
    for (std::size_t pos = 0; pos <= text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string_view l(text.data() + pos, end - pos);
        if (!l.empty() && l.back() == '\r')
            l.remove_suffix(1);
        lines.push_back(l);
        pos = end + 1;
    }
    return lines;
}

// "[key]" opens a key, "[-key]" deletes it.
std::string read_key_line(std::string_view line, std::size_t index, std::vector<op_t>& ops,
                          std::optional<key_name_t>& current)
{
    // The caller passes a trimmed line that starts with an opening bracket, so it is not empty.
    // Only the last character is taken as the closing bracket; "[HKCU\a]b]" names the key "a]b".
    if (line.back() != ']')
        return "key line without its closing bracket";
    std::string_view name = line.substr(1, line.size() - 2);
    bool remove = !name.empty() && name.front() == '-';
    if (remove)
        name.remove_prefix(1);
    auto key = parse_key_name(name);
    if (!key)
        return "unknown root key in \"" + std::string(name) + "\"";
    if (std::string problem = key_problem(*key); !problem.empty())
        return problem;
    if (remove) {
        // apply relies on this refusal: for a delete it takes names.back() and names.size() - 1,
        // which need at least one name.
        if (key->names().empty())
            return "a root key cannot be deleted";
        ops.push_back({op_t::delete_key, *key, index + 1});
        // After a deleted key no key is open, so a value line that follows is refused as standing
        // outside a key instead of landing in the key before it.
        current.reset();
    } else {
        ops.push_back({op_t::open_key, *key, index + 1});
        current = key;
    }
    return {};
}

// Whether the data after "name=" has one of the forms: "-", a quoted text, or typed data.
bool is_value_data(std::string_view rest)
{
    // read_value_data looks at the first character without asking whether there is one, so this
    // test has to come first; empty data fails it.
    return rest == "-" || (!rest.empty() && rest.front() == '"') || platform::reg_text::is_typed_data(rest);
}

// Such data (its continuation lines joined already) into `op`.
std::string read_value_data(std::string_view rest, bool unicode, op_t& op)
{
    std::string message;
    if (rest == "-") {
        // The operation starts out as set_value, and only this bare dash changes its kind. A dash
        // in quotes is ordinary text.
        op.kind = op_t::delete_value;
    } else if (rest.front() == '"') {
        std::size_t used = 0;
        if (!parse_quoted(rest.substr(1), op.data, used, message))
            return "value data: " + message;
        if (!trim(rest.substr(1 + used)).empty())
            return "text after the closing quote";
        op.type = platform::reg_sz;
        // The stored text carries its terminating NUL, which the file does not spell out.
        // value_line and shown rely on the same form when they take it off again.
        op.data.push_back('\0');
    } else if (platform::reg_text::is_typed_data(rest)) {
        message = platform::reg_text::parse_typed_data(rest, platform::reg_text::blanks,
                                                       platform::reg_text::byte_digits_t::two, op.type, op.data);
        if (!message.empty())
            return message;
        // Only these types hold text. Other hex data, such as REG_BINARY, must keep its bytes
        // exactly as the file gives them.
        bool string_type =
            op.type == platform::reg_sz || op.type == platform::reg_expand_sz || op.type == platform::reg_multi_sz;
        if (unicode && string_type) {
            if (op.data.size() % 2)
                return "odd number of bytes in UTF-16 text";
            // In a version 5 file hex(2):41,00,00,00 is "A" with its NUL, four bytes that become
            // two here. REGEDIT4 data skips this step because its bytes are in the code page
            // already.
            op.data = ansi_from_utf16le(op.data);
        }
    }
    return {};
}

// The whole file into operations; nothing is applied before all of it reads.
std::optional<std::vector<op_t>> parse_reg_file(const std::string& text, parse_error_t& error)
{
    std::vector<std::string_view> lines = split_lines(text);
    // Hides the command's own fail inside this function: it records the error, with the index
    // turned into a line number from 1, and returns the empty result that tells the caller to
    // import nothing.
    auto fail = [&](std::size_t index, std::string message) -> std::optional<std::vector<op_t>> {
        error.line = index + 1;
        error.message = std::move(message);
        return std::nullopt;
    };

    std::size_t i = 0;
    // Blank lines may stand before the header, but not comments: a line with a semicolon there is
    // taken for a wrong header.
    while (i < lines.size() && trim(lines[i]).empty())
        ++i;
    if (i == lines.size())
        return fail(0, "empty file");
    bool unicode;
    if (trim(lines[i]) == header_v5)
        unicode = true;
    else if (trim(lines[i]) == header_v4)
        unicode = false;
    else
        return fail(i, "not a registry file (expected \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\")");

    std::vector<op_t> ops;
    // The key that value lines belong to. It is empty until the first key line and again after a
    // deleted key.
    std::optional<key_name_t> current;
    for (++i; i < lines.size(); ++i) {
        std::string_view line = trim(lines[i]);
        if (line.empty() || line.front() == ';')
            continue;
        if (line.front() == '[') {
            if (std::string problem = read_key_line(line, i, ops, current); !problem.empty())
                return fail(i, problem);
            continue;
        }
        if (line.front() != '"' && line.front() != '@')
            return fail(i, "unrecognised line");
        if (!current)
            return fail(i, "value outside a key");
        // Joining continuation lines moves i forward, so the line where the value began is kept
        // for errors about its data.
        std::size_t first = i;
        op_t op{op_t::set_value, *current, i + 1};
        std::string message;
        std::string_view rest;
        if (line.front() == '@') {
            rest = line.substr(1);
        } else {
            std::size_t used = 0;
            if (!parse_quoted(line.substr(1), op.name, used, message))
                return fail(i, "value name: " + message);
            rest = line.substr(1 + used);
        }
        if (std::string problem = value_problem(*current, op.name); !problem.empty())
            return fail(i, problem);
        rest = trim(rest);
        if (rest.empty() || rest.front() != '=')
            return fail(i, "value without '='");
        rest = trim(rest.substr(1));
        std::string joined;
        bool whole = platform::reg_text::join_hex_lines(rest, joined, platform::reg_text::blanks,
                                                        [&](std::string_view& more) {
                                                            // This moves the outer loop's own index.
                                                            // Continuation lines are used up here, and the loop
                                                            // goes on after the last of them instead of taking
                                                            // hex digits for a new line.
                                                            if (++i == lines.size())
                                                                return false;
                                                            more = lines[i];
                                                            return true;
                                                        });
        if (!whole)
            return fail(first, "hex data continues past the end of the file");
        if (!is_value_data(rest))
            return fail(i, "unknown value data");
        if (std::string problem = read_value_data(rest, unicode, op); !problem.empty())
            return fail(first, problem);
        ops.push_back(std::move(op));
    }
    return ops;
}

// For value data that value_line has already found free of line breaks, so only the two characters
// with a meaning inside quotes need a backslash: C:\a is written as C:\\a.
std::string escape_quoted(std::string_view s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

// A value's name in quotes: line breaks as the escapes that the import
// reads, so that the line stays one line.
std::string quoted_name(std::string_view s)
{
    // Unlike data, a name has no hex form to fall back on, so it must always fit between quotes.
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else {
            if (c == '\\' || c == '"')
                out += '\\';
            out += c;
        }
    }
    return out + "\"";
}

// A value line as the registry editor writes it: hex data wrapped at 80
// columns with a backslash.
std::string value_line(const std::string& name, std::uint32_t type, const std::string& data)
{
    std::string line = name.empty() ? "@=" : quoted_name(name) + "=";
    // Quotes are used only if the first CR, LF or NUL is the final NUL. "ab" with its NUL is three
    // bytes, found at index 2, and qualifies; text with an inner NUL, a line break or no
    // terminator goes out as hex, which keeps its bytes. The explicit length 3 keeps the NUL in
    // the search set.
    bool clean_text = type == platform::reg_sz && !data.empty() && data.back() == '\0' &&
                      data.find_first_of(std::string("\r\n\0", 3)) == data.size() - 1;
    if (clean_text)
        return line + "\"" + escape_quoted(std::string_view(data).substr(0, data.size() - 1)) + "\"";
    // A REG_DWORD of any other size has no short form and is written as hex data below.
    if (type == platform::reg_dword && data.size() == 4)
        return line + platform::reg_text::dword_text(data);
    bool string_type = type == platform::reg_sz || type == platform::reg_expand_sz || type == platform::reg_multi_sz;
    // The reverse of the conversion in read_value_data: the export carries the version 5 header,
    // so the bytes of text types have to be UTF-16LE.
    std::string bytes = string_type ? utf16le_from_ansi(data) : data;
    line += platform::reg_text::hex_head(type);
    platform::reg_text::append_hex_list(line, bytes, line.size(), "\r\n");
    return line;
}

// --- talking to the registry ----------------------------------------------------

std::string registry_error(std::uint32_t e)
{
    // The registry's own account comes first, as it says more than the code. It belongs to the
    // latest failure, so this must be called before another registry call replaces it.
    std::string detail = registry().last_detail();
    if (!detail.empty())
        return detail;
    switch (e) {
    case platform::error_file_not_found: return "not found";
    case platform::error_access_denied: return "access denied";
    case platform::error_registry_corrupt: return "the registry is corrupt";
    default: return "error " + std::to_string(e);
    }
}

// A value as stored: data holds the raw bytes with any NULs, and an empty name is the key's
// default value.
struct value_t {
    std::string name;
    std::uint32_t type = 0;
    std::string data;
};

// Leaves out untouched when the value cannot be read; apply counts on that to record an absent
// value with type 0 and no data.
bool read_value(hkey_t key, const std::string& name, value_t& out)
{
    std::uint32_t size = 0, type = 0;
    registry::reg_data_t d = registry::reg_query_value(key, name.c_str(), &type, &size);
    if (!d)
        return false;
    // Built with the size given, not as a C string, since data may hold NULs anywhere.
    out = {name, type, std::string(reinterpret_cast<const char*>(d.get()), size)};
    return true;
}

// Every value of a key, or a message saying which one cannot be read. The
// names are read whole (up to the registry's limit), and a name that the
// ANSI calls cannot pass on (a NUL inside) is a failure, not left out.
bool values_of(hkey_t key, std::vector<value_t>& out, std::string& error)
{
    std::vector<char> buffer(max_value_name + 1);
    for (std::uint32_t i = 0;; ++i) {
        // Set again for each call, because the call replaces the room in the buffer with the
        // length of the name it found.
        auto n = static_cast<std::uint32_t>(buffer.size());
        std::uint32_t e = registry().enum_value(key, i, buffer.data(), &n, nullptr, nullptr, nullptr);
        // The only way to succeed. On any other exit out may hold part of the list, and the
        // callers drop it.
        if (e == platform::error_no_more_items)
            return true;
        if (e != platform::error_success) {
            error = "cannot list its values: " + registry_error(e);
            return false;
        }
        std::string name(buffer.data(), n);
        // read_value passes the name on as a C string, so a name with a NUL would look up a
        // different, shorter one.
        if (name.find('\0') != std::string::npos) {
            error = "the value name \"" + name.substr(0, name.find('\0')) + "\\0...\" holds a NUL character";
            return false;
        }
        value_t v;
        if (!read_value(key, name, v)) {
            error = "cannot read the value \"" + name + "\": " + registry_error(platform::last_error());
            return false;
        }
        out.push_back(std::move(v));
    }
}

// Works like values_of, but only collects names; opening the subkeys is left to the caller. The
// buffer has room for the longest key name and its NUL.
bool subkeys_of(hkey_t key, std::vector<std::string>& out, std::string& error)
{
    char buffer[max_key_name + 1];
    for (std::uint32_t i = 0;; ++i) {
        std::uint32_t n = sizeof buffer;
        std::uint32_t e = registry().enum_key(key, i, buffer, &n);
        if (e == platform::error_no_more_items)
            return true;
        if (e != platform::error_success) {
            error = "cannot list its subkeys: " + registry_error(e);
            return false;
        }
        out.emplace_back(buffer, n);
    }
}

// Opens (create: creates) root\names one name at a time, so that no call
// passes a longer path than the system takes in one piece. `first_new`
// (may be null) receives the index of the first name that was created,
// also when a later one fails; `message` (may be null) why one failed.
std::uint32_t open_names(hkey_t root, const names_t& names, std::size_t count, bool create, hkey_t& out,
                         std::size_t* first_new = nullptr, std::string* message = nullptr)
{
    // Stays 0 on every failure. On success the caller owns the handle and must close it, also with
    // a count of 0, where it is a handle to the root itself.
    out = 0;
    hkey_t at = 0;
    // An empty name opens the root itself, so the loop can treat it like any other parent and
    // close it.
    std::uint32_t e = registry().open_key(root, "", platform::key_all_access, at);
    for (std::size_t i = 0; !e && i < count; ++i) {
        hkey_t next = 0;
        std::uint32_t disposition = 0;
        e = create ? registry().create_key(at, names[i], platform::reg_option_non_volatile, platform::key_all_access,
                                           next, &disposition)
                   : registry().open_key(at, names[i], platform::key_all_access, next);
        // Before closing, which clears the registry's account of it.
        if (e && message)
            *message = registry_error(e);
        // Each parent is closed as soon as its child has been tried, whether that worked or not.
        // After a failure next is 0, so nothing stays open.
        registry().close_key(at);
        at = next;
        // Only the first new name is kept, as removing that key takes all below it along. For
        // A\B\C with only A there it becomes 1. The caller must have set it to npos, or nothing is
        // recorded.
        if (!e && disposition == platform::reg_created_new_key && first_new && *first_new == std::string::npos)
            *first_new = i;
    }
    // The loop fills the message for the names it tries; this covers a root that would not open,
    // where the loop never ran.
    if (e && message && message->empty())
        *message = registry_error(e);
    if (e)
        return e;
    out = at;
    return platform::error_success;
}

// A name that no .reg file can hold: the file is line by line, and the
// ANSI calls end a name at a NUL.
bool unwritable_key_name(std::string_view name) { return name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// Appends the key, its values and then each subkey by calling itself, so a parent always stands
// before its children. On failure out is left half written, and reg_export discards it.
bool export_key(hkey_t key, const std::string& full, std::string& out, std::string& error)
{
    // The full name is tested, not just the last part, since all of it goes between the brackets
    // on one line.
    if (unwritable_key_name(full)) {
        error = "the key name \"" + full + "\" holds a line break or a NUL character, which no .reg file can hold";
        return false;
    }
    // Both lists are read before anything is written, so a key that cannot be listed adds no
    // partial section.
    std::vector<value_t> values;
    std::vector<std::string> subs;
    if (!values_of(key, values, error) || !subkeys_of(key, subs, error)) {
        error = full + ": " + error;
        return false;
    }
    out += "\r\n[" + full + "]\r\n";
    for (const auto& v : values)
        out += value_line(v.name, v.type, v.data) + "\r\n";
    for (const auto& s : subs) {
        hkey_t child = 0;
        if (std::uint32_t e = registry().open_key(key, s, platform::key_all_access, child)) {
            error = full + "\\" + s + ": " + registry_error(e);
            return false;
        }
        // The child's handle is closed before the result is looked at, so a failure deep in the
        // tree closes every level on its way out.
        bool ok = export_key(child, full + "\\" + s, out, error);
        registry().close_key(child);
        if (!ok)
            return false;
    }
    return true;
}

// Types without a name here are shown as a hex number, so that one unknown type does not stop a
// query.
std::string type_name(std::uint32_t type)
{
    switch (type) {
    case platform::reg_none: return "REG_NONE";
    case platform::reg_sz: return "REG_SZ";
    case platform::reg_expand_sz: return "REG_EXPAND_SZ";
    case platform::reg_binary: return "REG_BINARY";
    case platform::reg_dword: return "REG_DWORD";
    case platform::reg_multi_sz: return "REG_MULTI_SZ";
    case platform::reg_qword: return "REG_QWORD";
    default: return "0x" + [&] { char b[16]; std::snprintf(b, sizeof b, "%x", type); return std::string(b); }();
    }
}

// A value as `reg query` shows it.
std::string shown(const value_t& v)
{
    std::string data;
    const bool text = v.type == platform::reg_sz || v.type == platform::reg_expand_sz;
    if (text) {
        // Text ends at its first NUL; without one, find gives npos and the whole data is shown.
        data = v.data.substr(0, v.data.find('\0'));
    } else if (v.type == platform::reg_multi_sz) {
        std::string_view rest = v.data;
        bool first = true;
        // Stops at the empty string that ends the list. The data of "a" and "b", each with its
        // NUL, and a closing NUL are shown as a\0b, with the separator spelled as two characters.
        while (!rest.empty() && rest.front() != '\0') {
            std::size_t end = rest.find('\0');
            if (!first)
                data += "\\0";
            data += std::string(rest.substr(0, end));
            first = false;
            // The last string may lack its NUL; it is still shown, and nothing is left to skip.
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
    } else if (v.type == platform::reg_dword && v.data.size() == 4) {
        auto b = [&](int i) { return std::uint32_t(static_cast<unsigned char>(v.data[i])); };
        char buf[16];
        // The bytes are stored lowest first: 01 02 00 00 is shown as 0x201. They go through
        // unsigned types, so a byte from 0x80 up does not become negative.
        std::snprintf(buf, sizeof buf, "0x%x", b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
        data = buf;
    } else {
        static const char digits[] = "0123456789ABCDEF";
        for (char c : v.data) {
            // High half first, two digits a byte. A REG_DWORD that is not four bytes long also
            // ends up here.
            data += digits[static_cast<unsigned char>(c) >> 4];
            data += digits[static_cast<unsigned char>(c) & 15];
        }
    }
    return "    " + (v.name.empty() ? std::string("(Default)") : v.name) + "    " + type_name(v.type) + "    " + data;
}

// --- commands ---------------------------------------------------------------------

std::string joined(const names_t& names, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += (i ? "\\" : "") + names[i];
    return out;
}

// Puts the name together from its split parts, so an export's key lines follow those and not the
// spelling on the command line.
std::string full_name(const root_name_t& root, const names_t& names)
{
    return names.empty() ? std::string(root.full) : std::string(root.full) + "\\" + joined(names, names.size());
}

// What the registry as it is now would refuse in a file, found before the
// first write: a tree that holds a root, a key in no user's hive, a hive
// that cannot be read. The line of the first, or 0.
std::size_t check_against_registry(const std::vector<op_t>& ops, std::string& message)
{
    // The hives already tried, so that a file with hundreds of keys in one hive opens it once.
    std::vector<std::pair<const root_name_t*, std::string>> hives_seen;
    for (const auto& op : ops) {
        // Values need no check of their own: the parser accepts them only below a key line, and
        // that key has been through here.
        if (op.kind != op_t::open_key && op.kind != op_t::delete_key)
            continue;
        names_t names = op.key.names();
        if (op.kind == op_t::delete_key && registry::reg_protected_tree(op.key.root->key, op.key.path.c_str())) {
            message = "a root key cannot be deleted";
            return op.line;
        }
        // The key's hive: the root, or below HKEY_USERS the user named.
        std::pair<const root_name_t*, std::string> which{op.key.root, names.empty() ? std::string() : names[0]};
        // Below other roots the first name is not a hive. Without clearing it, HKLM\A and HKLM\B
        // would count as two hives.
        if (op.key.root->key != platform::hkey_users)
            which.second.clear();
        bool seen = false;
        for (const auto& h : hives_seen)
            seen = seen || (h.first == which.first && platform::equal_nocase(h.second, which.second));
        if (seen)
            continue;
        hives_seen.push_back(which);
        hkey_t hive = 0;
        std::uint32_t e = op.key.root->key == platform::hkey_users && !names.empty()
                              ? registry().open_key(op.key.root->key, names[0], platform::key_all_access, hive)
                              : registry().open_key(op.key.root->key, "", platform::key_all_access, hive);
        registry().close_key(hive);
        if (e == platform::error_file_not_found && op.key.root->key == platform::hkey_users) {
            message = "HKEY_USERS holds only the users' hives, and there is none named \"" + names[0] + "\"";
            return op.line;
        }
        // A root other than HKEY_USERS that is merely not found does not stop the import at this
        // point; apply gets to try it.
        if (e && e != platform::error_file_not_found) {
            message = registry_error(e);
            return op.line;
        }
    }
    return 0;
}

// A change made by an import, with the way back.
struct undo_t {
    // remove_tree needs only root and names, the path down to the topmost key that was created.
    // restore_value uses existed, type and data for one value of the key, and restore_tree uses
    // the snapshot of a deleted key.
    enum kind_t { remove_tree, restore_value, restore_tree } kind;
    const root_name_t* root;
    names_t names;
    std::string name = {};
    bool existed = false;
    std::uint32_t type = 0;
    std::string data = {};
    registry::reg_snapshot_ptr snapshot = {};
};

// Undoes the changes in reverse order; the number that could not be.
std::size_t undo_all(std::vector<undo_t>& changes)
{
    std::size_t failed = 0;
    // The order matters. If a file deletes A and then opens it again, the list holds restore_tree
    // and then remove_tree; going backwards removes the new A first and then writes the old one in
    // its place.
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        const std::size_t n = it->names.size();
        hkey_t key = 0;
        bool ok = false;
        switch (it->kind) {
        case undo_t::remove_tree:
            // Opens the parent, since a tree is deleted by its name from above. If the parent is
            // gone, the tree is gone with it, which counts as undone.
            if (std::uint32_t e = open_names(it->root->key, it->names, n - 1, false, key); e)
                ok = e == platform::error_file_not_found;
            else
                ok = registry::reg_delete_tree(key, it->names.back().c_str()) == 1;
            break;
        case undo_t::restore_value:
            if (open_names(it->root->key, it->names, n, false, key) == platform::error_success) {
                // A value that was there gets its old type and data back; one that was not is
                // deleted.
                std::uint32_t e = it->existed ? registry().set_value(key, it->name, it->type, it->data.data(),
                                                                     static_cast<std::uint32_t>(it->data.size()))
                                              : registry().delete_value(key, it->name);
                // A value that did not exist before and is missing now is already as it was, for
                // example because setting it had failed.
                ok = e == platform::error_success || (!it->existed && e == platform::error_file_not_found);
            }
            break;
        case undo_t::restore_tree:
            // Opened with create, so that missing parents are made again before the snapshot is
            // written below them.
            if (open_names(it->root->key, it->names, n - 1, true, key) == platform::error_success)
                ok = registry::reg_write_snapshot(it->snapshot.get(), key, it->names.back().c_str()) == 1;
            break;
        }
        registry().close_key(key);
        if (!ok)
            ++failed;
    }
    changes.clear();
    return failed;
}

// One change of a file; on failure a message, with what it did recorded.
// `current_new`: whether the current key is new, so that undoing removes
// it with its values.
std::string apply(const op_t& op, hkey_t& current, const names_t& current_names, bool& current_new,
                  std::vector<undo_t>& changes)
{
    const root_name_t* root = op.key.root;
    names_t names = op.key.names();
    switch (op.kind) {
    case op_t::open_key: {
        std::size_t first_new = std::string::npos;
        std::string message;
        // The error code is not needed, since the message is empty exactly when this worked.
        open_names(root->key, names, names.size(), true, current, &first_new, &message);
        current_new = first_new != std::string::npos;
        // Recorded even when a later name failed, so that the part of the path that was made is
        // removed again. With A there and B and C new, the entry names A\B, and deleting that tree
        // takes C along.
        if (current_new)
            changes.push_back({undo_t::remove_tree, root, names_t(names.begin(), names.begin() +
                                                                      static_cast<std::ptrdiff_t>(first_new) + 1)});
        return message;
    }
    case op_t::delete_key: {
        hkey_t parent = 0, key = 0;
        std::string message;
        std::uint32_t e = open_names(root->key, names, names.size() - 1, false, parent, nullptr, &message);
        if (e == platform::error_file_not_found)
            return {}; // nothing there to delete
        if (e)
            return message;
        // Opened only to tell a missing key, which is no error, from one that cannot be opened.
        // The handle is closed again before the tree is read and deleted.
        e = registry().open_key(parent, names.back(), platform::key_all_access, key);
        if (e && e != platform::error_file_not_found)
            message = registry_error(e);
        registry().close_key(key);
        if (e) {
            // nothing there to delete, or the message says why not
        } else if (registry::reg_snapshot_ptr snapshot = registry::reg_snapshot_tree(parent, names.back().c_str());
                   !snapshot) {
            message = "the tree cannot be read whole, so it could not be put back";
        } else {
            // Recorded before the delete, so that a delete that stops halfway is put back as well.
            changes.push_back({undo_t::restore_tree, root, names, {}, false, 0, {}, std::move(snapshot)});
            // A last error of 0 is replaced, because the message must not report success; an empty
            // message is what the caller takes for a change that worked.
            if (!registry::reg_delete_tree(parent, names.back().c_str()))
                message = registry_error(platform::last_error() ? platform::last_error() : platform::error_access_denied);
        }
        registry().close_key(parent);
        return message;
    }
    case op_t::set_value:
    case op_t::delete_value: {
        // In a key made by this import no old value needs saving: undoing removes the key with all
        // its values.
        if (!current_new) {
            undo_t before{undo_t::restore_value, root, current_names, op.name};
            value_t old;
            // Read before the change. If the same value is set twice there are two records, and
            // undoing them backwards ends with the oldest state.
            before.existed = read_value(current, op.name, old);
            before.type = old.type;
            before.data = std::move(old.data);
            changes.push_back(std::move(before));
        }
        std::uint32_t e = op.kind == op_t::set_value
                              ? registry().set_value(current, op.name, op.type, op.data.data(),
                                                     static_cast<std::uint32_t>(op.data.size()))
                              : registry().delete_value(current, op.name);
        // Deleting a value that is not there leaves what the file asked for, so it is no failure.
        if (e == platform::error_file_not_found && op.kind == op_t::delete_value)
            e = platform::error_success;
        return e ? registry_error(e) : std::string();
    }
    }
    return {};
}

// Works in three stages: the whole file is parsed, its keys are checked against the registry, and
// only then is anything written. An error in the first two therefore leaves the registry as it
// was; one while writing goes through undo_all.
int reg_import(const std::string& file_arg)
{
    std::string raw;
    if (!platform::read_whole_file(windows_path(file_arg), raw))
        return fail(1, "cannot read " + file_arg);
    parse_error_t error;
    auto ops = parse_reg_file(file_text_as_ansi(raw), error);
    if (!ops)
        return fail(1, file_arg + ":" + std::to_string(error.line) + ": " + error.message + "; nothing imported");
    std::string message;
    if (std::size_t line = check_against_registry(*ops, message))
        return fail(1, file_arg + ":" + std::to_string(line) + ": " + message + "; nothing imported");

    // Holding each root open keeps the changes together: the hive store
    // writes them at once when the last key closes.
    std::vector<hkey_t> held;
    for (const auto& r : roots) {
        bool used = false;
        for (const auto& op : *ops)
            used = used || op.key.root == &r;
        hkey_t k = 0;
        // A root that does not open is just not held here; an operation that needs it fails in
        // apply, with its line number.
        if (used && registry().open_key(r.key, "", platform::key_all_access, k) == platform::error_success)
            held.push_back(k);
    }
    auto release = [&]() {
        std::uint32_t result = platform::error_success;
        // All the handles are closed even after one fails, and the first error is the one
        // returned.
        for (hkey_t k : held)
            if (std::uint32_t e = registry().close_key(k); e && !result)
                result = e;
        held.clear();
        return result;
    };

    // What the registry refuses only when asked (rights, a volatile parent)
    // undoes what came before it.
    std::vector<undo_t> changes;
    hkey_t current = 0;
    names_t current_names;
    bool current_new = false;
    for (const auto& op : *ops) {
        // A key line ends the key before it. Value lines in between go on using the same handle,
        // names and new flag.
        if (op.kind == op_t::open_key || op.kind == op_t::delete_key) {
            registry().close_key(current);
            current = 0;
            current_names = op.key.names();
            current_new = false;
        }
        message = apply(op, current, current_names, current_new, changes);
        if (!message.empty()) {
            // The open key is closed before undoing, since it may be one of those that undo_all
            // deletes.
            registry().close_key(current);
            // Undone while the roots are still held, so that the changes and their undoing reach
            // the store together.
            std::size_t left = undo_all(changes);
            release();
            return fail(1, "cannot import " + op.key.full() + " (" + file_arg + ":" + std::to_string(op.line) +
                               "): " + message +
                               (left ? "; " + std::to_string(left) + " of the changes before it could not be undone"
                                     : "; nothing imported"));
        }
    }
    // Closed before the roots, so that the last close, the one that writes, happens in release,
    // whose result is looked at.
    registry().close_key(current);
    if (std::uint32_t e = release())
        return fail(1, "cannot import " + file_arg + ": " + registry_error(e));
    return 0;
}

// The key named on the command line, opened a name at a time.
std::uint32_t open_named(const key_name_t& name, hkey_t& key, std::string& message)
{
    // The same checks as for a key in a file, so a bad name gets its own message and not a bare
    // registry error. On success the caller has to close the key.
    message = key_problem(name);
    if (!message.empty())
        return platform::error_invalid_parameter;
    return open_names(name.root->key, name.names(), name.names().size(), false, key, nullptr, &message);
}

int reg_export(const std::string& key_arg, const std::string* file_arg)
{
    auto name = parse_key_name(key_arg);
    if (!name)
        return fail(2, "unknown root key in " + key_arg);
    hkey_t key = 0;
    std::string message;
    if (open_named(*name, key, message))
        return fail(1, "cannot open " + key_arg + ": " + message);
    // Each key's section starts with an empty line of its own, so the header needs only its line
    // end.
    std::string text = std::string(header_v5) + "\r\n";
    // The whole text is built in memory first; if a subkey cannot be read, nothing is printed and
    // no file is touched.
    bool ok = export_key(key, full_name(*name->root, name->names()), text, message);
    registry().close_key(key);
    if (!ok)
        return fail(1, "cannot export " + key_arg + ": " + message);
    text += "\r\n";
    if (!file_arg) {
        // The terminal gets plain text with its own line ends.
        std::string plain;
        // Dropping every CR only changes line ends: a CR in a name is written as an escape, one in
        // data turns it into hex, and one in a key name stops the export.
        for (char c : text)
            if (c != '\r')
                plain += c;
        std::cout << plain;
        return 0;
    }
    // Files are UTF-16 with a byte order mark, as the registry editor writes them.
    if (!platform::write_whole_file(windows_path(*file_arg), "\xFF\xFE" + utf16le_from_ansi(text)))
        return fail(1, "cannot write " + *file_arg);
    return 0;
}

// With a value name it shows that one value, where an empty name means the default value. Without
// one it lists the key's values and the names of its direct subkeys, but does not go down into
// them as the export does.
int reg_query(const std::string& key_arg, const std::string* value_arg)
{
    auto name = parse_key_name(key_arg);
    if (!name)
        return fail(2, "unknown root key in " + key_arg);
    hkey_t key = 0;
    std::string message;
    if (open_named(*name, key, message))
        return fail(1, "cannot open " + key_arg + ": " + message);
    if (value_arg) {
        value_t v;
        bool found = read_value(key, *value_arg, v);
        // Closed before the result is looked at, so that both ways out release the key.
        registry().close_key(key);
        if (!found)
            return fail(1, "no value " + *value_arg + " in " + key_arg);
        std::cout << name->full() << '\n' << shown(v) << '\n';
        return 0;
    }
    std::vector<value_t> values;
    std::vector<std::string> subs;
    bool ok = values_of(key, values, message) && subkeys_of(key, subs, message);
    registry().close_key(key);
    if (!ok)
        return fail(1, "cannot read " + key_arg + ": " + message);
    std::cout << name->full() << '\n';
    for (const auto& v : values)
        std::cout << shown(v) << '\n';
    if (!subs.empty())
        std::cout << '\n';
    for (const auto& s : subs)
        std::cout << name->full() << '\\' << s << '\n';
    return 0;
}

// The number of arguments has to fit the subcommand exactly; anything else gets the usage text and
// exit code 2. Optional arguments are passed on as pointers into args, null when left out, so an
// empty argument stays different from a missing one.
int reg(args_t args)
{
    const char* usage = "usage: patchkit reg import FILE.reg | export KEY [FILE.reg] | query KEY [VALUE]";
    if (args.empty())
        return fail(2, usage);
    const std::string& sub = args[0];
    if (sub == "import" && args.size() == 2)
        return reg_import(args[1]);
    if (sub == "export" && (args.size() == 2 || args.size() == 3))
        return reg_export(args[1], args.size() == 3 ? &args[2] : nullptr);
    if (sub == "query" && (args.size() == 2 || args.size() == 3))
        return reg_query(args[1], args.size() == 3 ? &args[2] : nullptr);
    return fail(2, usage);
}

} // namespace

PATCHKIT_COMMAND("reg", "reg import FILE.reg | export KEY [FILE.reg] | query KEY [VALUE]   registry keys as .reg text", reg);

} // namespace patchkit
