// The "fileremove" directives: a listed file goes only while it is the old
// release's (its size and CRC-32), names never reach outside the game, the
// folders a removal empties go, and the journal brings everything back.
#include "install_fixture.h"

#include "archive/archive.h"
#include "file_fakes.h"
#include "ldl/ldl.h"
#include "platform/pending_renames.h"

#include <cstdio>

using namespace install;
using namespace install_test;

namespace {

// The CRC is taken from a real file, through the archive code's own function, and written as 8
// lower-case hex digits with leading zeros: 0x1a2b becomes "00001a2b". The padding matters because
// a crc of another form makes the block count for nothing.
std::string crc_text(const std::string& bytes)
{
    testing_support::TempDir d;
    std::string path = d.write("f", bytes);
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    EXPECT_TRUE(archive::file_crc32(path, size, crc));
    // Room for 8 digits and the terminating zero.
    char out[9];
    std::snprintf(out, sizeof out, "%08x", static_cast<unsigned>(crc));
    return out;
}

// A remove block for `name` as the old release had it with `bytes`.
std::string remove_block(int n, const std::string& name, const std::string& bytes)
{
    // A backslash in the name is doubled for the script's quoted string, so maps\a.map is written
    // as maps\\a.map. Forward slashes go in unchanged, which lets a case test them.
    std::string quoted;
    for (char c : name)
        quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return "remove_" + std::to_string(n) + " { string dest \"" + quoted + "\" string size \"" +
           std::to_string(bytes.size()) + "\" string crc \"" + crc_text(bytes) + "\" }\n";
}

// Builds a small game with a sibling file outside it, and runs blocks through a fresh context each
// time. Events add up over several runs until a test clears them, whereas kept holds the notes of
// the latest run only.
class Fileremove : public InstallTest {
protected:
    void SetUp() override
    {
        InstallTest::SetUp();
        dir.write("game/game.exe", "game");
        dir.write("game/old.map", "old map");
        dir.write("game/edited.cfg", "a player's edit");
        // These two are the only files in retired, so removing both empties it, while maps still
        // has kept.map.
        dir.write("game/maps/retired/a.map", "map a");
        dir.write("game/maps/retired/b.map", "map b");
        dir.write("game/maps/kept.map", "kept");
        // Lies beside the game directory, where "..\outside.txt" would lead. The cases list it
        // with its true size and CRC, so that only the check of the name can keep it.
        dir.write("outside.txt", "not the game's");
        game = dir / "game";
    }
    void TearDown() override
    {
        ldl_close(script);
        // Tests also call TearDown and SetUp halfway through. Without the null, the next open
        // would close the same script a second time.
        script = nullptr;
        InstallTest::TearDown();
    }
    const ldl_t* open(const std::string& blocks)
    {
        ldl_close(script);
        script = ldl_open(scripts.write("string.ldl", "fileremove\n{\n" + blocks + "}\n").c_str());
        EXPECT_TRUE(script);
        return script;
    }
    // The context has no install log and is gone when this returns, before a test finishes or
    // rolls back the journal. The journal stays the caller's and must outlive the call. An
    // exception from the event callback passes through to the caller.
    void run(const std::string& blocks, std::uint32_t perform = 1, journal_t* journal = nullptr)
    {
        context_ptr c = make(nullptr, perform);
        install_set_option(c.get(), option_target_directory, option_text(game.c_str()));
        if (journal)
            install_set_option(c.get(), option_journal, option_pointer(journal));
        kept.clear();
        run_fileremove_directives(open(blocks), c.get(), &kept);
    }
    testing_support::TempDir scripts;
    ldl_t* script = nullptr;
    std::string game;
    std::vector<std::string> kept;
};

TEST_F(Fileremove, OnlyTheOldReleasesFileGoesAndNamesStayInsideTheGame)
{
    // The code is compared only when gone or kept names something; the other cases expect no item
    // event, so their default is never looked at.
    struct case_t {
        const char* name;
        std::string blocks;
        std::vector<std::string> gone;   // below the game
        std::vector<std::string> kept;   // the kept note's names
        std::uint32_t code = event_progress; // the one item event's code, when there is one
    };
    // The sizes are chosen to reach one check at a time. "as released" has 11 bytes against the
    // edit's 15, so the size alone tells them apart; "new map" has 7 like "old map", so only the
    // CRC can. The malformed crc comes with the right size 7 for the same reason.
    const case_t cases[] = {
        {"unchanged: removed", remove_block(0, "old.map", "old map"), {"old.map"}, {}, event_replaced},
        {"a player's edit of another size stays", remove_block(0, "edited.cfg", "as released"), {}, {"edited.cfg"},
         event_skipped},
        {"the same size and other bytes stay", remove_block(0, "old.map", "new map"), {}, {"old.map"}, event_skipped},
        {"a name in other case is the same file on Windows", remove_block(0, "OLD.MAP", "old map"), {"old.map"}, {},
         event_replaced},
        {"slashes read as backslashes", remove_block(0, "maps/kept.map", "kept"), {"maps\\kept.map"}, {}, event_replaced},
        {"a folder at the name stays", remove_block(0, "maps", ""), {}, {"maps"}, event_skipped},
        {"a missing file is nothing", remove_block(0, "never.txt", "x"), {}, {}},
        {"up and out", remove_block(0, "..\\outside.txt", "not the game's"), {}, {}},
        {"up and out through a folder", remove_block(0, "maps\\..\\..\\outside.txt", "not the game's"), {}, {}},
        {"a dot component", remove_block(0, ".\\old.map", "old map"), {}, {}},
        {"a full path", remove_block(0, dir / "outside.txt", "not the game's"), {}, {}},
        {"a leading separator", remove_block(0, "\\old.map", "old map"), {}, {}},
        {"a device name", remove_block(0, "CON", ""), {}, {}},
        {"a trailing separator", remove_block(0, "old.map\\", "old map"), {}, {}},
        {"no size", "remove_0 { string dest \"old.map\" string crc \"" + crc_text("old map") + "\" }\n", {}, {}},
        {"a crc that is not 8 hex digits", "remove_0 { string dest \"old.map\" string size \"7\" string crc \"xyz\" }\n",
         {}, {}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // A case may delete files, so each one starts from a newly written tree.
        TearDown();
        SetUp();
        // The snapshot covers the whole temporary directory and not just the game, so a change to
        // outside.txt would be seen. That is why the keys below begin with "game\".
        auto before = snapshot_tree(dir.path());
        events.events.clear();
        run(c.blocks);
        auto after = snapshot_tree(dir.path());
        for (const std::string& g : c.gone) {
            std::string key = "game\\" + g;
            EXPECT_TRUE(before.count(key)) << key;
            EXPECT_FALSE(after.count(key)) << key;
            // Taking the expected losses out of the old snapshot lets a single comparison prove
            // that nothing else changed.
            before.erase(key);
        }
        EXPECT_EQ(after, before);
        // This must stop the test on a mismatch, because the loop below indexes both lists by the
        // same number.
        ASSERT_EQ(kept.size(), c.kept.size());
        // A note is the name followed by a reason in brackets, as in "edited.cfg (it is not the
        // old release's file)". Cutting at the first space leaves the name, as long as the names
        // in the cases have no space.
        for (std::size_t i = 0; i < kept.size(); ++i)
            EXPECT_EQ(kept[i].substr(0, kept[i].find(' ')), c.kept[i]);
        // A refused name, a missing file or an incomplete block gives no item event and no note,
        // so the wanted list stays empty; the one closing event comes all the same.
        std::vector<std::uint32_t> want;
        if (!c.gone.empty() || !c.kept.empty())
            want.push_back(c.code);
        EXPECT_EQ(events.done_codes(), want);
        EXPECT_EQ(events.closings(), 1u);
    }
}

TEST_F(Fileremove, FoldersTheRemovalEmptiesGoButNeverOneThatHoldsAnythingElse)
{
    // a.map and b.map empty "retired"; "maps" still holds kept.map.
    run(remove_block(0, "maps\\retired\\a.map", "map a") + remove_block(1, "maps\\retired\\b.map", "map b"));
    EXPECT_FALSE(platform::directory_exists(game + "\\maps\\retired"));
    EXPECT_TRUE(platform::file_exists(game + "\\maps\\kept.map"));

    // The last file of the game's only folder: the folder goes, the game's
    // folder itself never, even when the removal leaves it empty.
    run(remove_block(0, "maps\\kept.map", "kept") + remove_block(1, "game.exe", "game") +
        remove_block(2, "old.map", "old map"));
    // This builds on the first run: maps can go now only because retired has already left it.
    EXPECT_FALSE(platform::directory_exists(game + "\\maps"));
    EXPECT_TRUE(platform::directory_exists(game));

    // A folder that holds a player's file (or an empty folder of its own) stays.
    TearDown();
    SetUp();
    // Both listed files are removed as before, but what the player left in retired keeps the
    // folder, and maps above it, in place.
    dir.write("game/maps/retired/mine.sav", "a save");
    platform::files().create_directory(game + "\\maps\\retired\\empty");
    run(remove_block(0, "maps\\retired\\a.map", "map a") + remove_block(1, "maps\\retired\\b.map", "map b"));
    EXPECT_TRUE(platform::file_exists(game + "\\maps\\retired\\mine.sav"));
    EXPECT_TRUE(platform::directory_exists(game + "\\maps\\retired\\empty"));
}

TEST_F(Fileremove, MeasuringChangesNothingAndReportsWhatThePerformingPassWill)
{
    // One file to remove, one to keep, and one removal in a folder that still has b.map
    // afterwards, so the expected codes follow the order of the blocks.
    std::string blocks = remove_block(0, "old.map", "old map") + remove_block(1, "edited.cfg", "as released") +
                         remove_block(2, "maps\\retired\\a.map", "map a");
    auto before = snapshot_tree(dir.path());
    run(blocks, 0);
    EXPECT_EQ(snapshot_tree(dir.path()), before);
    EXPECT_TRUE(kept.empty()); // named once, by the performing pass
    std::vector<std::uint32_t> measured = events.done_codes();
    EXPECT_EQ(measured, (std::vector<std::uint32_t>{event_replaced, event_skipped, event_replaced}));
    // Source and target name the file, so the sizing pass weighs it.
    const recorded_t* e = events.done_for(game + "\\old.map");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->source, e->target);
    // Without this the codes of both passes would stand in one list, six instead of three.
    events.events.clear();
    run(blocks, 1);
    EXPECT_EQ(events.done_codes(), measured);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], "edited.cfg (it is not the old release's file)");
}

// Another program changes a file between the passes, keeping its size and
// its time: the performing pass reads it again and keeps it.
TEST_F(Fileremove, AFileChangedBetweenThePassesIsKept)
{
    std::string blocks = remove_block(0, "old.map", "old map");
    run(blocks, 0);
    ASSERT_EQ(events.done_codes(), std::vector<std::uint32_t>{event_replaced});
    std::string path = game + "\\old.map";
    platform::file_time_t written = 0;
    {
        // The block closes the handle before the file is rewritten: it shares reading only, so an
        // open handle would stand in the way of the write.
        platform::file_ptr f = platform::files().open(path, platform::access_read, platform::share_read,
                                                      platform::open_existing);
        ASSERT_TRUE(f && f->get_times(nullptr, nullptr, &written));
    }
    // Again 7 bytes, and the write time is put back below, so neither size nor time betrays the
    // change. Only reading the contents again can.
    ASSERT_TRUE(platform::write_whole_file(path, "OLD MAP"));
    {
        platform::file_ptr f = platform::files().open(path, platform::access_write, platform::share_read,
                                                      platform::open_existing);
        ASSERT_TRUE(f && f->set_times(nullptr, nullptr, &written));
    }
    events.events.clear();
    run(blocks, 1);
    EXPECT_EQ(events.done_codes(), std::vector<std::uint32_t>{event_skipped});
    EXPECT_EQ(dir.read("game/old.map"), "OLD MAP");
    EXPECT_EQ(kept, std::vector<std::string>{"old.map (it is not the old release's file)"});
}

TEST_F(Fileremove, ARollbackAfterTheRemovalsGivesBackTheExactOldState)
{
    // A read-only file has to be removable as well, and the rollback has to give it back.
    platform::files().set_attributes(game + "\\old.map", platform::attr_readonly);
    // Three blocks remove a file and the fourth is skipped, as edited.cfg is not 1 byte long. That
    // makes four item events: stopping at 1, 2 or 3 breaks off after each removal in turn, and 100
    // is never reached, so that pass runs to its end.
    std::string blocks = remove_block(0, "old.map", "old map") + remove_block(1, "maps\\retired\\a.map", "map a") +
                         remove_block(2, "maps\\retired\\b.map", "map b") + remove_block(3, "edited.cfg", "x");
    auto before = testing_support::snapshot_state(game);
    for (int stop_after : {1, 2, 3, 100}) {
        SCOPED_TRACE(stop_after);
        // The rounds share one tree but not a journal: each needs the previous rollback to have
        // been exact.
        auto j = journal_t::begin(game, "", nullptr);
        ASSERT_TRUE(j);
        int done = 0;
        events.act = [&](install_event_t& e) -> std::uint32_t {
            // The count goes up only for finished items, since other events fail the first test.
            if (e.item_done && ++done == stop_after)
                throw 1;
            return 1;
        };
        try {
            run(blocks, 1, j.get());
        } catch (int) {
        }
        // The callback refers to done and stop_after of this round, so it must be gone before they
        // are.
        events.act = nullptr;
        if (stop_after == 100) {
            EXPECT_FALSE(platform::file_exists(game + "\\old.map"));
            EXPECT_FALSE(platform::directory_exists(game + "\\maps\\retired"));
        }
        std::string detail;
        EXPECT_TRUE(j->roll_back(&detail)) << detail;
        // An empty string means no difference; the folder retired, gone after a full pass, has to
        // be back as well.
        EXPECT_EQ(testing_support::state_difference(before, testing_support::snapshot_state(game)), "");
    }
    // A pass that succeeds leaves no set-aside file and no journal.
    auto j = journal_t::begin(game, "", nullptr);
    ASSERT_TRUE(j);
    run(blocks, 1, j.get());
    // Finishing makes the removals final, where the rounds above rolled back; the checks after it
    // look for leftovers of the journal in the game directory.
    ASSERT_TRUE(j->finish());
    auto after = testing_support::snapshot_state(game);
    for (const auto& [name, state] : after)
        EXPECT_EQ(name.find(set_aside_suffix), std::string::npos) << name;
    EXPECT_FALSE(after.count(journal_file_name));
    EXPECT_FALSE(after.count("old.map"));
    EXPECT_TRUE(after.count("edited.cfg"));
}

TEST_F(Fileremove, AKillAfterTheRemovalIsRolledBackByTheNextStart)
{
    std::string blocks = remove_block(0, "maps\\retired\\a.map", "map a") + remove_block(1, "maps\\retired\\b.map", "map b");
    auto before = testing_support::snapshot_state(game);
    {
        auto j = journal_t::begin(game, "", nullptr);
        ASSERT_TRUE(j);
        // Neither finish nor roll_back follows, so the journal file is all that the recovery below
        // has to go by.
        run(blocks, 1, j.get());
        // The journal object goes as a killed process's would: its file stays.
    }
    EXPECT_FALSE(platform::directory_exists(game + "\\maps\\retired"));
    recover_report_t report;
    std::string detail;
    EXPECT_EQ(recover_journal(game, &report, &detail), recover_rolled_back) << detail;
    // The count covers the two files and not the folder; that the folder is back too follows from
    // the comparison below.
    EXPECT_EQ(report.restored, 2u);
    EXPECT_EQ(testing_support::state_difference(before, testing_support::snapshot_state(game)), "");
}

#ifndef _WIN32
TEST_F(Fileremove, ALinkPlantedWhereAFolderShouldBeIsNotFollowed)
{
    testing_support::OutsideTree outside;
    // "maps" becomes a link to a folder outside the game that holds files of
    // the listed names; the listed file itself may be a link too.
    std::string host_outside = outside.directory();
    // The real maps is taken apart from the inside out, since a folder must be empty to be removed
    // and the link needs its name to be free.
    ASSERT_TRUE(platform::files().delete_file(game + "\\maps\\kept.map"));
    ASSERT_TRUE(platform::files().delete_file(game + "\\maps\\retired\\a.map"));
    ASSERT_TRUE(platform::files().delete_file(game + "\\maps\\retired\\b.map"));
    ASSERT_TRUE(platform::files().remove_directory(game + "\\maps\\retired"));
    ASSERT_TRUE(platform::files().remove_directory(game + "\\maps"));
    ASSERT_TRUE(testing_support::make_link(game + "\\maps", host_outside));
    ASSERT_TRUE(testing_support::make_link(game + "\\linked.txt", outside.readonly_file()));
    // The blocks are built from what the outside folder really holds, with true sizes and CRCs.
    // Through the link every listed file would therefore match, and only the refusal to follow the
    // link keeps it.
    std::string blocks;
    int n = 0;
    platform::find_data_t d;
    platform::finder_ptr f = platform::files().find_first(host_outside + "\\*", d);
    for (bool more = f != nullptr; more; more = f->next(d))
        if (!(d.attributes & platform::attr_directory)) {
            std::string bytes;
            platform::read_whole_file(host_outside + "\\" + d.name, bytes);
            blocks += remove_block(n++, "maps\\" + d.name, bytes);
        }
    // With an empty listing the test would pass without having tried anything beyond the link.
    ASSERT_GT(n, 0);
    std::string ro;
    platform::read_whole_file(outside.readonly_file(), ro);
    // The bytes come from the link's target, so this block matches as well. The number n is still
    // free, as the loop counts up after each use.
    blocks += remove_block(n, "linked.txt", ro);
    run(blocks);
    EXPECT_EQ(outside.changes(), "");
    // The outside tree being unchanged does not show that the link itself is still there, so that
    // is checked separately.
    EXPECT_TRUE(platform::files().get_attributes(game + "\\linked.txt") != platform::invalid_attributes);
}
#endif

// The patch leaves the install log's records of the files it removed: the
// uninstall takes a record of a file that is gone as done, harmlessly.
TEST_F(Fileremove, TheUninstallTakesARecordOfARemovedFileHarmlessly)
{
    std::string log = game + "\\install.log";
    {
        // The scope lets go of the context, and with it of the log, before the uninstall works on
        // the same file. Both files are registered, but only old.map is removed by the patch.
        context_ptr c = make(log.c_str());
        ASSERT_TRUE(c);
        ASSERT_EQ(register_path(*c, game + "\\old.map", false, false, nullptr), 0u);
        ASSERT_EQ(register_path(*c, game + "\\game.exe", false, false, nullptr), 0u);
    }
    // This run has no log, so the record of old.map stays behind and now names a file that is
    // gone.
    run(remove_block(0, "old.map", "old map"));
    ASSERT_FALSE(platform::file_exists(game + "\\old.map"));
    struct seen_t {
        std::string path;
        std::uint32_t status;
    };
    std::vector<seen_t> reports;
    log_list_t list = make_log_list({log});
    std::uint32_t status = uninstall_run(
        list.get(),
        [](uninstall_report_t* r, std::uint32_t, void* user) {
            static_cast<std::vector<seen_t>*>(user)->push_back({r->path, r->status});
        },
        &reports, true);
    EXPECT_NE(status, status_cannot_write);
    EXPECT_FALSE(platform::file_exists(game + "\\game.exe"));
    bool saw_removed = false;
    for (const auto& r : reports) {
        if (platform::equal_nocase(r.path, game + "\\old.map")) {
            saw_removed = true;
            EXPECT_EQ(r.status, 13u); // missing: nothing to undo
        } else {
            EXPECT_EQ(r.status, status_done) << r.path;
        }
    }
    // Without this, a run that passed over the record in silence would go unnoticed, because the
    // loop only judges the reports it finds.
    EXPECT_TRUE(saw_removed);
}

// A file that a running program holds (readable, not deletable) is read for
// its CRC, then registered for deletion at the restart; a rollback takes
// that registration back, and without one the restart deletes it.
TEST_F(Fileremove, AFileInUseGoesAtTheRestartAndARollbackTakesThatBack)
{
    SavedPendingList saved;
    // The test later expects exactly one pending operation, so it can only start from an empty
    // list.
    ASSERT_TRUE(platform::pending_renames().empty());
    std::string target = game + "\\old.map";
    std::string blocks = remove_block(0, "old.map", "old map");
    auto before = testing_support::snapshot_state(game);
    // The order matters: the rollback round leaves old.map in place for the second round, which
    // then deletes it for good.
    for (bool roll_back : {true, false}) {
        SCOPED_TRACE(roll_back ? "rolled back" : "finished");
        {
            // The file stays held through both passes and through the rollback or finish, and is
            // released at the end of the block, before the restart is played out.
            fsutil_test::HeldOpen held(dir, target, true);
            ASSERT_TRUE(held.ready()) << held.why();
            events.events.clear();
            run(blocks, 0);
            const recorded_t* measured = events.done_for(target);
            ASSERT_TRUE(measured);
            // Measuring already finds that the file is in use and says so, but must not register
            // anything yet.
            EXPECT_EQ(measured->code, event_at_restart);
            EXPECT_TRUE(platform::pending_renames().empty());

            auto j = journal_t::begin(game, "", nullptr);
            ASSERT_TRUE(j);
            events.events.clear();
            run(blocks, 1, j.get());
            const recorded_t* performed = events.done_for(target);
            ASSERT_TRUE(performed);
            EXPECT_EQ(performed->code, event_at_restart);
            // A removal put off until the restart is not a refusal, so the file is not named among
            // those kept.
            EXPECT_TRUE(kept.empty());
            EXPECT_TRUE(platform::file_exists(target));
            auto ops = platform::pending_renames();
            ASSERT_EQ(ops.size(), 1u);
            EXPECT_EQ(ops[0].from, target);
            // An operation with an empty destination is a deletion, not a rename.
            EXPECT_EQ(ops[0].to, "");
            if (roll_back) {
                std::string detail;
                EXPECT_TRUE(j->roll_back(&detail)) << detail;
                // The deletion is taken back; the set-aside name, the same
                // file as the held one, may only go at the restart.
                for (const auto& op : platform::pending_renames())
                    EXPECT_NE(op.from, target);
            } else {
                ASSERT_TRUE(j->finish());
            }
        }
        // Carries out the pending list as the restart would, now that the file is no longer held.
        EXPECT_TRUE(platform::apply_pending_renames().empty());
        auto after = testing_support::snapshot_state(game);
        for (const auto& [name, state] : after)
            EXPECT_EQ(name.find(set_aside_suffix), std::string::npos) << name;
        // After the rollback the restart must leave the old state exactly, with no set-aside name
        // beside it; after finish it is the restart that removes the file.
        if (roll_back)
            EXPECT_EQ(testing_support::state_difference(before, after), "");
        else
            EXPECT_FALSE(platform::file_exists(target));
    }
}

} // namespace
