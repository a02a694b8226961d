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

// How the file stores its text: in the ANSI code page, or (after its
// byte-order mark) in UTF-8 or UTF-16 of either order. A rewrite keeps it.
enum class encoding_t { ansi, utf8, utf16le, utf16be };

struct document_t {
    encoding_t encoding = encoding_t::ansi;
    std::vector<section_t> sections; // in UTF-8 (WTF-8 for UTF-16) unless ANSI
};

// UTF-16 is worked on as WTF-8: UTF-8 that also carries an unpaired
// surrogate (three bytes, as if it were a character), so that every 16-bit
// unit of the file comes back as it was. The characters that matter to the
// format (line ends, blanks, brackets, "=") are single bytes in both.
// wtf8_from_utf16 (codepage.h) goes one way; this is its inverse, whose
// input only ever comes from there.
std::u16string utf16_from_wtf8(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k <= extra && i + k < text.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += static_cast<std::size_t>(extra) + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// The file's encoding, from its first bytes: UTF-8's mark first, then
// UTF-16's in either order (a file too short for a unit is ANSI).
encoding_t encoding_of(std::string_view text)
{
    if (text.substr(0, utf8_mark.size()) == utf8_mark)
        return encoding_t::utf8;
    if (text.size() >= 2 && text[0] == '\xFF' && text[1] == '\xFE')
        return encoding_t::utf16le;
    if (text.size() >= 2 && text[0] == '\xFE' && text[1] == '\xFF')
        return encoding_t::utf16be;
    return encoding_t::ansi;
}

// The units of a UTF-16 file after its mark. An odd last byte is the low
// byte of a last unit whose high byte is 0 in either order, as the real
// functions read it (they take the missing byte from beyond the end of the
// data, where it is 0 as a rule).
std::u16string units_of(std::string_view body, bool big_endian)
{
    std::u16string units;
    units.reserve(body.size() / 2 + 1);
    std::size_t i = 0;
    for (; i + 1 < body.size(); i += 2) {
        auto b0 = static_cast<unsigned char>(body[i]);
        auto b1 = static_cast<unsigned char>(body[i + 1]);
        units.push_back(static_cast<char16_t>(big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0)));
    }
    if (i < body.size())
        units.push_back(static_cast<unsigned char>(body[i]));
    return units;
}

std::string bytes_of(std::u16string_view units, bool big_endian)
{
    std::string out;
    out.reserve(2 + units.size() * 2);
    for (char16_t u : std::u16string(1, u'\xFEFF') + std::u16string(units)) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out.push_back(big_endian ? hi : lo);
        out.push_back(big_endian ? lo : hi);
    }
    return out;
}

document_t parse(std::string_view text)
{
    document_t doc;
    doc.encoding = encoding_of(text);
    std::string wide_text; // a UTF-16 file as WTF-8
    switch (doc.encoding) {
    case encoding_t::ansi:
        break;
    case encoding_t::utf8:
        text.remove_prefix(utf8_mark.size());
        break;
    case encoding_t::utf16le:
    case encoding_t::utf16be:
        wide_text = wtf8_from_utf16(units_of(text.substr(2), doc.encoding == encoding_t::utf16be));
        text = wide_text;
        break;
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
        std::string_view name = eq == std::string_view::npos ? line : trim_right(line.substr(0, eq));
        key.name = std::string(to_nul(name));
        if (eq != std::string_view::npos)
            key.value = std::string(to_nul(trim_left(line.substr(eq + 1))));
        // Of lines that have no name, only the first of a run is kept; a
        // name that a NUL ends at once still counts as one here.
        auto& keys = doc.sections.back().keys;
        if (!name.empty() || keys.empty() || !keys.back().name.empty())
            keys.push_back(std::move(key));
    }
    return doc;
}

std::string serialise(const document_t& doc)
{
    std::string out;
    if (doc.encoding == encoding_t::utf8)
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
    if (doc.encoding == encoding_t::utf16le || doc.encoding == encoding_t::utf16be)
        return bytes_of(utf16_from_wtf8(out), doc.encoding == encoding_t::utf16be);
    return out;
}

// Arguments and results are ANSI; a file with a byte-order mark holds
// Unicode (a character the code page lacks reads as '?').
std::string to_file(const document_t& doc, std::string_view ansi)
{
    switch (doc.encoding) {
    case encoding_t::ansi:
        return std::string(ansi);
    case encoding_t::utf8:
        return utf8_from_utf16(utf16_from_ansi(ansi));
    default:
        return wtf8_from_utf16(utf16_from_ansi(ansi));
    }
}
std::string from_file(const document_t& doc, std::string_view text)
{
    switch (doc.encoding) {
    case encoding_t::ansi:
        return std::string(text);
    case encoding_t::utf8:
        return ansi_from_utf16(utf16_from_utf8(text));
    default:
        return ansi_from_utf16(utf16_from_wtf8(text));
    }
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

std::string read(std::string_view text, std::string_view section, std::string_view key,
                 std::string_view default_value, std::uint32_t size, bool readable)
{
    if (size == 0)
        return {};
    std::string_view def = to_nul(default_value);
    // Trailing spaces of the default are cut, but never its first character.
    while (def.size() > 1 && def.back() == ' ')
        def.remove_suffix(1);
    if (!readable)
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
