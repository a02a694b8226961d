// Case-insensitive comparison as the system makes it for names of files,
// registry keys, script blocks, macros and locales: ASCII letters fold to
// upper case (as Windows compares file names), every other byte, those of
// double-byte characters included, stands for itself.
#pragma once

#include <string_view>

namespace platform {

// The one case folding: an ASCII letter in upper case, any other byte as it is.
constexpr char fold_case(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold_case(a[i]) != fold_case(b[i]))
            return false;
    return true;
}

inline bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equal_nocase(text.substr(0, prefix.size()), prefix);
}

inline bool ends_with_nocase(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && equal_nocase(text.substr(text.size() - suffix.size()), suffix);
}

} // namespace platform
