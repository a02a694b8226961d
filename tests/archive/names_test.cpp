#include "archive_fixture.h"

#include <gtest/gtest.h>

using namespace archive;

namespace {

TEST(TargetNames, TheDesignExamples)
{
    // Directory parts match in any case ("ldl" finds "LDL\string.ldl"), while a wildcard part is
    // case-sensitive ("*.TXT" misses "a.txt"). When the pattern names one file, the destination is
    // the target's own name and borrows a missing extension: "C:\Game\b" becomes "b.txt", but
    // "b.doc" stays.
    struct row {
        const char* pattern;
        bool recurse;
        const char* name;
        const char* destination;
        const char* target; // null: not selected
    } rows[] = {
        {"", true, "LDL\\language.ldl", "C:\\T\\work", "C:\\T\\work\\LDL\\language.ldl"},
        {"", false, "LDL\\language.ldl", "C:\\T\\work", nullptr},
        {"", false, "top.txt", "C:\\T\\work", "C:\\T\\work\\top.txt"},
        {"LDL", false, "LDL\\string.ldl", "C:\\T\\work", "C:\\T\\work\\string.ldl"},
        {"ldl", false, "LDL\\string.ldl", "C:\\T\\work", "C:\\T\\work\\string.ldl"},
        {"data", true, "data\\sub\\a.map", "C:\\Game", "C:\\Game\\sub\\a.map"},
        {"data", false, "data\\sub\\a.map", "C:\\Game", nullptr},
        {"data\\a.txt", false, "data\\a.txt", "C:\\Game\\b.doc", "C:\\Game\\b.doc"},
        {"data\\a.txt", false, "data\\a.txt", "C:\\Game\\b", "C:\\Game\\b.txt"},
        {"data\\a.txt", false, "data\\a.txt2", "C:\\Game\\b", nullptr},
        {"*.txt", false, "a.txt", "C:\\x\\*.bak", "C:\\x\\a.bak"},
        {"*.TXT", false, "a.txt", "C:\\x", nullptr},
        {"data\\*.h", false, "data\\x.h", "C:\\Game\\inc", "C:\\Game\\inc\\x.h"},
        {"a?c", false, "abc", "C:\\x", "C:\\x\\abc"},
        {"a?c", false, "ab", "C:\\x", nullptr},
        {"*.*", false, "noext", "C:\\x\\*.bak", "C:\\x\\noext"},
        {"", true, "dir\\sub\\", "C:\\x", "C:\\x\\dir\\sub\\"},
        {"*.*", false, "a.txt", "C:\\", "C:\\\\a.txt"},
    };
    for (const auto& r : rows) {
        std::optional<std::string> t = map_target_name(r.pattern, r.name, r.destination, r.recurse);
        if (!r.target)
            EXPECT_FALSE(t) << r.pattern << " | " << r.name;
        else
            EXPECT_EQ(t.value_or("(none)"), r.target) << r.pattern << " | " << r.name;
    }
}

TEST(TargetNames, PiecesOfTheMatch)
{
    // An empty pattern counts as a wildcard, which is why the rows with "" above select whole
    // directories.
    EXPECT_TRUE(has_wildcards(""));
    EXPECT_TRUE(has_wildcards("a*"));
    EXPECT_TRUE(has_wildcards("a?"));
    EXPECT_FALSE(has_wildcards("abc"));
    EXPECT_TRUE(match_component("*", ""));
    EXPECT_TRUE(match_component("a*", "abc"));
    EXPECT_FALSE(match_component("?", ""));
    EXPECT_FALSE(match_component("abc", "ABC"));
    std::string n, e;
    split_name_extension("dir.x\\file", n, e);
    EXPECT_EQ(n, "file");
    // A name without a dot reports "*" as its extension, and the dot in "dir.x" does not count
    // because it belongs to the directory.
    EXPECT_EQ(e, "*");
    split_name_extension("a.b.c", n, e);
    EXPECT_EQ(n, "a.b");
    EXPECT_EQ(e, "c");
    EXPECT_EQ(relative_subdirectory("data\\*.*", "data\\sub\\deep\\x"), "sub\\deep");
    // The entry lies above the pattern's directory here, so there is no remainder and the result
    // is empty.
    EXPECT_EQ(relative_subdirectory("data\\sub\\*.*", "data\\x"), "");
}

TEST(TargetNames, TooLongTargetsAreRefusedNotCut)
{
    // The destination has 243 characters. With a separator and 30 more the target would have 274
    // and is refused; with "short" it has 249 and passes.
    std::string dest = "C:\\" + std::string(240, 'd');
    bool too_long = false;
    EXPECT_FALSE(map_target_name("", std::string(30, 'n'), dest, false, &too_long));
    EXPECT_TRUE(too_long);
    EXPECT_TRUE(map_target_name("", "short", dest, false, &too_long));
    // The flag was true from the call before, so this proves that a successful call resets it.
    EXPECT_FALSE(too_long);
}

TEST(UnsafeNames, WhatNoEntryMayBeCalled)
{
    const char* refused[] = {
        "..\\evil.txt", "a\\..\\..\\evil.txt", "a\\..", "\\abs.txt", "/abs.txt", "C:\\x.txt", "C:x.txt",
        "a\\b:stream", "CON", "con.txt", "dir\\NUL", "aux.dat", "PRN.x.y", "COM1", "com9.log", "LPT1", "lpt5.txt",
        "a\\.. \\b", "...\\x", ".", ".\\", "dir\\.\\x", "x\\.", " .", ". ", "  ", "x\\\\y", "x\\\\", "a<b", "a>b",
        "a|b", "a\"b", "a?b", "a*b", "a\x01" "b", "dir\\x\x1f",
    };
    for (const char* n : refused)
        EXPECT_NE(unsafe_entry_name(n), nullptr) << n;
    // The explicit length keeps the embedded NUL; as a plain C string in the table the name would
    // end after "a" and be acceptable.
    EXPECT_NE(unsafe_entry_name(std::string("a\0b", 3)), nullptr);
    EXPECT_NE(unsafe_entry_name(""), nullptr);
    // These sit just beside the refused names: COM10 and LPT0 are not device names though COM1 and
    // LPT1 are, and ". x" passes where ". " does not.
    const char* fine[] = {"a.txt", "dir\\sub\\", "..a", "a..b", ".hidden", "CONSOLE.txt", "COM10", "LPT0", "nul2",
                          "x.", "a b", ". x", "dir\\x\\"};
    for (const char* n : fine)
        EXPECT_EQ(unsafe_entry_name(n), nullptr) << n;
}

} // namespace
