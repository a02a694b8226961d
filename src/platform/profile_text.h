// The text of an INI file as the profile functions (GetPrivateProfileStringA,
// WritePrivateProfileStringA) see it, worked on in memory: what a read
// gives and what a write leaves in the file. The posix personality keeps its
// INI files with it; it is part of every build so that the Windows build can
// hold it against the real functions.
//
// The model is the one Wine's profile functions keep, byte for byte: lines
// end at any run of CR and LF, blanks (TAB to CR, ^Z and space) around a
// line, a section name, a key and a value do not count, a section header is
// "[" up to the line's last "]", a line without "=" is a key without value
// (comments among them), and a write brings the whole file into the form
// "[section]" CR LF, "key=value" CR LF (blank lines and the blanks around
// names dropped, everything else kept in its order). Names are compared
// with the ASCII letters folded, other bytes as they are. Only the first
// section of a name is searched, and in it the first key of a name.
//
// A file that begins with a byte-order mark (UTF-8, or UTF-16 in either
// order) holds Unicode text: it is read as such, the ANSI arguments and
// results are converted (a character the code page lacks reads as '?'),
// and a rewrite keeps the mark and the encoding. Every 16-bit unit of a
// UTF-16 file that a write does not touch comes back as it was, unpaired
// surrogates too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::profile_text {

// What GetPrivateProfileStringA leaves in a buffer of `size` bytes (size 0
// gives nothing): the value of `key` in `section` of the file `text`, its
// enclosing quotes dropped, or the default (trailing spaces cut, quotes
// dropped the same way). With `readable` false the file could not be read
// at all and the default is given as it stands.
std::string read(std::string_view text, std::string_view section, std::string_view key,
                 std::string_view default_value, std::uint32_t size, bool readable = true);

// The file's new text after WritePrivateProfileStringA sets `key` of
// `section` to `value` (leading blanks dropped); nullopt when the key holds
// that value already, and the file is not written at all.
std::optional<std::string> write(std::string_view text, std::string_view section, std::string_view key,
                                 std::string_view value);

} // namespace platform::profile_text
