#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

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

// Every pair of opens of one file: the second is refused exactly when one
// side asks for an access that the other does not share.
TEST(Files, ShareModeOfEveryPairOfOpens)
{
    struct open_mode_t {
        std::uint32_t access, share;
    };
    std::vector<open_mode_t> modes;
    const std::uint32_t accesses[] = {access_read, access_write, access_read_write};
    const std::uint32_t shares[] = {share_none, share_read, share_write, share_read | share_write,
                                    share_read | share_write | share_delete};
    for (std::uint32_t access : accesses)
        for (std::uint32_t share : shares)
            modes.push_back({access, share});
    TempDir dir;
    std::string p = dir.write("shared.bin", "data");
    auto shared_for = [](const open_mode_t& held, const open_mode_t& asked) {
        auto allows = [](const open_mode_t& by, std::uint32_t access) {
            return (!(access & access_read) || (by.share & share_read)) &&
                   (!(access & access_write) || (by.share & share_write));
        };
        return allows(held, asked.access) && allows(asked, held.access);
    };
    for (const auto& held : modes) {
        file_ptr first = files().open(p, held.access, held.share, open_existing);
        ASSERT_TRUE(first);
        for (const auto& asked : modes) {
            SCOPED_TRACE("held " + std::to_string(held.access) + "/" + std::to_string(held.share) + ", asked " +
                         std::to_string(asked.access) + "/" + std::to_string(asked.share));
            file_ptr second = files().open(p, asked.access, asked.share, open_existing);
            EXPECT_EQ(second != nullptr, shared_for(held, asked));
            if (!second) {
                EXPECT_EQ(last_error(), error_sharing_violation);
            }
        }
    }
    EXPECT_EQ(dir.read("shared.bin"), "data");
}

TEST(Files, WriteOnlyHandleRefusesReadsAndKeepsItsPointer)
{
    TempDir dir;
    file_ptr f = files().open(dir / "w.bin", access_write, share_none, create_new);
    ASSERT_TRUE(f);
    std::uint32_t n = 0;
    ASSERT_TRUE(f->write("abcdef", 6, n));
    EXPECT_EQ(f->seek(0, seek_current), 6);
    char buf[8];
    EXPECT_FALSE(f->read(buf, sizeof buf, n));
    EXPECT_EQ(last_error(), error_access_denied);
    f.reset();

    // Where the pointer is after reads, a short read at the end, seeks and writes.
    f = files().open(dir / "w.bin", access_read_write, share_none, open_existing);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->read(buf, 4, n));
    EXPECT_EQ(f->seek(0, seek_current), 4);
    ASSERT_TRUE(f->read(buf, 8, n));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(f->seek(0, seek_current), 6);
    EXPECT_EQ(f->seek(-3, seek_end), 3);
    EXPECT_EQ(f->seek(0, seek_current), 3);
    ASSERT_TRUE(f->write("XY", 2, n));
    EXPECT_EQ(f->seek(0, seek_current), 5);
    EXPECT_EQ(f->seek(1, seek_current), 6);
    f.reset();
    EXPECT_EQ(dir.read("w.bin"), "abcXYf");
}

// A path whose start exists as spelled and whose rest differs in case, or
// does not exist: the stored names are found below the spelled part, and a
// missing directory on the way tells "path" from "file" not found.
TEST(Files, LookupBelowTheSpelledPart)
{
    TempDir dir;
    dir.write("Game/Data/Sub/File.bin", "abc");
    struct case_t {
        const char* path;
        std::uint32_t error; // 0: exists
    } cases[] = {
        {"Game/Data/Sub/File.bin", 0},
        {"Game/Data/SUB/file.BIN", 0},
        {"game/data/sub/FILE.bin", 0},
        {"Game/Data/sub/missing.txt", error_file_not_found},
        {"Game/DATA/Missing/x.txt", error_path_not_found},
        {"GAME/Missing/Deeper/x.txt", error_path_not_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::uint32_t a = files().get_attributes(dir / c.path);
        if (c.error == 0) {
            EXPECT_NE(a, invalid_attributes);
        } else {
            EXPECT_EQ(a, invalid_attributes);
            EXPECT_EQ(last_error(), c.error);
        }
    }
    // What is made through a path found by case goes below the stored names.
    ASSERT_TRUE(files().create_directory(dir / "GAME/data/SUB/New"));
    ASSERT_TRUE(write_whole_file(dir / "game/DATA/sub/NEW/f.txt", "n"));
    EXPECT_EQ(dir.read("Game/Data/Sub/New/f.txt"), "n");
    EXPECT_TRUE(files().move_file(dir / "GAME/DATA/SUB/new/F.TXT", dir / "game/data/sub/Moved.txt", false));
    EXPECT_EQ(dir.read("Game/Data/Sub/Moved.txt"), "n");
    std::vector<std::string> names = testing_support::listing(dir / "Game/Data/Sub");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"File.bin", "Moved.txt", "New"}));
}

// Lookups one after another while the tree changes between them: what an
// earlier lookup found must never stand in for what is there now.
TEST(Files, LookupsFollowTheTreeAsItChanges)
{
    TempDir dir;
    auto error_of = [&](const char* rel) {
        return files().get_attributes(dir / rel) == invalid_attributes ? last_error() : error_success;
    };
    ASSERT_TRUE(files().create_directory(dir / "A"));
    ASSERT_TRUE(files().create_directory(dir / "A/B"));
    ASSERT_TRUE(files().create_directory(dir / "A/B/C"));
    EXPECT_EQ(error_of("A/B/C/x"), error_file_not_found);
    // The directory last found is gone.
    ASSERT_TRUE(files().remove_directory(dir / "A/B/C"));
    EXPECT_EQ(error_of("A/B/C/x"), error_path_not_found);
    EXPECT_EQ(error_of("A/B/x"), error_file_not_found);
    // Deeper directories than the one last found are there now.
    ASSERT_TRUE(files().create_directory(dir / "A/B/C"));
    ASSERT_TRUE(files().create_directory(dir / "A/B/C/D"));
    EXPECT_EQ(error_of("A/B/C/D/x"), error_file_not_found);
    // Renamed in another case: found again by case, under its new name.
    ASSERT_TRUE(files().move_file(dir / "A/B/C", dir / "A/B/Cc", false));
    ASSERT_TRUE(files().move_file(dir / "A/B/Cc", dir / "A/B/c", false));
    EXPECT_EQ(error_of("A/B/C/D/x"), error_file_not_found);
    ASSERT_TRUE(write_whole_file(dir / "A/B/C/D/x", "1"));
    EXPECT_EQ(dir.read("A/B/c/D/x"), "1");
    EXPECT_EQ(error_of("A/B/C/D/x"), error_success);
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

#ifndef _WIN32
// Symbolic links answer as Windows answers for its links: the reparse-point
// bit beside what the link points to; removing a link or setting its
// attributes never reaches what it points to.
TEST(Files, SymbolicLinksAreHandledAsLinks)
{
    using testing_support::make_link;
    testing_support::OutsideTree outside;
    TempDir dir;
    ASSERT_TRUE(make_link(dir / "dlink", outside.directory()));
    ASSERT_TRUE(make_link(dir / "flink", outside.readonly_file()));
    ASSERT_TRUE(make_link(dir / "dangling", dir / "nothing"));

    EXPECT_EQ(files().get_attributes(dir / "dlink") & (attr_directory | attr_reparse_point),
              attr_directory | attr_reparse_point);
    EXPECT_EQ(files().get_attributes(dir / "DLINK") & attr_reparse_point, attr_reparse_point); // looked up by case
    EXPECT_EQ(files().get_attributes(dir / "flink") & (attr_directory | attr_reparse_point), attr_reparse_point);
    EXPECT_EQ(files().get_attributes(dir / "dlink\\kept.txt") & attr_reparse_point, 0u);
    find_data_t d;
    finder_ptr f = files().find_first(dir / "*", d);
    ASSERT_TRUE(f);
    std::vector<std::string> links;
    do {
        if (d.attributes & attr_reparse_point)
            links.push_back(d.name + ((d.attributes & attr_directory) ? "\\" : ""));
    } while (f->next(d));
    EXPECT_EQ(links, (std::vector<std::string>{"dangling", "dlink\\", "flink"}));

    // Attributes set on a link are not set on what it points to.
    EXPECT_TRUE(files().set_attributes(dir / "flink", attr_normal));
    EXPECT_EQ(outside.changes(), "");
    // A directory link goes with remove_directory, a file link with
    // delete_file, however read-only what it points to is.
    EXPECT_TRUE(files().remove_directory(dir / "dlink"));
    EXPECT_TRUE(files().delete_file(dir / "flink"));
    EXPECT_TRUE(files().delete_file(dir / "dangling"));
    EXPECT_TRUE(testing_support::listing(dir.path()).empty());
    EXPECT_EQ(outside.changes(), "");
}

// Files may still be looked up from the destructors of a thread's
// thread-local objects and from exit handlers, when the Linux layer's own
// thread-local state of that thread may already be gone. (The Windows build
// has no such state, and its threads may run those destructors after the
// join has returned.)
TEST(Files, LookupsFromAThreadsLastDestructors)
{
    TempDir dir;
    dir.write("a/present.txt", "x");
    struct late_lookup_t {
        std::string path;
        std::uint32_t* answer = nullptr;
        ~late_lookup_t()
        {
            if (answer)
                *answer = files().get_attributes(path);
        }
    };
    std::uint32_t answer = 0;
    std::thread([&] {
        // Made before the layer's first lookup in this thread, so destroyed after its state.
        thread_local late_lookup_t late;
        late.path = dir / "a/missing.txt";
        late.answer = &answer;
        EXPECT_EQ(files().get_attributes(dir / "a/other.txt"), invalid_attributes);
    }).join();
    EXPECT_EQ(answer, invalid_attributes);
}
#endif

// A file without a name is seen by others complete or not at all: no
// listing shows it before it is named, a name taken in any case refuses it
// (and it stays usable), and closed unnamed it leaves nothing.
TEST(Files, UnnamedFilesAppearOnlyWhenNamed)
{
    TempDir dir;
    dir.write("d/Other.TXT", "keep");
    file_ptr f = files().create_unnamed(dir / "d/new.bin");
    if (!f && last_error() == error_not_supported)
        GTEST_SKIP() << "no unnamed files on this system";
    ASSERT_TRUE(f);
    std::uint32_t put = 0;
    ASSERT_TRUE(f->write("payload", 7, put));
    auto listing = [&] {
        std::vector<std::string> names;
        find_data_t d;
        finder_ptr it = files().find_first(dir / "d/*", d);
        for (bool more = it != nullptr; more; more = it->next(d))
            if (d.name != "." && d.name != "..")
                names.push_back(d.name);
        return names;
    };
    EXPECT_EQ(listing(), std::vector<std::string>{"Other.TXT"});

    EXPECT_FALSE(files().name_unnamed(f, dir / "d/other.txt"));
    EXPECT_EQ(last_error(), error_file_exists);
    ASSERT_TRUE(f);
    EXPECT_EQ(dir.read("d/Other.TXT"), "keep");
    EXPECT_FALSE(files().name_unnamed(f, dir / "missing/x.bin"));
    EXPECT_EQ(last_error(), error_path_not_found);
    ASSERT_TRUE(f);

    EXPECT_TRUE(files().name_unnamed(f, dir / "d/new.bin"));
    EXPECT_FALSE(f); // closed by the naming
    EXPECT_EQ(dir.read("d/new.bin"), "payload");

    file_ptr gone = files().create_unnamed(dir / "d/gone.bin");
    ASSERT_TRUE(gone);
    ASSERT_TRUE(gone->write("x", 1, put));
    gone.reset();
    EXPECT_EQ(listing(), (std::vector<std::string>{"new.bin", "Other.TXT"}));

    EXPECT_FALSE(files().create_unnamed(dir / "missing/x.bin"));
    EXPECT_EQ(last_error(), error_path_not_found);
    // Only a file of create_unnamed takes a name this way.
    file_ptr named = files().open(dir / "d/new.bin", access_read, share_read, open_existing);
    ASSERT_TRUE(named);
    EXPECT_FALSE(files().name_unnamed(named, dir / "d/third.bin"));
    EXPECT_EQ(last_error(), error_invalid_parameter);
}

} // namespace
