// The ANSI code page's bytes and UTF-16, as the registry and patchkit reg
// convert them.
#include "platform/codepage.h"

#include <gtest/gtest.h>

namespace {

TEST(Codepage, EveryByteWidensAndNarrowsBack)
{
    for (int b = 0; b < 256; ++b) {
        char16_t c = platform::cp1252_to_utf16(static_cast<unsigned char>(b));
        EXPECT_EQ(static_cast<unsigned char>(platform::utf16_to_cp1252(c)), b) << b;
    }
    struct row {
        unsigned char byte;
        char16_t unit;
    } rows[] = {{'A', u'A'}, {0x80, 0x20AC}, {0x99, 0x2122}, {0x9F, 0x0178}, {0x81, 0x0081}, {0xE9, 0x00E9}};
    for (const auto& r : rows)
        EXPECT_EQ(platform::cp1252_to_utf16(r.byte), r.unit) << int(r.byte);
    // What the code page does not hold becomes '?'.
    EXPECT_EQ(platform::utf16_to_cp1252(0x0100), '?');
    EXPECT_EQ(platform::utf16_to_cp1252(0x1F600), '?');
    EXPECT_EQ(platform::utf16_to_cp1252(std::u16string(u"\u20ac\u0394x")), "\x80?x");
}

} // namespace
