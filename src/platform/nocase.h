// Case-insensitive comparison as the system makes it for names of files,
// registry keys, script blocks, macros and locales: ASCII letters fold to
// upper case (as Windows compares file names), every other byte, those of
// double-byte characters included, stands for itself.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The one case folding: an ASCII letter in upper case, any other byte as it is.
constexpr char fold_case(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The same letters the other way, where a form in lower case is wanted (Wine
// names its drives so, listings order letters so, answers are read so).
constexpr char lower_case(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A text with every letter folded: the key under which texts that differ
// only in case are one.
inline std::string folded(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = fold_case(c);
    return out;
}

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
