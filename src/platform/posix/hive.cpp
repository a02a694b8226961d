/*
 * Turns the text of a Wine registry file into a tree of keys and values, and turns such a tree
 * back into text. parse_hive drives one hive_lines_t cursor: read_header takes the lines before
 * the first key, then each further line goes to the key, option or value reader, which act on the
 * current key set by the last section line. write_hive puts out the stored header and lets
 * write_key walk the tree depth first. Subkeys and values stay sorted by compare_fold, and the
 * binary searches behind finding, adding and setting depend on that order. escape16 and unescape16
 * are the two halves of the text encoding, so a change to one needs its match in the other.
 */
#include "platform/posix/hive.h"

#include "platform/reg_text.h"
#include "platform/time.h"

#include <algorithm>
#include <cstdio>

namespace platform::posix {
namespace {

// Keys' stamps are FILETIMEs; the section lines give them in Unix seconds.
constexpr std::uint64_t ticks_per_second = file_time_ticks_per_second;
constexpr std::uint64_t epoch_1970 = file_time_of_1970;

using reg_text::byte_digits_t;
using reg_text::hex_value;
using reg_text::is_hex;

void append_utf16(wstring_t& out, std::uint32_t cp)
{
    // Code points above 0xFFFF need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper
    // bits give 0xD83D and lower ten bits 0xDE00.
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// One UTF-8 sequence at in[i]; its length, or 0 when it is not valid UTF-8.
std::size_t utf8_sequence(std::string_view in, std::size_t i, std::uint32_t& cp)
{
    auto b = static_cast<unsigned char>(in[i]);
    // The lead byte gives the length. 0xC0 and 0xC1 are refused because they could only start
    // overlong forms; 0xF5 and above fall into the three-byte arm here and are turned away by the
    // next test.
    std::size_t n = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (n == 0 || b >= 0xF5 || i + n > in.size())
        return 0;
    // Keeps the payload bits of the lead byte: five for length 2, four for 3, three for 4. For E2
    // 82 AC this starts at 2, and the loop makes it 0x82 and then 0x20AC.
    cp = b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(in[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses longer encodings than the value needs, and values past the end of Unicode. Two-byte
    // forms need no test, since a lead of 0xC2 already means at least 0x80.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return n;
}

// A line's blanks in a hive file: a CR too.
std::string_view trim_left(std::string_view s) { return reg_text::trim_left(s, reg_text::hive_blanks); }
std::string_view trim(std::string_view s) { return reg_text::trim(s, reg_text::hive_blanks); }

// First item whose name is not less than n, in a list of values or of pointers to keys. The list
// must already be in compare_fold order. The result may be the end or a different name, so callers
// check both before treating it as a match, and it is also the right place to insert n.
template <class List>
auto lower_bound_fold(List& list, wstring_view_t n)
{
    return std::lower_bound(list.begin(), list.end(), n, [](const auto& item, wstring_view_t key) {
        if constexpr (std::is_same_v<std::decay_t<decltype(item)>, hive_value_t>)
            return compare_fold(item.name, key) < 0;
        else
            return compare_fold(item->name, key) < 0;
    });
}

// Eight digits at most, so the buffer always suffices. Padding is for a number that follows
// another in the same run of digits, as the low half of a key's stamp does.
std::string hex_u32(std::uint32_t v, bool pad8)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, pad8 ? "%08x" : "%x", v);
    return buf;
}

// Empty parts are kept: "a\\" gives "a" and an empty part, and an empty path gives one empty part.
// read_key_line relies on this to refuse paths with missing names.
std::vector<wstring_t> split_path(const wstring_t& path)
{
    std::vector<wstring_t> parts;
    std::size_t start = 0;
    // Runs one step past the last character so that the final part is stored without a separator
    // after it.
    for (std::size_t i = 0; i <= path.size(); ++i)
        if (i == path.size() || path[i] == u'\\') {
            parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

// Parses the data after "name=" into a value; false with a message when it
// is not one of the file's forms.
bool parse_data(std::string_view text, hive_value_t& v, std::string& message)
{
    if (!text.empty() && text.front() == '"') {
        v.type = 1;
    } else if (text.substr(0, 4) == "str(") {
        auto close = text.find("):");
        if (close == std::string_view::npos || !reg_text::parse_hex_number(text.substr(4, close - 4), v.type)) {
            message = "bad str(N): type";
            return false;
        }
        // Leaves the text starting at its quote, so str(2):"x" goes on through the same string
        // code as a plain "x", with only the type differing.
        text.remove_prefix(close + 2);
        if (text.empty() || text.front() != '"') {
            message = "str(N): without a quoted string";
            return false;
        }
    } else if (reg_text::is_typed_data(text)) {
        message = reg_text::parse_typed_data(text, reg_text::hive_blanks, byte_digits_t::one_or_two, v.type, v.data);
        return message.empty();
    } else {
        message = "unknown value data";
        return false;
    }
    // A quoted string; its terminating zero is implied.
    wstring_t s;
    std::size_t used = 0;
    if (!unescape16(text.substr(1), '"', s, used)) {
        message = "unterminated string";
        return false;
    }
    // used counts from after the opening quote, so 1 + used is the closing quote and one more is
    // the first character behind it. Only blanks may follow.
    if (!trim(text.substr(1 + used + 1)).empty()) {
        message = "text after the closing quote";
        return false;
    }
    // write_value drops exactly one zero unit before quoting; adding it back here keeps the data
    // the same length over a read and a write.
    s.push_back(u'\0');
    v.data = utf16le_bytes(s);
    return true;
}

void write_value(std::string& out, const hive_value_t& v)
{
    // Width of what this value has put on its line so far, handed to append_hex_list together with
    // the head's length. The 3 stands for two quotes and the equals sign.
    std::size_t count;
    if (!v.name.empty()) {
        std::string n = escape16(v.name, '"', '"');
        out += '"';
        out += n;
        out += "\"=";
        count = n.size() + 3;
    } else {
        out += "@=";
        count = 2;
    }
    const bool string_type = v.type == 1 || v.type == 2 || v.type == 7;
    // The quoted form can only stand for whole UTF-16 units that end in a zero unit, because
    // parse_data supplies that zero. String types with empty, odd-sized or unterminated data go
    // out as hex instead, so no byte is gained or lost.
    if (string_type && v.data.size() >= 2 && v.data.size() % 2 == 0 && v.data[v.data.size() - 1] == 0 &&
        v.data[v.data.size() - 2] == 0) {
        if (v.type != 1)
            out += "str(" + hex_u32(v.type, false) + "):";
        // Only the last zero is cut. Zeros further in, as between the strings of a type 7 value,
        // stay in s and escape16 writes them as octal escapes.
        wstring_t s = utf16_from_bytes(std::string_view(v.data).substr(0, v.data.size() - 2));
        out += '"';
        out += escape16(s, '"', '"');
        out += "\"\n";
        return;
    }
    // A type 4 value of another size falls through to the hex form, which keeps its real length.
    if (v.type == 4 && v.data.size() == 4) {
        out += reg_text::dword_text(v.data) + "\n";
        return;
    }
    std::string head = reg_text::hex_head(v.type);
    out += head;
    reg_text::append_hex_list(out, v.data, count + head.size(), "\n");
    out += '\n';
}

// Two backslashes go between names because the reader unescapes the whole path before splitting
// it: a\\b in the file becomes a\b and then the parts a and b. The root is not in the path, so its
// section reads "[]".
void write_path(std::string& out, const std::vector<const hive_key_t*>& path)
{
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i)
            out += "\\\\";
        out += escape16(path[i]->name, '[', ']');
    }
}

// Wine's rule: a key has a section of its own when it has values, options
// or no subkeys (the others are implied by their subkeys' paths). The root
// has one only when it holds something, or when the file gave it one (an
// empty hive as Wine writes it): a hive never gains a key it did not have.
void write_key(std::string& out, const hive_key_t& key, std::vector<const hive_key_t*>& path, bool root_section)
{
    // Leaves out the whole branch, since the subkeys are reached only from the loop below.
    if (key.is_volatile)
        return;
    bool empty_leaf = key.subkeys.empty() && (!path.empty() || root_section);
    if (!key.values.empty() || empty_leaf || !key.options.empty() || key.link) {
        out += "\n[";
        write_path(out, path);
        // A stamp at or before 1970, such as the 0 given to keys made only as parents, would wrap
        // round in the unsigned subtraction, so it is written as 0.
        std::uint64_t seconds = key.modified > epoch_1970 ? (key.modified - epoch_1970) / ticks_per_second : 0;
        out += "] " + std::to_string(static_cast<std::uint32_t>(seconds)) + "\n";
        // The section line loses everything below a second, so the full stamp follows as one hex
        // number. The low half is padded: halves 0x1d and 0x5 must give 1d00000005, not 1d5.
        out += "#time=" + hex_u32(static_cast<std::uint32_t>(key.modified >> 32), false) +
               hex_u32(static_cast<std::uint32_t>(key.modified), true) + "\n";
        for (const auto& o : key.options)
            out += o + "\n";
        if (key.link)
            out += "#link\n";
        for (const auto& v : key.values)
            write_value(out, v);
    }
    // path is one stack shared by the whole walk. Each push is undone before the next sibling, so
    // on return it is as the caller left it.
    for (const auto& sub : key.subkeys) {
        path.push_back(sub.get());
        write_key(out, *sub, path, false);
        path.pop_back();
    }
}

} // namespace

char16_t fold16(char16_t c)
{
    // Folded to lower case, as Wine orders names ("_x" sorts before "a").
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c + 32) : c;
    // Latin-1 capitals lie 32 below their small letters; 0xD7 is the multiplication sign and has
    // no case.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return static_cast<char16_t>(c + 32);
    // The small form of this letter lies in Latin-1, away from the pairs handled below.
    if (c == 0x178)
        return 0xFF;
    // Neighbours here are capital and small letter, but which of them is even changes along the
    // block: 0x100 folds to 0x101, while 0x139 folds to 0x13A. Characters outside both patterns,
    // such as 0x138, stay as they are.
    if (c >= 0x100 && c <= 0x17F) {
        bool even_upper = (c <= 0x137) || (c >= 0x14A && c <= 0x177);
        if (even_upper)
            return (c & 1) ? c : static_cast<char16_t>(c + 1);
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? static_cast<char16_t>(c + 1) : c;
        return c;
    }
    // Greek and Cyrillic capitals sit at fixed distances from their small letters: 32 for the main
    // alphabets, 80 for 0x400 to 0x40F. 0x3A2 is an unassigned gap.
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2)
        return static_cast<char16_t>(c + 32);
    if (c >= 0x410 && c <= 0x42F)
        return static_cast<char16_t>(c + 32);
    if (c >= 0x400 && c <= 0x40F)
        return static_cast<char16_t>(c + 80);
    return c;
}

// Folding maps one unit to one unit, so names of different lengths cannot be equal and the size
// test can come first.
bool equal_fold(wstring_view_t a, wstring_view_t b) { return a.size() == b.size() && compare_fold(a, b) == 0; }

// This order decides where every key and value is stored and in what order they are written.
// Changing it or fold16 changes what the binary searches find.
int compare_fold(wstring_view_t a, wstring_view_t b)
{
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        char16_t x = fold16(a[i]), y = fold16(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    // With a common start the shorter name comes first, so "A" sorts before "ab".
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// Returns a shared owner, so a caller can keep the key even after it is taken out of the tree.
// Null when no name matches.
std::shared_ptr<hive_key_t> hive_key_t::find_subkey(wstring_view_t n) const
{
    auto it = lower_bound_fold(subkeys, n);
    return it != subkeys.end() && equal_fold((*it)->name, n) ? *it : nullptr;
}

// Does not look for an existing key of that name: call find_subkey first, as read_key_line does,
// or the list holds two that fold alike. now is a FILETIME stamp, and the parent's own stamp is
// left alone.
std::shared_ptr<hive_key_t> hive_key_t::add_subkey(wstring_view_t n, std::uint64_t now)
{
    auto key = std::make_shared<hive_key_t>();
    key->name = wstring_t(n);
    key->modified = now;
    subkeys.insert(lower_bound_fold(subkeys, n), key);
    return key;
}

// Looks for the object itself rather than its name. The deleted mark is set before the list lets
// go, so that others still holding the key can tell it has left the tree; a child not in the list
// changes nothing.
void hive_key_t::remove_subkey(const hive_key_t* child)
{
    auto it = std::find_if(subkeys.begin(), subkeys.end(), [&](const auto& k) { return k.get() == child; });
    if (it != subkeys.end()) {
        (*it)->deleted = true;
        subkeys.erase(it);
    }
}

// The pointer leads to the element inside values, a list that set_value and remove_value alter, so
// it is for immediate use.
hive_value_t* hive_key_t::find_value(wstring_view_t n)
{
    auto it = lower_bound_fold(values, n);
    return it != values.end() && equal_fold(it->name, n) ? &*it : nullptr;
}

// A name that matches apart from case keeps its stored spelling and gets the new type and data.
// When a file gives the same value twice, the later line therefore wins. The key's stamp is not
// changed here.
void hive_key_t::set_value(wstring_view_t n, std::uint32_t type, std::string data)
{
    auto it = lower_bound_fold(values, n);
    if (it != values.end() && equal_fold(it->name, n)) {
        it->type = type;
        it->data = std::move(data);
        return;
    }
    values.insert(it, hive_value_t{wstring_t(n), type, std::move(data)});
}

bool hive_key_t::remove_value(wstring_view_t n)
{
    auto it = lower_bound_fold(values, n);
    if (it == values.end() || !equal_fold(it->name, n))
        return false;
    values.erase(it);
    return true;
}

// Shifts rather than copies memory, so the low byte comes first on any host: 0x20AC gives AC 20.
std::string utf16le_bytes(wstring_view_t s)
{
    std::string out;
    out.reserve(s.size() * 2);
    for (char16_t c : s) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

wstring_t utf16_from_bytes(std::string_view bytes)
{
    wstring_t out;
    out.reserve(bytes.size() / 2);
    // Stops before an odd last byte, which is dropped. The casts to unsigned char keep bytes from
    // 0x80 up from spreading their sign into the other half.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            static_cast<unsigned char>(bytes[i + 1]) << 8));
    return out;
}

// The result is plain ASCII. The two quote characters are those that delimit the text in the file:
// the double quote twice for names and strings, the brackets for key paths.
std::string escape16(wstring_view_t s, char quote1, char quote2)
{
    // Indexed by the control character; a zero entry means it has no letter and is written in
    // octal. The letters must agree with the cases in unescape16.
    static const char c_escapes[32] = {0, 0, 0, 0, 0, 0, 0, 'a', 'b', 't', 'n', 'v', 'f', 'r', 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0,   0,   0,   0,   'e', 0,   0,   0, 0};
    std::string out;
    out.reserve(s.size());
    char buf[16];
    for (std::size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        bool more = i + 1 < s.size();
        char16_t next = more ? s[i + 1] : 0;
        if (c > 127) {
            // A hex escape takes up to four digits: pad when a digit follows.
            bool pad = more && next < 128 && is_hex(static_cast<char>(next));
            // 0xE9 before "z" is written \xe9, but before "a" it must be \x00e9, or the reader
            // would take \xe9a as the single unit 0xE9A. The test that next is below 128 stops a
            // wide character from passing for a digit once cut to a char.
            std::snprintf(buf, sizeof buf, pad ? "\\x%04x" : "\\x%x", static_cast<unsigned>(c));
            out += buf;
        } else if (c < 32) {
            if (c_escapes[c]) {
                out += '\\';
                out += c_escapes[c];
            } else {
                // The same trap in octal, where the reader takes up to three digits: 1 followed by
                // "2" is written \0012, since \12 would be read back as a line feed.
                bool pad = more && next >= '0' && next <= '7';
                std::snprintf(buf, sizeof buf, pad ? "\\%03o" : "\\%o", static_cast<unsigned>(c));
                out += buf;
            }
        } else {
            if (c == '\\' || c == quote1 || c == quote2)
                out += '\\';
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Decodes up to the first unescaped terminator and sets consumed to its index in `in`. Without a
// terminator it returns false and leaves consumed alone, but out still holds all that was decoded,
// which hive_root_path makes use of.
bool unescape16(std::string_view in, char terminator, wstring_t& out, std::size_t& consumed)
{
    out.clear();
    std::size_t i = 0;
    while (i < in.size()) {
        char c = in[i];
        if (c == terminator) {
            consumed = i;
            return true;
        }
        // A backslash that is the very last character has nothing to escape and is taken as
        // itself.
        if (c == '\\' && i + 1 < in.size()) {
            char e = in[++i];
            ++i;
            switch (e) {
            case 'a': out.push_back(7); break;
            case 'b': out.push_back(8); break;
            case 'e': out.push_back(27); break;
            case 'f': out.push_back(12); break;
            case 'n': out.push_back(10); break;
            case 'r': out.push_back(13); break;
            case 't': out.push_back(9); break;
            case 'v': out.push_back(11); break;
            case 'x': {
                std::uint32_t v = 0;
                int n = 0;
                while (n < 4 && i < in.size() && is_hex(in[i])) {
                    v = v * 16 + static_cast<std::uint32_t>(hex_value(in[i++]));
                    ++n;
                }
                // With no hex digit after it, \x stands for the letter x.
                out.push_back(n ? static_cast<char16_t>(v) : u'x');
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    std::uint32_t v = static_cast<std::uint32_t>(e - '0');
                    for (int n = 1; n < 3 && i < in.size() && in[i] >= '0' && in[i] <= '7'; ++n)
                        v = v * 8 + static_cast<std::uint32_t>(in[i++] - '0');
                    out.push_back(static_cast<char16_t>(v));
                } else if (static_cast<unsigned char>(e) >= 0x80) {
                    // Steps back onto the byte, so the next round decodes the whole UTF-8 sequence
                    // it may start; the backslash is dropped.
                    --i; // an escaped raw byte: read it as below
                } else {
                    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(e)));
                }
            }
            continue;
        }
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) {
            std::uint32_t cp = 0;
            std::size_t n = utf8_sequence(in, i, cp);
            if (n) {
                append_utf16(out, cp);
                i += n;
                continue;
            }
        }
        // ASCII, or a byte that starts no valid UTF-8 sequence, which becomes the unit of the same
        // value. Bad encoding thus never makes the parse fail.
        out.push_back(b);
        ++i;
    }
    return false;
}

// The path is escaped as in a section line, so hive_root_path can read it back from the result.
std::string hive_header(wstring_view_t root_path)
{
    std::string header = "WINE REGISTRY Version 2\n;; All keys relative to ";
    auto parts = split_path(wstring_t(root_path));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            header += "\\\\";
        header += escape16(parts[i], '[', ']');
    }
    return header + "\n";
}

wstring_t hive_root_path(std::string_view header)
{
    static constexpr std::string_view marker = ";; All keys relative to ";
    auto at = header.find(marker);
    if (at == std::string_view::npos)
        return {};
    std::string_view rest = header.substr(at + marker.size());
    rest = rest.substr(0, rest.find('\n'));
    wstring_t out;
    std::size_t used = 0;
    // rest was cut before its line feed, so the terminator is never met and the result is always
    // false; the text wanted is in out.
    unescape16(rest, '\n', out, used);
    while (!out.empty() && (out.back() == u'\r' || out.back() == u' '))
        out.pop_back();
    return out;
}

namespace {

// A hive file's lines, CRs at their ends dropped, counted from 1.
struct hive_lines_t {
    // A view only: the text must outlive the cursor and the lines it hands out.
    std::string_view text;
    std::size_t pos = 0;
    std::size_t line_no = 0;
    bool next(std::string_view& line)
    {
        if (pos >= text.size())
            return false;
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        line = text.substr(pos, end - pos);
        // May go one past the end when the last line has no line feed, which the test at the top
        // allows for. A line feed at the very end yields no extra empty line.
        pos = end + 1;
        ++line_no;
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        return true;
    }
};

// The first line and the comments and options up to the first key into the
// header; `line` is left at the first key's line. Empty, or why the file is
// not a hive file. Trailing blank lines belong to the key that follows.
std::string read_header(hive_lines_t& lines, hive_file_t& hive, std::string_view& line, bool& in_keys)
{
    if (!lines.next(line) || trim(line) != "WINE REGISTRY Version 2")
        return "not a Wine registry file (the first line is not \"WINE REGISTRY Version 2\")";
    // Lines are stored without their CRs, so a header read from a CRLF file is written back with
    // bare line feeds.
    hive.header.append(line).append("\n");
    std::string blanks;
    in_keys = false;
    while (lines.next(line)) {
        if (!line.empty() && line.front() == '[') {
            in_keys = true;
            break;
        }
        if (trim(line).empty()) {
            blanks += "\n";
            continue;
        }
        if (line.front() != ';' && line.front() != '#')
            return "unexpected text before the first key";
        // Blank lines are held back until another header line proves they lie inside the header.
        // Those before the first key are dropped, as write_key puts a blank line before each
        // section itself.
        hive.header += blanks;
        blanks.clear();
        hive.header.append(line).append("\n");
    }
    return {};
}

// "[path] seconds": the key, made where missing, becomes the current one.
std::string read_key_line(std::string_view t, hive_file_t& hive, hive_key_t*& current)
{
    wstring_t path;
    std::size_t used = 0;
    if (!unescape16(t.substr(1), ']', path, used))
        return "key line without its closing bracket";
    std::string_view rest = trim(t.substr(1 + used + 1));
    std::uint64_t seconds = 0;
    // An absent stamp counts as 0 seconds, which sets the key to the start of 1970.
    for (char c : rest) {
        if (c < '0' || c > '9')
            return "bad time stamp after the key name";
        seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
    }
    hive_key_t* key = hive.root.get();
    // Recorded so that write_hive gives the root a section again even when it holds nothing.
    if (path.empty())
        hive.root_section = true;
    else {
        auto parts = split_path(path);
        if (parts.size() > max_key_depth)
            return "key more than " + std::to_string(max_key_depth) + " levels deep";
        for (const auto& part : parts) {
            if (part.empty())
                return "empty key name in the key path";
            auto sub = key->find_subkey(part);
            // The bare pointer stays good after the temporary shared_ptr is gone, because the
            // parent's list owns the key too. Keys made on the way get stamp 0 unless a section of
            // their own sets it.
            key = sub ? sub.get() : key->add_subkey(part, 0).get();
        }
    }
    key->modified = seconds * ticks_per_second + epoch_1970;
    current = key;
    return {};
}

// "#time=", "#link" or an option kept as it stands.
std::string read_option_line(std::string_view t, hive_key_t* current)
{
    if (!current)
        return "option line outside a key";
    if (t.substr(0, 6) == "#time=") {
        std::uint64_t v = 0;
        if (!reg_text::parse_hex_number(trim(t.substr(6)), v, 16))
            return "bad #time= line";
        // Replaces the rounded stamp from the section line, so it has to come after that line.
        current->modified = v;
    } else if (trim(t) == "#link") {
        current->link = true;
    } else {
        current->options.emplace_back(trim(t));
    }
    return {};
}

// "name"=data or @=data, the data continued on the next lines where it says so.
std::string read_value_line(std::string_view t, hive_lines_t& lines, hive_key_t* current)
{
    if (!current)
        return "value outside a key";
    // Built apart from the key and stored only once everything has parsed, so a bad line leaves
    // the key's values untouched.
    hive_value_t v;
    std::size_t used = 0;
    std::string_view rest;
    if (t.front() == '@') {
        rest = t.substr(1);
    } else {
        if (!unescape16(t.substr(1), '"', v.name, used))
            return "value name without its closing quote";
        rest = t.substr(1 + used + 1);
    }
    rest = trim_left(rest);
    if (rest.empty() || rest.front() != '=')
        return "value without '='";
    rest = trim_left(rest.substr(1));
    std::string joined;
    // Further lines come from the same cursor, so the main loop resumes after them and an error is
    // reported at the last line taken.
    if (!reg_text::join_hex_lines(rest, joined, reg_text::hive_blanks,
                                  [&](std::string_view& more) { return lines.next(more); }))
        return "hex data continues past the end of the file";
    std::string message;
    if (!parse_data(trim(rest), v, message))
        return message;
    current->set_value(v.name, v.type, std::move(v.data));
    return {};
}

} // namespace

std::optional<hive_file_t> parse_hive(std::string_view text, hive_error_t& error)
{
    hive_file_t hive;
    // read_header only appends, so whatever header a new hive_file_t starts with must go first.
    hive.header.clear();
    hive_lines_t lines{text};
    // Reads the line number at the time of failure. The partly built tree is discarded, and error
    // is written on this path only.
    auto fail = [&](std::string message) -> std::optional<hive_file_t> {
        error.line = lines.line_no;
        error.message = std::move(message);
        return std::nullopt;
    };
    std::string_view line;
    bool in_keys = false;
    if (std::string problem = read_header(lines, hive, line, in_keys); !problem.empty())
        return fail(std::move(problem));
    hive_key_t* current = nullptr;
    while (in_keys) {
        std::string_view t = trim_left(line);
        std::string problem;
        // Comments after the first key are not stored, so they are absent when the hive is written
        // again.
        if (t.empty() || t.front() == ';') {
            // blank or comment
        } else if (t.front() == '[') {
            problem = read_key_line(t, hive, current);
        } else if (t.front() == '#') {
            problem = read_option_line(t, current);
        } else if (t.front() == '"' || t.front() == '@') {
            problem = read_value_line(t, lines, current);
        } else {
            problem = "unrecognised line";
        }
        if (!problem.empty())
            return fail(std::move(problem));
        if (!lines.next(line))
            break;
    }
    return hive;
}

std::string write_hive(const hive_file_t& hive)
{
    std::string out = hive.header;
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    std::vector<const hive_key_t*> path;
    write_key(out, *hive.root, path, hive.root_section);
    return out;
}

} // namespace platform::posix
