#include "platform/codepage.h"

namespace platform {
namespace {

// Bytes 0x80 to 0x9F; the others are their own code units (Latin-1).
constexpr char16_t cp1252_80[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

} // namespace

char16_t cp1252_to_utf16(unsigned char byte) { return byte >= 0x80 && byte < 0xA0 ? cp1252_80[byte - 0x80] : char16_t(byte); }

char utf16_to_cp1252(std::uint32_t character)
{
    if (character < 0x80 || (character >= 0xA0 && character <= 0xFF))
        return static_cast<char>(character);
    for (int i = 0; i < 32; ++i)
        if (cp1252_80[i] == character)
            return static_cast<char>(0x80 + i);
    return '?';
}

std::u16string cp1252_to_utf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (char c : text)
        out.push_back(cp1252_to_utf16(static_cast<unsigned char>(c)));
    return out;
}

std::string utf16_to_cp1252(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text)
        out.push_back(utf16_to_cp1252(c));
    return out;
}

} // namespace platform
