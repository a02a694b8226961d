#include "platform/profile_text.h"

#include "platform/codepage.h"
#include "platform/platform.h"

#include <vector>

namespace platform::profile_text {
namespace {

constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";

// The blanks of the format: TAB to CR, ^Z (an old end-of-file mark found on
// CD-ROMs) and space.
bool blank(char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x1A || c == ' '; }

std::string_view trim_left(std::string_view s)
{
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    return s;
}
std::string_view trim_right(std::string_view s)
{
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}
std::string_view trim(std::string_view s) { return trim_right(trim_left(s)); }

// Names and values are C strings to the profile functions: a NUL ends them.
std::string_view to_nul(std::string_view s)
{
    std::size_t n = s.find('\0');
    return n == std::string_view::npos ? s : s.substr(0, n);
}

struct key_t {
    std::string name;
    std::optional<std::string> value; // none: a line without "="
};
struct section_t {
    std::string name; // empty: the lines before the first header
    std::vector<key_t> keys;
};

struct document_t {
    bool utf8 = false; // the file begins with UTF-8's byte-order mark
    std::vector<section_t> sections;
};

document_t parse(std::string_view text)
{
    document_t doc;
    if (text.substr(0, utf8_mark.size()) == utf8_mark) {
        doc.utf8 = true;
        text.remove_prefix(utf8_mark.size());
    }
    doc.sections.push_back({});
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        while (i < text.size() && text[i] != '\r' && text[i] != '\n')
            ++i;
        std::string_view line = trim(text.substr(start, i - start));
        while (i < text.size() && (text[i] == '\r' || text[i] == '\n'))
            ++i;
        if (line.empty())
            continue;
        if (line.front() == '[') {
            std::size_t close = line.rfind(']');
            if (close != std::string_view::npos && close > 0) {
                doc.sections.push_back({std::string(to_nul(trim(line.substr(1, close - 1)))), {}});
                continue;
            }
        }
        key_t key;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            key.name = std::string(to_nul(line));
        } else {
            key.name = std::string(to_nul(trim_right(line.substr(0, eq))));
            key.value = std::string(to_nul(trim_left(line.substr(eq + 1))));
        }
        // Of lines that have no name, only the first of a run is kept.
        auto& keys = doc.sections.back().keys;
        if (!key.name.empty() || keys.empty() || !keys.back().name.empty())
            keys.push_back(std::move(key));
    }
    return doc;
}

std::string serialise(const document_t& doc)
{
    std::string out;
    if (doc.utf8)
        out += utf8_mark;
    for (const auto& s : doc.sections) {
        if (!s.name.empty())
            out += "[" + s.name + "]\r\n";
        for (const auto& k : s.keys) {
            out += k.name;
            if (k.value)
                out += "=" + *k.value;
            out += "\r\n";
        }
    }
    return out;
}

// Arguments and results are ANSI; a file with UTF-8's mark holds UTF-8.
std::string to_file(const document_t& doc, std::string_view ansi)
{
    return doc.utf8 ? utf8_from_utf16(utf16_from_ansi(ansi)) : std::string(ansi);
}
std::string from_file(const document_t& doc, std::string_view text)
{
    return doc.utf8 ? ansi_from_utf16(utf16_from_utf8(text)) : std::string(text);
}

// Only the ASCII letters are folded, in either encoding.
bool same_name(const document_t&, std::string_view a, std::string_view b) { return equal_nocase(a, b); }

section_t* find_section(document_t& doc, std::string_view name)
{
    for (auto& s : doc.sections)
        if (same_name(doc, s.name, name))
            return &s;
    return nullptr;
}

key_t* find_key(const document_t& doc, section_t& s, std::string_view name)
{
    for (auto& k : s.keys)
        if (same_name(doc, k.name, name))
            return &k;
    return nullptr;
}

// The text with its enclosing quotes (one kind, at both ends) dropped, as a
// buffer of `size` characters receives it.
std::string copy_entry(std::string_view value, std::uint32_t size)
{
    bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
    if (quoted)
        value.remove_prefix(1);
    std::string out(value.substr(0, size - 1));
    // A cut value keeps what fits; only a whole one loses its closing quote.
    if (quoted && size >= value.size() && !out.empty())
        out.pop_back();
    return out;
}

} // namespace

bool is_utf16(std::string_view text)
{
    return text.size() >= 2 && ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF'));
}

std::string read(std::string_view text, std::string_view section, std::string_view key,
                 std::string_view default_value, std::uint32_t size, bool readable)
{
    if (size == 0)
        return {};
    std::string_view def = to_nul(default_value);
    // Trailing spaces of the default are cut, but never its first character.
    while (def.size() > 1 && def.back() == ' ')
        def.remove_suffix(1);
    if (!readable || is_utf16(text))
        return std::string(def.substr(0, size - 1));

    document_t doc = parse(text);
    std::string sec = to_file(doc, trim(to_nul(section)));
    std::string name = to_file(doc, trim(to_nul(key)));
    section_t* s = find_section(doc, sec);
    key_t* k = s ? find_key(doc, *s, name) : nullptr;
    if (k && k->value)
        return copy_entry(from_file(doc, *k->value), size);
    return copy_entry(def, size);
}

std::optional<std::string> write(std::string_view text, std::string_view section, std::string_view key,
                                 std::string_view value)
{
    document_t doc = parse(text);
    std::string_view sec_arg = trim_left(to_nul(section));
    std::string_view key_arg = trim_left(to_nul(key));
    std::string new_value = to_file(doc, trim_left(to_nul(value)));

    section_t* s = find_section(doc, to_file(doc, trim_right(sec_arg)));
    if (!s) {
        // A new section and key keep the blanks that follow their names.
        doc.sections.push_back({to_file(doc, sec_arg), {}});
        s = &doc.sections.back();
    }
    key_t* k = find_key(doc, *s, to_file(doc, trim_right(key_arg)));
    if (k && k->value && *k->value == new_value)
        return std::nullopt;
    if (!k) {
        s->keys.push_back({to_file(doc, key_arg), std::nullopt});
        k = &s->keys.back();
    }
    k->value = std::move(new_value);
    return serialise(doc);
}

} // namespace platform::profile_text
