#include "install/install.h"
#include "install/journal.h"
#include "install_fixture.h"
#include "platform/pending_renames.h"
#include "file_fakes.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace install;
using fsutil_test::HeldOpen;
using testing_support::TempDir;
using install_test::SavedPendingList;

namespace {

// The system as the tests set it: platform family, temporary and Windows
// directories.
class RestartSystem : public testing_support::FakeSystem {
public:
    std::string temp, windows;
    std::string temp_path() override { return temp.empty() ? inner_.temp_path() : temp; }
    std::string windows_directory() override { return windows.empty() ? inner_.windows_directory() : windows; }
};

// 8.3 aliases for the 9x tests.
class AliasFiles : public fsutil_test::FilesForwarder {
public:
    std::map<std::string, std::string> aliases; // full path -> short form
    bool short_path(std::string_view path, std::string& out) override
    {
        auto it = aliases.find(std::string(path));
        if (it == aliases.end())
            return inner_.short_path(path, out);
        out = it->second;
        return true;
    }
};

// The 8.3 form where the file system keeps one (Windows), else the path.
std::string short_of(const std::string& path)
{
    std::string out;
    return platform::files().short_path(path, out) ? out : path;
}

using testing_support::listing;

// The install fixture's directory and registry, with the system's list of
// operations at the restart put aside and a system whose directories a test sets.
class Restart : public install_test::InstallTest {
protected:
    void SetUp() override
    {
        InstallTest::SetUp();
        saved = std::make_unique<SavedPendingList>();
        ASSERT_TRUE(platform::pending_renames().empty());
        // A temporary directory of the test's own, on the same drive as the
        // system's: the fixed tick gives every process the same scratch
        // names, and another program's files in the shared one are not ours.
        system.temp = dir / "Temp\\";
        platform::files().create_directory(dir / "Temp");
    }
    void TearDown() override
    {
        platform::apply_pending_renames(); // staged files are in this test's directory
        saved.reset();
        InstallTest::TearDown();
    }
    void use_9x()
    {
        system.version = {4, 10, 2222, platform::platform_win9x};
        system.windows = dir / "WINDOWS";
        platform::files().create_directory(system.windows);
    }
    std::string wininit() { return dir.read("WINDOWS/wininit.ini"); }

    RestartSystem system;
    platform::ScopedService<platform::System> use_system{system};
    std::unique_ptr<SavedPendingList> saved;
};

TEST_F(Restart, ScratchGoesWhereTheRenameStaysOnOneDrive)
{
    std::string target = dir.write("game\\GAME.EXE", "old");
    // Temporary directory on the target's drive (in either case of letter).
    std::string temp = platform::sys().temp_path();
    system.temp = temp;
    system.temp[0] = static_cast<char>(system.temp[0] ^ 0x20); // the drive letter in the other case
    auto name = substitute_at_restart(target.c_str(), false);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->rfind(system.temp, 0), 0u) << *name;

    // Elsewhere: beside the target, with the extension "tmp".
    system.temp = temp[0] == 'Q' ? "R:\\Temp\\" : "Q:\\Temp\\";
    name = substitute_at_restart(target.c_str(), false);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->substr(0, name->rfind('\\')), dir / "game");
    EXPECT_EQ(name->substr(name->size() - 4), ".tmp");
    // Measuring leaves no file and registers nothing.
    EXPECT_EQ(listing(dir / "game"), std::vector<std::string>{"GAME.EXE"});
    EXPECT_TRUE(platform::pending_renames().empty());
    EXPECT_FALSE(replace_at_restart(target.c_str(), target.c_str(), nullptr, nullptr, false));
    EXPECT_FALSE(delete_at_restart(target.c_str(), false));
    EXPECT_TRUE(platform::pending_renames().empty());
    EXPECT_EQ(listing(dir / "game"), std::vector<std::string>{"GAME.EXE"});
}

// The callers that replace a file at the next restart, each leaving one
// operation: the move of the staged file that replaces the target ("!"
// before it), no deletion that could run without it.
TEST_F(Restart, AReplacementIsTheOneMoveThatReplaces)
{
    system.temp = "Q:\\Temp\\"; // keep the scratch file beside the target
    struct row {
        const char* what;
        bool deletion_first; // a deletion of the target registered just before
        bool substitute;     // the caller fills a scratch file (the archive engine)
    } rows[] = {
        {"replace_at_restart", false, false},
        {"a deletion, then replace_at_restart", true, false},
        {"substitute_at_restart", false, true},
        {"a deletion, then substitute_at_restart", true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::string target = dir.write("GAME.EXE", "old game");
        std::string source = dir.write("new\\GAME.EXE", "new game");
        std::string other = dir.write("OTHER.DLL", "other");
        ASSERT_TRUE(delete_at_restart(other.c_str(), true)); // another deletion stays as it is
        if (r.deletion_first) {
            ASSERT_TRUE(delete_at_restart(target.c_str(), true));
        }
        if (r.substitute) {
            auto scratch = substitute_at_restart(target.c_str(), true);
            ASSERT_TRUE(scratch);
            ASSERT_TRUE(platform::write_whole_file(*scratch, "new game"));
        } else {
            ASSERT_TRUE(replace_at_restart(source.c_str(), target.c_str(), nullptr, nullptr, true));
        }
        auto ops = platform::pending_renames();
        ASSERT_EQ(ops.size(), 2u);
        EXPECT_EQ(ops[0].from, other);
        EXPECT_EQ(ops[1].to, target);
        EXPECT_TRUE(ops[1].replace);
        EXPECT_EQ(ops[1].from.substr(0, ops[1].from.rfind('\\')), dir.path());
        std::string staged;
        ASSERT_TRUE(platform::read_whole_file(ops[1].from, staged));
        EXPECT_EQ(staged, "new game");
        EXPECT_EQ(dir.read("GAME.EXE"), "old game"); // nothing happens before the restart

        // The move cannot be made at the restart (its staged file held open):
        // the old file stays, and so does the operation.
        {
            HeldOpen held(dir, ops[1].from);
            ASSERT_TRUE(held.ready());
            auto failed = platform::apply_pending_renames();
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].to, target);
        }
        EXPECT_EQ(dir.read("GAME.EXE"), "old game");
        EXPECT_FALSE(platform::file_exists(other));
        ASSERT_EQ(platform::pending_renames().size(), 1u);
        EXPECT_TRUE(platform::apply_pending_renames().empty());
        EXPECT_EQ(dir.read("GAME.EXE"), "new game");
        EXPECT_TRUE(platform::pending_renames().empty());
        EXPECT_FALSE(platform::file_exists(ops[1].from)); // the staged file went onto the target
    }
}

// A replacing move onto a read-only file replaces it all the same.
TEST_F(Restart, AReadOnlyTargetIsReplacedAsWell)
{
    system.temp = "Q:\\Temp\\";
    std::string target = dir.write("GAME.EXE", "old game");
    std::string source = dir.write("new\\GAME.EXE", "new game");
    auto& files = platform::files();
    ASSERT_TRUE(files.set_attributes(target, platform::attr_readonly));
    ASSERT_TRUE(replace_at_restart(source.c_str(), target.c_str(), nullptr, nullptr, true));
    EXPECT_TRUE(platform::apply_pending_renames().empty());
    EXPECT_EQ(dir.read("GAME.EXE"), "new game");
    files.set_attributes(target, platform::attr_normal);
}

TEST_F(Restart, SubstituteIsFilledByTheCaller)
{
    std::string target = dir.write("DATA.BIN", "old");
    auto scratch = substitute_at_restart(target.c_str(), true);
    ASSERT_TRUE(scratch);
    ASSERT_TRUE(platform::write_whole_file(*scratch, "written by the caller"));
    auto ops = platform::pending_renames();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].from, *scratch);
    EXPECT_EQ(ops[0].to, target);
    EXPECT_TRUE(ops[0].replace);
    // A failing operation stays listed and the ones after it still run.
    std::string other = dir.write("OTHER.DLL", "x");
    ASSERT_TRUE(delete_at_restart(other.c_str(), true));
    {
        HeldOpen held(dir, target);
        ASSERT_TRUE(held.ready());
        auto failed = platform::apply_pending_renames();
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].to, target);
    }
    EXPECT_FALSE(platform::file_exists(other));
    ASSERT_EQ(platform::pending_renames().size(), 1u);
    EXPECT_TRUE(platform::apply_pending_renames().empty());
    EXPECT_EQ(dir.read("DATA.BIN"), "written by the caller");
}

TEST_F(Restart, NothingIsRegisteredWithoutAStagedCopy)
{
    std::string target = dir.write("GAME.EXE", "old");
    EXPECT_FALSE(replace_at_restart((dir / "missing").c_str(), target.c_str(), nullptr, nullptr, true));
    EXPECT_FALSE(replace_at_restart("", target.c_str(), nullptr, nullptr, true));
    EXPECT_FALSE(replace_at_restart(target.c_str(), "", nullptr, nullptr, true));
    EXPECT_FALSE(delete_at_restart(nullptr, true));
    system.temp = "Q:\\Temp\\"; // beside the target, in a directory that is not there
    EXPECT_FALSE(substitute_at_restart((dir / "no\\such\\dir\\x").c_str(), true));
    EXPECT_TRUE(platform::pending_renames().empty());
    EXPECT_EQ(listing(dir.path()).size(), 2u); // GAME.EXE and Temp
    EXPECT_EQ(listing(dir / "Temp").size(), 0u);
}

struct staged_t {
    std::uint32_t calls = 0, last_bytes = 0, done = 0;
};
std::uint32_t count_staging(fsutil::copy_progress_t& p, void* user)
{
    auto* s = static_cast<staged_t*>(user);
    ++s->calls;
    s->last_bytes = p.bytes;
    s->done = p.done;
    return 1;
}

TEST_F(Restart, StagingCopyReportsThroughTheSender)
{
    std::string target = dir.write("GAME.EXE", "old");
    std::string source = dir.write("src.bin", std::string(5000, 'n'));
    staged_t measured, performed;
    EXPECT_FALSE(replace_at_restart(source.c_str(), target.c_str(), count_staging, &measured, false));
    EXPECT_EQ(measured.calls, 1u);
    EXPECT_EQ(measured.done, 1u);
    EXPECT_GE(measured.last_bytes, 5000u + 400u);
    EXPECT_TRUE(replace_at_restart(source.c_str(), target.c_str(), count_staging, &performed, true));
    EXPECT_EQ(performed.done, 1u);
    EXPECT_EQ(performed.last_bytes, measured.last_bytes);
}

TEST_F(Restart, WininitOnThe9xFamily)
{
    use_9x();
    system.temp = "Q:\\Temp\\";
    AliasFiles names;
    platform::ScopedService<platform::Files> use_names(names);
    std::string target = dir.write("My Game.exe", "old");
    names.aliases[target] = dir / "MYGAME~1.EXE";
    std::string source = dir.write("new.exe", "new");

    // A rename line replaces what stands there: the deletion of the target
    // registered just before it is taken out again, and another one stays.
    std::string other = dir.write("OTHER.DLL", "x");
    ASSERT_TRUE(delete_at_restart(other.c_str(), true));
    ASSERT_TRUE(delete_at_restart(target.c_str(), true));
    EXPECT_EQ(wininit(), "[Rename]\r\nNUL=" + short_of(other) + "\r\nNUL=" + dir / "MYGAME~1.EXE");
    ASSERT_TRUE(replace_at_restart(source.c_str(), target.c_str(), nullptr, nullptr, true));
    std::string ini = wininit();
    std::string line = "\r\n" + dir / "MYGAME~1.EXE" + "=";
    ASSERT_EQ(ini.find(line), ("[Rename]\r\nNUL=" + short_of(other)).size()) << ini;
    std::string scratch = ini.substr(ini.find(line) + line.size());
    EXPECT_EQ(scratch.substr(0, scratch.rfind('\\')), short_of(dir.path())); // its short form
    std::string staged;
    EXPECT_TRUE(platform::read_whole_file(scratch, staged));
    EXPECT_EQ(staged, "new");
    // Without a deletion before it, the line is added after what is there.
    ASSERT_TRUE(replace_at_restart(source.c_str(), target.c_str(), nullptr, nullptr, true));
    EXPECT_EQ(wininit().substr(0, ini.size()), ini);
    EXPECT_EQ(wininit().find(line, ini.size()), ini.size());
    ini = wininit();

    // A target that does not exist yet goes in under its long name.
    std::string fresh = dir / "Not There Yet.dat";
    ASSERT_TRUE(delete_at_restart(fresh.c_str(), true));
    EXPECT_EQ(wininit().substr(ini.size()), "\r\nNUL=" + fresh);
    EXPECT_EQ(wininit().find("[Rename]", 1), std::string::npos);
    EXPECT_TRUE(platform::pending_renames().empty()); // nothing for the NT family

    // A directory cannot be handled; the scratch file goes again.
    std::string before = wininit();
    platform::files().create_directory(dir / "adir");
    EXPECT_FALSE(substitute_at_restart((dir / "adir").c_str(), true));
    EXPECT_FALSE(delete_at_restart((dir / "adir").c_str(), true));
    EXPECT_EQ(wininit(), before);
    EXPECT_EQ(listing(dir / "adir").size(), 0u);
}

TEST_F(Restart, WininitHeldOpenIsRetriedThenGivenUp)
{
    use_9x();
    system.temp = "Q:\\Temp\\";
    std::string target = dir.write("GAME.EXE", "old");
    std::string ini = dir.write("WINDOWS/wininit.ini", "[Rename]");
    {
        // Held for a moment: the retries get through.
        auto held = platform::files().open(ini, platform::access_read, platform::share_none, platform::open_existing);
        ASSERT_TRUE(held);
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            held.reset();
        });
        EXPECT_TRUE(delete_at_restart(target.c_str(), true));
        release.join();
    }
    EXPECT_EQ(wininit(), "[Rename]\r\nNUL=" + short_of(target));
    // Held throughout: nothing is registered, no scratch file stays.
    HeldOpen holder(dir, ini);
    ASSERT_TRUE(holder.ready());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(substitute_at_restart(target.c_str(), true));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    holder.release();
    EXPECT_EQ(wininit(), "[Rename]\r\nNUL=" + short_of(target));
    EXPECT_EQ(listing(dir.path()).size(), 3u + 2u); // GAME.EXE, WINDOWS, Temp and the holder's flags
}

TEST_F(Restart, FileRemovalDefersFilesInUse)
{
    std::string target = dir.write("t\\GAME.EXE", std::string(10, 'g'));
    HeldOpen held(dir, target);
    ASSERT_TRUE(held.ready());
    std::uint32_t removed = 0, deferred = 0;
    EXPECT_TRUE(fsutil::remove_path(target, true, &removed, &deferred, true, install::restart_deleter()));
    EXPECT_EQ(deferred, 10u);
    auto ops = platform::pending_renames();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].from, target);
    EXPECT_EQ(ops[0].to, "");
    held.release();
    EXPECT_TRUE(platform::apply_pending_renames().empty());
    EXPECT_FALSE(platform::file_exists(target));
}

TEST_F(Restart, PatchkitPendingListsAndApplies)
{
    system.temp = "Q:\\Temp\\";
    std::string target = dir.write("GAME.EXE", "old");
    std::string source = dir.write("src.exe", "new");
    std::string gone = dir.write("OLD.DLL", "old");
    ASSERT_TRUE(delete_at_restart(gone.c_str(), true));
    ASSERT_TRUE(replace_at_restart(source.c_str(), target.c_str(), nullptr, nullptr, true));
    std::string kit = testing_support::built_program("patchkit");
    std::string out;
    ASSERT_EQ(testing_support::run_program(kit, "pending list", &out), 0);
    std::string scratch = platform::pending_renames().at(1).from;
    EXPECT_NE(out.find("delete " + gone), std::string::npos) << out;
    EXPECT_NE(out.find("move " + scratch + " over " + target), std::string::npos) << out;
    EXPECT_LT(out.find("delete "), out.find("move "));
    ASSERT_EQ(testing_support::run_program(kit, "pending apply", &out), 0) << out;
    EXPECT_EQ(dir.read("GAME.EXE"), "new");
    ASSERT_EQ(testing_support::run_program(kit, "pending list", &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(testing_support::run_program(kit, "pending", &out), 2);

    // A failing operation is reported and stays.
    ASSERT_TRUE(platform::files().move_at_restart(dir / "missing", dir / "elsewhere", false));
    EXPECT_EQ(testing_support::run_program(kit, "pending apply", &out), 1);
    EXPECT_NE(out.find("cannot move " + dir / "missing"), std::string::npos) << out;
    EXPECT_EQ(platform::pending_renames().size(), 1u);
}

} // namespace

namespace {

TEST_F(Restart, ReplacingMovesAsWindowsRecordsThem)
{
    // MOVEFILE_REPLACE_EXISTING puts a "!" before the target.
    std::string from = dir.write("new.dll", "new"), to = dir.write("old.dll", "old");
    platform::hkey_t key = 0;
    ASSERT_EQ(platform::registry().create_key(platform::hkey_local_machine, SavedPendingList::key, 0,
                                              platform::key_all_access, key, nullptr),
              0u);
    std::string data = "\\??\\" + from + std::string(1, '\0') + "!\\??\\" + to + std::string(2, '\0');
    ASSERT_EQ(platform::registry().set_value(key, SavedPendingList::value, platform::reg_multi_sz, data.data(),
                                             static_cast<std::uint32_t>(data.size())),
              0u);
    platform::registry().close_key(key);
    auto ops = platform::pending_renames();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].from, from);
    EXPECT_EQ(ops[0].to, to);
    EXPECT_TRUE(ops[0].replace);
    EXPECT_TRUE(platform::apply_pending_renames().empty());
    EXPECT_EQ(dir.read("old.dll"), "new");
}

} // namespace

// The archive engine, connected to the install engine, replaces a target
// that another program holds open at the next restart: status 9, the old
// file untouched until then.
#include "archive/archive.h"
#include "archive_fixture.h"

namespace {

TEST_F(Restart, ArchiveEntryOverAFileInUseWaitsForTheRestart)
{
    std::string zip = dir.write("patch.zip", archive_test::build_zip({{"GAME.EXE", "new game"}}));
    std::string target = dir.write("game\\GAME.EXE", "old game");
    HeldOpen held(dir, target);
    ASSERT_TRUE(held.ready());
    std::string dest = dir / "game";
    EXPECT_EQ(archive::extract_archive(zip.c_str(), dest.c_str(), 0, nullptr, nullptr, nullptr, 1, 0,
                                       install::archive_links(nullptr)),
              archive::replace_at_restart);
    // One operation, the move that replaces the target: file removal's
    // deletion of the target in use does not stay before it.
    auto ops = platform::pending_renames();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].to, target);
    EXPECT_TRUE(ops[0].replace);
    held.release();
    EXPECT_EQ(dir.read("game/GAME.EXE"), "old game") << "untouched until the restart";
    EXPECT_TRUE(platform::apply_pending_renames().empty());
    EXPECT_EQ(dir.read("game/GAME.EXE"), "new game");
}

} // namespace

// Applying cut short at every step (as a kill would cut it) and then run
// again: every target holds its old or its new content after the cut, and
// its new one after the second run, whatever the list's form.
namespace {

struct cut_t {};

// Files that stop the run (by throwing, which leaves the list as a kill
// would) before or after the file operation of a given number.
class CutFiles : public fsutil_test::FilesForwarder {
public:
    int cut_at = 0;     // 1 for the first operation
    bool after = false; // once it is done, before anything else
    int seen = 0;
    bool move_file(std::string_view from, std::string_view to, bool replace) override
    {
        return step([&] { return inner_.move_file(from, to, replace); });
    }
    bool delete_file(std::string_view path) override
    {
        return step([&] { return inner_.delete_file(path); });
    }
    bool remove_directory(std::string_view path) override
    {
        return step([&] { return inner_.remove_directory(path); });
    }

private:
    template <class F> bool step(F operation)
    {
        bool here = ++seen == cut_at;
        if (here && !after)
            throw cut_t{};
        bool done = operation();
        if (here)
            throw cut_t{};
        return done;
    }
};

// The stored strings of an operation, in NT form.
void add(std::vector<std::string>& strings, const std::string& from, const std::string& to, bool replace = false)
{
    platform::store_pending_rename({from, to, replace}, strings);
}

void set_list(const std::vector<std::string>& strings)
{
    platform::hkey_t key = 0;
    ASSERT_EQ(platform::registry().create_key(platform::hkey_local_machine, SavedPendingList::key, 0,
                                              platform::key_all_access, key, nullptr),
              0u);
    std::string data = platform::join_pending_strings(strings);
    ASSERT_EQ(platform::registry().set_value(key, SavedPendingList::value, platform::reg_multi_sz, data.data(),
                                             static_cast<std::uint32_t>(data.size())),
              0u);
    platform::registry().close_key(key);
}

TEST_F(Restart, ApplyingCutAtAnyStepAndRunAgainLeavesEveryTargetOldOrNew)
{
    // Replacements in the form older registrations made (a deletion, then
    // a move) and in the one-move form, a deletion, and a new file.
    const std::vector<std::string> replaced = {"pair1.dll", "single.dll", "pair2.exe"};
    for (int cut = 1; cut <= 9; ++cut)
        for (bool after : {false, true}) {
            SCOPED_TRACE("cut " + std::string(after ? "after" : "before") + " file operation " + std::to_string(cut));
            std::string game = dir / ("game" + std::to_string(cut) + (after ? "a" : "b"));
            std::vector<std::string> strings;
            for (const auto& name : replaced) {
                std::string target = dir.write(game.substr(dir.path().size() + 1) + "\\" + name, "old " + name);
                std::string staged =
                    dir.write(game.substr(dir.path().size() + 1) + "\\" + name + ".new", "new " + name);
                if (name == "single.dll") {
                    add(strings, staged, target, true);
                } else {
                    // The deletion may name the target in another case.
                    std::string named = name == "pair2.exe" ? game + "\\PAIR2.EXE" : target;
                    add(strings, named, "");
                    add(strings, staged, target);
                }
            }
            std::string gone = dir.write(game.substr(dir.path().size() + 1) + "\\gone.dat", "gone");
            add(strings, gone, "");
            std::string fresh = dir.write(game.substr(dir.path().size() + 1) + "\\fresh.new", "new fresh");
            add(strings, fresh, game + "\\fresh.dat");
            set_list(strings);

            {
                CutFiles cutting;
                cutting.cut_at = cut;
                cutting.after = after;
                platform::ScopedService<platform::Files> use(cutting);
                try {
                    platform::apply_pending_renames();
                } catch (const cut_t&) {
                }
            }
            for (const auto& name : replaced) {
                std::string got;
                ASSERT_TRUE(platform::read_whole_file(game + "\\" + name, got)) << name << " is gone after the cut";
                EXPECT_TRUE(got == "old " + name || got == "new " + name) << name << ": " << got;
            }
            // The restart after the cut.
            EXPECT_TRUE(platform::apply_pending_renames().empty());
            for (const auto& name : replaced) {
                std::string got;
                ASSERT_TRUE(platform::read_whole_file(game + "\\" + name, got)) << name << " is gone";
                EXPECT_EQ(got, "new " + name);
            }
            EXPECT_FALSE(platform::file_exists(gone));
            EXPECT_EQ(dir.read(game.substr(dir.path().size() + 1) + "\\fresh.dat"), "new fresh");
            EXPECT_EQ(listing(game), (std::vector<std::string>{"fresh.dat", "pair1.dll", "pair2.exe", "single.dll"}));
            EXPECT_TRUE(platform::pending_renames().empty());
        }
}

} // namespace

// An archive entry whose target is in use and cannot be replaced (no scratch
// file for the substitute, its registration refused, the entry's bytes not
// taken into it) leaves the target as it is, at the restart too: nothing is
// registered that would delete it with nothing to take its place.
namespace {

// Files whose replacing moves at the restart are refused; deletions and
// moves that do not replace are registered as usual.
class RefusingReplacements : public fsutil_test::FilesForwarder {
public:
    bool refuse_replacing = false;
    std::string refuse_into; // moves and copies into this directory fail
    bool move_at_restart(std::string_view from, std::string_view to, bool replace) override
    {
        if (replace && refuse_replacing) {
            platform::set_last_error(platform::error_access_denied);
            return false;
        }
        return inner_.move_at_restart(from, to, replace);
    }
    bool move_file(std::string_view from, std::string_view to, bool replace) override
    {
        return !into(to) && inner_.move_file(from, to, replace);
    }
    bool copy_file(std::string_view from, std::string_view to, bool fail_if_exists) override
    {
        if (into(to)) {
            // Cut short: part of the bytes reached it.
            platform::write_whole_file(std::string(to), "part");
            return false;
        }
        return inner_.copy_file(from, to, fail_if_exists);
    }

private:
    bool into(std::string_view to) const { return !refuse_into.empty() && platform::starts_with_nocase(to, refuse_into); }
};

TEST_F(Restart, ArchiveEntryOverAFileInUseThatCannotBeReplacedKeepsIt)
{
    struct row {
        const char* what;
        bool win9x;
        bool directory_entry; // a directory entry where the file in use stands
        bool no_scratch;
        bool refuse_replacing;
        bool refuse_into_substitute;
    };
    const row rows[] = {
        {"no scratch file for the substitute", false, false, true, false, false},
        {"the replacing move refused", false, false, false, true, false},
        {"the entry's bytes not taken into the substitute", false, false, false, false, true},
        {"no scratch file, 9x family", true, false, true, false, false},
        {"a directory entry, no scratch file", false, true, true, false, false},
        {"a directory entry, the replacing move refused", false, true, false, true, false},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.win9x)
            use_9x();
        std::string game = "game" + std::to_string(++n);
        std::string zip = dir.write(game + "patch.zip",
                                    archive_test::build_zip({r.directory_entry ? archive_test::zip_entry{"GAME.EXE/", ""}
                                                                               : archive_test::zip_entry{"GAME.EXE", "new game"}}));
        std::string target = dir.write(game + "\\GAME.EXE", "old game");
        system.temp = r.no_scratch ? dir / "NoTemp\\" : dir / "Temp\\";
        RefusingReplacements refusing;
        refusing.refuse_replacing = r.refuse_replacing;
        if (r.refuse_into_substitute)
            refusing.refuse_into = dir / "Temp\\";
        platform::ScopedService<platform::Files> use(refusing);
        HeldOpen held(dir, target);
        ASSERT_TRUE(held.ready());
        std::string dest = dir / game;
        EXPECT_EQ(archive::extract_archive(zip.c_str(), dest.c_str(), archive::copy_recurse, nullptr, nullptr, nullptr,
                                           1, 0, install::archive_links(nullptr)),
                  archive::cannot_write);
        held.release();
        // A substitute that was registered and then could not take the
        // bytes goes again: its move, still listed, then finds nothing.
        if (!r.refuse_into_substitute) {
            EXPECT_TRUE(platform::pending_renames().empty());
        }
        if (r.win9x) {
            std::string ini; // none at all, or one without a deletion
            platform::read_whole_file(dir / "WINDOWS\\wininit.ini", ini);
            EXPECT_EQ(ini.find("NUL="), std::string::npos) << ini;
        }
        EXPECT_TRUE(platform::apply_pending_renames().empty());
        std::string after;
        EXPECT_TRUE(platform::read_whole_file(target, after)) << "gone after the restart";
        EXPECT_EQ(after, "old game");
        EXPECT_EQ(listing(dir / "Temp").size(), 0u) << "no substitute left behind";
        if (r.win9x) {
            system.version = {6, 1, 7601, platform::platform_nt};
            system.windows.clear();
        }
    }
}

// A directory holding files in use where an archive's file entry goes: the
// entry cannot be written, in the measuring pass already, and nothing in the
// directory goes, now or at the restart.
TEST_F(Restart, ArchiveFileEntryOverADirectoryOfFilesInUse)
{
    std::string zip = dir.write("patch.zip", archive_test::build_zip({{"data", "a file now"}}));
    std::string held_file = dir.write("game\\data\\held.bin", "held");
    std::string free_file = dir.write("game\\data\\sub\\free.bin", "free");
    HeldOpen held(dir, held_file);
    ASSERT_TRUE(held.ready());
    std::string dest = dir / "game";
    for (std::uint32_t perform : {0u, 1u}) {
        SCOPED_TRACE(perform ? "performing" : "measuring");
        EXPECT_EQ(archive::extract_archive(zip.c_str(), dest.c_str(), 0, nullptr, nullptr, nullptr, perform, 0,
                                           install::archive_links(nullptr)),
                  archive::cannot_write);
        EXPECT_TRUE(platform::pending_renames().empty());
        EXPECT_TRUE(platform::file_exists(free_file));
        EXPECT_TRUE(platform::file_exists(held_file));
    }
    held.release();
    EXPECT_TRUE(platform::apply_pending_renames().empty());
    EXPECT_EQ(dir.read("game/data/held.bin"), "held");
    EXPECT_EQ(dir.read("game/data/sub/free.bin"), "free");
}

// A journalled pass on the 9x family that replaced a file in use, rolled
// back: its "[Rename]" line goes (with the deletion of the same file it took
// out, which stood before the pass, back in its place), and so does its
// substitute; a wininit.ini the pass made goes whole.
TEST_F(Restart, ARollbackTakesBackThePassesWininitLines)
{
    use_9x();
    struct row {
        const char* what;
        bool ini_before;
    } rows[] = {{"wininit.ini there before, ending in a deletion of the target", true},
                {"no wininit.ini before", false}};
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string game = dir / ("game" + std::to_string(++n));
        std::string target = dir.write("game" + std::to_string(n) + "/GAME.EXE", "old game");
        std::string zip = dir.write("patch" + std::to_string(n) + ".zip",
                                    archive_test::build_zip({{"GAME.EXE", "new game"}, {"NEW.TXT", "new"}}));
        std::string ini = dir / "WINDOWS\\wininit.ini";
        platform::files().delete_file(ini);
        if (r.ini_before)
            dir.write("WINDOWS/wininit.ini", "[Rename]\r\nNUL=" + short_of(target));
        std::string before;
        platform::read_whole_file(ini, before);

        std::unique_ptr<journal_t> j = journal_t::begin(game, "", nullptr);
        ASSERT_TRUE(j);
        {
            HeldOpen held(dir, target);
            ASSERT_TRUE(held.ready());
            install_test::context_ptr c = make();
            install_set_option(c.get(), option_target_directory, option_text(game.c_str()));
            install_set_option(c.get(), option_journal, option_pointer(j.get()));
            install_copy(c.get(), zip.c_str(), game.c_str(), copy_from_archive | copy_recurse);
            ASSERT_NE(wininit().find(short_of(target) + "="), std::string::npos) << wininit();
        }
        std::string detail;
        EXPECT_TRUE(j->roll_back(&detail)) << detail;
        std::string after;
        EXPECT_EQ(platform::read_whole_file(ini, after), r.ini_before);
        EXPECT_EQ(after, before);
        EXPECT_EQ(listing(dir / "Temp").size(), 0u) << "the substitute goes";
        EXPECT_EQ(listing(game), std::vector<std::string>{"GAME.EXE"});
        EXPECT_EQ(dir.read("game" + std::to_string(n) + "/GAME.EXE"), "old game");
    }
}

} // namespace
