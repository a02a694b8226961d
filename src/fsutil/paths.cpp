#include "fsutil/fsutil.h"

#include "platform/platform.h"

#include <vector>

namespace fsutil {
namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Width of the character at `i`: 2 for a lead byte with a trail after it.
std::size_t char_width(std::string_view s, std::size_t i)
{
    return platform::ansi_char_width(s, i);
}

// Position of the first `c` at or after `from`, on character boundaries.
std::size_t find_char(std::string_view s, char c, std::size_t from = 0)
{
    // `from` must lie on a character boundary; at or past the end the loop does not run and the
    // answer is npos.
    for (std::size_t i = from; i < s.size(); i += char_width(s, i))
        if (s[i] == c)
            return i;
    return npos;
}

// Cannot search backwards: whether a byte is a trail byte shows only when the text is stepped
// through from its beginning.
std::size_t find_last_backslash(std::string_view s)
{
    std::size_t last = npos;
    for (std::size_t i = 0; i < s.size(); i += char_width(s, i))
        if (s[i] == '\\')
            last = i;
    return last;
}

bool dropped_in_component(char c)
{
    switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '|': return true;
    default: return false;
    }
}

} // namespace

// For \\srv\share\x the server ends at 5 and the share at 11, so the root ends at 12; without a
// backslash after the share there is no root. For C:\a the colon is at 1 and the answer is 3.
std::size_t path_root_end(std::string_view path)
{
    if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
        std::size_t server_end = find_char(path, '\\', 2);
        if (server_end == npos)
            return npos;
        std::size_t share_end = find_char(path, '\\', server_end + 1);
        return share_end == npos ? npos : share_end + 1;
    }
    if (!path.empty() && is_letter(path[0])) {
        std::size_t colon = find_char(path, ':');
        if (colon != npos && colon + 1 < path.size() && path[colon + 1] == '\\')
            return colon + 2;
    }
    return npos;
}

bool path_is_root(std::string_view path)
{
    std::size_t end = path_root_end(path);
    return end != npos && end == path.size();
}

std::size_t path_trailing_backslashes(std::string_view path)
{
    std::size_t run = npos;
    for (std::size_t i = 0; i < path.size(); i += char_width(path, i)) {
        if (path[i] == '\\') {
            if (run == npos)
                run = i;
        } else {
            run = npos;
        }
    }
    return run == npos ? path.size() : run;
}

std::size_t path_directory_cut(std::string_view path, bool is_directory)
{
    if (is_directory && platform::directory_exists(path))
        return path.size();
    std::size_t last = find_last_backslash(path);
    if (last == npos)
        return 0;
    // The root keeps its backslash: C:\a is cut at 3, while C:\a\b is cut at 4, without the
    // separator.
    std::size_t root = path_root_end(path);
    if (root != npos && last + 1 == root)
        return root;
    return last;
}

std::string_view path_directory(std::string_view path) { return path.substr(0, path_directory_cut(path, false)); }

std::string_view path_last_component(std::string_view path)
{
    std::size_t last = find_last_backslash(path);
    return last == npos ? path : path.substr(last + 1);
}

bool path_is_ordinary_name(std::string_view path)
{
    std::string_view name = path_last_component(path);
    return name != "." && name != "..";
}

std::string& path_normalise(std::string& path)
{
    std::size_t root = path_root_end(path);
    std::size_t start = root == npos ? 0 : root;
    std::string out = path.substr(0, start);
    std::vector<std::size_t> marks; // where each written component begins in `out`
    std::size_t i = start;
    while (i <= path.size()) {
        std::size_t end = find_char(path, '\\', i);
        if (end == npos)
            end = path.size();
        std::string_view comp(path.data() + i, end - i);
        if (comp == "..") {
            // With no written component to take back, .. is dropped, so the result cannot climb
            // above the root; a relative ..\a becomes a.
            if (!marks.empty()) {
                out.resize(marks.back());
                marks.pop_back();
            }
        } else if (!comp.empty() && comp != ".") {
            marks.push_back(out.size());
            for (std::size_t k = 0; k < comp.size(); k += char_width(comp, k)) {
                std::size_t w = char_width(comp, k);
                if (w == 1 && dropped_in_component(comp[k]))
                    continue;
                out.append(comp.substr(k, w));
            }
            out += '\\';
        }
        if (end == path.size())
            break;
        i = end + 1;
    }
    std::size_t trail = path_trailing_backslashes(out);
    if (trail < start)
        trail = start;
    out.resize(trail);
    path = std::move(out);
    return path;
}

bool path_long_name(std::string& path, std::size_t buffer_size, std::size_t* needed)
{
    std::size_t first = find_char(path, '\\');
    if (first == npos)
        return true;
    // Built apart from `path`, so that a failed lookup or a buffer too small leaves the input
    // untouched.
    std::string work;
    std::size_t i;
    std::size_t unc_root = (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') ? path_root_end(path) : npos;
    if (unc_root != npos) {
        // A share is asked as a whole; its server and share names stay.
        work = path.substr(0, unc_root - 1);
        i = unc_root;
    } else {
        work = path.substr(0, first);
        i = first + 1;
    }
    std::vector<std::size_t> marks; // start of each component (its backslash) in `work`
    while (i <= path.size()) {
        std::size_t end = find_char(path, '\\', i);
        if (end == npos)
            end = path.size();
        std::string_view comp(path.data() + i, end - i);
        std::size_t mark = work.size();
        work += '\\';
        work.append(comp);
        platform::find_data_t found;
        if (!platform::files().find_first(work, found))
            return true; // does not exist (yet): the input stays as it was
        // Dot entries are resolved only after the lookup has found them. Marks point at the
        // backslash: in C:\a\..\b the .. cuts `work` to C:\a and then to length 2, and b follows
        // as C:\b.
        if (comp == ".") {
            work.resize(mark);
        } else if (comp == "..") {
            work.resize(mark);
            if (!marks.empty()) {
                work.resize(marks.back());
                marks.pop_back();
            }
        } else {
            marks.push_back(mark);
            work.resize(mark + 1);
            work += found.name;
        }
        if (end == path.size())
            break;
        i = end + 1;
    }
    // The terminator must fit too: with 260 bytes a result of 259 characters passes, and one of
    // 260 is refused with 261 in `needed`.
    if (work.size() >= buffer_size) {
        if (needed)
            *needed = work.size() + 1;
        return false;
    }
    path = std::move(work);
    return true;
}

} // namespace fsutil
