// The ANSI code page of the posix personality (1252, Wine's default) and
// UTF-16, for the formats that store text in UTF-16 (shell links, INI files
// with a byte-order mark). Part of every build.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Every byte has a character (the five unassigned ones stand for U+0081 and
// the like, as Windows maps them), so this direction never fails.
std::u16string utf16_from_ansi(std::string_view ansi);
// Characters the code page lacks (and unpaired surrogates) become '?'.
std::string ansi_from_utf16(std::u16string_view text);

std::string utf8_from_utf16(std::u16string_view text);
// As utf8_from_utf16, but an unpaired surrogate keeps its own three bytes
// (WTF-8), so that every 16-bit unit comes back as it was.
std::string wtf8_from_utf16(std::u16string_view text);
// Malformed sequences become U+FFFD.
std::u16string utf16_from_utf8(std::string_view utf8);

} // namespace platform
