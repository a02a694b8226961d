// The ANSI code page of the texts the system handles, 1252 (Western), to
// and from UTF-16: the registry keeps its names and strings in UTF-16, the
// A calls and the .reg files of the author's tool see them as ANSI.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// A byte as its UTF-16 code unit.
char16_t cp1252_to_utf16(unsigned char byte);
// A character as its byte; '?' for one the code page does not hold.
char utf16_to_cp1252(std::uint32_t character);

std::u16string cp1252_to_utf16(std::string_view text);
std::string utf16_to_cp1252(std::u16string_view text);

} // namespace platform
