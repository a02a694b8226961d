// Entry selection by pattern, target names, and the names the engine
// refuses to write anywhere.
#include "archive/internal.h"

#include "fsutil/fsutil.h"
#include "platform/platform.h"

#include <cstring>

namespace archive {
namespace {


// Decides which archive entries a pattern selects, which path an entry is written to, and which
// names are refused. map_target_name widens the pattern, tests the entry against it, then builds
// the target from the destination pattern, the entry's name and extension, and the subdirectory
// below the pattern's directory. Paths are split at backslashes only, so a name with slashes has
// to go through to_entry_path first. unsafe_entry_name stands apart: it accepts both separators
// and returns a reason, or null for none. No state is kept between calls.
std::size_t char_width(std::string_view s, std::size_t i)
{
    return platform::ansi_char_width(s, i);
}

// Walks from the front, because in a double-byte code page the second byte of a character can be
// 0x5C, which a search from the back would take for a separator.
std::size_t last_backslash(std::string_view s)
{
    std::size_t last = std::string_view::npos;
    for (std::size_t i = 0; i < s.size(); i += char_width(s, i))
        if (s[i] == '\\')
            last = i;
    return last;
}

using platform::equal_nocase;
using platform::starts_with_nocase;

using fsutil::path_directory;

// Each pattern byte uses up one name byte, literals included. Pattern "a?c*" on "xyzw" gives
// "aycw": 'a' stands for x, '?' copies y, 'c' stands for z, and '*' copies the rest and ends the
// result.
std::string substitute(std::string_view pattern, std::string_view name)
{
    std::string out;
    std::size_t j = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '*') {
            if (j < name.size())
                out.append(name.substr(j));
            break;
        }
        if (c == '?') {
            if (j >= name.size())
                break;
            out += name[j];
        } else {
            out += c;
        }
        if (j < name.size())
            ++j;
    }
    return out;
}

bool is_device_name(std::string_view component)
{
    // Windows finds a device behind an extension or trailing blanks too, so "nul.txt" and "CON
    // .log" are both cut down to the bare name before comparing.
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    static const char* const fixed[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char* d : fixed)
        if (equal_nocase(base, d))
            return true;
    if (base.size() == 4 && (starts_with_nocase(base, "COM") || starts_with_nocase(base, "LPT")) && base[3] >= '1' && base[3] <= '9')
        return true;
    return false;
}

// Only dots and blanks: with two dots or more what Windows reads as "..",
// else (".", or blanks that Windows drops) the directory it stands in.
const char* dots_and_blanks(std::string_view component)
{
    std::size_t dots = 0;
    for (char c : component) {
        if (c == '.')
            ++dots;
        else if (c != ' ')
            return nullptr;
    }
    return dots >= 2 ? "'..' component" : "'.' or blank component";
}

// Characters that no Windows file name holds.
bool forbidden_character(unsigned char c)
{
    // Separators and ':' are not listed because unsafe_entry_name deals with them before it asks
    // here.
    return c < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*';
}

} // namespace

bool has_wildcards(std::string_view text)
{
    // Empty text counts as a wildcard, so map_target_name appends no "\*.*" to an empty
    // destination.
    return text.empty() || text.find('*') != std::string_view::npos || text.find('?') != std::string_view::npos;
}

bool match_component(std::string_view p, std::string_view s)
{
    std::size_t i = 0, j = 0;
    for (;;) {
        if (i == p.size())
            return j == s.size();
        // Tested before the end of s, so that "a*" also matches "a". Whatever follows the star in
        // the pattern is not looked at.
        if (p[i] == '*')
            return true;
        if (j == s.size())
            return false;
        if (p[i] == '?') {
            ++i;
            j += char_width(s, j);
            continue;
        }
        if (p[i] != s[j])
            return false;
        ++i;
        ++j;
    }
}

// The last dot divides: "a.tar.gz" gives "a.tar" and "gz". Without a dot the extension becomes
// "*", which as a pattern matches any extension and as an entry's extension tells map_target_name
// to add no dot; "a." gives an empty extension instead.
void split_name_extension(std::string_view path, std::string& name, std::string& extension)
{
    std::size_t slash = last_backslash(path);
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = std::string_view::npos;
    for (std::size_t i = 0; i < last.size(); i += char_width(last, i))
        if (last[i] == '.')
            dot = i;
    if (dot == std::string_view::npos) {
        name.assign(last);
        extension = "*";
    } else {
        name.assign(last.substr(0, dot));
        extension.assign(last.substr(dot + 1));
    }
}

std::string relative_subdirectory(std::string_view base, std::string_view path)
{
    std::string_view db = path_directory(base), dp = path_directory(path);
    // Only the lengths are compared, so the caller must already know that base's directory leads
    // path's. Base "in\*.*" with path "in\a\b.txt" leaves "a".
    if (db.size() >= dp.size())
        return {};
    std::string_view rest = dp.substr(db.size());
    while (!rest.empty() && rest.front() == '\\')
        rest.remove_prefix(1);
    return std::string(rest);
}

namespace {

// Whether the pattern selects the entry: the directories match, and the
// file name matches the pattern's last component (below them too with
// `recurse`).
bool match_entry_name(std::string_view pattern, std::string_view name, bool recurse)
{
    std::string_view dp = path_directory(pattern), dn = path_directory(name);
    if (!recurse) {
        if (!equal_nocase(dp, dn))
            return false;
    } else {
        if (!starts_with_nocase(dn, dp))
            return false;
        // The prefix must end at a separator: directory "in" covers "in\sub" but not "inner". An
        // empty pattern directory covers all of them.
        if (!dp.empty() && dn.size() > dp.size() && dn[dp.size()] != '\\')
            return false;
    }
    std::string np, ep, nn, en;
    split_name_extension(pattern, np, ep);
    split_name_extension(name, nn, en);
    return match_component(np, nn) && match_component(ep, en);
}

} // namespace

// With recurse, pattern "docs", name "docs\a\b.txt" and destination "out" become "docs\*.*" and
// "out\*.*"; the file is "b.txt", the subdirectory "a", the target "out\a\b.txt" and base_length
// 3. An empty result with too_long false means the entry is not selected; with too_long true it
// was selected, but a path exceeds the limit.
std::optional<std::string> map_target_name(std::string_view pattern, std::string_view name, std::string_view destination,
                                           bool recurse, bool* too_long, std::size_t* base_length)
{
    if (too_long)
        *too_long = false;
    std::string p(pattern);
    if (starts_with_nocase(name, pattern)) {
        if (pattern.empty())
            p = "*.*";
        else if (name.size() > pattern.size() && name[pattern.size()] == '\\')
            p += "\\*.*";
    }
    if (p.size() > platform::max_path_chars || !match_entry_name(p, name, recurse))
        return std::nullopt;
    std::string name_n, ext_n;
    split_name_extension(name, name_n, ext_n);
    std::string r(destination);
    // A wildcard pattern can select many entries, so a plain destination is then taken as a
    // directory. For a plain pattern it names the target file itself.
    if (has_wildcards(p) && !has_wildcards(destination))
        r += "\\*.*";
    std::string name_r, ext_r;
    split_name_extension(r, name_r, ext_r);
    std::string file = substitute(name_r, name_n);
    if (ext_n != "*") {
        file += '.';
        if (!ext_r.empty())
            file += substitute(ext_r, ext_n);
    }
    std::string sub = relative_subdirectory(p, name);
    std::string target(path_directory(r));
    if (base_length)
        *base_length = target.size();
    if (!sub.empty()) {
        target += '\\';
        target += sub;
    }
    target += '\\';
    target += file;
    if (r.size() > platform::max_path_chars || target.size() > platform::max_path_chars) {
        if (too_long)
            *too_long = true;
        return std::nullopt;
    }
    return target;
}

void to_entry_path(std::string& name)
{
    // Cuts before converting, so the result has at most 253 bytes.
    if (name.size() > 253)
        name.resize(253);
    for (std::size_t i = 0; i < name.size(); i += char_width(name, i))
        if (name[i] == '/')
            name[i] = '\\';
}

const char* unsafe_entry_name(std::string_view name)
{
    if (name.empty())
        return "empty name";
    if (name.find('\0') != std::string_view::npos)
        return "NUL byte in the name";
    if (name.front() == '\\' || name.front() == '/')
        return "leading path separator";
    std::size_t start = 0;
    // Runs one step past the last byte, so that the final component goes through the same checks
    // as those before a separator.
    for (std::size_t i = 0; i <= name.size();) {
        if (i == name.size() || name[i] == '\\' || name[i] == '/') {
            std::string_view component = name.substr(start, i - start);
            // One separator may end the name (a directory entry); any other
            // empty component folds two names into one.
            if (component.empty()) {
                if (i != name.size())
                    return "empty path component";
            } else if (const char* why = dots_and_blanks(component)) {
                return why;
            } else if (is_device_name(component)) {
                return "device name";
            }
            start = i + 1;
            if (i == name.size())
                break;
            ++i;
            continue;
        }
        // Catches "C:x" and also "a.txt:s", which on NTFS names a stream of a.txt.
        if (name[i] == ':')
            return "drive letter or ':'";
        // Stepping by whole characters keeps a second byte such as 0x5C or 0x7C from being read as
        // a separator or '|'.
        std::size_t width = char_width(name, i);
        if (width == 1 && forbidden_character(static_cast<unsigned char>(name[i])))
            return "a character that Windows does not allow in file names";
        i += width;
    }
    return nullptr;
}

} // namespace archive
