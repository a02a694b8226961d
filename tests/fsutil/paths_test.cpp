#include "fsutil/fsutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace fsutil;
using testing_support::TempDir;

namespace {

TEST(PathRoot, EndOfEachKindOfRoot)
{
    // The end lies just past the backslash that closes the root, and without that backslash there
    // is no root. A drive name may be longer than one letter: TARGETDIR is 9 characters, plus
    // colon and backslash makes 11. A digit does not count as a drive name.
    EXPECT_EQ(path_root_end("\\\\server\\share\\dir"), std::string_view("\\\\server\\share\\").size());
    EXPECT_EQ(path_root_end("\\\\server\\share"), npos);
    EXPECT_EQ(path_root_end("\\\\server"), npos);
    EXPECT_EQ(path_root_end("C:\\Games"), 3u);
    EXPECT_EQ(path_root_end("TARGETDIR:\\x"), 11u);
    EXPECT_EQ(path_root_end("C:"), npos);
    EXPECT_EQ(path_root_end("C:file"), npos);
    EXPECT_EQ(path_root_end("Games\\x"), npos);
    EXPECT_EQ(path_root_end("\\Games"), npos);
    EXPECT_EQ(path_root_end(""), npos);
    EXPECT_EQ(path_root_end("1:\\x"), npos);
}

TEST(PathRoot, RootOnly)
{
    EXPECT_TRUE(path_is_root("C:\\"));
    EXPECT_TRUE(path_is_root("\\\\s\\sh\\"));
    EXPECT_FALSE(path_is_root("C:\\Games"));
    EXPECT_FALSE(path_is_root(""));
}

TEST(PathScan, TrailingBackslashes)
{
    // The result is where the trailing run begins, or the length when there is none. A path of
    // nothing but backslashes gives 0.
    EXPECT_EQ(path_trailing_backslashes("C:\\dir\\\\"), 6u);
    EXPECT_EQ(path_trailing_backslashes("C:\\dir"), 6u);
    EXPECT_EQ(path_trailing_backslashes("\\\\\\"), 0u);
    EXPECT_EQ(path_trailing_backslashes(""), 0u);
}

TEST(PathScan, DirectoryCut)
{
    // The cut keeps the backslash of a root (3) but drops an ordinary separator (6). With true, a
    // directory that exists is kept whole, while a missing last name is cut off.
    EXPECT_EQ(path_directory_cut("C:\\file", false), 3u);
    EXPECT_EQ(path_directory_cut("C:\\dir\\file", false), 6u);
    EXPECT_EQ(path_directory_cut("file", false), 0u);
    TempDir dir;
    EXPECT_EQ(path_directory_cut(dir.path(), true), dir.path().size());
    EXPECT_EQ(path_directory_cut(dir / "nothing", true), dir.path().size());
}

TEST(PathScan, OrdinaryName)
{
    EXPECT_FALSE(path_is_ordinary_name("C:\\a\\."));
    EXPECT_FALSE(path_is_ordinary_name(".."));
    // Only a last component of exactly one or two dots is refused; dots that begin a longer name
    // are fine.
    EXPECT_TRUE(path_is_ordinary_name("C:\\a\\...x"));
    EXPECT_TRUE(path_is_ordinary_name("C:\\a"));
}

// A code page where 0x81-0x9F starts a two-byte character, like Shift-JIS,
// whose trail bytes include the backslash.
class TwoByteCodePage : public platform::SystemForwarder {
public:
    bool is_lead_byte(unsigned char c) override { return c >= 0x81 && c <= 0x9F; }
};

TEST(PathScan, TrailByteIsNeverASeparator)
{
    TwoByteCodePage cp;
    platform::ScopedService<platform::System> use(cp);
    std::string p = "C:\\\x95\\";  // one two-byte character ending in 0x5C
    EXPECT_EQ(path_trailing_backslashes(p), p.size());
    // Taken byte by byte, the last 0x5C would move the cut from 4 to 6.
    EXPECT_EQ(path_directory_cut("C:\\a\\\x95\\", false), 4u);
    // The first backslash after 0x95 belongs to the character and the second is the separator.
    // Read as bytes they would look like a doubled separator and be collapsed, which would break
    // the character.
    std::string n = "C:\\\x95\\\\x";
    EXPECT_EQ(path_normalise(n), "C:\\\x95\\\\x");
}

// The directory of a path as every folder asks for it: the parent, a root
// kept whole, nothing for a name alone.
TEST(PathScan, Directory)
{
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\dir\\file", "C:\\dir"},
        {"C:\\file", "C:\\"},
        {"C:\\", "C:\\"},
        {"C:\\dir\\", "C:\\dir"},
        {"TARGETDIR:\\a", "TARGETDIR:\\"},
        {"\\\\server\\share\\f", "\\\\server\\share\\"},
        {"file", ""},
        {"C:file", ""},
        {"", ""},
    };
    for (const auto& [path, directory] : cases)
        EXPECT_EQ(path_directory(path), directory) << path;
    TwoByteCodePage cp;
    platform::ScopedService<platform::System> use(cp);
    EXPECT_EQ(path_directory("C:\\a\\\x95\\"), "C:\\a"); // the trail byte is no separator
}

struct normalise_case {
    const char* in;
    const char* out;
};

class Normalise : public ::testing::TestWithParam<normalise_case> {};

TEST_P(Normalise, LexicalForm)
{
    std::string p = GetParam().in;
    EXPECT_EQ(path_normalise(p), GetParam().out);
}

// Empty and single-dot components vanish, and a double dot takes away the one before it but never
// climbs above the root or the start. In the first case Old goes with its double dot and the final
// backslash is dropped.
INSTANTIATE_TEST_SUITE_P(Cases, Normalise,
                         ::testing::Values(normalise_case{"C:\\Games\\\\.\\Old\\..\\Patch\\", "C:\\Games\\Patch"},
                                           normalise_case{"C:\\..\\x", "C:\\x"},
                                           normalise_case{"\\Games\\x", "Games\\x"},
                                           normalise_case{"C:\\a:b\\c?d*e", "C:\\ab\\cde"},
                                           normalise_case{"C:\\", "C:\\"},
                                           normalise_case{"a\\..\\..\\b", "b"},
                                           normalise_case{"\\\\srv\\share\\x\\..\\y\\", "\\\\srv\\share\\y"},
                                           normalise_case{"", ""}));

TEST(LongName, MissingComponentLeavesThePathAsItWas)
{
    TempDir dir;
    dir.write("Data/file.txt", "1");
    // Data exists in another case, but since new.txt does not, even that component keeps its
    // spelling, and the call still succeeds.
    std::string upper = dir.path() + "\\DATA\\new.txt";
    std::string p = upper;
    EXPECT_TRUE(path_long_name(p));
    EXPECT_EQ(p, upper);
}

TEST(LongName, StoredNamesReplaceEachComponent)
{
    TempDir dir;
    dir.write("Program Files/Game.exe", "1");
    std::string p = dir.path() + "\\PROGRAM FILES\\.\\..\\program files\\GAME.EXE";
    EXPECT_TRUE(path_long_name(p));
    // The 23 characters are 1 + 13 + 1 + 8: both backslashes and both stored names. The dots are
    // resolved before the lookup.
    EXPECT_EQ(p.substr(p.size() - 23), "\\Program Files\\Game.exe");
    EXPECT_EQ(p.find(".\\"), std::string::npos);
}

TEST(LongName, ResultThatDoesNotFitIsRefusedWithItsSize)
{
    TempDir dir;
    dir.write("abc.txt", "1");
    std::string p = dir / "ABC.TXT";
    std::string before = p;
    std::size_t needed = 0;
    // The limit must exceed the length by one, so a limit equal to the length is refused, the path
    // stays untouched and the needed size is reported.
    EXPECT_FALSE(path_long_name(p, p.size(), &needed));
    EXPECT_EQ(p, before);
    EXPECT_EQ(needed, p.size() + 1);
    EXPECT_TRUE(path_long_name(p, p.size() + 1, &needed));
    EXPECT_EQ(p.substr(p.size() - 7), "abc.txt");
}

TEST(LongName, PathWithoutBackslashIsUnchanged)
{
    std::string p = "file.txt";
    EXPECT_TRUE(path_long_name(p));
    EXPECT_EQ(p, "file.txt");
}

} // namespace
