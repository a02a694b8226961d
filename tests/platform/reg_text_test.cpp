// The data forms that ".reg" files and Wine's hive files share.
#include "platform/reg_text.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace rt = platform::reg_text;
using rt::byte_digits_t;

// The outcome is compared for each row, but the bytes only when the list should parse, so nothing
// here fixes what a refused list leaves in the output.
TEST(RegText, HexListsReadAsEachFileReadsThem)
{
    struct case_t {
        const char* text;
        byte_digits_t digits;
        bool ok;
        std::string bytes;
    };
    // Expected bytes that hold a zero are built with an explicit length, because a plain literal
    // would end at its first zero: "\0\x5c" without the 2 would be an empty string.
    const case_t cases[] = {
        {"", byte_digits_t::two, true, ""},
        {" \t ", byte_digits_t::two, true, ""},
        {"00,5c,ff", byte_digits_t::two, true, std::string("\0\x5c\xff", 3)},
        {" 0A , Bc ,", byte_digits_t::two, true, "\x0a\xbc"}, // blanks anywhere, a trailing comma
        {"01,\t", byte_digits_t::two, true, "\x01"},
        {"0,5c", byte_digits_t::two, false, ""}, // the editor's bytes have two digits
        {"0,5c", byte_digits_t::one_or_two, true, std::string("\0\x5c", 2)},
        {"000", byte_digits_t::one_or_two, false, ""}, // three digits are no byte
        {"01,,02", byte_digits_t::one_or_two, false, ""},
        {",01", byte_digits_t::two, false, ""},
        {"01 02", byte_digits_t::two, false, ""}, // a comma between bytes
        {"0g", byte_digits_t::two, false, ""},
        {"01,\r", byte_digits_t::one_or_two, false, ""}, // a CR is no blank inside a list
    };
    for (const auto& t : cases) {
        std::string out;
        EXPECT_EQ(rt::parse_hex_list(t.text, out, t.digits), t.ok) << '"' << t.text << '"';
        if (t.ok) {
            EXPECT_EQ(out, t.bytes) << '"' << t.text << '"';
        }
    }
}

TEST(RegText, TypedDataGivesItsTypeAndBytesOrWhyNot)
{
    struct case_t {
        const char* text;
        // The caller chooses what counts as a blank, which is why "dword:1\r" gives 1 with the
        // hive's blanks and is refused with the others.
        std::string_view blank;
        std::uint32_t type;
        // A dword is written with its highest digit first but stored lowest byte first, so
        // 0000002a becomes 2a 00 00 00.
        std::string data;
        // Empty when the text should parse; otherwise the exact reason expected, and type and data
        // are then not compared.
        const char* why;
    };
    const case_t cases[] = {
        {"dword:0000002a", rt::blanks, platform::reg_dword, std::string("\x2a\0\0\0", 4), ""},
        {"dword: ffffffff\t", rt::blanks, platform::reg_dword, "\xff\xff\xff\xff", ""},
        {"dword:1\r", rt::hive_blanks, platform::reg_dword, std::string("\x01\0\0\0", 4), ""},
        {"dword:1\r", rt::blanks, 0, "", "bad dword value"},
        {"dword:100000000", rt::blanks, 0, "", "bad dword value"}, // nine digits
        {"dword:", rt::blanks, 0, "", "bad dword value"},
        {"hex:", rt::blanks, platform::reg_binary, "", ""},
        {"hex:de,ad", rt::blanks, platform::reg_binary, "\xde\xad", ""},
        {"hex(7):41,00,00,00", rt::blanks, platform::reg_multi_sz, std::string("A\0\0\0", 4), ""},
        {"hex(1234abcd):01", rt::blanks, 0x1234abcd, "\x01", ""},
        {"hex(7:41", rt::blanks, 0, "", "bad hex(N): type"},
        {"hex(x):41", rt::blanks, 0, "", "bad hex(N): type"},
        {"hex(123456789):41", rt::blanks, 0, "", "bad hex(N): type"},
        {"hex:4", rt::blanks, 0, "", "bad hex data"},
    };
    for (const auto& t : cases) {
        // Malformed rows such as "hex(7:41" must pass this check too: it looks at how the text
        // begins and leaves the reason for a refusal to parse_typed_data.
        ASSERT_TRUE(rt::is_typed_data(t.text)) << t.text;
        std::uint32_t type = 0;
        std::string data;
        EXPECT_EQ(rt::parse_typed_data(t.text, t.blank, byte_digits_t::two, type, data), t.why) << t.text;
        if (!*t.why) {
            EXPECT_EQ(type, t.type) << t.text;
            EXPECT_EQ(data, t.data) << t.text;
        }
    }
    for (const char* other : {"\"text\"", "-", "str(2):\"x\"", "dword", "he", ""})
        EXPECT_FALSE(rt::is_typed_data(other)) << other;
}

// Lines given one by one, as both readers give them.
struct lines_t {
    // These are views, so the text behind them must outlive the reader.
    std::vector<std::string_view> lines;
    // Also the number of lines handed out so far, which the tests read to see how far a join went.
    std::size_t next = 0;
    bool operator()(std::string_view& line)
    {
        if (next == lines.size())
            return false;
        line = lines[next++];
        return true;
    }
};

TEST(RegText, HexDataGoesOnAfterABackslash)
{
    // The result comes back through a string_view, so the joined text needs an owner that outlives
    // it.
    std::string joined;
    // A continuation line is trimmed before its backslash counts.
    std::string_view rest = "hex:01,02,\\";
    lines_t trimmed{{"  03,\\\t", "\t04 ", "\"next\"=\"value\""}};
    ASSERT_TRUE(rt::join_hex_lines(rest, joined, rt::blanks, trimmed));
    EXPECT_EQ(rest, "hex:01,02,03,04");
    EXPECT_EQ(trimmed.next, 2u); // the next value's line is left to the reader

    rest = "hex(2):41,\\";
    // The last line still ends in a backslash and no line follows, so the join must fail rather
    // than return half a value.
    lines_t ends{{"42,\\"}};
    EXPECT_FALSE(rt::join_hex_lines(rest, joined, rt::blanks, ends));

    // Only hex data continues: a dword ending in a backslash comes back unchanged, and no further
    // line is taken.
    for (std::string_view other : {"\"a\\\\\"", "dword:1\\"}) {
        rest = other;
        lines_t none{{"01"}};
        ASSERT_TRUE(rt::join_hex_lines(rest, joined, rt::blanks, none));
        EXPECT_EQ(rest, other);
        EXPECT_EQ(none.next, 0u);
    }
}

// What the writer wraps, the reader joins back to the same bytes; no line
// of it passes 80 columns, however long the name in front.
TEST(RegText, WrittenHexListsReadBack)
{
    // With "hex:" after a two-column name, 25 bytes take 6 + 50 digits + 24 commas = 80 columns,
    // exactly the limit, and 26 need a second line.
    for (std::size_t size : {0u, 1u, 25u, 26u, 100u, 4096u}) {
        for (std::size_t column : {2u, 9u, 60u}) {
            std::string bytes;
            // 37 is odd, so 256 steps in a row give 256 different bytes, and the longest list
            // covers every byte value.
            for (std::size_t i = 0; i < size; ++i)
                bytes.push_back(static_cast<char>(i * 37));
            std::string text(column, 'n');
            text += rt::hex_head(platform::reg_binary);
            rt::append_hex_list(text, bytes, text.size(), "\n");
            std::vector<std::string_view> lines;
            // The last line has no newline: find gives npos, min cuts that to the text's size, and
            // pos then passes the size and ends the loop.
            for (std::size_t pos = 0; pos <= text.size();) {
                std::size_t end = std::min(text.find('\n', pos), text.size());
                lines.push_back(std::string_view(text).substr(pos, end - pos));
                EXPECT_LE(end - pos, 80u) << size << " at " << column;
                pos = end + 1;
            }
            // The name in front is cut off, since the reader expects the data to start with its
            // type.
            std::string_view rest = lines[0].substr(column);
            lines_t more{{lines.begin() + 1, lines.end()}};
            std::string joined, back;
            ASSERT_TRUE(rt::join_hex_lines(rest, joined, rt::blanks, more));
            std::uint32_t type = 0;
            ASSERT_EQ(rt::parse_typed_data(rest, rt::blanks, byte_digits_t::two, type, back), "");
            EXPECT_EQ(type, platform::reg_binary);
            EXPECT_EQ(back, bytes) << size << " at " << column;
        }
    }
    EXPECT_EQ(rt::hex_head(platform::reg_expand_sz), "hex(2):");
    EXPECT_EQ(rt::hex_head(0x12345678), "hex(12345678):");
    // The reverse of reading a dword: the bytes 78 56 34 12 are written highest first.
    EXPECT_EQ(rt::dword_text(std::string("\x78\x56\x34\x12", 4)), "dword:12345678");
}

} // namespace
