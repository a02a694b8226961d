// INI files: one table of awkward files, each with a sequence of reads and
// writes and the bytes the file holds afterwards. The Windows build runs it
// through the real profile functions (under Wine) and through this layer's
// own model side by side; the Linux build runs it through its service. Both
// must give the table's answers, so the two builds leave byte-identical files.
#include "platform/ini.h"
#include "platform/profile_text.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace platform;
using testing_support::TempDir;

namespace {

struct op_t {
    char kind; // 'r' read, 'w' write
    const char* section;
    const char* key;
    const char* text; // the default of a read, the value of a write
    const char* expect; // what the read gives; unused for a write
    std::uint32_t size = 260;
};

struct case_t {
    const char* name;
    std::optional<std::string> before; // none: no file
    std::vector<op_t> ops;
    std::optional<std::string> after;   // none: still no file
};

// A file's bytes in UTF-16 of either order, from its units (the mark
// included where the case wants one).
std::string utf16le(std::u16string_view units)
{
    std::string out;
    for (char16_t u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}
std::string utf16be(std::u16string_view units)
{
    std::string out;
    for (char16_t u : units) {
        out.push_back(static_cast<char>(u >> 8));
        out.push_back(static_cast<char>(u & 0xFF));
    }
    return out;
}
// A literal with NUL units in it.
std::u16string units(const char16_t* text, std::size_t n) { return std::u16string(text, n); }

const std::vector<case_t>& cases()
{
    static const std::vector<case_t> all = {
        {"blanks_around_equals",
         "[Sec]\r\n  key1  =  value one  \r\n\tkey2\t=\tx\r\n",
         {{'r', "Sec", "key1", "d", "value one"}, {'r', " sec ", " KEY2 ", "d", "x"}, {'w', "Sec", "key1", "v2", ""}},
         "[Sec]\r\nkey1=v2\r\nkey2=x\r\n"},
        {"duplicate_sections",
         "[A]\r\nk=1\r\n[a]\r\nk=2\r\nj=3\r\n",
         {{'r', "A", "k", "d", "1"}, {'r', "a", "j", "d", "d"}, {'w', "a", "j", "x", ""}},
         "[A]\r\nk=1\r\nj=x\r\n[a]\r\nk=2\r\nj=3\r\n"},
        {"duplicate_keys",
         "[A]\r\nk=1\r\nK=2\r\n",
         {{'r', "A", "K", "d", "1"}, {'w', "A", "K", "9", ""}, {'r', "A", "k", "d", "9"}},
         "[A]\r\nk=9\r\nK=2\r\n"},
        {"comments",
         "; head\r\n[A]\r\n;c=1\r\nk=v\r\n# hash\r\n[B]\r\n; tail",
         {{'r', "A", ";c", "d", "1"}, {'r', "A", "# hash", "d", "d"}, {'w', "A", "k", "w", ""}},
         "; head\r\n[A]\r\n;c=1\r\nk=w\r\n# hash\r\n[B]\r\n; tail\r\n"},
        {"missing_final_line_break",
         "[A]\r\nk=v",
         {{'r', "A", "k", "d", "v"}, {'w', "A", "n", "m", ""}},
         "[A]\r\nk=v\r\nn=m\r\n"},
        {"empty_values",
         "[A]\r\nk=\r\nj\r\n=lone\r\n=second\r\n",
         {{'r', "A", "k", "d", ""}, {'r', "A", "j", "d", "d"}, {'r', "A", "", "d", "lone"}, {'w', "A", "j", "x", ""},
          {'w', "A", "e", "", ""}},
         "[A]\r\nk=\r\nj=x\r\n=lone\r\ne=\r\n"},
        {"quoted_values",
         "[A]\r\nq=\"quoted\"\r\ns='single'\r\nh=\"half\r\nm='mixed\"\r\nb=  \"  blanks  \"  \r\none=\"\r\n",
         {{'r', "A", "q", "d", "quoted"},
          {'r', "A", "s", "d", "single"},
          {'r', "A", "h", "d", "\"half"},
          {'r', "A", "m", "d", "'mixed\""},
          {'r', "A", "b", "d", "  blanks  "},
          {'r', "A", "one", "d", "\""},
          {'r', "A", "q", "d", "quo", 4},
          {'r', "A", "q", "d", "quote", 7},
          {'r', "A", "q", "d", "quoted", 8},
          {'w', "A", "q", "\"new\"", ""}},
         "[A]\r\nq=\"new\"\r\ns='single'\r\nh=\"half\r\nm='mixed\"\r\nb=\"  blanks  \"\r\none=\"\r\n"},
        {"new_file", std::nullopt, {{'r', "S", "K", "d", "d"}, {'w', "S", "K", "V", ""}, {'w', "S", "L", "W", ""}},
         "[S]\r\nK=V\r\nL=W\r\n"},
        {"unchanged_value_leaves_file_alone",
         "[A]\r\n  k = v  \r\n\r\n\r\n",
         {{'w', "a", "K", "v", ""}},
         "[A]\r\n  k = v  \r\n\r\n\r\n"},
        {"value_blanks", "[A]\r\n", {{'w', "A", "k", "  spaced  ", ""}, {'r', "A", "k", "d", "spaced"}},
         "[A]\r\nk=spaced  \r\n"},
        // Only ASCII letters are folded: an accented capital is another name.
        {"ascii_letters_without_case",
         "[Soci\xe9t\xe9]\r\nCl\xe9=1\r\n",
         {{'r', "SOCI\xe9T\xe9", "cL\xe9", "d", "1"}, {'r', "SOCI\xc9T\xc9", "CL\xe9", "d", "d"},
          {'w', "soci\xe9t\xe9", "CL\xc9", "3", ""}},
         "[Soci\xe9t\xe9]\r\nCl\xe9=1\r\nCL\xc9=3\r\n"},
        {"line_ends_and_blank_lines",
         "a=1\n\n[B]\n\n\nk=v\n\r\n\rz=\r",
         {{'r', "B", "z", "d", ""}, {'w', "B", "k", "z", ""}},
         "a=1\r\n[B]\r\nk=z\r\nz=\r\n"},
        {"defaults", "[A]\r\nk=v\r\n",
         {{'r', "A", "x", "dflt   ", "dflt"}, {'r', "A", "x", "\"q\"", "q"}, {'r', "A", "x", "   ", " "},
          {'r', "A", "x", "", ""}, {'r', "Z", "k", "  lead", "  lead"}},
         "[A]\r\nk=v\r\n"},
        {"section_names_with_blanks",
         "[ A ]\r\nk=v\r\n",
         {{'r', "A", "k", "d", "v"}, {'r', " A ", "k", "d", "v"}, {'w', " New ", " K ", "v", ""}},
         "[A]\r\nk=v\r\n[New ]\r\nK =v\r\n"},
        {"utf8_mark_kept", "\xEF\xBB\xBF[A]\r\nk=v\r\n", {{'r', "A", "k", "d", "v"}, {'w', "A", "j", "x", ""}},
         "\xEF\xBB\xBF[A]\r\nk=v\r\nj=x\r\n"},
        {"broken_header_and_top_lines",
         "top=1\r\n[broken\r\n[A]\r\nk=v\r\n",
         {{'r', "", "top", "d", "1"}, {'r', "", "[broken", "d", "d"}, {'w', "A", "k", "2", ""}},
         "top=1\r\n[broken\r\n[A]\r\nk=2\r\n"},
        {"small_buffers", "[A]\r\nk=value\r\n",
         {{'r', "A", "k", "d", "", 1}, {'r', "A", "k", "d", "va", 3}, {'r', "A", "x", "default", "def", 4}},
         "[A]\r\nk=value\r\n"},
        // UTF-16 with its mark, in either order: read, and rewritten in the
        // same encoding.
        {"utf16le_read_and_rewritten",
         utf16le(u"\uFEFF[A]\r\n  k = v \r\n\r\n[B]\r\nk=\"q\"\r\n"),
         {{'r', "a", "K", "d", "v"}, {'r', "B", "k", "d", "q"}, {'r', "A", "x", "d", "d"}, {'w', "A", "j", "x", ""},
          {'w', "C", "k", "new", ""}},
         utf16le(u"\uFEFF[A]\r\nk=v\r\nj=x\r\n[B]\r\nk=\"q\"\r\n[C]\r\nk=new\r\n")},
        {"utf16be_read_and_rewritten",
         utf16be(u"\uFEFF[Corvexa]\r\nVersion=1.0\r\n[Version Info]\r\nQA=7\r\n"),
         {{'r', "Corvexa", "Version", "0.0", "1.0"}, {'r', "Version Info", "QA", "", "7"},
          {'w', "Corvexa", "Version", "1.1", ""}, {'w', "Version Info", "Version", "1.10", ""}},
         utf16be(u"\uFEFF[Corvexa]\r\nVersion=1.1\r\n[Version Info]\r\nQA=7\r\nVersion=1.10\r\n")},
        // Characters of the code page come and go as ANSI, others read as
        // '?' (one per unit, a surrogate pair as two); every unit a write
        // does not touch stays, an unpaired surrogate and U+0A0D (whose
        // bytes are a line break in the other order) too.
        {"utf16_characters_beyond_the_code_page",
         utf16le(u"\uFEFF[A]\r\nb=\u4E2D\r\nc=\u20AC\u00E9\r\ns=a\xD800z\r\np=\U0001F600\r\nk=\u0A0D\u0D0A\r\n"
                 u"[\u4E2D]\r\nk=1\r\n"),
         {{'r', "A", "b", "d", "?"}, {'r', "A", "c", "d", "\x80\xE9"}, {'r', "A", "s", "d", "a?z"},
          {'r', "A", "p", "d", "??"}, {'r', "A", "k", "d", "??"}, {'r', "?", "k", "d", "d"},
          {'w', "A", "e", "\xE9\x80", ""}},
         utf16le(u"\uFEFF[A]\r\nb=\u4E2D\r\nc=\u20AC\u00E9\r\ns=a\xD800z\r\np=\U0001F600\r\nk=\u0A0D\u0D0A\r\n"
                 u"e=\u00E9\u20AC\r\n[\u4E2D]\r\nk=1\r\n")},
        {"utf16_ascii_letters_without_case",
         utf16le(u"\uFEFF[\u00C9]\r\n\u0416=1\r\n"),
         {{'r', "\xE9", "x", "d", "d"}, {'w', "\xE9", "x", "2", ""}},
         utf16le(u"\uFEFF[\u00C9]\r\n\u0416=1\r\n[\u00E9]\r\nx=2\r\n")},
        {"utf16_mark_alone", std::string("\xFF\xFE"), {{'r', "A", "k", "d", "d"}, {'w', "A", "k", "v", ""}},
         utf16le(u"\uFEFF[A]\r\nk=v\r\n")},
        {"utf16be_mark_alone", std::string("\xFE\xFF"), {{'w', "A", "k", "v", ""}}, utf16be(u"\uFEFF[A]\r\nk=v\r\n")},
        {"utf16_unchanged_value_leaves_file_alone",
         utf16le(u"\uFEFF[A]\r\n k = v \r\n\r\n"),
         {{'w', "A", "k", "v", ""}},
         utf16le(u"\uFEFF[A]\r\n k = v \r\n\r\n")},
        // A NUL unit ends a value; a line of one is a key without a name.
        {"utf16_nul_units",
         utf16le(units(u"\uFEFF[A]\r\nk=a\r\nm=b\0c\r\n\0\r\n", 21)),
         {{'r', "A", "m", "d", "b"}, {'w', "A", "j", "x", ""}},
         utf16le(u"\uFEFF[A]\r\nk=a\r\nm=b\r\n\r\nj=x\r\n")},
        {"utf16_line_ends_and_small_buffers",
         utf16be(u"\uFEFF[A]\nk=\"value\"\rj=w\n\n"),
         {{'r', "A", "j", "d", "w"}, {'r', "A", "k", "d", "val", 4}, {'r', "A", "k", "d", "value", 7},
          {'r', "A", "k", "d", "value", 8}, {'w', "A", "j", "z", ""}},
         utf16be(u"\uFEFF[A]\r\nk=\"value\"\r\nj=z\r\n")},
        // Only the first two bytes are a mark: a second one is text.
        {"utf16_second_mark_is_text",
         utf16le(u"\uFEFF\uFEFF[A]\r\nk=v\r\n"),
         {{'r', "A", "k", "d", "d"}, {'w', "A", "k", "w", ""}},
         utf16le(u"\uFEFF\uFEFF[A]\r\nk=v\r\n[A]\r\nk=w\r\n")},
        // Without a mark, UTF-16 is ANSI text with NULs in it.
        {"utf16_without_mark_is_ansi",
         utf16le(u"[A]\r\nk=v\r\n"),
         {{'r', "A", "k", "d", "d"}, {'w', "A", "k", "w", ""}},
         std::string("\r\n=\r\n\r\n\r\n[A]\r\nk=w\r\n")},
        {"equals_in_value_and_brackets",
         "[A]\r\nk=a=b\r\n[x]y]\r\nz=1\r\n",
         {{'r', "A", "k", "d", "a=b"}, {'r', "x]y", "z", "d", "1"}, {'w', "x]y", "z", "2", ""}},
         "[A]\r\nk=a=b\r\n[x]y]\r\nz=2\r\n"},
    };
    return all;
}

// Runs one case through `profiles`; failures name the case and the step.
void run_case(Profiles& profiles, const case_t& c, const TempDir& dir)
{
    SCOPED_TRACE(c.name);
    std::string path = dir / (std::string(c.name) + ".ini");
    if (c.before) {
        ASSERT_TRUE(write_whole_file(path, *c.before));
    }
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
        const op_t& op = c.ops[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (op.kind == 'r') {
            EXPECT_EQ(profiles.get_string(path, op.section, op.key, op.text, op.size), op.expect);
        } else {
            EXPECT_TRUE(profiles.write_string(path, op.section, op.key, op.text));
        }
    }
    std::string after;
    bool exists = read_whole_file(path, after);
    ASSERT_EQ(exists, c.after.has_value());
    if (c.after) {
        EXPECT_EQ(after, *c.after);
    }
}

TEST(Ini, TableThroughTheService)
{
    TempDir dir;
    for (const case_t& c : cases())
        run_case(profiles(), c, dir);
}

// This layer's model in memory, over the same table: on Windows it is
// held against the real functions above, on Linux it is what the service
// keeps.
class MemoryProfiles final : public Profiles {
public:
    std::string get_string(std::string_view file, std::string_view section, std::string_view key,
                           std::string_view default_value, std::uint32_t size) override
    {
        std::string text;
        read_whole_file(file, text);
        return profile_text::read(text, section, key, default_value, size);
    }
    bool write_string(std::string_view file, std::string_view section, std::string_view key,
                      std::string_view value) override
    {
        std::string text;
        read_whole_file(file, text);
        auto next = profile_text::write(text, section, key, value);
        return !next || write_whole_file(file, *next);
    }
};

TEST(Ini, TableThroughTheModel)
{
    TempDir dir;
    MemoryProfiles model;
    for (const case_t& c : cases())
        run_case(model, c, dir);
}

TEST(Ini, WritesThatCannotBeMadeFailAndChangeNothing)
{
    TempDir dir;
    // The directory is never made.
    EXPECT_FALSE(profiles().write_string(dir / "missing/x.ini", "A", "k", "v"));
    EXPECT_FALSE(directory_exists(dir / "missing"));
#ifndef _WIN32
    // A read-only file stays as it was. (Wine run as root writes it all the
    // same: its read-only attribute is only the host's permission bits.)
    std::string ro = dir.write("ro.ini", "[A]\r\nk=v\r\n");
    ASSERT_TRUE(files().set_attributes(ro, attr_readonly));
    EXPECT_FALSE(profiles().write_string(ro, "A", "k", "w"));
    EXPECT_EQ(dir.read("ro.ini"), "[A]\r\nk=v\r\n");
    EXPECT_EQ(profiles().get_string(ro, "A", "k", "d"), "v");
    ASSERT_TRUE(files().set_attributes(ro, attr_normal));
#endif
    // A file held open without sharing by another program.
    std::string held = dir.write("held.ini", "[A]\r\nk=v\r\n");
    {
        file_ptr f = files().open(held, access_read_write, share_none, open_existing);
        ASSERT_TRUE(f);
        EXPECT_FALSE(profiles().write_string(held, "A", "k", "w"));
    }
    EXPECT_EQ(dir.read("held.ini"), "[A]\r\nk=v\r\n");
    // A read where the directory is missing gives the default as it stands.
    EXPECT_EQ(profiles().get_string(dir / "missing/x.ini", "A", "k", "\"q\""), "\"q\"");
}

// The real functions take the byte missing from an odd-sized UTF-16 file
// from beyond the data (0 as a rule, not always), so this is held against
// the model and, on Linux, the service, not against them.
TEST(Ini, AnOddLastByteOfUtf16IsALowByte)
{
    TempDir dir;
    MemoryProfiles model;
    std::vector<Profiles*> all = {&model};
#ifndef _WIN32
    all.push_back(&profiles());
#endif
    for (Profiles* p : all) {
        std::string le = dir.write("odd_le.ini", utf16le(u"\uFEFF[A]\r\nk=v") + "Z");
        EXPECT_EQ(p->get_string(le, "A", "k", "d"), "vZ");
        EXPECT_TRUE(p->write_string(le, "A", "j", "x"));
        EXPECT_EQ(dir.read("odd_le.ini"), utf16le(u"\uFEFF[A]\r\nk=vZ\r\nj=x\r\n"));
        std::string be = dir.write("odd_be.ini", utf16be(u"\uFEFF[A]\r\nk=v\r\n") + "Z");
        EXPECT_TRUE(p->write_string(be, "A", "j", "x"));
        EXPECT_EQ(dir.read("odd_be.ini"), utf16be(u"\uFEFF[A]\r\nk=v\r\nZ\r\nj=x\r\n"));
    }
}

#ifndef _WIN32

TEST(Ini, ALinkPlantedAtTheFileIsReplacedNotFollowed)
{
    TempDir outside, dir;
    std::string target = outside.write("target.txt", "[A]\r\nk=old\r\n");
    ASSERT_TRUE(testing_support::make_link(dir / "omra.inf", target));
    ASSERT_TRUE(profiles().write_string(dir / "omra.inf", "A", "k", "new"));
    EXPECT_EQ(outside.read("target.txt"), "[A]\r\nk=old\r\n");
    EXPECT_EQ(dir.read("omra.inf"), "[A]\r\nk=new\r\n");
    EXPECT_EQ(files().get_attributes(dir / "omra.inf") & attr_reparse_point, 0u);
}

TEST(Ini, ABareNameLiesInTheWindowsDirectory)
{
    struct FakeWindows : SystemForwarder {
        std::string windir;
        std::string windows_directory() override { return windir; }
    } fake;
    TempDir dir;
    fake.windir = dir.path();
    ScopedService<System> use(fake);
    ASSERT_TRUE(profiles().write_string("bare.ini", "A", "k", "v"));
    EXPECT_EQ(dir.read("bare.ini"), "[A]\r\nk=v\r\n");
}
#endif

} // namespace
