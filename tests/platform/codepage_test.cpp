// The ANSI code page's bytes and UTF-16, as the registry, INI files, shell
// links and patchkit reg convert them.
#include "platform/codepage.h"

#include <gtest/gtest.h>

namespace {

TEST(Codepage, EveryByteWidensAndNarrowsBack)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    std::u16string wide = platform::utf16_from_ansi(all);
    ASSERT_EQ(wide.size(), 256u);
    EXPECT_EQ(platform::ansi_from_utf16(wide), all);
    struct row {
        unsigned char byte;
        char16_t unit;
    } rows[] = {{'A', u'A'}, {0x80, 0x20AC}, {0x99, 0x2122}, {0x9F, 0x0178}, {0x81, 0x0081}, {0xE9, 0x00E9}};
    for (const auto& r : rows)
        EXPECT_EQ(wide[r.byte], r.unit) << int(r.byte);
    // What the code page does not hold becomes '?'.
    EXPECT_EQ(platform::ansi_from_utf16(u"\u20ac\u0394x\U0001F600"), "\x80?x??");
}

} // namespace
