// The performing pass's journal: whatever point a pass is stopped at (an
// exception, a fatal entry, a kill that leaves the journal behind), the
// rollback gives back the tree, the install log and the shared counts byte
// for byte; a pass that succeeds leaves nothing of the journal.
#include "install_fixture.h"

#include "archive/archive.h"
#include "archive_fixture.h"
#include "platform/registry.h"

#include <algorithm>
#include <set>

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace install;
using namespace install_test;

namespace {

// Every file and folder below `dir`, and `dir` itself: a file's attributes,
// size, write time and bytes, not a sample; a folder's attributes and write
// time.
std::map<std::string, std::string> full_snapshot(const std::string& dir)
{
    std::map<std::string, std::string> out;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& at,
                                                                           const std::string& rel) {
        platform::find_data_t d;
        platform::finder_ptr f = platform::files().find_first(at + "\\*", d);
        if (!f)
            return;
        do {
            if (d.name == "." || d.name == "..")
                continue;
            std::string path = at + "\\" + d.name;
            std::string key = rel + d.name;
            std::string facts = std::to_string(d.attributes) + " " + std::to_string(d.size) + " " +
                                std::to_string(d.write_time);
            if (d.attributes & platform::attr_directory) {
                // A folder's own time, which every name made in it changes.
                out[key + "\\"] = std::to_string(d.attributes) + " " + std::to_string(d.write_time);
                walk(path, key + "\\");
            } else {
                std::string bytes;
                platform::read_whole_file(path, bytes);
                out[key] = facts + " " + bytes;
            }
        } while (f->next(d));
    };
    walk(dir, "");
    platform::file_time_t own = 0;
    platform::files().get_directory_time(dir, own);
    out["."] = std::to_string(own);
    return out;
}

class Journal : public InstallTest {
protected:
    void SetUp() override
    {
        InstallTest::SetUp();
        zip = dir.write("patch.zip", archive_test::build_zip({{"data/", ""},
                                                              {"data/a.txt", "new a"},
                                                              {"data/new/deep/b.txt", "new b"},
                                                              {"game.exe", "new game"},
                                                              {"readme.txt", "new readme"},
                                                              {"extra/c.txt", "new c"}}));
        game = prepare("game");
        log = game + "\\install.log";
        {
            context_ptr c = make(log.c_str());
        }
    }
    std::string prepare(const std::string& name)
    {
        dir.write(name + "/game.exe", "old game");
        dir.write(name + "/readme.txt", "old readme");
        dir.write(name + "/data/a.txt", "old a");
        dir.write(name + "/keep.txt", "untouched");
        std::string g = dir / name;
        platform::files().set_attributes(g + "\\readme.txt", platform::attr_readonly);
        // Folders' times well apart from the pass's own moment.
        for (const std::string& folder : {g, g + "\\data"})
            platform::files().set_directory_time(folder, platform::file_time_t(126000000000000000ull));
        return g;
    }
    // The state that must come back: the game folder (the log in it) and
    // the shared counts.
    std::string state() const
    {
        std::string s;
        for (const auto& [k, v] : full_snapshot(game))
            s += k + "=" + v + "\n";
        return s + snapshot_key(platform::hkey_local_machine, shared_dlls_key);
    }
    // Runs the patch with a journal; `stop_after` item-done events, the
    // callback throws (as the progress callback does on Cancel).
    std::unique_ptr<journal_t> run(int stop_after)
    {
        auto j = journal_t::begin(game, log, nullptr);
        EXPECT_TRUE(j);
        context_ptr c = make(log.c_str());
        install_set_option(c.get(), option_target_directory, option_text(game.c_str()));
        install_set_option(c.get(), option_journal, option_pointer(j.get()));
        int done = 0;
        events.act = [&](install_event_t& e) -> std::uint32_t {
            if (e.item_done && ++done == stop_after)
                throw 1;
            return 1;
        };
        try {
            install_copy(c.get(), zip.c_str(), game.c_str(), copy_from_archive | copy_recurse);
            install_copy(c.get(), (zip + "\\game.exe").c_str(), "shared\\game.exe", copy_from_archive | copy_shared);
        } catch (int) {
        }
        events.act = nullptr;
        return j;
    }
    std::string zip, game, log;
};

TEST_F(Journal, ARollbackAtAnyPointGivesBackTheOldState)
{
    std::string before = state();
    for (int stop_after : {1, 2, 3, 4, 5, 6, 7, 8, 100}) {
        SCOPED_TRACE(stop_after);
        std::unique_ptr<journal_t> j = run(stop_after);
        std::string detail;
        EXPECT_TRUE(j->roll_back(&detail)) << detail;
        EXPECT_EQ(state(), before);
    }
}

TEST_F(Journal, AJournalLeftByAKillIsRecoveredAndRecoveryRepeats)
{
    std::string before = state();
    for (int stop_after : {2, 5, 100}) {
        SCOPED_TRACE(stop_after);
        run(stop_after).reset(); // the process ends without a word
        ASSERT_TRUE(platform::file_exists(journal_path(game)));
        recover_report_t report;
        std::string detail;
        EXPECT_EQ(recover_journal(game, &report, &detail), recover_rolled_back) << detail;
        EXPECT_EQ(state(), before);
        EXPECT_EQ(recover_journal(game, nullptr, &detail), recover_none);
    }
}

TEST_F(Journal, ARollbackCutShortIsFinishedByTheNextRecovery)
{
    std::string before = state();
    run(100).reset();
    // A rollback that stopped after putting back one target: its new file
    // gone, the set-aside file moved back, the rest still to do.
    std::string text;
    platform::read_whole_file(journal_path(game), text);
    std::size_t at = text.find("aside\t");
    ASSERT_NE(at, std::string::npos) << text;
    std::size_t t1 = text.find('\t', at + 6), t2 = text.find('\t', t1 + 1);
    std::string target = text.substr(at + 6, t1 - at - 6), aside = text.substr(t1 + 1, t2 - t1 - 1);
    platform::files().delete_file(target);
    ASSERT_TRUE(platform::files().move_file(aside, target, false));
    platform::write_whole_file(journal_path(game), text + "state\trollback\n");
    std::string detail;
    EXPECT_EQ(recover_journal(game, nullptr, &detail), recover_rolled_back) << detail;
    EXPECT_EQ(state(), before);
}

TEST_F(Journal, ASuccessfulPassLeavesNoJournalAndTheSameResult)
{
    // Without a journal, on a copy of the game, for the result as it is today.
    std::string other = prepare("other");
    {
        std::string other_log = other + "\\install.log";
        context_ptr c = make(other_log.c_str());
        install_set_option(c.get(), option_target_directory, option_text(other.c_str()));
        install_copy(c.get(), zip.c_str(), other.c_str(), copy_from_archive | copy_recurse);
    }
    std::map<std::string, std::string> plain = snapshot_tree(other);
    std::unique_ptr<journal_t> j = journal_t::begin(game, log, nullptr);
    ASSERT_TRUE(j);
    {
        context_ptr c = make(log.c_str());
        install_set_option(c.get(), option_target_directory, option_text(game.c_str()));
        install_set_option(c.get(), option_journal, option_pointer(j.get()));
        install_copy(c.get(), zip.c_str(), game.c_str(), copy_from_archive | copy_recurse);
    }
    EXPECT_TRUE(j->finish());
    std::map<std::string, std::string> journalled = snapshot_tree(game);
    // The log's records carry their time stamps: compared without them.
    plain.erase("install.log");
    journalled.erase("install.log");
    EXPECT_EQ(journalled, plain);
    EXPECT_FALSE(platform::file_exists(journal_path(game)));
}

TEST_F(Journal, AJournalThatCannotBeReadChangesNothing)
{
    run(100).reset();
    std::string text;
    platform::read_whole_file(journal_path(game), text);
    struct case_t {
        const char* what;
        std::string journal;
    } cases[] = {
        {"no header", "patch journal 9\n" + text.substr(text.find('\n') + 1)},
        {"an unknown verb", text + "rename\ta\tb\n"},
        {"a field missing", text + "aside\tC:\\x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::write_whole_file(journal_path(game), c.journal);
        std::string during = state();
        std::string detail;
        EXPECT_EQ(recover_journal(game, nullptr, &detail), recover_unreadable);
        EXPECT_NE(detail.find(journal_file_name), std::string::npos) << detail;
        EXPECT_EQ(state(), during);
    }
    // A last line cut short by a kill is an append that never finished.
    platform::write_whole_file(journal_path(game), text + "aside\tC:\\x");
    std::string detail;
    EXPECT_EQ(recover_journal(game, nullptr, &detail), recover_rolled_back) << detail;
}

// The order of changes and flushes on the shared-count key.
class FlushWatch : public platform::RegistryForwarder {
public:
    std::vector<std::string> calls;
    std::uint32_t open_key(platform::hkey_t root, std::string_view sub, std::uint32_t access,
                           platform::hkey_t& result) override
    {
        std::uint32_t e = inner_.open_key(root, sub, access, result);
        if (e == platform::error_success && platform::equal_nocase(sub, shared_dlls_key))
            shared.insert(result);
        return e;
    }
    std::uint32_t create_key(platform::hkey_t root, std::string_view sub, std::uint32_t options,
                             std::uint32_t access, platform::hkey_t& result, std::uint32_t* disposition) override
    {
        std::uint32_t e = inner_.create_key(root, sub, options, access, result, disposition);
        if (e == platform::error_success && platform::equal_nocase(sub, shared_dlls_key))
            shared.insert(result);
        return e;
    }
    std::uint32_t set_value(platform::hkey_t key, std::string_view name, std::uint32_t type, const void* data,
                            std::uint32_t size) override
    {
        note(key, "change");
        return inner_.set_value(key, name, type, data, size);
    }
    std::uint32_t delete_value(platform::hkey_t key, std::string_view name) override
    {
        note(key, "change");
        return inner_.delete_value(key, name);
    }
    std::uint32_t flush_key(platform::hkey_t key) override
    {
        note(key, "flush");
        return inner_.flush_key(key);
    }
    std::uint32_t close_key(platform::hkey_t key) override
    {
        note(key, "close");
        shared.erase(key);
        return inner_.close_key(key);
    }

private:
    void note(platform::hkey_t key, const char* what)
    {
        if (shared.count(key))
            calls.push_back(what);
    }
    std::set<platform::hkey_t> shared;
};

// A shared count raised under the journal, and lowered by its rollback, is
// flushed (RegFlushKey; the hive files written through) before its key is
// closed: a power cut then finds the count the journal describes.
TEST_F(Journal, ASharedCountRaisedOrLoweredIsFlushedWithItsChange)
{
    FlushWatch watch;
    platform::ScopedService<platform::Registry> use(watch);
    std::unique_ptr<journal_t> j = run(100);
    std::vector<std::string> raised = watch.calls;
    watch.calls.clear();
    std::string detail;
    ASSERT_TRUE(j->roll_back(&detail)) << detail;
    for (const auto& [what, calls] : {std::pair{"raised", raised}, std::pair{"lowered", watch.calls}}) {
        SCOPED_TRACE(what);
        ASSERT_NE(std::find(calls.begin(), calls.end(), "change"), calls.end());
        // Each change followed by a flush before the key's close.
        bool pending = false;
        for (const std::string& c : calls) {
            if (c == "change")
                pending = true;
            else if (c == "flush")
                pending = false;
            else
                EXPECT_FALSE(pending) << "a change closed unflushed";
        }
        EXPECT_FALSE(pending);
    }
}

// A journal far longer than one read of it, with a line longer than that
// too: every line is found, whichever block its end falls in.
TEST_F(Journal, AJournalLongerThanOneReadIsUndoneWhole)
{
    std::string before = state();
    run(100).reset();
    std::string text;
    platform::read_whole_file(journal_path(game), text);
    std::size_t first = text.find('\n', text.find('\n') + 1) + 1; // after the header and the state
    std::string padding;
    for (int i = 0; i < 4000; ++i)
        padding += "created\t" + game + "\\never made " + std::to_string(i) + std::string(i % 97, 'x') + "\n";
    padding += "created\t" + game + "\\" + std::string(200000, 'y') + "\n";
    platform::write_whole_file(journal_path(game), text.substr(0, first) + padding + text.substr(first));
    recover_report_t report;
    std::string detail;
    EXPECT_EQ(recover_journal(game, &report, &detail), recover_rolled_back) << detail;
    EXPECT_EQ(state(), before);
    EXPECT_GE(report.restored, 3u);
}

// One file reached under two spellings (Windows folds case): set aside once
// for each, undone newest first, so the oldest content comes back.
TEST_F(Journal, AFileReplacedUnderTwoSpellingsGetsItsOldContentBack)
{
    zip = dir.write("twice.zip", archive_test::build_zip({{"data/a.txt", "new a"}, {"DATA/A.TXT", "newer a"},
                                                          {"GAME.EXE", "new game"}, {"game.exe", "newer game"}}));
    std::string before = state();
    for (int stop_after : {2, 100}) {
        SCOPED_TRACE(stop_after);
        std::unique_ptr<journal_t> j = run(stop_after);
        std::string detail;
        EXPECT_TRUE(j->roll_back(&detail)) << detail;
        EXPECT_EQ(state(), before);
    }
}

#ifndef _WIN32
// On Linux two folders may differ only in case: each gets its own time back.
TEST_F(Journal, FoldersThatDifferOnlyInCaseEachGetTheirTimeBack)
{
    for (const char* name : {"Case", "case"}) {
        std::string host = testing_support::host_path(game) + "/" + name;
        ASSERT_EQ(::mkdir(host.c_str(), 0755), 0) << host;
        platform::write_whole_file(game + "\\" + name + "\\" + name + ".txt", "old");
        platform::files().set_directory_time(game + "\\" + name, platform::file_time_t(126000000000000000ull));
    }
    zip = dir.write("case.zip", archive_test::build_zip({{"Case/Case.txt", "new"}, {"case/case.txt", "new"}}));
    std::string before = state();
    std::unique_ptr<journal_t> j = run(100);
    ASSERT_NE(dir.read("game/case/case.txt"), "old");
    std::string detail;
    EXPECT_TRUE(j->roll_back(&detail)) << detail;
    EXPECT_EQ(state(), before);
}
#endif

} // namespace

namespace {

// The version record and the version file, written after the job while the
// journal still stands: a run cut short there gets both back as they were,
// values of every type and subkeys included; a record that did not exist
// goes.
TEST_F(Journal, TheVersionRecordAndTheVersionFileComeBackWithTheFiles)
{
    auto& reg = platform::registry();
    const std::string product = "SOFTWARE\\Journal Test\\Game";
    struct case_t {
        const char* what;
        bool existed;
    } cases[] = {{"a record that stood", true}, {"no record before", false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        registry::reg_delete_tree(platform::hkey_local_machine, "SOFTWARE\\Journal Test");
        if (k.existed) {
            platform::hkey_t key = 0;
            ASSERT_EQ(reg.create_key(platform::hkey_local_machine, product + "\\1.0\\Settings", 0,
                                     platform::key_all_access, key, nullptr),
                      platform::error_success);
            const std::uint8_t blob[] = {0, 9, '\t', '\n', 0xff};
            std::uint32_t number = 7;
            reg.set_value(key, "Blob", platform::reg_binary, blob, sizeof blob);
            reg.set_value(key, "Tab\tName", platform::reg_dword, &number, sizeof number);
            reg.set_value(key, "", platform::reg_sz, "default", 8);
            reg.close_key(key);
        }
        const std::string version_file = dir.write("game/omra.inf", "[Corvexa]\r\nVersion=1.0\r\n");
        const std::string before = snapshot_key(platform::hkey_local_machine, "SOFTWARE\\Journal Test");
        const std::string files_before = state();
        std::unique_ptr<journal_t> j = run(100);
        // As the run writes them after a successful job.
        ASSERT_TRUE(j->before_rewrite(version_file));
        ASSERT_TRUE(platform::write_whole_file(version_file, "[Corvexa]\r\nVersion=2.0\r\n"));
#ifndef _WIN32
        // A write of it killed half way: its scratch copy beside it.
        dir.write("game/.omra.inf.Ab12Cd", "[Corvexa]\r\nVers");
#endif
        ASSERT_TRUE(j->note_record(product));
        if (k.existed) {
            ASSERT_EQ(registry::reg_move_tree(platform::hkey_local_machine, (product + "\\1.0").c_str(),
                                              platform::hkey_local_machine, (product + "\\2.0").c_str(), 1, 0),
                      1);
        }
        registry::reg_close_key(registry::reg_create_key(platform::hkey_local_machine, (product + "\\2.0").c_str(),
                                                         nullptr));
        j.reset(); // killed before the journal's end
        std::string detail;
        EXPECT_EQ(recover_journal(game, nullptr, &detail), recover_rolled_back) << detail;
        EXPECT_EQ(snapshot_key(platform::hkey_local_machine, "SOFTWARE\\Journal Test"), before);
        EXPECT_EQ(state(), files_before);
    }
}

} // namespace

namespace {

// A kill while the version file's old content was being copied aside: the
// copy is made under another name, so the cut one is never taken for the
// old file; the target, not yet written, stays as it is.
TEST_F(Journal, ASetAsideCopyCutShortIsNeverPutBack)
{
    const std::string version_file = dir.write("game/omra.inf", "[Corvexa]\r\nVersion=1.0\r\n");
    std::string before = state();
    std::unique_ptr<journal_t> j = journal_t::begin(game, log, nullptr);
    ASSERT_TRUE(j);
    ASSERT_TRUE(j->before_rewrite(version_file));
    j.reset();
    std::string text;
    ASSERT_TRUE(platform::read_whole_file(journal_path(game), text));
    std::size_t at = text.find("rewritten\t");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string aside = version_file + set_aside_suffix;
    // As the kill left it: the line, and a part of the copy.
    ASSERT_TRUE(platform::files().delete_file(aside));
    dir.write("game/omra.inf" + std::string(set_aside_suffix) + ".new", "[Corv");
    std::string detail;
    EXPECT_EQ(recover_journal(game, nullptr, &detail), recover_rolled_back) << detail;
    EXPECT_EQ(state(), before);
}

} // namespace
