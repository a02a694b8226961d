#include "platform/posix/wildcard.h"

#include "platform/nocase.h"

#include <string>

namespace platform::posix {
namespace {

using platform::fold_case;

// Listings are ordered with letters as lower case (so "_" comes before them).
char order_key(char c)
{
    return lower_case(c);
}

bool match(std::string_view m, std::string_view n)
{
    // Iterative glob with one backtrack point: linear in practice, never
    // exponential on hostile masks.
    std::size_t mi = 0, ni = 0, star = std::string_view::npos, mark = 0;
    while (ni < n.size()) {
        if (mi < m.size() && (m[mi] == '?' || fold_case(m[mi]) == fold_case(n[ni]))) {
            ++mi;
            ++ni;
        } else if (mi < m.size() && m[mi] == '*') {
            star = mi++;
            mark = ni;
        } else if (star != std::string_view::npos) {
            // Lets the last star take one more character and retries behind it. For "*ab" on "aab"
            // the b fails at the second a, mark moves to 1, and "ab" then matches.
            mi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    // Stars left at the end of the mask match nothing at all.
    while (mi < m.size() && m[mi] == '*')
        ++mi;
    return mi == m.size();
}

} // namespace

bool has_wildcards(std::string_view mask) { return mask.find_first_of("*?") != std::string_view::npos; }

bool wildcard_match(std::string_view mask, std::string_view name)
{
    if (match(mask, name))
        return true;
    // A name without a dot is tried again with one at its end, so "*.*" also matches "README".
    if (name.find('.') == std::string_view::npos) {
        std::string dotted(name);
        dotted += '.';
        return match(mask, dotted);
    }
    return false;
}

int compare_nocase(std::string_view a, std::string_view b)
{
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        char x = order_key(a[i]), y = order_key(b[i]);
        // Compared as unsigned, so bytes above 127 sort after ASCII.
        if (x != y)
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

} // namespace platform::posix
