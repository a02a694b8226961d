#include "test_support.h"

#include <gtest/gtest.h>

using namespace platform;
using testing_support::TempDir;

namespace {

TEST(Files, CreateReadWriteAndErrors)
{
    TempDir dir;
    std::string p = dir / "a.txt";
    {
        file_ptr f = files().open(p, access_write, share_none, create_new);
        ASSERT_TRUE(f);
        std::uint32_t put = 0;
        ASSERT_TRUE(f->write("hello", 5, put));
        EXPECT_EQ(put, 5u);
    }
    EXPECT_FALSE(files().open(p, access_write, share_none, create_new));
    EXPECT_EQ(last_error(), error_file_exists);
    EXPECT_FALSE(files().open(dir / "missing.txt", access_read, share_read, open_existing));
    EXPECT_EQ(last_error(), error_file_not_found);
    EXPECT_FALSE(files().open(dir / "nodir/x.txt", access_read, share_read, open_existing));
    EXPECT_EQ(last_error(), error_path_not_found);
    EXPECT_EQ(dir.read("a.txt"), "hello");
}

TEST(Files, ShareModesAreEnforced)
{
    TempDir dir;
    std::string p = dir.write("held.bin", "x");
    file_ptr held = files().open(p, access_read, share_none, open_existing);
    ASSERT_TRUE(held);
    EXPECT_FALSE(files().open(p, access_read, share_read, open_existing));
    EXPECT_EQ(last_error(), error_sharing_violation);
    EXPECT_FALSE(files().delete_file(p));
    EXPECT_EQ(last_error(), error_sharing_violation);
    held.reset();

    file_ptr reader = files().open(p, access_read, share_read, open_existing);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(files().open(p, access_read, share_read, open_existing));
    EXPECT_FALSE(files().open(p, access_write, share_read, open_existing));
    EXPECT_EQ(last_error(), error_sharing_violation);
    // A truncating open that is refused leaves the content alone.
    EXPECT_FALSE(files().open(p, access_write, share_read, create_always));
    reader.reset();
    EXPECT_EQ(dir.read("held.bin"), "x");
}

TEST(Files, ReadOnlyAttributeRefusesWritesAndDeletion)
{
    TempDir dir;
    std::string p = dir.write("ro.txt", "keep");
    ASSERT_TRUE(files().set_attributes(p, attr_readonly));
    EXPECT_TRUE(files().get_attributes(p) & attr_readonly);
#ifndef _WIN32
    // Windows refuses this; Wine running as root does not, so only the
    // Linux personality is held to it here.
    EXPECT_FALSE(files().open(p, access_write, share_none, open_existing));
    EXPECT_EQ(last_error(), error_access_denied);
#endif
    EXPECT_FALSE(files().delete_file(p));
    EXPECT_EQ(last_error(), error_access_denied);
    ASSERT_TRUE(files().set_attributes(p, attr_normal));
    EXPECT_TRUE(files().delete_file(p));
}

TEST(Files, FindWithWildcardsListsStoredNames)
{
    TempDir dir;
    dir.write("Alpha.TXT", "1");
    dir.write("beta.txt", "22");
    dir.write("gamma.dat", "333");
    dir.write("noext", "4");
    files().create_directory(dir / "Sub");

    auto list = [&](const std::string& mask) {
        std::string names;
        find_data_t d;
        if (auto f = files().find_first(dir / mask, d)) {
            do {
                if (d.name == "." || d.name == "..")
                    continue;
                names += d.name + ";";
            } while (f->next(d));
        }
        return names;
    };
    EXPECT_EQ(list("*.txt"), "Alpha.TXT;beta.txt;");
    EXPECT_EQ(list("*.*"), "Alpha.TXT;beta.txt;gamma.dat;noext;Sub;");
    EXPECT_EQ(list("?eta.*"), "beta.txt;");
    EXPECT_EQ(list("ALPHA.txt"), "Alpha.TXT;");
    EXPECT_EQ(list("nothing*"), "");

    find_data_t d;
    ASSERT_TRUE(files().find_first(dir / "GAMMA.DAT", d));
    EXPECT_EQ(d.size, 3u);
    EXPECT_FALSE(d.attributes & attr_directory);
    ASSERT_TRUE(files().find_first(dir / "sub", d));
    EXPECT_TRUE(d.attributes & attr_directory);
}

TEST(Files, CaseInsensitiveLookupOfEveryComponent)
{
    TempDir dir;
    dir.write("Game/Data/File.Bin", "abc");
    std::string content;
    ASSERT_TRUE(read_whole_file(dir / "GAME/data/FILE.BIN", content));
    EXPECT_EQ(content, "abc");
    // A new file in an existing directory found by case keeps its own name.
    ASSERT_TRUE(write_whole_file(dir / "game/DATA/New.txt", "n"));
    find_data_t d;
    ASSERT_TRUE(files().find_first(dir / "Game/Data/new.TXT", d));
    EXPECT_EQ(d.name, "New.txt");
}

TEST(Files, MoveRefusesExistingTargetUnlessReplacing)
{
    TempDir dir;
    std::string a = dir.write("a", "A");
    std::string b = dir.write("b", "B");
    EXPECT_FALSE(files().move_file(a, b, false));
    EXPECT_EQ(last_error(), error_already_exists);
    EXPECT_TRUE(files().move_file(a, b, true));
    EXPECT_EQ(dir.read("b"), "A");
    EXPECT_EQ(files().get_attributes(a), invalid_attributes);
}

TEST(Files, DirectoriesAndTheirErrors)
{
    TempDir dir;
    EXPECT_TRUE(files().create_directory(dir / "d"));
    EXPECT_FALSE(files().create_directory(dir / "d"));
    EXPECT_EQ(last_error(), error_already_exists);
    EXPECT_FALSE(files().create_directory(dir / "x/y"));
    EXPECT_EQ(last_error(), error_path_not_found);
    dir.write("d/f", "1");
    EXPECT_FALSE(files().remove_directory(dir / "d"));
    EXPECT_EQ(last_error(), error_dir_not_empty);
    EXPECT_TRUE(files().delete_file(dir / "d/f"));
    EXPECT_TRUE(files().remove_directory(dir / "d"));
}

TEST(Files, FullPathResolvesRelativeAndDots)
{
    std::string cwd = sys().current_directory();
    std::string out;
    ASSERT_TRUE(files().full_path("a\\.\\b\\..\\c.txt", out));
    std::string expect = cwd + (cwd.back() == '\\' ? "" : "\\") + "a\\c.txt";
    EXPECT_EQ(out, expect);
    ASSERT_TRUE(files().full_path("C:\\x\\..\\..\\y", out));
    EXPECT_EQ(out, "C:\\y");
}

} // namespace
