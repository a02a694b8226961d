// The uninstall: the order of records across logs, files and directories,
// shared counts, registry records, programs with their exit-code rules,
// files in use, collecting along dependencies, and setup's own use of a log
// that the engine made.
#include "install_fixture.h"
#include "platform/pending_renames.h"
#include "platform/process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <filesystem>
#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace install;
using namespace install_test;
using fsutil_test::HeldOpen;

namespace {

// The decision on a delete record, from what was found about its path:
// every way a record is refused, kept, passed over, deferred or removed.
TEST(UninstallPlan, DeleteRecordsFromWhatWasFound)
{
    // The starting facts are an ordinary file with a full path. Each row changes only what its
    // name speaks of, so a row such as "shared by others" can set just the count and still reach
    // the later branches of plan_delete.
    auto file = [] {
        delete_facts_t f;
        f.full_path = true;
        f.exists = true;
        f.attributes = platform::attr_normal;
        return f;
    };
    // A row's facts function edits the starting facts. refused is separate from status and action:
    // a relative path is refused, while a file that cannot be written gives the same
    // status_cannot_write and action_fail with refused false.
    struct case_t {
        const char* what;
        std::function<void(delete_facts_t&)> facts;
        bool refused;
        std::uint32_t status, action;
        std::string detail;
    };
    // Rows that set two facts pin down which one wins. A link with a blocked target is still
    // removed, a missing file with count 4 only loses its count, and count 2 on a file in use is
    // kept, because a file that stays need not wait for a restart.
    const case_t cases[] = {
        {"a relative path", [](delete_facts_t& f) { f.full_path = false; }, true, status_cannot_write, action_fail,
         "not a full path"},
        {"too long", [](delete_facts_t& f) { f.too_long = true; }, true, status_cannot_write, action_fail,
         "longer than 259 characters"},
        {"a drive's root", [](delete_facts_t& f) { f.root = true; }, true, status_cannot_write, action_fail,
         "a drive's root is never removed"},
        {"a count that is no REG_DWORD", [](delete_facts_t& f) { f.malformed_count = true; }, true,
         status_cannot_write, action_fail, "its shared count under SharedDLLs is not a REG_DWORD; left as it is"},
        {"shared, its log cannot record",
         [](delete_facts_t& f) {
             f.count = 1;
             f.log_can_record = false;
             f.log_why = "read-only";
         },
         true, status_cannot_write, action_fail,
         "shared, and its log cannot record that it is undone (read-only); left as it is"},
        {"not shared, its log cannot record", [](delete_facts_t& f) { f.log_can_record = false; }, false, status_done,
         action_remove, ""},
        {"missing", [](delete_facts_t& f) { f.exists = false; }, false, status_no_source, action_nothing, ""},
        {"missing and shared",
         [](delete_facts_t& f) {
             f.exists = false;
             f.count = 4;
         },
         false, status_no_source, action_nothing, "missing; its shared count goes"},
        {"a free file", [](delete_facts_t&) {}, false, status_done, action_remove, ""},
        {"a file in use", [](delete_facts_t& f) { f.use = fsutil::dest_at_restart; }, false, status_restart,
         action_defer, "in use: removed at the next restart"},
        {"a file that cannot be written", [](delete_facts_t& f) { f.use = fsutil::dest_blocked; }, false,
         status_cannot_write, action_fail, "cannot be written (a CD-ROM, or locked on a network drive)"},
        {"a link, whatever it points to",
         [](delete_facts_t& f) {
             f.link = true;
             f.use = fsutil::dest_blocked; // never asked of a link
         },
         false, status_done, action_remove, "a link: removed as a link"},
        {"the last reference to an empty directory",
         [](delete_facts_t& f) {
             f.directory = true;
             f.count = 1;
         },
         false, status_done, action_remove, "empty directory; last reference"},
        {"a directory not empty (NT)",
         [](delete_facts_t& f) {
             f.directory = true;
             f.directory_empty = false;
         },
         false, status_restart, action_defer, "not empty: removed at the next restart if it is empty by then"},
        {"a directory not empty (9x)",
         [](delete_facts_t& f) {
             f.directory = true;
             f.directory_empty = false;
             f.nt = false;
         },
         false, status_cannot_write, action_fail, "not empty"},
        {"shared by others", [](delete_facts_t& f) { f.count = 3; }, false, status_done, action_keep,
         "shared: count 3 -> 2, stays for its other users"},
        {"shared by others and in use: it stays",
         [](delete_facts_t& f) {
             f.count = 2;
             f.use = fsutil::dest_at_restart;
         },
         false, status_done, action_keep, "shared: count 2 -> 1, stays for its other users"},
    };
    for (const case_t& k : cases) {
        // The facts are built afresh for each row, so that nothing a row sets carries over into
        // the next.
        delete_facts_t f = file();
        k.facts(f);
        delete_plan_t plan = plan_delete(f);
        EXPECT_EQ(plan.refused, k.refused) << k.what;
        EXPECT_EQ(plan.status, k.status) << k.what;
        EXPECT_EQ(plan.action, k.action) << k.what;
        EXPECT_EQ(plan.detail, k.detail) << k.what;
    }
}

// One report, copied out of the engine's structure. The texts are owned strings, so a test can
// read them after the run has returned and its list of logs is gone. after is 0 for the report
// made before a record's action and 1 for the one made after it.
struct seen_t {
    std::uint32_t directive, action, status, count, after;
    std::string path, detail, log, name, extra;
};

// Records every report; `stop_for` leaves the records of that path undone.
struct reports_t {
    // Both kinds of report in the order they came, added to by each run that uses this object. A
    // test that runs twice clears it in between, or the first run's reports would be counted
    // again.
    std::vector<seen_t> all;
    std::string stop_for;
    static void callback(uninstall_report_t* r, std::uint32_t perform, void* user)
    {
        // user is the address that run() or uninstall_collect was given, so it has to point to a
        // reports_t. A null extra is stored as "(none)", which keeps "no field handed over" apart
        // from a field that is empty.
        auto& self = *static_cast<reports_t*>(user);
        self.all.push_back({r->directive, r->action, r->status, r->count, r->after, r->path, r->detail, r->log,
                            r->name, r->extra ? r->extra : "(none)"});
        // Stopping is asked for only in the report before the action, while the record can still
        // be left. The path must match exactly as the engine reports it, after normalising, and an
        // empty stop_for stops nothing.
        if (!r->after && !self.stop_for.empty() && self.stop_for == r->path)
            r->stop = 1;
    }
    // The reports of one kind (before or after the actions), in order.
    std::vector<seen_t> of(bool after) const
    {
        std::vector<seen_t> out;
        for (const auto& s : all)
            if (s.after == (after ? 1u : 0u))
                out.push_back(s);
        return out;
    }
    std::vector<std::string> paths(bool after) const
    {
        std::vector<std::string> out;
        for (const auto& s : of(after))
            out.push_back(s.path);
        return out;
    }
    // Gives the newest report on a path, which after a performing run is the one that tells the
    // outcome. The result is null when the path was not reported, and it points into all, so
    // another run or a clear makes it invalid.
    const seen_t* last_for(const std::string& path) const
    {
        const seen_t* found = nullptr;
        for (const auto& s : all)
            if (s.path == path)
                found = &s;
        return found;
    }
};

// Changes ASCII letters only, whatever the locale. It serves the log stamps, whose letters are
// digits, and the comparison of paths in WriteRefusingFiles.
std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// A larger n is a later time, and records are undone newest first, so the record with the highest
// n in a test comes first in its reports. The text is 16 characters long, which the merge test
// relies on when it cuts a record at 16.
std::string stamp(std::uint64_t n) { return log_time_stamp(0x01d0000000000000ull + n); }
// For paths to files and logs, which escape_log_path escapes. Registry paths and program arguments
// go through q instead.
std::string qpath(const std::string& text) { return "\"" + escape_log_path(text) + "\""; }
// The two colons after delete enclose an empty third field, so the path is the fourth field of the
// record.
std::string del(std::uint64_t n, const std::string& path) { return stamp(n) + ":delete::" + qpath(path); }

// Texts as a record quotes them (not normalised: arguments, key paths).
std::string q(const std::string& text)
{
    // A backslash goes before each quote and each backslash: HKCU\X becomes "HKCU\\X". Without it
    // a quote inside a program's arguments would end the field early, and the rest would be read
    // as further fields.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The common ground of the uninstall tests. write_log makes a log, set_count gives a file its
// shared count, run undoes the logs and gathers what the engine says in reports, and the test then
// compares these reports with the files, the counts and the pending list.
class Uninstall : public InstallTest {
protected:
    void SetUp() override
    {
        InstallTest::SetUp();
        saved = std::make_unique<SavedPendingList>();
    }
    void TearDown() override
    {
        // Removals that the test left for the restart are carried out first, while the test's
        // directory is still there. Only then does the saved list end, and the base fixture last,
        // in the reverse order of SetUp.
        platform::apply_pending_renames();
        saved.reset();
        InstallTest::TearDown();
    }

    // A log written as the installing tool writes it: the identifier, then
    // CR LF and each record, scrambled for kind 2.
    std::string write_log(const std::string& name, const std::vector<std::string>& records,
                          std::uint32_t kind = log_kind_scrambled)
    {
        // The line break stands before each record and none follows the last one. A test can
        // therefore end a log in the middle of a record, as an append cut short would, by leaving
        // out the closing quote.
        std::string bytes = log_identifier(kind);
        for (const auto& r : records)
            bytes += "\r\n" + r;
        // Only the bytes behind the identifier are scrambled, since the identifier must stay
        // readable to tell the kind. The last argument is the offset in the file at which the
        // scrambled bytes begin.
        if (kind == log_kind_scrambled)
            scramble_log_bytes(bytes.data() + log_identifier_size, bytes.size() - log_identifier_size,
                               log_identifier_size);
        // Writing under a name already used replaces that log, which also drops the marks an
        // earlier run left in it. Tests that want to undo the same records again depend on this.
        std::string path = dir / name;
        EXPECT_TRUE(platform::write_whole_file(path, bytes));
        return path;
    }
    std::uint32_t run(const std::vector<std::string>& logs, bool perform = true)
    {
        // The list is held in a local so that it lives through the whole run. With perform false
        // nothing is changed and only the reports before the actions arrive, so reports.of(true)
        // stays empty.
        log_list_t list = make_log_list(logs);
        return uninstall_run(list.get(), reports_t::callback, &reports, perform);
    }
    void set_count(const std::string& path, std::uint32_t count)
    {
        platform::hkey_t key = registry::reg_create_key(platform::hkey_local_machine, shared_dlls_key, nullptr);
        // An ASSERT in a helper leaves the helper only, not the test that called it, so a key that
        // cannot be made shows up as a failure here and perhaps as further ones in the test.
        ASSERT_TRUE(key);
        // The full path is the name of the value and the count is its data, so a test has to pass
        // the path in the form the engine looks up.
        registry::reg_set_value(key, path.c_str(), platform::reg_dword, &count, sizeof count);
        // On disk at once, for the programs the test starts.
        platform::registry().flush_key(key);
        registry::reg_close_key(key);
    }

    reports_t reports;
    // Held by a pointer so that a test can end it and begin a new one halfway through, as
    // ADirectoryGoesOnlyWhenEmpty does.
    std::unique_ptr<SavedPendingList> saved;
};

// --- files and directories ------------------------------------------------------------

TEST_F(Uninstall, FilesGoBeforeTheDirectoryThatHoldsThem)
{
    std::string sub = dir / "sub";
    std::string a = dir.write("sub/a.txt", "a"), b = dir.write("sub/b.txt", "b");
    // The directory has the oldest stamp, as an installer makes it before the files in it. Undone
    // newest first, the order is b (3), a (2), sub (1), and sub is empty when its record comes. In
    // the order of the log its removal would find two files.
    std::string log = write_log("game.log", {del(1, sub), del(2, a), del(3, b)});
    EXPECT_EQ(run({log}), status_done);
    EXPECT_EQ(reports.paths(true), (std::vector<std::string>{b, a, sub}));
    EXPECT_EQ(reports.paths(false), reports.paths(true));
    for (const auto& s : reports.of(true)) {
        EXPECT_EQ(s.action, action_remove) << s.path;
        EXPECT_EQ(s.status, 0u) << s.path;
        EXPECT_EQ(s.log, log);
    }
    EXPECT_FALSE(platform::directory_exists(sub));
}

TEST_F(Uninstall, ADirectoryGoesOnlyWhenEmpty)
{
    // The user's own file is not named by the log: it and its directory stay.
    std::string sub = dir / "saves";
    std::string mine = dir.write("saves/slot1.sav", "progress");
    std::string log = write_log("game.log", {del(1, sub)});
    // On NT a directory that still holds files is left for the restart, so the run ends with
    // status_restart and not with a failure.
    EXPECT_EQ(run({log}), status_restart);
    const seen_t* s = reports.last_for(sub);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->action, action_defer);
    EXPECT_EQ(s->status, status_restart);
    EXPECT_EQ(dir.read("saves/slot1.sav"), "progress");
    // At the restart the removal of a directory that still holds files fails.
    auto failed = platform::apply_pending_renames();
    EXPECT_EQ(failed.size(), 1u);
    EXPECT_EQ(dir.read("saves/slot1.sav"), "progress");
    // The failed removal must be off the list before the second half, which checks that a run on
    // the 9x family registers nothing.
    saved.reset(); // drops the failed registration
    saved = std::make_unique<SavedPendingList>();

    // On the 9x family such a directory cannot wait for the restart.
    testing_support::FakeSystem nine;
    nine.version = {4, 10, 2222, platform::platform_win9x};
    platform::ScopedService<platform::System> use(nine);
    reports.all.clear();
    // The same log is run again, and its record is decided anew: a removal that was only deferred
    // has not been marked as undone.
    EXPECT_EQ(run({log}), status_cannot_write);
    s = reports.last_for(sub);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->action, action_fail);
    EXPECT_EQ(s->status, status_cannot_write);
    EXPECT_TRUE(platform::pending_renames().empty());
    EXPECT_EQ(dir.read("saves/slot1.sav"), "progress");
}

TEST_F(Uninstall, PathsAreUnescapedAndNormalisedAndOnlyFullPathsCount)
{
    std::string a = dir.write("sub/a.txt", "a");
    std::string b = dir.write("b.txt", "b");
    // Normalising drops the ".", lets "sub\.." cancel out and joins the doubled backslash, which
    // leaves dir\sub\a.txt. The reports are expected to show that form and not the one in the log.
    std::string odd = dir.path() + "\\sub\\.\\..\\sub\\\\a.txt"; // the same file, spelled badly
    std::string slashed = dir.path() + "/b.txt";
    std::string log = write_log("game.log", {
                                                stamp(1) + ":delete::" + q(odd),
                                                stamp(2) + ":delete::" + q(slashed),
                                                stamp(3) + ":delete::" + q("b.txt"), // no root
                                                stamp(4) + ":delete::" + q(dir.path().substr(0, 3)),
                                            });
    // Two records fail and two files still go: a failure sets the status of the run but does not
    // end it. The reports come in the reverse of the log's order, so after[0] is the drive's root
    // with stamp 4.
    EXPECT_EQ(run({log}), status_cannot_write);
    auto after = reports.of(true);
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0].action, action_fail); // the root of a drive
    EXPECT_EQ(after[1].action, action_fail); // a relative path
    EXPECT_EQ(after[1].detail, "not a full path");
    EXPECT_EQ(after[2].path, b);
    EXPECT_EQ(after[2].action, action_remove);
    EXPECT_EQ(after[3].path, a);
    EXPECT_EQ(after[3].action, action_remove);
    EXPECT_FALSE(platform::file_exists(a));
    EXPECT_FALSE(platform::file_exists(b));
}

TEST_F(Uninstall, MissingReadOnlyAndRecordsCutShort)
{
    std::string ro = dir.write("ro.txt", "r");
    // A read-only file cannot be deleted on Windows until the attribute is cleared, so this shows
    // that the uninstall takes care of it.
    ASSERT_TRUE(platform::files().set_attributes(ro, platform::attr_readonly));
    std::string kept = dir.write("kept.txt", "k");
    std::string log = write_log("game.log", {
                                                del(1, dir / "never.txt"),
                                                del(2, ro),
                                                // What a kill inside an append leaves: the start of a record.
                                                stamp(3) + ":delete::\"" + escape_log_path(kept),
                                            });
    // Neither a missing file nor a record cut short counts as a failure. The path in the cut
    // record is complete except for its closing quote, yet the file must stay, because a path that
    // was cut might name something else.
    EXPECT_EQ(run({log}), status_done);
    EXPECT_EQ(dir.read("kept.txt"), "k");
    EXPECT_FALSE(platform::file_exists(ro));
    auto after = reports.of(true);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].action, action_ignore); // reported when the log is read
    EXPECT_NE(after[0].detail.find("cut short"), std::string::npos) << after[0].detail;
    EXPECT_EQ(after[1].path, ro);
    EXPECT_EQ(after[1].action, action_remove);
    EXPECT_EQ(after[2].action, action_nothing);
    EXPECT_EQ(after[2].status, status_no_source);
}

// Stopping leaves one record and not the run: b has the newer stamp and is left, then a is still
// removed. The status tells the caller that something was left.
TEST_F(Uninstall, TheCallbackCanLeaveARecord)
{
    std::string a = dir.write("a.txt", "a"), b = dir.write("b.txt", "b");
    std::string log = write_log("game.log", {del(1, a), del(2, b)});
    reports.stop_for = b;
    EXPECT_EQ(run({log}), status_cancelled);
    EXPECT_TRUE(platform::file_exists(b));
    EXPECT_FALSE(platform::file_exists(a));
    EXPECT_EQ(reports.last_for(b)->action, action_left);
}

// --- shared files ----------------------------------------------------------------------------

TEST_F(Uninstall, SharedCountsDecideWhetherAFileGoes)
{
    // An absent value and a value of 0 are different starting points, hence the optional. Count 3
    // goes to 2 and the file stays. Count 1 takes the file and the value with it. A missing file
    // loses its value even at 4. A value of 0 is neither lowered nor removed, though the file
    // goes.
    struct case_t {
        const char* name;
        std::optional<std::uint32_t> count; // none: no value
        bool exists;
        std::uint32_t action;
        std::optional<std::uint32_t> count_after;
        bool exists_after;
    } cases[] = {
        {"three.dll", 3, true, action_keep, 2, true},
        {"one.dll", 1, true, action_remove, std::nullopt, false},
        {"gone.dll", 4, false, action_nothing, std::nullopt, false},
        {"zero.dll", 0, true, action_remove, 0, false}, // a zero count is no count
        {"plain.dll", std::nullopt, true, action_remove, std::nullopt, false},
    };
    std::vector<std::string> records;
    std::uint64_t n = 0;
    for (const auto& c : cases) {
        std::string path = dir / c.name;
        if (c.exists)
            dir.write(c.name, "dll");
        if (c.count)
            set_count(path, *c.count);
        // The records go into one log and are undone in the reverse of the table's order, so the
        // checks below look each one up by its path.
        records.push_back(del(++n, path));
    }
    std::string log = write_log("game.log", records);
    EXPECT_EQ(run({log}), status_done);
    for (const auto& c : cases) {
        std::string path = dir / c.name;
        const seen_t* s = reports.last_for(path);
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->action, c.action) << c.name;
        // The report gives the count as it was before the record, and 0 stands both for no value
        // and for a value of 0.
        EXPECT_EQ(s->count, c.count && *c.count ? *c.count : 0u) << c.name;
        EXPECT_EQ(shared_count(path), c.count_after) << c.name;
        EXPECT_EQ(platform::file_exists(path), c.exists_after) << c.name;
    }
}

TEST_F(Uninstall, ACountThatIsNoDwordLeavesTheFileAndTheValue)
{
    std::string path = dir.write("odd.dll", "dll");
    platform::hkey_t key = registry::reg_create_key(platform::hkey_local_machine, shared_dlls_key, nullptr);
    ASSERT_TRUE(key);
    // The text "3" with its terminator, two bytes in all. It looks like a count but is not to be
    // read as one.
    registry::reg_set_value(key, path.c_str(), platform::reg_sz, "3", 2);
    std::string wide = dir.write("wide.dll", "dll");
    // Eight bytes that hold 1. Its first four bytes alone would read as the number 1 on a
    // little-endian machine, so code that looked at neither type nor size would see a last
    // reference and remove the file.
    std::uint64_t eight = 1;
    registry::reg_set_value(key, wide.c_str(), platform::reg_binary, &eight, sizeof eight);
    registry::reg_close_key(key);
    std::string log = write_log("game.log", {del(1, path), del(2, wide)});
    EXPECT_EQ(run({log}), status_cannot_write);
    for (const auto& p : {path, wide}) {
        EXPECT_TRUE(platform::file_exists(p));
        EXPECT_EQ(reports.last_for(p)->action, action_fail);
        std::uint32_t type = 0, size = 0;
        EXPECT_TRUE(registry::reg_read_value(platform::hkey_local_machine, shared_dlls_key, p.c_str(), &type, &size));
    }
}

// Lowering 3 to 2 succeeds here and only the flush at the end fails. The failure belongs to no
// single record, so it has a report of its own after the records, with the SharedDLLs key as its
// path: one record, two reports.
TEST_F(Uninstall, CountsThatCannotBeWrittenAreAFailure)
{
    // A store that keeps changes in memory and cannot write them (a Wine
    // server holding the registry, say): the run must not end as a success.
    struct refusing : platform::RegistryForwarder {
        std::uint32_t flush_key(platform::hkey_t) override { return platform::error_busy; }
        std::string last_detail() override { return "the registry is busy"; }
    } busy;
    std::string dll = dir.write("common.dll", "dll");
    set_count(dll, 3);
    std::string log = write_log("game.log", {del(1, dll)});
    {
        // The refusing registry is in place for the run alone. The count is set before it, through
        // the ordinary service, since set_count flushes as well.
        platform::ScopedService<platform::Registry> use(busy);
        EXPECT_EQ(run({log}), status_cannot_write);
    }
    auto after = reports.of(true);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].action, action_keep);
    EXPECT_EQ(after[1].action, action_fail);
    EXPECT_EQ(after[1].path, std::string("HKEY_LOCAL_MACHINE\\") + shared_dlls_key);
    EXPECT_EQ(after[1].detail, "the shared counts lowered in this run cannot be written: the registry is busy");
}

// The count found by the second log is the one the first has just lowered. With 2 at the start,
// first.log (stamp 5) keeps the file at 1 and second.log (stamp 1) then removes it. The third log
// is left out until the dry run, so it carries no marks by then.
TEST_F(Uninstall, AFileSharedByTwoLogsGoesWithItsLastReference)
{
    std::string dll = dir.write("common.dll", "dll");
    set_count(dll, 2);
    std::string first = write_log("first.log", {del(5, dll)});
    std::string second = write_log("second.log", {del(1, dll)});
    std::string third = write_log("third.log", {del(7, dll)});
    EXPECT_EQ(run({first, second}), status_done);
    auto after = reports.of(true);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].log, first);
    EXPECT_EQ(after[0].action, action_keep);
    EXPECT_EQ(after[0].count, 2u);
    EXPECT_EQ(after[1].log, second);
    EXPECT_EQ(after[1].action, action_remove);
    EXPECT_EQ(after[1].count, 1u);
    EXPECT_FALSE(platform::file_exists(dll));
    EXPECT_EQ(shared_count(dll), std::nullopt);

    // With three references, two logs leave one. (The logs written anew:
    // the run marked their records undone.)
    dir.write("common.dll", "dll");
    set_count(dll, 3);
    reports.all.clear();
    first = write_log("first.log", {del(5, dll)});
    second = write_log("second.log", {del(1, dll)});
    EXPECT_EQ(run({first, second}), status_done);
    EXPECT_TRUE(platform::file_exists(dll));
    // From 3, the two records lead to 2 and then to 1, and the remaining reference holds the file.
    EXPECT_EQ(shared_count(dll), 1u);

    // The dry run counts down in the same way and changes nothing.
    first = write_log("first.log", {del(5, dll)});
    second = write_log("second.log", {del(1, dll)});
    set_count(dll, 2);
    reports.all.clear();
    // The dry run must remember what it would have done. third.log has stamp 7 and comes first,
    // seeing 2. first.log sees 1 and would remove the file. second.log then finds it gone, though
    // it is still on the disk.
    EXPECT_EQ(run({first, second, third}, false), status_done);
    auto before = reports.of(false);
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[0].count, 2u);
    EXPECT_EQ(before[0].action, action_keep);
    EXPECT_EQ(before[1].count, 1u);
    EXPECT_EQ(before[1].action, action_remove);
    EXPECT_EQ(before[2].action, action_nothing); // already removed by then
    EXPECT_EQ(shared_count(dll), 2u);
    EXPECT_TRUE(platform::file_exists(dll));
}

// --- a reference is given back once ---------------------------------------------------------

TEST_F(Uninstall, ASecondRunOverALogThatStaysGivesNothingBackAgain)
{
    // The installer's log does not delete itself; another product shares
    // the DLL (count 2: its reference and ours) and its data file.
    std::string dll = dir.write("common.dll", "dll");
    std::string mine = dir.write("mine.dll", "mine");
    std::string own = dir.write("readme.txt", "ours");
    set_count(dll, 2);
    set_count(mine, 1);
    std::string log = write_log("game.log", {del(1, own), del(2, dll), del(3, mine)});
    // Round 0 does the work and the later rounds find it done. Without the marks in the log, round
    // 1 would take the other product's reference from 1 and remove its file.
    for (int round = 0; round < 3; ++round) {
        reports.all.clear();
        EXPECT_EQ(run({log}), status_done) << round;
        EXPECT_TRUE(platform::file_exists(dll)) << round;
        EXPECT_EQ(shared_count(dll), 1u) << round;
        EXPECT_FALSE(platform::file_exists(mine)) << round;
        EXPECT_EQ(shared_count(mine), std::nullopt) << round;
        EXPECT_FALSE(platform::file_exists(own)) << round;
        if (round == 0)
            continue;
        // Every record says so, and nothing else happens.
        auto after = reports.of(true);
        // Three reports for three records: the marks that the first run added to the log are not
        // reported as records themselves.
        ASSERT_EQ(after.size(), 3u) << round;
        for (const auto& r : after) {
            EXPECT_EQ(r.action, action_done) << r.path;
            EXPECT_EQ(r.detail, "undone by an earlier run");
        }
    }
    // A new file of the other product under our old name is not ours.
    dir.write("readme.txt", "theirs");
    // The mark belongs to the record and not to the state of the disk, so a file that has come
    // back under the same name is not touched.
    EXPECT_EQ(run({log}), status_done);
    EXPECT_EQ(dir.read("readme.txt"), "theirs");
    // The markers are records of the log that the check reads.
    for (const auto& r : records_of(log))
        EXPECT_EQ(check_record(r).state, record_check_t::valid) << r;
}

// The first run goes b (3), common.dll (2), a (1): b is removed, the count goes from 3 to 2 and a
// is left. Only the two records that were undone are marked, so the second run has nothing but a
// to do.
TEST_F(Uninstall, WhatFailsOrIsLeftIsTriedAgainAndOnlyThat)
{
    std::string dll = dir.write("common.dll", "dll");
    std::string a = dir.write("a.txt", "a"), b = dir.write("b.txt", "b");
    set_count(dll, 3);
    std::string log = write_log("game.log", {del(1, a), del(2, dll), del(3, b)});
    reports.stop_for = a;
    EXPECT_EQ(run({log}), status_cancelled);
    EXPECT_TRUE(platform::file_exists(a));
    EXPECT_EQ(shared_count(dll), 2u);
    reports.stop_for.clear();
    reports.all.clear();
    EXPECT_EQ(run({log}), status_done);
    EXPECT_FALSE(platform::file_exists(a));
    EXPECT_EQ(shared_count(dll), 2u); // lowered once, by the first run
    EXPECT_EQ(reports.last_for(a)->action, action_remove);
    EXPECT_EQ(reports.last_for(dll)->action, action_done);
}

// Files where one file cannot be opened for writing, as when another
// program holds it open sharing only reading.
struct WriteRefusingFiles : fsutil_test::FilesForwarder {
    std::string refused;
    platform::file_ptr open(std::string_view path, std::uint32_t access, std::uint32_t share,
                            platform::disposition_t disposition, std::uint32_t attributes) override
    {
        // Only an open that asks for write access is refused, so the log can still be read. Paths
        // are compared without regard to ASCII case, as a caller may spell the path in another
        // case.
        if ((access & platform::access_write) && upper(std::string(path)) == upper(refused)) {
            // The cause is set before null is returned, as after a real open that fails, so that a
            // caller asking for the last error finds a sharing violation and not something older.
            platform::set_last_error(platform::error_sharing_violation);
            return nullptr;
        }
        return inner_.open(path, access, share, disposition, attributes);
    }
};

// Lowering a count twice would take another product's reference, so a shared file is touched only
// if the log can note that it was done. The plain file a.txt has no count and is removed all the
// same. The log's bytes stay as they were.
TEST_F(Uninstall, ALogThatCannotRecordWhatIsUndoneGivesNoCountBack)
{
    std::string dll = dir.write("common.dll", "dll");
    std::string a = dir.write("a.txt", "a");
    set_count(dll, 2);
    std::string log = write_log("game.log", {del(1, a), del(2, dll)});
    std::string bytes = dir.read("game.log");
    // Another program holds the log open for reading, sharing only reading:
    // the run can read it but not append to it.
    {
        WriteRefusingFiles refusing;
        refusing.refused = log;
        platform::ScopedService<platform::Files> use(refusing);
        EXPECT_EQ(run({log}), status_cannot_write);
    }
    EXPECT_EQ(shared_count(dll), 2u);
    EXPECT_TRUE(platform::file_exists(dll));
    EXPECT_EQ(reports.last_for(dll)->action, action_fail);
    EXPECT_FALSE(platform::file_exists(a)); // no count: a second run does it no harm
    EXPECT_EQ(dir.read("game.log"), bytes);
}

// The count shows how often a log was undone. It starts at 3, and each file that is a log lowers
// it by one however many names lead to it. If every name in the list counted, it would run out and
// the DLL would go.
TEST_F(Uninstall, ALogUnderTwoNamesIsCollectedAndRunOnce)
{
    std::string dll = dir.write("common.dll", "dll");
    set_count(dll, 3);
    std::string log = write_log("game.log", {del(1, dll)});
    std::vector<std::string> names = {dir / "GAME.LOG"};
    // A second name of the same file.
    std::string linked = dir / "linked.log";
#ifdef _WIN32
    std::filesystem::create_hard_link(log, linked);
#else
    std::filesystem::create_hard_link(testing_support::host_path(log), testing_support::host_path(linked));
#endif
    names.push_back(linked);
#ifndef _WIN32
    // On Linux the prefix's drive C: is also a folder below Z:.
    std::string c_log = write_log("c.log", {del(2, dll)});
    // write_log can only write into the test's own directory, so the log is made there, its bytes
    // are taken over into the folder that stands for drive C:, and the first copy is deleted.
    std::string c_bytes = dir.read("c.log");
    platform::files().delete_file(c_log);
    prefix.write("drive_c/Game/install.log", c_bytes);
    names.push_back("C:\\Game\\install.log");
    names.push_back(prefix / "drive_c/GAME/INSTALL.LOG");
#endif
    // Collected through dependencies under each name: once each file.
    std::vector<std::string> deps;
    std::uint64_t n = 10;
    for (const auto& name : names)
        deps.push_back(stamp(++n) + ":dependency::" + qpath(name));
    std::string top = write_log("top.log", deps);
    log_list_t list = uninstall_collect(top.c_str(), nullptr, nullptr);
    // The top log is in the list too. That makes 2 where game.log is the only other file, and 3
    // where the log on drive C: is added.
    std::vector<std::string> collected = log_list_paths(list.get());
#ifdef _WIN32
    EXPECT_EQ(collected.size(), 2u);
#else
    EXPECT_EQ(collected.size(), 3u);
#endif
    // A list that names them all runs each file once: the count goes down
    // by one per file, not per name.
    std::vector<std::string> all = {log, linked};
    all.insert(all.end(), names.begin(), names.end());
    EXPECT_EQ(run(all), status_done);
#ifdef _WIN32
    EXPECT_EQ(shared_count(dll), 2u);
#else
    // Two different files are undone here, game.log and the one on drive C:, so 3 goes to 2 and
    // then to 1.
    EXPECT_EQ(shared_count(dll), 1u);
#endif
    EXPECT_TRUE(platform::file_exists(dll));
}

#ifndef _WIN32
// An uninstall killed at random moments and started again, then run once
// more over the log that stays: the other product's files stay with their
// own count, ours go, and nothing is given back twice.
TEST_F(Uninstall, KilledAndStartedAgainGivesEveryReferenceBackOnce)
{
    // The seed is printed so that a failing run can be repeated with the same series of delays.
    // What the child has done by then still depends on the speed of the machine.
    unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    if (const char* s = std::getenv("PATCHER_KILL_SEED"))
        seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    std::printf("kill seed %u (PATCHER_KILL_SEED repeats it)\n", seed);
    std::mt19937 rng(seed);
    // The files are dealt out by i % 4, so these numbers have to keep the proportion 1 : 1 : 2.
    // Over 1600 files two remainders give 800 plain ones and the other two 400 each.
    constexpr int theirs_n = 400, ours_shared_n = 400, plain_n = 800;
    std::string kit = testing_support::host_path(testing_support::built_program("patchkit"));
    std::size_t leaked_total = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        std::string game = "r" + std::to_string(round);
        std::vector<std::string> theirs, ours_shared, plain, records;
        std::uint64_t n = 0;
        platform::hkey_t key = registry::reg_create_key(platform::hkey_local_machine, shared_dlls_key, nullptr);
        ASSERT_TRUE(key);
        // Sets a value without flushing, unlike set_count. 800 values are set in a round, and one
        // flush after the loop puts them on disk before the child process reads them.
        auto count = [&](const std::string& path, std::uint32_t c) {
            registry::reg_set_value(key, path.c_str(), platform::reg_dword, &c, sizeof c);
        };
        for (int i = 0; i < plain_n + theirs_n + ours_shared_n; ++i) {
            int kind = i % 4; // 0, 1 plain; 2 theirs; 3 ours, shared
            std::string path = dir.write(game + "/f" + std::to_string(i) + ".dat", "x");
            if (kind < 2)
                plain.push_back(path);
            else if (kind == 2)
                theirs.push_back(path), count(path, 2);
            else
                ours_shared.push_back(path), count(path, 1);
            records.push_back(del(++n, path));
        }
        platform::registry().flush_key(key);
        registry::reg_close_key(key);
        std::string log = write_log(game + ".log", records);
        std::string command = "'" + kit + "' uninstall '" + testing_support::host_path(log) + "' >/dev/null 2>&1";
        // A moment anywhere in the run (which takes some 100 ms here).
        int ms = std::uniform_int_distribution<int>(0, 300)(rng);
        // The delay is given in seconds, so 137 ms becomes 0.137000. The result is not looked at,
        // since a run that was killed and one that ended in time are both good starting points for
        // what follows.
        int rc = std::system(("timeout -s KILL " + std::to_string(ms / 1000.0) + " " + command).c_str());
        (void)rc;
        // This must hold at whatever moment the kill came: the other product's file is there, and
        // its count is 2 if our reference was not yet given back or 1 if it was. A count of 0
        // would mean its own reference was taken.
        for (const auto& p : theirs) {
            ASSERT_TRUE(platform::file_exists(p)) << "killed at " << ms << " ms: " << p;
            ASSERT_GE(shared_count(p).value_or(0), 1u) << "killed at " << ms << " ms: " << p;
        }
        // Started again, to its end; then once more.
        ASSERT_EQ(std::system(command.c_str()), 0) << "killed at " << ms << " ms";
        // Counts the references that were lost to a kill. The log notes a shared record as undone
        // before its count is lowered, so a kill in between leaves 2, and the next run passes the
        // record over. The error goes this way only: a count may stay too high but not fall too
        // low.
        std::size_t leaked = 0;
        for (const auto& p : theirs) {
            ASSERT_TRUE(platform::file_exists(p)) << p;
            std::uint32_t c = shared_count(p).value_or(0);
            ASSERT_TRUE(c == 1 || c == 2) << p << ": " << c; // 2: a kill between the log's record and the count
            leaked += c == 2;
        }
        // The same kill can hit a shared file of our own. Its record is then marked while the file
        // is still there, so it is counted as left over and not taken as a failure.
        for (const auto& p : ours_shared)
            leaked += platform::file_exists(p);
        // Plain files have no count that could be given back twice, so no allowance is made for
        // them: after the second run each one must be gone.
        for (const auto& p : plain)
            EXPECT_FALSE(platform::file_exists(p)) << p;
        // The trees are compared with the log inside them, so the third run may not even add a
        // mark to it.
        auto files_before = snapshot_tree(dir.path());
        std::string counts_before = snapshot_key(platform::hkey_local_machine, shared_dlls_key);
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(snapshot_tree(dir.path()), files_before);
        EXPECT_EQ(snapshot_key(platform::hkey_local_machine, shared_dlls_key), counts_before);
        // The total is only printed and not checked, because how many kills fall into that short
        // gap is a matter of chance.
        leaked_total += leaked;
        drop_counts_below(dir.path());
    }
    // A kill inside a commit leaves a count too many now and then, never often.
    std::printf("kill seed %u: %zu counts left too high in 20 rounds\n", seed, leaked_total);
}
#endif

// --- the merge -------------------------------------------------------------------------------

TEST_F(Uninstall, LogsAreMergedByTimeStampNewestFirst)
{
    std::vector<std::string> files;
    for (int i = 0; i < 9; ++i)
        files.push_back(dir.write("f" + std::to_string(i), "x"));
    // Stamps: A 1 4 5 8, B 2 3 7, C 6 9; f<n> has stamp n (f0 unused).
    auto rec = [&](int n) { return del(static_cast<std::uint64_t>(n), files[static_cast<std::size_t>(n) % 9]); };
    std::string a = write_log("a.log", {rec(1), rec(4), rec(5), rec(8)});
    std::string b = write_log("b.log", {rec(2), rec(3), rec(7)}, log_kind_plain);
    std::string c = write_log("c.log", {rec(6), stamp(9) + ":delete::" + qpath(files[0])});
    // At each step the newer of the two logs' last records is taken: 8 from A, 7 from B, 5 and 4
    // from A, 3 and 2 from B, then 1 from A. One log is scrambled and the other plain, which must
    // make no difference.
    EXPECT_EQ(run({a, b}), status_done);
    std::vector<std::string> want;
    for (int n : {8, 7, 5, 4, 3, 2, 1})
        want.push_back(files[static_cast<std::size_t>(n)]);
    EXPECT_EQ(reports.paths(true), want);

    // Three logs, and stamps written in capitals compare as the same digits.
    for (int i = 0; i < 9; ++i)
        dir.write("f" + std::to_string(i), "x");
    // Only the 16 characters of stamp 8 are put in capitals, not the path behind them. "D" comes
    // before "d" in ASCII, so comparing the bytes would take this stamp for older than 7 and put
    // the record in the wrong place.
    std::string upper_a = write_log("A.log", {rec(1), rec(4), rec(5), upper(rec(8).substr(0, 16)) + rec(8).substr(16)});
    b = write_log("b.log", {rec(2), rec(3), rec(7)}, log_kind_plain); // anew: the first run marked it undone
    reports.all.clear();
    // c.log was not part of the first run, so it is used again as it is, while the other two had
    // to be written anew.
    EXPECT_EQ(run({upper_a, b, c}), status_done);
    want = {files[0]};
    for (int n : {8, 7, 6, 5, 4, 3, 2, 1})
        want.push_back(files[static_cast<std::size_t>(n)]);
    EXPECT_EQ(reports.paths(true), want);
}

// All three stamps are equal. The run starts in a.log, goes backwards through it (y, then x), and
// turns to b.log only when a.log has nothing left, since an equal stamp is no reason to change
// logs.
TEST_F(Uninstall, TiesStayWithTheLogBeingProcessed)
{
    std::string x = dir.write("x", "x"), y = dir.write("y", "y"), z = dir.write("z", "z");
    std::string a = write_log("a.log", {del(5, x), del(5, y)});
    std::string b = write_log("b.log", {del(5, z)});
    EXPECT_EQ(run({a, b}), status_done);
    EXPECT_EQ(reports.paths(true), (std::vector<std::string>{y, x, z}));
}

// --- logs --------------------------------------------------------------------------------

TEST_F(Uninstall, ALogThatCannotBeOpenedIsPassedOverUntouched)
{
    std::string a = dir.write("a.txt", "a");
    std::string log = write_log("game.log", {del(1, a)});
    std::string bytes;
    ASSERT_TRUE(platform::read_whole_file(log, bytes));
    std::string other = dir.write("other.log", "not an install log at all");
    {
        // Another program writes the log right now.
        platform::file_ptr held =
            platform::files().open(log, platform::access_read_write, platform::share_none, platform::open_existing);
        ASSERT_TRUE(held);
        EXPECT_EQ(run({log, other, dir / "missing.log"}), status_cannot_write);
    }
    EXPECT_TRUE(platform::file_exists(a));
    std::string now;
    ASSERT_TRUE(platform::read_whole_file(log, now));
    EXPECT_EQ(now, bytes);
    EXPECT_EQ(dir.read("other.log"), "not an install log at all");
    auto after = reports.of(true);
    // Each log that cannot be used gives one report, in the order of the list, and its records are
    // not undone. The first is the log that is held open.
    ASSERT_EQ(after.size(), 3u);
    for (const auto& s : after)
        EXPECT_EQ(s.action, action_fail) << s.path;
    EXPECT_NE(after[0].detail.find("held by another program"), std::string::npos) << after[0].detail;
}

TEST_F(Uninstall, CollectFollowsDependenciesDepthFirst)
{
    // root -> b -> d, root -> c -> b (again) and -> root (a cycle), a missing
    // one, and a file that is no log.
    std::string d = write_log("d.log", {del(1, dir / "d")});
    std::string b = write_log("b.log", {stamp(1) + ":dependency::" + qpath(d)});
    std::string junk = dir.write("junk.log", "junk");
    // The path is needed before the log exists, because c.log names root.log to close the cycle
    // and root.log in turn names c.log.
    std::string root_log = dir / "root.log";
    std::string c = write_log("c.log", {stamp(1) + ":dependency::" + qpath(b),
                                        stamp(2) + ":dependency::" + qpath(root_log),
                                        stamp(3) + ":dependency::" + qpath(junk)});
    write_log("root.log", {stamp(1) + ":dependency::" + qpath(c),
                           stamp(2) + ":dependency::" + qpath(dir / "missing.log"),
                           stamp(3) + ":dependency::" + qpath(b)});
    // Records are visited newest first: b (with d), then c (b is collected).
    log_list_t list;
    EXPECT_EQ(install_uninstall(root_log.c_str(), &list), 0u);
    // The list is the reverse of the order of visiting, which is root, b, d, c. When c is read,
    // its references to root and b find both collected already, and junk.log is passed over, so c
    // adds only itself.
    EXPECT_EQ(log_list_paths(list.get()), (std::vector<std::string>{c, d, b, root_log}));

    // The list form as the patcher hands it back: a run over every log.
    std::string dd = dir.write("d", "d");
    // Given a path and a place for the list, the call above only collected the logs. Given the
    // list, this one undoes them, which is why the file d disappears only now.
    EXPECT_EQ(install_uninstall(list.get(), nullptr), 0u);
    EXPECT_FALSE(platform::file_exists(dd));
    EXPECT_EQ(log_list_paths(make_log_list({}).get()), std::vector<std::string>{});
}

#ifndef _WIN32
// A FIFO named as a dependency (or as the log itself) is no install log:
// it is passed over at once, not waited on for a writer. A child with an
// alarm runs it, so that a hang fails instead of stopping the suite.
TEST_F(Uninstall, AFifoNamedAsALogIsPassedOverWithoutWaiting)
{
    // In this style the child starts the test program afresh and runs this one test in it, instead
    // of going on from a copy of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // If opening the FIFO waits, the alarm ends the child by a signal and the expected exit code 0
    // is not met. Failed checks inside the child are not seen by the parent, so they are turned
    // into exit code 1.
    EXPECT_EXIT(
        {
            ::alarm(10);
            std::string fifo = dir / "fifo.log";
            ASSERT_EQ(::mkfifo(testing_support::host_path(fifo).c_str(), 0666), 0);
            std::string d = write_log("d.log", {del(1, dir / "d")});
            std::string root_log = write_log("root.log", {stamp(1) + ":dependency::" + qpath(fifo),
                                                          stamp(2) + ":dependency::" + qpath(d)});
            log_list_t list;
            EXPECT_EQ(install_uninstall(root_log.c_str(), &list), 0u);
            EXPECT_EQ(log_list_paths(list.get()), (std::vector<std::string>{d, root_log}));
            EXPECT_EQ(install_uninstall(fifo.c_str(), &list), 0u);
            EXPECT_EQ(log_list_paths(list.get()), std::vector<std::string>{});
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

// Collecting with a callback also measures: the records are reported as in a dry run. They come
// newest first, so before[0] is the registry key, before[1] the DLL with its count of 1, then
// a.txt and the directory.
TEST_F(Uninstall, TheMeasuringRunChangesNothing)
{
    std::string sub = dir / "sub";
    std::string a = dir.write("sub/a.txt", "a");
    std::string dll = dir.write("shared.dll", "dll");
    set_count(dll, 1);
    registry::reg_close_key(registry::reg_create_key(platform::hkey_current_user, "Software\\UninstallTest\\Sub", nullptr));
    std::string log = write_log("game.log", {del(1, sub), del(2, a), del(3, dll),
                                             stamp(4) + ":regdeletekey::" + q("HKEY_CURRENT_USER\\Software\\UninstallTest")});
    auto files_before = snapshot_tree(dir.path());
    auto keys_before = snapshot_key(platform::hkey_current_user, "Software\\UninstallTest");
    log_list_t list = uninstall_collect(log.c_str(), reports_t::callback, &reports);
    EXPECT_EQ(log_list_paths(list.get()), std::vector<std::string>{log});
    EXPECT_EQ(snapshot_tree(dir.path()), files_before);
    EXPECT_EQ(snapshot_key(platform::hkey_current_user, "Software\\UninstallTest"), keys_before);
    EXPECT_EQ(shared_count(dll), 1u);
    EXPECT_TRUE(reports.of(true).empty());
    auto before = reports.of(false);
    ASSERT_EQ(before.size(), 4u);
    // The directory would be empty by the time it comes: its file goes first.
    for (const auto& s : before)
        EXPECT_EQ(s.action, action_remove) << s.path << ": " << s.detail;
    EXPECT_EQ(before[1].count, 1u);
    registry::reg_delete_tree(platform::hkey_current_user, "Software\\UninstallTest");
}

// --- registry records ---------------------------------------------------------------------

TEST_F(Uninstall, RegistryKeysAndValues)
{
    const char* base = "Software\\UninstallTest";
    // Makes a key with the keys above it and closes the handle at once, as an open handle could
    // get in the way of deleting the key.
    auto make = [&](const char* path) {
        registry::reg_close_key(registry::reg_create_key(platform::hkey_current_user, path, nullptr));
    };
    make("Software\\UninstallTest\\Tree\\A\\B");
    make("Software\\UninstallTest\\Tree\\C");
    make("Software\\UninstallTest\\Abbrev");
    make("Software\\UninstallTest\\Stays");
    platform::hkey_t k = registry::reg_create_key(platform::hkey_current_user, "Software\\UninstallTest\\Values", nullptr);
    registry::reg_set_value(k, "Gone", platform::reg_sz, "x", 2);
    registry::reg_set_value(k, "Kept", platform::reg_sz, "y", 2);
    registry::reg_close_key(k);

    std::string log = write_log(
        "game.log", {
                        stamp(1) + ":regdeletekey::" + q("HKEY_CURRENT_USER\\Software\\UninstallTest\\Tree"),
                        stamp(2) + ":regdeletekey::" + q("hkey_current_u\\Software\\UninstallTest\\Abbrev"),
                        stamp(3) + ":regdeletekey::" + q("HKCU\\Software\\UninstallTest\\Stays"),
                        stamp(4) + ":regdeletekey::" + q("\\Software\\UninstallTest\\Stays"),
                        stamp(5) + ":regdeletekey::" + q("HKEY_CURRENT_USER"),
                        stamp(6) + ":regdeletekey::" + q("HKEY_CURRENT_USER\\Software\\UninstallTest\\Missing"),
                        stamp(7) + ":regdeletevalue::" + q("HKEY_CURRENT_USER\\Software\\UninstallTest\\Values") +
                            ":" + q("Gone"),
                        stamp(8) + ":regdeletevalue::" + q("HKEY_CURRENT_USER\\Software\\UninstallTest\\Values") +
                            ":" + q("Missing"),
                        stamp(9) + ":regdeletevalue::" + q("HKEY_CURRENT_USER\\Software\\UninstallTest\\Nokey") +
                            ":" + q("Gone"),
                    });
    // Three of the nine records fail and give the run its status. The others are carried out all
    // the same, and those whose key or value is missing do no harm.
    EXPECT_EQ(run({log}), status_cannot_write);
    auto after = reports.of(true);
    ASSERT_EQ(after.size(), 9u);
    std::vector<std::uint32_t> actions;
    for (const auto& s : after)
        actions.push_back(s.action);
    // Read from stamp 9 down to 1. A missing key, value or key tree gives nothing to do. Failures
    // are the bare root (5), the path without a root (4) and HKCU (3). The root may be cut short
    // and in any case, as hkey_current_u (2) shows, and Tree (1) goes with the keys below it.
    EXPECT_EQ(actions, (std::vector<std::uint32_t>{action_nothing, action_nothing, action_remove, action_nothing,
                                                   action_fail, action_fail, action_fail, action_remove,
                                                   action_remove}));
    EXPECT_EQ(after[2].name, "Gone");
    EXPECT_FALSE(registry::reg_open_key(platform::hkey_current_user, "Software\\UninstallTest\\Tree"));
    EXPECT_FALSE(registry::reg_open_key(platform::hkey_current_user, "Software\\UninstallTest\\Abbrev"));
    platform::hkey_t stays = registry::reg_open_key(platform::hkey_current_user, "Software\\UninstallTest\\Stays");
    EXPECT_TRUE(stays);
    registry::reg_close_key(stays);
    std::uint32_t type = 0, size = 0;
    EXPECT_FALSE(registry::reg_read_value(platform::hkey_current_user, "Software\\UninstallTest\\Values", "Gone", &type,
                                          &size));
    EXPECT_TRUE(registry::reg_read_value(platform::hkey_current_user, "Software\\UninstallTest\\Values", "Kept", &type,
                                         &size));
    // The record that names only HKEY_CURRENT_USER must not have emptied that root, so the
    // Software key below it has to be there still.
    platform::hkey_t root = registry::reg_open_key(platform::hkey_current_user, "Software");
    EXPECT_TRUE(root);
    registry::reg_close_key(root);
    registry::reg_delete_tree(platform::hkey_current_user, base);
}

// --- programs ------------------------------------------------------------------------------

class UninstallRun : public Uninstall {
protected:
    void SetUp() override
    {
        Uninstall::SetUp();
        // The helper beside the test's own files: its working directory is
        // its own directory, where it writes its report.
        program = dir / ("bin\\exit_with" + std::string(exe));
        platform::files().create_directory(dir / "bin");
        ASSERT_TRUE(platform::files().copy_file(
            testing_support::built_program("tests\\platform\\platform_exit_with"), program, false));
    }
    void TearDown() override
    {
        // The limit is set through a free function and outlives the test. Left at 300 ms it would
        // cut short the programs that later tests wait for.
        set_run_wait_limit(default_run_wait_ms);
        Uninstall::TearDown();
    }
    std::string run_record(std::uint64_t n, const std::string& args, int wait, const std::string& rule,
                           const std::string& path = "")
    {
        // Eight fields, the third being empty: stamp, run, nothing, program, arguments, wait flag,
        // exit-code rule and an extra text that is handed to the callback. An empty path stands
        // for the helper that SetUp copied.
        return stamp(n) + ":run::" + qpath(path.empty() ? program : path) + ":" + q(args) + ":" +
               std::to_string(wait) + ":" + q(rule) + ":" + q("extra field");
    }
#ifdef _WIN32
    static constexpr const char* exe = ".exe";
#else
    static constexpr const char* exe = "";
#endif
    std::string program;
};

// The helper ends with the code given as its first argument and writes a report file named by the
// second. With "F:1..5,R:6", 3 fails, 6 asks for a restart and 9 matches nothing, so it counts as
// done. "100.." has no upper end, so 200 is in it.
TEST_F(UninstallRun, ExitCodesAndTheirRules)
{
    struct case_t {
        const char* code;
        const char* rule;
        std::uint32_t status;
        std::uint32_t action;
    } cases[] = {
        {"0", "", status_done, action_run},
        {"6", "R:6", status_restart, action_run},
        {"0", "R:6", status_done, action_run},
        {"3", "F:1..5,R:6", status_cannot_write, action_fail},
        {"6", "F:1..5,R:6", status_restart, action_run},
        {"9", "F:1..5,R:6", status_done, action_run},
        {"200", "F:100..", status_cannot_write, action_fail},
    };
    for (const auto& c : cases) {
        reports.all.clear();
        std::string log = write_log("run.log", {run_record(1, std::string(c.code) + " report.txt", 1, c.rule)});
        run({log});
        auto after = reports.of(true);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].status, c.status) << c.code << " " << c.rule;
        EXPECT_EQ(after[0].action, c.action) << c.code << " " << c.rule;
        // rfind with position 0 asks whether the text begins this way, so whatever the engine adds
        // after the code does not matter.
        EXPECT_EQ(after[0].detail.rfind("exit code " + std::string(c.code), 0), 0u) << after[0].detail;
        EXPECT_EQ(after[0].extra, "extra field");
        EXPECT_EQ(reports.of(false)[0].extra, "extra field");
        EXPECT_TRUE(platform::file_exists(dir / "bin\\report.txt"));
    }
    // Measuring runs nothing and hands over no eighth field.
    reports.all.clear();
    ASSERT_TRUE(platform::files().delete_file(dir / "bin\\report.txt"));
    run({write_log("run.log", {run_record(1, "6 report.txt", 1, "R:6")})}, false);
    EXPECT_EQ(reports.of(false).at(0).extra, "(none)");
    EXPECT_EQ(reports.of(false).at(0).action, action_run);
    EXPECT_FALSE(platform::file_exists(dir / "bin\\report.txt"));
#ifdef _WIN32
    // Checked on Windows only, because elsewhere an exit code keeps just its low 8 bits: 3010
    // would arrive as 194 and the rule would not match.
    reports.all.clear();
    run({write_log("run.log", {run_record(1, "3010", 1, "R:3010")})});
    EXPECT_EQ(reports.of(true).at(0).status, status_restart);
#endif
}

// The arguments reach the program without a shell. The quotes join "two words" into one argument,
// while &&, >, ; and $(y) arrive as plain text. Had a shell read the line, the marker file would
// exist.
TEST_F(UninstallRun, TheProgramGetsItsArgumentsAndItsDirectory)
{
    std::string marker = dir / "injected";
    std::string args = "0 report.txt \"two words\" && echo >" + marker + " ; touch x | $(y)";
    std::string log = write_log("run.log", {run_record(1, args, 1, "")});
    EXPECT_EQ(run({log}), status_done);
    EXPECT_EQ(dir.read("bin/report.txt"),
              dir / "bin" + "\nreport.txt\ntwo words\n&&\necho\n>" + marker + "\n;\ntouch\nx\n|\n$(y)\n");
    EXPECT_FALSE(platform::file_exists(marker));
    EXPECT_EQ(reports.of(true).at(0).name, args);
}

// The helper stays for 1500 ms and the run must be back within 1400, so it cannot have waited. The
// rule F:0 would make the exit code 0 a failure, but with no waiting there is no code to judge,
// and the record counts as done.
TEST_F(UninstallRun, WithoutTheWaitFlagTheUninstallGoesOn)
{
    std::string log = write_log("run.log", {run_record(1, "0 report.txt 1500", 0, "F:0")});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run({log}), status_done);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
    auto after = reports.of(true);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].action, action_run);
    EXPECT_EQ(after[0].extra, "(none)");
    // Let it end before its directory goes.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!platform::file_exists(dir / "bin\\report.txt") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Longer than the 1500 ms the helper was told to stay, counted from the time its report was
    // seen, so that it has left the directory before the fixture removes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
}

// The reports begin with the newest record: the abnormal end (4), the name without a path (3), the
// missing program (2) and the one that hangs (1). None of them keeps the next from being tried.
TEST_F(UninstallRun, ProgramsThatFailGiveAStatusNotAHang)
{
    set_run_wait_limit(300);
    std::string log = write_log("run.log", {
                                               run_record(1, "0 - 2000", 1, ""),          // hangs past the bound
                                               run_record(2, "0", 1, "", dir / "no.exe"), // missing
                                               run_record(3, "0", 1, "", "noslash.exe"),  // no path
                                               run_record(4, "abort", 1, ""),             // ends abnormally
                                           });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run({log}), status_cannot_write);
    auto after = reports.of(true);
    ASSERT_EQ(after.size(), 4u);
#ifndef _WIN32
    EXPECT_EQ(after[0].action, action_fail);
    EXPECT_EQ(after[0].detail, "ended by signal 6 (SIGABRT)");
#endif
    EXPECT_EQ(after[1].action, action_fail);
    EXPECT_EQ(after[1].detail, "not a full program path");
    EXPECT_EQ(after[2].action, action_fail);
    // A missing program has the status of a missing source but is a failure, unlike a missing file
    // in a delete record: a file that is gone needs no more work, while a program that cannot run
    // leaves its work undone.
    EXPECT_EQ(after[2].status, status_no_source);
    EXPECT_EQ(after[3].action, action_fail);
    EXPECT_NE(after[3].detail.find("did not end within"), std::string::npos) << after[3].detail;
    // Below the 2000 ms the hanging helper stays, so the limit of 300 ms must have ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000)); // the hanging one ends
}

// The letters F and R may be in either case. 0xFFFFFFFF also counts as -1, so it falls into
// "..-1", and 0xC0000005 matches when written as 3221225477. A code that matches no clause is
// done, and so is a clause without a number or with one too large to hold. In "S:1,F:1" the first
// clause takes code 1, and the second is not looked at.
TEST(ExitCodeRule, ClausesNumbersAndRanges)
{
    struct case_t {
        const char* rule;
        std::uint32_t code;
        std::uint32_t result;
    } cases[] = {
        {"R:3010", 3010, status_restart},
        {"R:3010", 0, status_done},
        {"", 5, status_done},
        {"F:1..5,R:6", 1, status_cannot_write},
        {"F:1..5,R:6", 5, status_cannot_write},
        {"F:1..5,R:6", 6, status_restart},
        {"F:1..5,R:6", 7, status_done},
        {"F:1..5,R:6", 0, status_done},
        {"f:..-1", 0xFFFFFFFFu, status_cannot_write}, // codes compare as signed and unsigned
        {"F:3221225477", 0xC0000005u, status_cannot_write},
        {"r:100...", 250, status_restart},
        {"F:..", 12345, status_cannot_write},
        {"S:1,F:1", 1, status_done}, // the first clause that matches decides
        {"F:", 0, status_done},      // no number matches nothing
        {"F", 0, status_done},
        {"F:99999999999999999999", 5, status_done},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exit_code_rule(c.rule, c.code), c.result) << c.rule << " " << c.code;
}

// A program that never ends, through a fake process service.
TEST_F(Uninstall, ProgramsComeFromTheProcessService)
{
    // wait reports a timeout at once, so the test covers a program that does not end without
    // losing real time.
    struct fake_process : platform::Process {
        platform::process_wait_t wait(std::uint32_t) override { return platform::process_timeout; }
        bool exit_code(std::uint32_t&) override { return false; }
    };
    // Keeps what the engine would have started. A null command line is stored as "(none)", apart
    // from an empty one.
    struct fake_processes : platform::ProcessesForwarder {
        std::vector<std::string> lines, dirs;
        platform::process_ptr start(std::string_view program, const std::string* line, std::string_view d) override
        {
            lines.push_back(line ? *line : "(none)");
            dirs.emplace_back(d);
            return std::make_unique<fake_process>();
        }
    } fake;
    platform::ScopedService<platform::Processes> use(fake);
    std::string tool = dir.write("tool.exe", "MZ");
    std::string log = write_log("run.log", {
                                               stamp(1) + ":run::" + qpath(tool) + ":" + q("") + ":1:" + q("") + ":" + q(""),
                                               stamp(2) + ":run::" + qpath(tool) + ":" + q("/x \"y z\"") + ":1:" + q("") + ":" + q(""),
                                           });
    set_run_wait_limit(50);
    run({log});
    ASSERT_EQ(fake.lines.size(), 2u);
    // The record with stamp 2 comes first. With arguments, the command line is the program's path
    // in quotes followed by the arguments as they are. A record with empty arguments passes no
    // command line.
    EXPECT_EQ(fake.lines[0], "\"" + tool + "\" /x \"y z\"");
    EXPECT_EQ(fake.lines[1], "(none)");
    EXPECT_EQ(fake.dirs[0], dir.path());
    // This test does not use the UninstallRun fixture, whose TearDown resets the limit, so it has
    // to do so itself.
    set_run_wait_limit(default_run_wait_ms);
}

// --- files in use -----------------------------------------------------------------------------

TEST_F(Uninstall, AFileInUseIsDeletedAtTheRestart)
{
    std::string held_file = dir.write("game\\GAME.EXE", std::string(100, 'g'));
    std::string game = dir / "game";
    std::string log = write_log("game.log", {del(1, game), del(2, held_file)});
    HeldOpen held(dir, held_file);
    ASSERT_TRUE(held.ready());

    // The dry run foresees it.
    EXPECT_EQ(run({log}, false), status_restart);
    auto before = reports.of(false);
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].action, action_defer);
    EXPECT_EQ(before[0].status, status_restart);
    EXPECT_EQ(before[1].action, action_defer); // its directory is not empty by then
    EXPECT_TRUE(platform::pending_renames().empty());

    reports.all.clear();
    EXPECT_EQ(run({log}), status_restart);
    auto after = reports.of(true);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].action, action_defer);
    EXPECT_EQ(after[1].action, action_defer);
    EXPECT_TRUE(platform::file_exists(held_file));
    auto ops = platform::pending_renames();
    // An empty target means a deletion. The list is worked through in order at the restart, so the
    // file must stand before its directory, or the directory would not be empty when its turn
    // comes.
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].from, held_file);
    EXPECT_EQ(ops[0].to, "");
    EXPECT_EQ(ops[1].from, game);

    std::string out;
    // A program of its own reads the list, which shows that the entries were stored where other
    // processes find them.
    ASSERT_EQ(testing_support::run_program(testing_support::built_program("patchkit"), "pending list", &out), 0);
    EXPECT_NE(out.find("delete " + held_file), std::string::npos) << out;
    EXPECT_NE(out.find("delete " + game), std::string::npos) << out;

    // The restart: the file, then its directory.
    held.release();
    EXPECT_TRUE(platform::apply_pending_renames().empty());
    EXPECT_FALSE(platform::directory_exists(game));
}

#ifndef _WIN32
// One link leads to a directory and one to a read-only file, both outside the tree. Emptying the
// directory or clearing the attribute through the link would change something that does not belong
// to the product. invalid_attributes shows that the links themselves are gone.
TEST_F(Uninstall, LinksAreRemovedAsLinks)
{
    testing_support::OutsideTree outside;
    std::string to_dir = dir / "linked-dir";
    std::string to_file = dir / "linked-file";
    ASSERT_TRUE(testing_support::make_link(to_dir, outside.directory()));
    ASSERT_TRUE(testing_support::make_link(to_file, outside.readonly_file()));
    std::string log = write_log("game.log", {del(1, to_dir), del(2, to_file)});
    EXPECT_EQ(run({log}, false), status_done);
    for (const auto& s : reports.of(false))
        EXPECT_EQ(s.action, action_remove) << s.path;
    EXPECT_EQ(run({log}), status_done);
    EXPECT_EQ(outside.changes(), "");
    EXPECT_EQ(platform::files().get_attributes(to_dir), platform::invalid_attributes);
    EXPECT_EQ(platform::files().get_attributes(to_file), platform::invalid_attributes);
}
#endif

// --- setup's use: a scratch log that the engine made ------------------------------------------

TEST_F(Uninstall, SetupsScratchLogLeavesNothingBehind)
{
    dir.write("src/ldl/language.ldl", "switch {}");
    dir.write("src/ldl/english.ldl", "global_strings {}");
    dir.write("src/ldl/more/extra.ldl", "x");
    std::string scratch = dir / "Temp\\ptch1234";
    std::string log = scratch + "\\patch.log";
    std::optional<std::uint32_t> dir_count_before = shared_count(dir.path());
    auto before = snapshot_tree(dir.path());
    {
        // The block ends the context, and with it the engine's use of the log, before the
        // uninstall opens it.
        context_ptr c = make(log.c_str());
        ASSERT_TRUE(c);
        install_set_option(c.get(), option_source_directory, option_text((dir / "src").c_str()));
        EXPECT_EQ(install_copy(c.get(), "ldl\\*", (scratch + "\\ldl").c_str(), copy_recurse), status_done);
    }
    ASSERT_TRUE(platform::file_exists(scratch + "\\ldl\\more\\extra.ldl"));
    ASSERT_TRUE(shared_count(scratch));

    log_list_t list;
    install_uninstall(log.c_str(), &list);
    EXPECT_EQ(log_list_paths(list.get()), std::vector<std::string>{log});
    // Measured first, as support staff would look at it.
    uninstall_run(list.get(), reports_t::callback, &reports, false);
    // Directories that the engine made have only the log's reference and go. A directory that was
    // there before has one more, so it is kept.
    for (const auto& s : reports.of(false))
        EXPECT_EQ(s.action, s.count > 1 ? action_keep : action_remove) << s.path << ": " << s.detail;
    EXPECT_EQ(install_uninstall(list.get(), nullptr), status_done);

    EXPECT_FALSE(platform::directory_exists(dir / "Temp"));
    EXPECT_EQ(snapshot_tree(dir.path()), before);
    // The counts of the directories made for the log are gone; one that
    // existed keeps the reference the registration assumed for its owner.
    EXPECT_EQ(shared_count(scratch), std::nullopt);
    EXPECT_EQ(shared_count(dir / "Temp"), std::nullopt);
    // A directory that had no count ends at 1, and one that had a count returns to it. Only the
    // reference taken for this log is given back.
    EXPECT_EQ(shared_count(dir.path()), dir_count_before ? dir_count_before : 1u);

    // The log went after everything it recorded and before its directories.
    std::vector<std::string> order;
    // The order is taken from the dry run, because the run that removed everything had no
    // callback.
    for (const auto& s : reports.of(false))
        order.push_back(s.path);
    // Gives the place of a path in that order. A path that was not reported gets the length of the
    // list, as if it came after all the others.
    auto at = [&](const std::string& p) { return std::find(order.begin(), order.end(), p) - order.begin(); };
    EXPECT_GT(at(log), at(scratch + "\\ldl\\more\\extra.ldl"));
    EXPECT_GT(at(log), at(scratch + "\\ldl"));
    // The log lies in the scratch directory itself, so that directory cannot be empty before the
    // log is deleted.
    EXPECT_LT(at(log), at(scratch));
    EXPECT_LT(at(scratch), at(dir / "Temp"));
}

} // namespace

// --- patchkit uninstall -----------------------------------------------------------------------

namespace {

// Runs the built patchkit as a separate process, so these tests check its output and exit codes
// along with what it did. The counts reach it through the flush in set_count.
class PatchkitUninstall : public Uninstall {
protected:
    int kit(const std::string& args, std::string& out)
    {
        return testing_support::run_program(testing_support::built_program("patchkit"), args, &out);
    }
    // One path argument, as the program receives it.
    static std::string arg(const std::string& path) { return "\"" + path + "\""; }
    // Splits at each line feed and adds no empty line for the one that ends the text: "a\nb\n"
    // gives a and b. A last line without a line feed is kept.
    static std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            out.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }
};

// redist.log is listed first, as collected logs go in front of the one that names them. The cut
// record is told when the log is read. Then the two logs are merged by stamp: 6, 5, 4, 3 from
// game.log, 2 from redist.log and 1 from game.log.
TEST_F(PatchkitUninstall, TheDryRunSaysWhatWouldHappenRecordByRecord)
{
    std::string sub = dir / "sub";
    std::string a = dir.write("sub/a.txt", "a");
    std::string dll = dir.write("common.dll", "dll");
    set_count(dll, 3);
    std::string redist_file = dir.write("redist.dat", "r");
    std::string redist = write_log("redist.log", {del(2, redist_file)});
    std::string log = write_log("game.log", {del(1, sub), stamp(3) + ":dependency::" + qpath(redist), del(4, a),
                                             del(5, dll), del(6, dir / "never.txt"),
                                             stamp(7) + ":delete::\"" + escape_log_path(a)});
    auto files_before = snapshot_tree(dir.path());
    std::string out;
    EXPECT_EQ(kit("uninstall " + arg(log) + " --dry-run", out), 0) << out;
    EXPECT_EQ(snapshot_tree(dir.path()), files_before);
    EXPECT_EQ(shared_count(dll), 3u);
    auto l = lines(out);
    // Two lines for the logs, one for the cut record, six for the records and one for the sum. The
    // sum speaks of 5 records, as the dependency is shown but not counted: 3 to remove, 1 to keep
    // and 1 missing.
    ASSERT_EQ(l.size(), 10u) << out;
    EXPECT_EQ(l[0], "log " + redist);
    EXPECT_EQ(l[1], "log " + log);
    EXPECT_EQ(l[2].rfind("ignore    record          ", 0), 0u) << l[2];
    EXPECT_EQ(l[3], "missing   delete          " + dir / "never.txt");
    EXPECT_EQ(l[4], "keep      delete          " + dll + "  (shared: count 3 -> 2, stays for its other users)");
    EXPECT_EQ(l[5], "remove    delete          " + a);
    EXPECT_EQ(l[6], "log       dependency      " + redist + "  (another install log, undone in this run)");
    EXPECT_EQ(l[7], "remove    delete          " + redist_file);
    EXPECT_EQ(l[8], "remove    delete          " + sub + "  (empty directory)");
    EXPECT_EQ(l[9], "5 records: 3 to remove, 1 to keep (shared), 0 for the next restart, 1 missing, 0 programs to "
                    "run, 0 cannot be undone; 1 records cut short or unreadable, passed over");

    // The real run gives the same lines in the same order, with the action told as done: keep
    // becomes kept and remove becomes removed.
    EXPECT_EQ(kit("uninstall " + arg(log), out), 0) << out;
    l = lines(out);
    ASSERT_EQ(l.size(), 10u) << out;
    EXPECT_EQ(l[4], "kept      delete          " + dll + "  (shared: count 3 -> 2, stays for its other users)");
    EXPECT_EQ(l[5], "removed   delete          " + a);
    EXPECT_EQ(l[8], "removed   delete          " + sub + "  (empty directory)");
    EXPECT_FALSE(platform::directory_exists(sub));
    EXPECT_FALSE(platform::file_exists(redist_file));
    EXPECT_EQ(shared_count(dll), 2u);
}

TEST_F(PatchkitUninstall, FailuresAndFilesInUse)
{
    std::string game = dir.write("GAME.EXE", "game");
    std::string log = write_log("game.log", {del(1, game)});
    HeldOpen held(dir, game);
    ASSERT_TRUE(held.ready());
    std::string out;
    // Exit code 0, since a file in use is not a failure. The same holds for the real run, which
    // adds a line about the restart.
    EXPECT_EQ(kit("uninstall " + arg(log) + " --dry-run", out), 0) << out;
    EXPECT_NE(out.find("defer     delete          " + game + "  (in use: removed at the next restart)"),
              std::string::npos)
        << out;
    EXPECT_EQ(kit("uninstall " + arg(log), out), 0) << out;
    EXPECT_NE(out.find("deferred  delete          " + game), std::string::npos) << out;
    EXPECT_NE(out.find("a restart completes the uninstall"), std::string::npos) << out;
    EXPECT_EQ(kit("pending list", out), 0);
    // One entry only: the real run registered the file once, and the dry run before it added
    // nothing.
    EXPECT_EQ(out, "delete " + game + "\n");
    // Let go before the test ends, so that TearDown can carry out the pending deletion.
    held.release();

    // A record that cannot be undone makes the exit code 1.
    std::string bad = write_log("bad.log", {stamp(1) + ":regdeletekey::" + q("HKLM\\Software\\X")});
    EXPECT_EQ(kit("uninstall " + arg(bad), out), 1) << out;
    EXPECT_NE(out.find("FAILED    regdeletekey    HKLM\\Software\\X  (the key path starts with no registry root)"),
              std::string::npos)
        << out;

    // A log that is not there, or is no log: said, and exit 1.
    EXPECT_EQ(kit("uninstall " + arg(dir / "missing.log"), out), 1);
    EXPECT_NE(out.find("not found"), std::string::npos) << out;
    std::string junk = dir.write("junk.log", "junk");
    EXPECT_EQ(kit("uninstall " + arg(junk), out), 1);
    EXPECT_NE(out.find("not an install log"), std::string::npos) << out;
    EXPECT_EQ(dir.read("junk.log"), "junk");
    // Exit code 2 is for a command line that cannot be used, such as no log at all or a value for
    // --wait that is no number. It is kept apart from 1, which means that something could not be
    // undone.
    EXPECT_EQ(kit("uninstall", out), 2);
    EXPECT_EQ(kit("uninstall " + arg(log) + " --wait x", out), 2);
}

} // namespace
