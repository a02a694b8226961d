#include "fsutil/fsutil.h"
#include "file_fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace fsutil;
using fsutil_test::DriveSystem;
using fsutil_test::HeldOpen;
using fsutil_test::ShortNameFiles;
using testing_support::TempDir;

namespace {

struct deferral_log_t {
    std::vector<std::pair<std::string, bool>> calls;
};
bool g_register_fails = false;
// The restart deleter the fixture lends its removals: it records each call.
bool record_deferral(void* log, std::string_view target, bool perform)
{
    static_cast<deferral_log_t*>(log)->calls.emplace_back(target, perform);
    return !g_register_fails;
}

void room_noop(std::string_view, std::uint32_t&, std::uint32_t, void*) {}

class Removal : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_caches();
    }
    void TearDown() override { reset_caches(); }
    void set_drive(std::uint32_t type)
    {
        reset_caches();
        system.types[dir.path()[0] & ~0x20] = type;
    }
    void use_9x() { system.version = {4, 10, 2222, platform::platform_win9x}; }

    TempDir dir;
    DriveSystem system;
    platform::ScopedService<platform::System> use_system{system};
    deferral_log_t deferrals;
    // What the removals hand files in use to.
    restart_deleter_t deleter{record_deferral, &deferrals};
};

TEST_F(Removal, DriveTypesAndRootsDecideFirst)
{
    std::string file = dir.write("a.txt", "x");
    EXPECT_EQ(destination_check("Games\\a.txt", false), dest_blocked);
    EXPECT_EQ(in_use_check("Games\\a.txt"), dest_blocked);
    for (std::uint32_t type : {platform::drive_cdrom, platform::drive_unknown, platform::drive_no_root_dir}) {
        set_drive(type);
        EXPECT_EQ(destination_check(file, false), dest_blocked) << type;
        EXPECT_EQ(destination_check(dir / "new", true), dest_blocked) << type;
        EXPECT_EQ(in_use_check(file), dest_blocked) << type;
    }
    for (std::uint32_t type : {platform::drive_removable, platform::drive_remote, platform::drive_ramdisk}) {
        set_drive(type);
        EXPECT_EQ(destination_check(file, false), dest_writable) << type;
    }
}

TEST_F(Removal, NewPathsAndDirectories)
{
    dir.write("sub/keep.txt", "k");
    EXPECT_EQ(destination_check(dir / "new.txt", false), dest_creatable);
    EXPECT_EQ(destination_check(dir / "x\\y\\new.txt", false), dest_creatable);
    EXPECT_EQ(destination_check(dir / "newdir", true), dest_creatable);
    EXPECT_FALSE(platform::directory_exists(dir / "newdir")); // created and removed again
    EXPECT_EQ(destination_check(dir / "sub", true), dest_creatable);
    EXPECT_EQ(destination_check(dir.path() + "\\\\sub\\", true), dest_creatable);
    // The scratch file of the directory test is gone again.
    platform::find_data_t d;
    int entries = 0;
    for (auto f = platform::files().find_first(dir / "sub\\*.*", d); f && f->next(d);)
        ++entries;
    EXPECT_EQ(entries, 2); // ".." and keep.txt after "."
    EXPECT_EQ(destination_check(dir / "sub", false), dest_writable);
    EXPECT_EQ(destination_check(dir / "sub\\keep.txt", false), dest_writable);
}

TEST_F(Removal, ReadOnlyFileIsWritableAndStaysReadOnly)
{
    std::string file = dir.write("ro.txt", "x");
    ASSERT_TRUE(platform::files().set_attributes(file, platform::attr_readonly));
    EXPECT_EQ(destination_check(file, false), dest_writable);
    EXPECT_EQ(in_use_check(file), dest_creatable);
    EXPECT_TRUE(platform::files().get_attributes(file) & platform::attr_readonly);
    platform::files().set_attributes(file, platform::attr_normal);
}

TEST_F(Removal, FileStandingWhereADirectoryMustGo)
{
    std::string blocker = dir.write("game", "I am a file");
    EXPECT_EQ(destination_check(dir / "game\\data\\x.bin", false), dest_writable);
    EXPECT_EQ(destination_check(dir / "game", true), dest_writable);
    HeldOpen held(dir, blocker);
    ASSERT_TRUE(held.ready());
    EXPECT_EQ(destination_check(dir / "game\\x.bin", false), dest_blocked);
    EXPECT_EQ(destination_check(blocker, false), dest_at_restart);
}

TEST_F(Removal, FileHeldByAnotherProcess)
{
    std::string game = dir.write("GAME.EXE", "MZ");
    std::string data = dir.write("My Game Data.bin", "data");
    std::string free_file = dir.write("free.txt", "f");
    HeldOpen hold_game(dir, game), hold_data(dir, data);
    ASSERT_TRUE(hold_game.ready());
    ASSERT_TRUE(hold_data.ready());

    EXPECT_EQ(destination_check(game, false), dest_at_restart);
    EXPECT_EQ(destination_check(data, false), dest_at_restart);
    EXPECT_EQ(in_use_check(game), dest_at_restart);
    EXPECT_EQ(in_use_check(free_file), dest_creatable);
    // A directory holding one cannot be cleared, now or at the restart.
    EXPECT_EQ(destination_check(dir.path(), false), dest_blocked);

    // The 9x family can name only an 8.3 name at restart.
    use_9x();
    ShortNameFiles names;
    names.aliases["My Game Data.bin"] = "MYGAME~1.BIN";
    platform::ScopedService<platform::Files> use_names(names);
    EXPECT_EQ(destination_check(game, false), dest_at_restart);
    EXPECT_EQ(destination_check(data, false), dest_blocked);
    EXPECT_EQ(destination_check(dir.path(), false), dest_blocked);

    // A remote drive cannot replace at restart.
    system.version = {6, 1, 7601, platform::platform_nt};
    set_drive(platform::drive_remote);
    EXPECT_EQ(destination_check(game, false), dest_blocked);
    EXPECT_EQ(in_use_check(game), dest_blocked);
}

TEST_F(Removal, TreeRemovalMeasuresAndPerforms)
{
    dir.write("t/a.bin", std::string(100, 'a'));
    dir.write("t/sub/b.bin", std::string(20, 'b'));
    std::string ro = dir.write("t/sub/ro.bin", std::string(3, 'c'));
    platform::files().set_attributes(ro, platform::attr_readonly);

    std::uint32_t removed = 99, deferred = 99;
    EXPECT_TRUE(remove_path(dir / "t", true, &removed, &deferred, false, deleter));
    EXPECT_EQ(removed, 123u);
    EXPECT_EQ(deferred, 0u);
    EXPECT_EQ(dir.read("t/sub/b.bin"), std::string(20, 'b'));

    EXPECT_TRUE(remove_path(dir / "t", true, &removed, nullptr, true, deleter));
    EXPECT_EQ(removed, 123u);
    EXPECT_EQ(platform::files().get_attributes(dir / "t"), platform::invalid_attributes);
    EXPECT_TRUE(deferrals.calls.empty());
    // Nothing there is nothing to do.
    EXPECT_TRUE(remove_path(dir / "t", false, &removed, nullptr, true));
    EXPECT_EQ(removed, 0u);
}

struct room_call_t {
    std::string path;
    std::uint32_t go_on;
    std::uint32_t bytes;
};
struct room_log_t {
    std::vector<room_call_t> calls;
    bool stop = false;
};
void room_callback(std::string_view path, std::uint32_t& go_on, std::uint32_t bytes, void* context)
{
    auto* log = static_cast<room_log_t*>(context);
    log->calls.push_back({std::string(path), go_on, bytes});
    if (log->stop)
        go_on = 0;
}

TEST_F(Removal, FilesInUseAreDeferredOnlyWhenAllowed)
{
    dir.write("t/a.bin", std::string(100, 'a'));
    std::string held_file = dir.write("t/held.bin", std::string(7, 'h'));
    HeldOpen held(dir, held_file);
    ASSERT_TRUE(held.ready());

    // A tree holding a file in use cannot be removed: its directory would
    // stay until the restart. Measuring says so, and neither pass touches
    // anything or registers a deletion, with deferral allowed or not.
    std::uint32_t removed = 0, deferred = 0;
    for (bool allow : {true, false})
        for (bool perform : {false, true}) {
            EXPECT_FALSE(remove_path(dir / "t", allow, &removed, &deferred, perform, deleter)) << allow << perform;
            EXPECT_EQ(deferred, 0u);
            EXPECT_TRUE(deferrals.calls.empty());
            EXPECT_TRUE(platform::file_exists(held_file));
            EXPECT_TRUE(platform::file_exists(dir / "t\\a.bin"));
        }
    room_log_t log;
    for (bool perform : {false, true})
        EXPECT_EQ(make_room(dir / "t", false, perform ? nullptr : room_callback, &log, perform, deleter), dest_blocked);
    // A file in use where a directory must go stays, and nothing is
    // registered: deleting it at the restart would not make the directory.
    for (bool perform : {false, true})
        EXPECT_EQ(make_room(held_file + "\\sub\\new.bin", false, nullptr, nullptr, perform, deleter),
                  perform ? dest_blocked : dest_creatable);
    EXPECT_TRUE(deferrals.calls.empty());
    EXPECT_TRUE(platform::file_exists(dir / "t\\a.bin"));

    // A single file in use is deferred with its size.
    deferrals.calls.clear();
    EXPECT_TRUE(remove_path(held_file, true, &removed, &deferred, true, deleter));
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(deferred, 7u);
    EXPECT_EQ(deferrals.calls.size(), 1u);

    // Without a restart deleter there is no deferral.
    EXPECT_FALSE(remove_path(held_file, true, &removed, &deferred, true));
    EXPECT_EQ(deferrals.calls.size(), 1u);

    // A deletion the system would not register is a failure, not bytes
    // deferred: the file stays and nobody takes it away at the restart.
    g_register_fails = true;
    for (bool perform : {false, true}) {
        EXPECT_FALSE(remove_path(held_file, true, &removed, &deferred, perform, deleter)) << perform;
        EXPECT_EQ(deferred, 0u) << perform;
        EXPECT_EQ(make_room(held_file, false, perform ? nullptr : room_noop, nullptr, perform, deleter), dest_blocked) << perform;
    }
    g_register_fails = false;
    EXPECT_TRUE(platform::file_exists(held_file));
}

TEST_F(Removal, MakeRoom)
{
    std::string file = dir.write("f.bin", std::string(10, 'x'));
    EXPECT_EQ(make_room(file, false, nullptr, nullptr, false, deleter), dest_creatable);
    EXPECT_EQ(make_room("", false, nullptr, nullptr, true, deleter), dest_blocked);

    room_log_t log;
    EXPECT_EQ(make_room(file, false, room_callback, &log, false, deleter), dest_writable);
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0].path, file);
    EXPECT_EQ(log.calls[0].bytes, 0u);
    EXPECT_EQ(log.calls[1].bytes, 10u);
    EXPECT_TRUE(platform::file_exists(file));

    room_log_t stopping;
    stopping.stop = true;
    EXPECT_EQ(make_room(file, false, room_callback, &stopping, false, deleter), dest_creatable);
    ASSERT_EQ(stopping.calls.size(), 2u);
    EXPECT_EQ(stopping.calls[1].bytes, 0u);

    EXPECT_EQ(make_room(dir.path(), true, nullptr, nullptr, true, deleter), dest_creatable);
    EXPECT_EQ(make_room(file, false, nullptr, nullptr, true, deleter), dest_writable);
    EXPECT_FALSE(platform::file_exists(file));

    // A parent that is really a file is removed; the answer is 1, not 2.
    std::string parent = dir.write("p", "file");
    EXPECT_EQ(make_room(dir / "p\\q\\new.bin", false, nullptr, nullptr, true, deleter), dest_creatable);
    EXPECT_EQ(platform::files().get_attributes(parent), platform::invalid_attributes);
    EXPECT_EQ(make_room(dir / "nothing\\here.bin", false, nullptr, nullptr, true, deleter), dest_creatable);

    // Something in use is deferred.
    std::string held_file = dir.write("held.bin", "h");
    HeldOpen held(dir, held_file);
    ASSERT_TRUE(held.ready());
    EXPECT_EQ(make_room(held_file, false, nullptr, nullptr, true, deleter), dest_at_restart);
    EXPECT_EQ(deferrals.calls.size(), 1u);
}

#ifndef _WIN32
// A link is removed as a link: what it points to outside the tree, even a
// read-only file, stays as it was, contents and mode.
TEST_F(Removal, LinksAreRemovedAsLinks)
{
    using testing_support::make_link;
    testing_support::OutsideTree outside;
    auto plant = [&](const std::string& where) {
        dir.write(where + "/own.txt", "own");
        ASSERT_TRUE(make_link(dir / (where + "/dlink"), outside.directory()));
        ASSERT_TRUE(make_link(dir / (where + "/flink"), outside.readonly_file()));
    };

    // A tree holding links, measured and then removed.
    plant("tree");
    std::uint32_t removed = 0, deferred = 0;
    EXPECT_EQ(destination_check(dir / "tree", false), dest_writable);
    EXPECT_TRUE(remove_path(dir / "tree", true, &removed, &deferred, false, deleter));
    EXPECT_EQ(removed, 3u); // own.txt only: the links point elsewhere
    EXPECT_TRUE(remove_path(dir / "tree", true, &removed, &deferred, true, deleter));
    EXPECT_FALSE(platform::directory_exists(dir / "tree"));
    EXPECT_EQ(outside.changes(), "");

    // A link itself, as the path to remove or to make room at.
    plant("top");
    EXPECT_EQ(destination_check(dir / "top\\dlink", false), dest_writable);
    EXPECT_EQ(destination_check(dir / "top\\flink", false), dest_writable);
    EXPECT_TRUE(remove_path(dir / "top\\dlink", false, nullptr, nullptr, true));
    // Removing a link frees no bytes: nothing counted, so the answer is 1.
    EXPECT_EQ(make_room(dir / "top\\flink", false, nullptr, nullptr, true, deleter), dest_creatable);
    EXPECT_EQ(testing_support::listing(dir / "top"), std::vector<std::string>{"own.txt"});
    EXPECT_EQ(outside.changes(), "");
    // A directory link where a directory must go is fine as it stands.
    ASSERT_TRUE(make_link(dir / "top\\dlink", outside.directory()));
    EXPECT_EQ(make_room(dir / "top\\dlink", true, nullptr, nullptr, true, deleter), dest_creatable);
    EXPECT_EQ(outside.changes(), "");
}

// What stands among the folders of a target decides its answer, whichever
// folder it is in, however the path spells it, and as it stands at the call.
TEST_F(Removal, PlantedAmongTheFolders)
{
    using testing_support::make_link;
    testing_support::OutsideTree outside;
    dir.write("game/data/maps/old.bin", "old");
    dir.write("game/file", "a file where a folder goes");
    std::string held_file = dir.write("game/held", "held by another process");
    ASSERT_TRUE(make_link(dir / "game\\dlink", outside.directory()));
    ASSERT_TRUE(make_link(dir / "game\\flink", outside.readonly_file()));
    ASSERT_TRUE(make_link(dir / "game\\dangling", dir / "game\\nothing"));
    HeldOpen held(dir, held_file);
    ASSERT_TRUE(held.ready());

    struct row_t {
        const char* path;
        bool directory;
        std::uint32_t answer;
    } rows[] = {
        {"game\\data\\maps\\old.bin", false, dest_writable},
        {"GAME\\Data\\MAPS\\OLD.BIN", false, dest_writable},
        {"game\\data\\maps\\new.bin", false, dest_creatable},
        {"game\\data\\maps", false, dest_writable},
        {"game\\data\\maps", true, dest_creatable},
        {"game\\data\\none\\deeper\\new.bin", false, dest_creatable},
        // A file or a link where a folder goes is removed as itself: the
        // link, never what it points to.
        {"game\\file\\x.bin", false, dest_writable},
        {"game\\file\\a\\b\\x.bin", false, dest_writable},
        {"game\\flink\\x.bin", false, dest_writable},
        {"game\\FLINK\\a\\x.bin", false, dest_writable},
        {"game\\dangling\\x.bin", false, dest_writable},
        {"game\\held\\x.bin", false, dest_blocked},
        {"game\\held\\a\\x.bin", false, dest_blocked},
        {"game\\held", true, dest_blocked},
        // A link to a folder is a folder as it stands.
        {"game\\dlink\\kept.txt", false, dest_writable},
        {"game\\dlink\\sub\\new.txt", false, dest_creatable},
        // Dots step back out of a folder: what they name is answered, and
        // a file they pass on the way still stands in the way.
        {"game\\file\\..\\data\\maps\\old.bin", false, dest_writable},
        {"game\\held\\..\\x.bin", false, dest_blocked},
        {"game\\data\\.\\maps\\old.bin", false, dest_writable},
    };
    for (const row_t& r : rows) {
        EXPECT_EQ(destination_check(dir / r.path, r.directory), r.answer) << r.path << " " << r.directory;
        // A caller that has just looked the file up gets the same answer
        // without the walk.
        if (!r.directory) {
            EXPECT_EQ(destination_check(dir / r.path, platform::files().get_attributes(dir / r.path)), r.answer)
                << r.path << " with its attributes";
        }
    }
    EXPECT_EQ(outside.changes(), "");

    // Between two calls another process puts a link where the folder was,
    // then a link to the held file higher up: each call answers for what
    // stands then, and a link goes as a link, whoever holds its target.
    std::string target = dir / "game\\data\\maps\\old.bin";
    ASSERT_EQ(destination_check(target, false), dest_writable);
    ASSERT_TRUE(remove_path(dir / "game\\data\\maps", false, nullptr, nullptr, true));
    ASSERT_TRUE(make_link(dir / "game\\data\\maps", outside.readonly_file()));
    EXPECT_EQ(destination_check(target, false), dest_writable);
    ASSERT_TRUE(remove_path(dir / "game\\data", false, nullptr, nullptr, true));
    ASSERT_TRUE(make_link(dir / "game\\data", held_file));
    EXPECT_EQ(destination_check(target, false), dest_writable);
    ASSERT_TRUE(remove_path(dir / "game\\data", false, nullptr, nullptr, true));
    ASSERT_TRUE(make_link(dir / "game\\data", outside.directory()));
    EXPECT_EQ(destination_check(dir / "game\\data\\kept.txt", false), dest_writable);
    EXPECT_EQ(destination_check(target, false), dest_creatable);
    EXPECT_EQ(outside.changes(), "");
}
#endif

struct walk_call_t {
    std::string destination;
    std::uint32_t bytes;
    std::uint32_t done;
    bool existed;
};
std::uint32_t walk_callback(copy_progress_t& p, void* context)
{
    auto* calls = static_cast<std::vector<walk_call_t>*>(context);
    calls->push_back({p.destination, p.bytes, p.done, platform::directory_exists(p.destination)});
    EXPECT_STREQ(p.source, "");
    EXPECT_EQ(p.event, nullptr);
    return 0;
}

TEST_F(Removal, DirectoryChains)
{
    dir.write("a/b/keep.txt", "k");
    std::vector<walk_call_t> calls;
    EXPECT_EQ(walk_directory_chain(dir / "a\\b", walk_callback, &calls, true), 1u);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.back().destination, dir / "a\\b");
    EXPECT_EQ(calls.back().done, 1u);
    EXPECT_EQ(calls[calls.size() - 2].destination, dir / "a");
    EXPECT_EQ(calls[calls.size() - 2].done, 0u);
    for (const auto& c : calls)
        EXPECT_TRUE(c.existed) << c.destination;

    calls.clear();
    std::string root = dir.path().substr(0, 3);
    EXPECT_EQ(walk_directory_chain(root, walk_callback, &calls, true), 1u);
    EXPECT_TRUE(calls.empty());

    // Missing directories are made, runs of backslashes count once.
    calls.clear();
    EXPECT_EQ(walk_directory_chain(dir.path() + "\\x\\\\y\\z\\", walk_callback, &calls, true), 1u);
    EXPECT_TRUE(platform::directory_exists(dir / "x\\y\\z"));
    EXPECT_EQ(calls.back().destination, dir / "x\\y\\z");
    EXPECT_FALSE(calls.back().existed); // reported before it is made

    // Measuring: a blocking file is measured, nothing changes.
    dir.write("m/blocker", std::string(33, 'b'));
    calls.clear();
    EXPECT_EQ(walk_directory_chain(dir / "m\\blocker\\deeper", walk_callback, &calls, false), 1u);
    EXPECT_TRUE(platform::file_exists(dir / "m\\blocker"));
    EXPECT_FALSE(platform::directory_exists(dir / "m\\blocker\\deeper"));
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2].bytes, 33u);
    EXPECT_EQ(calls.back().bytes, 33u); // the latest removal's count stays

    // Creating: the blocking file goes and a directory takes its place.
    EXPECT_EQ(walk_directory_chain(dir / "m\\blocker\\deeper", nullptr, nullptr, true), 1u);
    EXPECT_TRUE(platform::directory_exists(dir / "m\\blocker\\deeper"));

    // A blocking file in use cannot be removed (no deferral here).
    std::string held_file = dir.write("h", "held");
    HeldOpen held(dir, held_file);
    ASSERT_TRUE(held.ready());
    EXPECT_EQ(walk_directory_chain(dir / "h\\sub", nullptr, nullptr, true), 0u);
    EXPECT_TRUE(deferrals.calls.empty());

    // The component buffer holds 259 characters.
    EXPECT_EQ(walk_directory_chain(dir.path() + "\\" + std::string(300, 'n'), nullptr, nullptr, false), 0u);
}

} // namespace

// A walk after an earlier one of a folder above begins below that folder
// while it is a folder still; whatever stands there otherwise, and any
// folder that is not plainly above the path, gets the whole walk.
TEST_F(Removal, DirectoryChainsAfterAnEarlierWalk)
{
    dir.write("g/a/b/keep.txt", "k");
    auto walked = [&](const std::string& path, const std::string& reported, bool create) {
        std::vector<walk_call_t> calls;
        EXPECT_EQ(walk_directory_chain(path, walk_callback, &calls, create, reported), 1u) << path;
        std::vector<std::string> names;
        for (const auto& c : calls)
            names.push_back(c.destination);
        return names;
    };
    // How many components are reported: those below the folder walked
    // before, or (0) all of them.
    struct row_t {
        const char* path;
        const char* reported;
        std::size_t below;
    } rows[] = {
        {"g\\a\\b\\c", "g\\a\\b", 1},
        {"g\\a\\b\\c", "g\\a", 2},
        {"g\\a\\b\\\\c\\", "g\\\\a\\", 2},
        {"g\\a\\b\\c", "g\\a\\b\\c", 0},   // not above the path
        {"g\\a\\b\\c", "g\\a\\bb", 0},     // a sibling, not a folder of it
        {"g\\a\\b\\c", "g\\a\\missing", 0},
        {"g\\A\\b\\c", "g\\a", 0},          // compared as spelled
        {"g\\a\\..\\a\\b\\c", "g\\a\\..\\a", 0},
    };
    for (const row_t& r : rows) {
        std::vector<std::string> whole = walked(dir / r.path, "", false);
        std::vector<std::string> got = walked(dir / r.path, dir / r.reported, false);
        ASSERT_GE(whole.size(), 4u);
        std::size_t expected = r.below ? r.below : whole.size();
        ASSERT_EQ(got.size(), expected) << r.path << " after " << r.reported;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.end() - static_cast<std::ptrdiff_t>(expected)))
            << r.path << " after " << r.reported;
    }

    // Another process puts a file, then a link to one, where the folder
    // walked before stood: the walk measures it as the first walk would
    // have, and removes it (the link as a link) when it creates.
    ASSERT_TRUE(remove_path(dir / "g\\a", false, nullptr, nullptr, true));
    dir.write("g/a", std::string(33, 'f'));
    std::vector<walk_call_t> calls;
    EXPECT_EQ(walk_directory_chain(dir / "g\\a\\b\\c", walk_callback, &calls, false, dir / "g\\a"), 1u);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[calls.size() - 3].destination, dir / "g\\a");
    EXPECT_EQ(calls.back().bytes, 33u);
    EXPECT_EQ(walk_directory_chain(dir / "g\\a\\b\\c", nullptr, nullptr, true, dir / "g\\a"), 1u);
    EXPECT_TRUE(platform::directory_exists(dir / "g\\a\\b\\c"));
#ifndef _WIN32
    testing_support::OutsideTree outside;
    ASSERT_TRUE(remove_path(dir / "g\\a", false, nullptr, nullptr, true));
    ASSERT_TRUE(testing_support::make_link(dir / "g\\a", outside.readonly_file()));
    EXPECT_EQ(walk_directory_chain(dir / "g\\a\\b\\c", nullptr, nullptr, true, dir / "g\\a"), 1u);
    EXPECT_TRUE(platform::directory_exists(dir / "g\\a\\b\\c"));
    EXPECT_EQ(outside.changes(), "");
#endif
}

// The open's answer tells a file in use (a restart replaces it) from one the
// user may not write (a restart cannot either).
TEST_F(Removal, AWriteRefusedByPermissionsIsNotAFileInUse)
{
    std::string file = dir.write("GAME.EXE", "MZ");
    std::string held_dir_file = dir.write("sub/GAME.DLL", "MZ");
    struct case_t {
        std::uint32_t error;
        std::uint32_t nt;  // destination check on the NT family
        std::uint32_t win9x; // on the 9x family, which keeps no permissions
    };
    const case_t cases[] = {
        {platform::error_sharing_violation, dest_at_restart, dest_at_restart},
        {platform::error_lock_violation, dest_at_restart, dest_at_restart},
        {platform::error_access_denied, dest_blocked, dest_at_restart},
        {platform::error_write_protect, dest_blocked, dest_at_restart},
    };
    for (const auto& k : cases) {
        fsutil_test::RefusingFiles refusing;
        refusing.refused_writes[refusing.upper(file)] = k.error;
        refusing.refused_writes[refusing.upper(held_dir_file)] = k.error;
        platform::ScopedService<platform::Files> use(refusing);
        system.version = {6, 1, 7601, platform::platform_nt};
        EXPECT_EQ(destination_check(file, false), k.nt) << k.error;
        EXPECT_EQ(in_use_check(file), k.nt == dest_blocked ? dest_blocked : dest_at_restart) << k.error;
        // A directory holding such a file, and a removal that meets it.
        EXPECT_EQ(destination_check(dir / "sub", false), dest_blocked) << k.error;
        std::uint32_t removed = 0, deferred = 0;
        EXPECT_FALSE(remove_path(dir / "sub", true, &removed, &deferred, false, deleter)) << k.error;
        use_9x();
        EXPECT_EQ(destination_check(file, false), k.win9x) << k.error;
    }
}

// A folder that takes no new file cannot have what is in it removed either.
TEST_F(Removal, ADirectoryThatTakesNoNewFileCannotBeCleared)
{
    dir.write("tree/closed/a.txt", "a");
    dir.write("tree/open/b.txt", "b");
    fsutil_test::RefusingFiles refusing;
    refusing.closed_folders.push_back(refusing.upper(dir / "tree\\closed"));
    platform::ScopedService<platform::Files> use(refusing);
    EXPECT_EQ(destination_check(dir / "tree\\open", false), dest_writable);
    EXPECT_EQ(destination_check(dir / "tree\\closed", true), dest_blocked);
    EXPECT_EQ(destination_check(dir / "tree", false), dest_blocked);
    std::uint32_t removed = 0;
    EXPECT_FALSE(remove_path(dir / "tree", true, &removed, nullptr, false, deleter));
    EXPECT_EQ(make_room(dir / "tree", false, room_noop, nullptr, false, deleter), dest_blocked);
    EXPECT_EQ(dir.read("tree/closed/a.txt"), "a");
}

#ifndef _WIN32
// The real obstacles of the Linux layer: an immutable file or folder, which
// even root cannot change, answers as one that cannot be written, never as
// a file in use.
TEST_F(Removal, ImmutableFilesAndFoldersCannotBeWritten)
{
    std::string file = dir.write("GAME.EXE", "MZ");
    dir.write("closed/inside.txt", "i");
    dir.write("tree/closed/a.txt", "a");
    fsutil_test::Immutable frozen(file);
    if (!frozen.done())
        GTEST_SKIP() << frozen.why();
    fsutil_test::Immutable frozen_dir(dir / "closed"), frozen_inner(dir / "tree\\closed");
    ASSERT_TRUE(frozen_dir.done() && frozen_inner.done());
    EXPECT_EQ(destination_check(file, false), dest_blocked);
    EXPECT_EQ(in_use_check(file), dest_blocked);
    EXPECT_EQ(destination_check(dir / "closed", true), dest_blocked);
    EXPECT_EQ(destination_check(dir / "tree", false), dest_blocked);
    EXPECT_FALSE(remove_path(dir / "tree", true, nullptr, nullptr, false));
    EXPECT_TRUE(deferrals.calls.empty());
    // A file that is in use still is one.
    std::string used = dir.write("USED.DLL", "MZ");
    HeldOpen held(dir, used);
    ASSERT_TRUE(held.ready());
    EXPECT_EQ(destination_check(used, false), dest_at_restart);
}
#endif
