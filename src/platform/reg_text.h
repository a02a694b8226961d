// The text of registry files, as both of the system's registry texts write
// it: the registry editor's ".reg" files (patchkit reg) and Wine's hive
// files (the registry of the Linux build). Their quoted strings differ;
// their data forms are one: "dword:" with eight hex digits, "hex:" or
// "hex(N):" with a list of bytes that continues on the next lines after a
// backslash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::reg_text {

// What a line's blanks are: space and tab, and in hive files a CR too (a
// line kept must never end in one, or the line ends the writer gives it
// would swallow it on the next read).
inline constexpr std::string_view blanks = " \t";
inline constexpr std::string_view hive_blanks = " \t\r";

bool is_hex(char c);
// The value of a hex digit.
unsigned hex_value(char c);

std::string_view trim_left(std::string_view s, std::string_view blank = blanks);
std::string_view trim(std::string_view s, std::string_view blank = blanks);

// 1 to `max_digits` hex digits and nothing else.
bool parse_hex_number(std::string_view s, std::uint64_t& out, std::size_t max_digits);
// 1 to 8 hex digits: a type number or a dword.
bool parse_hex_number(std::string_view s, std::uint32_t& out);

// How many digits a byte of a list takes: the registry editor writes and
// reads two, Wine reads one as well ("0,5c").
enum class byte_digits_t { two, one_or_two };

// Hex bytes separated by commas ("00,5c,ff"), blanks around each, a
// trailing comma tolerated, appended to `out`; false when it is not one.
bool parse_hex_list(std::string_view s, std::string& out, byte_digits_t digits);

// Whether `text` is one of the data forms: "dword:", "hex:" or "hex(N):".
bool is_typed_data(std::string_view text);
// Such data into its type (REG_DWORD, REG_BINARY or N) and bytes (a dword
// in its four bytes, low first; the list as it stands): empty, or why it
// cannot be read ("bad dword value", "bad hex(N): type", "bad hex data").
std::string parse_typed_data(std::string_view text, std::string_view blank, byte_digits_t digits,
                             std::uint32_t& type, std::string& data);

// Hex data whose line ends in a backslash continues on the next lines:
// `rest` becomes the data with its continuation lines (each trimmed of
// `blank`) joined into `joined`, without the backslashes. `next_line(line)`
// gives the next line, false at the end of the text; false when the text
// ends before the data does. Other data is left as it is.
template <class NextLine>
bool join_hex_lines(std::string_view& rest, std::string& joined, std::string_view blank, NextLine&& next_line)
{
    if (rest.substr(0, 3) != "hex" || rest.empty() || rest.back() != '\\')
        return true;
    joined.assign(rest);
    while (!joined.empty() && joined.back() == '\\') {
        joined.pop_back();
        std::string_view more;
        if (!next_line(more))
            return false;
        joined.append(trim(more, blank));
    }
    rest = joined;
    return true;
}

// "dword:" and the eight digits of four bytes, low first.
std::string dword_text(std::string_view four_bytes);
// "hex:" for REG_BINARY, else "hex(N):" with N in hex.
std::string hex_head(std::uint32_t type);
// The bytes as a hex list, appended to a line that holds `column`
// characters already: a line breaks after the comma that passes column 76,
// with a backslash, `line_end` and two blanks.
void append_hex_list(std::string& out, std::string_view bytes, std::size_t column, std::string_view line_end);

} // namespace platform::reg_text
