// Whole runs of the built patcher through its patch job, on both builds: a
// product in a directory of the test's own, found by that directory on the
// command line (a dropped folder), and a payload made here. Natively the
// questions are answered on the terminal; under Wine the Windows patcher's
// boxes are read and answered through the window system. What is looked at
// afterwards: the files, the version file, the install log the job made,
// the operations waiting for the restart.
#include "certificate_table.h"
#include "driver/driver.h"
#include "platform/pending_renames.h"
#include "file_fakes.h"
#include "archive_fixture.h"
#include "install/install.h"
#include "install_fixture.h"
#include "process/process.h"
#include "run_patcher.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using testing_support::TempDir;
using tree_t = std::map<std::string, std::string>;

namespace {

const tree_t installed = {{"a.dat", "old a"}, {"b.dat", "old b, to survive"}, {"c.dat", "old c"}};
const tree_t patch_files = {{"a.dat", "new a"}, {"b.dat", "new b"}, {"c.dat", "new c"}, {"d.dat", "new d"}};
const char* const welcome = "Patch the product?";
const char* const successful = "Patched.";
const char* const unsuccessful = "Not patched.";
const char* const safe_warning = "Stop? Nothing has been changed yet.";
const char* const mishmash_warning = "Stop? The product would be left part patched.";
const char* const waiting_text = "Waiting for the game to end";
const char* const still_running = "The game still runs.";

std::map<std::string, std::string> texts()
{
    std::map<std::string, std::string> t;
    for (const auto& row : driver::required_texts)
        t[row.key] = row.key;
    t["szWelcome"] = welcome;
    t["szPatchSuccessful"] = successful;
    t["szPatchUnsuccessful"] = unsuccessful;
    t["szPatchCorrupt"] = "Damaged: %s";
    t["szPatchObstructed"] = "Cannot write %s";
    t["szPatchAborted"] = "Stopped";
    t["szSafeWarning"] = safe_warning;
    t["szMishmashWarning"] = mishmash_warning;
    t["szWaitToTerminate"] = waiting_text;
    t["szTerminateTrouble"] = still_running;
    t["szRestartText"] = "Restart now?";
    t["szFromVersion"] = t["szDisplayFromVersion"] = "1.00";
    t["szPatchVersion"] = t["szDisplayPatchVersion"] = "1.10";
    t["szExePath"] = "game.exe";
    t["szLogfilePath"] = "Uninstall\\prod.log";
    return t;
}

class JobRunE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifndef _WIN32
        // The operations waiting for the restart go to a registry of the test's own.
        use_prefix = std::make_unique<testing_support::ScopedEnv>("WINEPREFIX",
                                                                  testing_support::host_path(prefix.path()).c_str());
#endif
        saved = std::make_unique<install_test::SavedPendingList>();
        product = dir / "Prod";
        dir.write("Prod/game.exe", "MZ");
        dir.write("Prod/omra.inf", "[Corvexa]\r\nVersion=1.00\r\n");
        for (const auto& [name, bytes] : installed)
            dir.write("Prod/" + name, bytes);
        before = testing_support::snapshot_tree(product);
    }
    void TearDown() override
    {
        platform::apply_pending_renames(); // staged files of this test only
        saved.reset();
#ifndef _WIN32
        use_prefix.reset();
#endif
    }

    // The patcher bound with the payload (`damaged`: that entry fails its
    // checksum), in a folder of its own.
    std::string bound_patcher(const std::string& damaged = "", const std::map<std::string, std::string>& more = {},
                              const tree_t& payload = patch_files)
    {
        const std::string filecopy = "filecopy\n{\n    copy_0 { string src \"files\" string dest \"\" string recurse \"\" }\n}\n";
        std::map<std::string, std::string> t = texts();
        for (const auto& [key, value] : more)
            t[key] = value;
        std::vector<archive_test::zip_entry> entries = e2e::script_entries(e2e::language_file(t, filecopy));
        for (const auto& [name, bytes] : payload)
            entries.push_back({"files/" + name, bytes});
        std::string zip = dir.write("payload" + std::to_string(++count) + ".zip", archive_test::build_zip(entries));
        std::string exe = dir / ("patch" + std::to_string(count) + "\\patch.exe");
        platform::files().create_directory(dir / ("patch" + std::to_string(count)));
        std::string out;
        EXPECT_EQ(e2e::bind_patcher(zip, exe, &out), 0) << out;
        if (!damaged.empty())
            damage(exe, "files/" + damaged);
        return exe;
    }
    // Gives the entry a checksum its data does not match, in its local
    // header and its central record, as a flipped bit would (the binding
    // tool refuses to bind a damaged archive, so the bound file is changed).
    static void damage(const std::string& exe, const std::string& name)
    {
        std::string bytes;
        ASSERT_TRUE(platform::read_whole_file(exe, bytes));
        int changed = 0;
        for (std::size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
            // The local header's CRC-32 at 14, the central record's at 16.
            std::size_t crc = at >= 30 && bytes.compare(at - 30, 4, "PK\x03\x04") == 0   ? at - 30 + 14
                              : at >= 46 && bytes.compare(at - 46, 4, "PK\x01\x02") == 0 ? at - 46 + 16
                                                                                           : std::string::npos;
            if (crc != std::string::npos) {
                bytes[crc] = static_cast<char>(bytes[crc] ^ 1);
                ++changed;
            }
        }
        ASSERT_EQ(changed, 2);
        ASSERT_TRUE(platform::write_whole_file(exe, bytes));
    }
    // What the restart would do, as the support tool lists and does it (the
    // patcher's process wrote the list, which this one may hold an older
    // copy of).
    static std::string patchkit(const std::string& arguments)
    {
        std::string out;
        EXPECT_EQ(testing_support::run_program(testing_support::built_program("patchkit"), arguments, &out), 0) << out;
        return out;
    }
    e2e::outcome_t run(const std::string& exe, int answer = platform::id_yes, bool drop_folder = true)
    {
        e2e::drive_t drive;
        drive.welcome_answer = answer;
        return run(exe, drive, drop_folder);
    }
    e2e::outcome_t run(const std::string& exe, const e2e::drive_t& drive, bool drop_folder = true,
                       const std::string& options = "")
    {
#ifdef _WIN32
        std::string dropped = "\"" + product + "\"";
#else
        std::string dropped = e2e::shell_quote(product);
#endif
        std::string arguments = options;
        if (drop_folder)
            arguments += (arguments.empty() ? "" : " ") + dropped;
        return e2e::run_patcher(exe, arguments, dir.path(), drive);
    }
    tree_t files() const { return testing_support::snapshot_tree(product); }
    // The product as `tree` (a snapshot) has it, and nothing else.
    void restore(const tree_t& tree)
    {
        testing_support::remove_tree(product);
        platform::files().create_directory(product);
        for (const auto& [name, bytes] : tree) {
            if (!name.empty() && name.back() == '\\')
                platform::files().create_directory(product + "\\" + name.substr(0, name.size() - 1));
            else
                dir.write("Prod\\" + name, bytes);
        }
    }
    std::vector<std::string> log_records() const
    {
        std::vector<std::string> out;
        platform::file_ptr f = platform::files().open(product + "\\Uninstall\\prod.log", platform::access_read,
                                                      platform::share_read, platform::open_existing);
        if (f)
            install::read_log_records(*f, install::log_identifier_size, install::log_identifier_kind(*f), out);
        return out;
    }
    bool logged(const std::string& name) const
    {
        for (const auto& r : log_records())
            if (r.find(install::escape_log_path(product + "\\" + name)) != std::string::npos)
                return true;
        return false;
    }

    TempDir prefix, dir;
#ifndef _WIN32
    std::unique_ptr<testing_support::ScopedEnv> use_prefix;
#endif
    std::unique_ptr<install_test::SavedPendingList> saved;
    std::string product;
    tree_t before;
    int count = 0;
};

TEST_F(JobRunE2E, ThePatchIsAppliedAndRecorded)
{
    e2e::outcome_t r = run(bound_patcher());
    EXPECT_EQ(r.exit_code, 1) << r.said;
    EXPECT_NE(r.said.find(welcome), std::string::npos) << r.said;
    EXPECT_NE(r.said.find(successful), std::string::npos) << r.said;
    tree_t now = files();
    for (const auto& [name, bytes] : patch_files)
        EXPECT_EQ(now[name], bytes) << name;
    EXPECT_NE(now["omra.inf"].find("Version=1.10"), std::string::npos) << now["omra.inf"];
    // The product had no log: the job made one, with what it created.
    EXPECT_TRUE(logged("d.dat"));
    EXPECT_TRUE(logged("omra.inf"));
    EXPECT_FALSE(logged("a.dat"));
}

// A patcher signed after binding has its certificate table after the
// archive: the walk stops at the archive's end record and never reads it.
TEST_F(JobRunE2E, APatcherWithACertificateTableAfterItsArchivePatches)
{
    std::string exe = bound_patcher(), bytes;
    ASSERT_TRUE(platform::read_whole_file(exe, bytes));
    std::uint32_t offset = driver::find_bound_archive(exe, driver::bound_read);
    ASSERT_NE(offset, 0u);
    testing_support::append_certificate_table(bytes, 4096);
    ASSERT_TRUE(platform::write_whole_file(exe, bytes));
    ASSERT_EQ(driver::find_bound_archive(exe, driver::bound_read), offset);
    e2e::outcome_t r = run(exe);
    EXPECT_EQ(r.exit_code, 1) << r.said;
    EXPECT_NE(r.said.find(successful), std::string::npos) << r.said;
    tree_t now = files();
    for (const auto& [name, bytes] : patch_files)
        EXPECT_EQ(now[name], bytes) << name;
    EXPECT_NE(now["omra.inf"].find("Version=1.10"), std::string::npos) << now["omra.inf"];
}

// A run that stops, before the performing pass or half way through it,
// leaves the product as it was: every file's bytes, size, times and
// attributes, no install log (none stood before) and no folder of it, no
// set-aside file and no journal.
TEST_F(JobRunE2E, ARunThatStopsLeavesEveryFileWhole)
{
    struct case_t {
        const char* what;
        std::string damaged;       // an entry that fails its checksum
        std::string in_the_way;    // a folder standing where this file goes
        int answer;
        int exit_code;
        std::string said;
    };
    const case_t cases[] = {
        {"welcome declined", "", "", platform::id_no, 7, welcome},
        {"a target in the way", "", "c.dat", platform::id_yes, 0, "Cannot write " + product + "\\c.dat"},
        {"a damaged entry after a file was replaced", "b.dat", "", platform::id_yes, 0, "Damaged: b.dat"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        if (!k.in_the_way.empty()) {
            ASSERT_TRUE(platform::files().delete_file(product + "\\" + k.in_the_way));
            dir.write("Prod/" + k.in_the_way + "/keep.txt", "kept");
        }
        testing_support::tree_state_t start = testing_support::snapshot_state(product);
        e2e::outcome_t r = run(bound_patcher(k.damaged), k.answer);
        EXPECT_EQ(r.exit_code, k.exit_code) << r.said;
        EXPECT_NE(r.said.find(k.said), std::string::npos) << r.said;
        EXPECT_EQ(r.said.find(successful), std::string::npos) << r.said;
        EXPECT_EQ(testing_support::state_difference(start, testing_support::snapshot_state(product)), "");
        if (!k.in_the_way.empty()) {
            testing_support::remove_tree(product + "\\" + k.in_the_way);
            dir.write("Prod/" + k.in_the_way, installed.at(k.in_the_way));
        }
    }
}

// A fatal error late in the performing pass, after other files were
// replaced: a target that the measuring pass found writable and that is a
// folder by the time the performing pass comes to it (made while the
// measuring pass holds on a Cancel answered No), and the archive's last
// entry damaged. The run ends with its message and exit code as without a
// rollback, and the product is exactly as it was when the performing pass
// began: each file's bytes, size, times and attributes.
TEST_F(JobRunE2E, AFatalErrorLateInThePerformingPassLeavesTheExactOldState)
{
    struct case_t {
        const char* what;
        std::string damaged;
        std::string made_a_folder; // between the passes
        std::string said;
    };
    const case_t cases[] = {
        {"a target made a folder between the passes", "", "c.dat", "Cannot write " + product + "\\c.dat"},
        {"the last entry damaged", "d.dat", "", "Damaged: d.dat"},
    };
    const tree_t start = files();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        restore(start);
        testing_support::tree_state_t old = testing_support::snapshot_state(product);
        e2e::drive_t drive;
        if (!k.made_a_folder.empty()) {
            drive.cancel_answers = {platform::id_no};
            drive.while_asked = [&](const std::string&) {
                const std::string target = product + "\\" + k.made_a_folder;
                platform::files().delete_file(target);
                dir.write("Prod/" + k.made_a_folder + "/keep.txt", "kept");
                // The state before the run, with this change (the run has
                // begun its journal and its log by now).
                testing_support::tree_state_t now = testing_support::snapshot_state(product);
                old.erase(k.made_a_folder);
                for (const std::string& name : {k.made_a_folder + "\\", k.made_a_folder + "\\keep.txt"})
                    old[name] = now[name];
            };
        }
        e2e::outcome_t r = run(bound_patcher(k.damaged, {{"szCancel", "Cancel"}}), drive);
        EXPECT_EQ(r.exit_code, 0) << r.said;
        EXPECT_NE(r.said.find(k.said), std::string::npos) << r.said;
        EXPECT_NE(r.said.find(unsuccessful), std::string::npos) << r.said;
        if (!k.made_a_folder.empty()) {
            EXPECT_EQ(r.cancel_questions.size(), 1u) << r.said;
        }
        std::string journal;
        platform::read_whole_file(product + "\\patch-rollback-journal.txt", journal);
        EXPECT_EQ(testing_support::state_difference(old, testing_support::snapshot_state(product)), "") << journal;
    }
}

// Every check that stops the run, and a product that is not found: the
// script's text is shown, the exit code is the welcome's answer (1 when the
// product is already current), and nothing of the product changes.
TEST_F(JobRunE2E, AFailedCheckShowsItsTextAndChangesNothing)
{
    struct case_t {
        const char* what;
        std::string version_file;
        std::map<std::string, std::string> more;
        bool drop_folder;
        int exit_code;
        std::string said;
    };
    const case_t cases[] = {
        {"already current", "[Corvexa]\r\nVersion=1.10\r\n", {}, true, 1, "szPatchUnnecessary"},
        {"an older version", "[Corvexa]\r\nVersion=0.90\r\n", {{"szWrongPatch", "Needs %s, have below %s"}}, true, 6,
         "Needs 1.00, have below 1.00"},
        {"another platform", "[Corvexa]\r\nVersion=1.00\r\nPlatform=Mac\r\n",
         {{"szValidPlatform_0", "PC"}, {"szWrongPlatform", "Wrong platform"}}, true, 6, "Wrong platform"},
        {"another build code", "[Corvexa]\r\nVersion=1.00\r\n[Version Info]\r\nQA=B\r\n", {{"szQA_0", "A"}}, true, 6,
         "szWrongLocale"},
        {"another language", "[Corvexa]\r\nVersion=1.00\r\nLanguage=4\r\n", {{"szValidLanguage", "3"}}, true, 6,
         "szWrongLocale"},
        {"another branch", "[Corvexa]\r\nVersion=1.00\r\n[Version Info]\r\nBranch=5\r\n",
         {{"szValidBranchLow", "2"}, {"szValidBranchHigh", "3"}, {"szWrongBranch", "Wrong branch"}}, true, 6, "Wrong branch"},
        {"not installed, from 1.00", "[Corvexa]\r\nVersion=1.00\r\n", {{"szNotInstalledB", "Install %s first, then %s"}},
         false, 6, "Install 1.00 first, then 1.10"},
        {"not installed, from 0.0", "[Corvexa]\r\nVersion=1.00\r\n",
         {{"szDisplayFromVersion", "0.0"}, {"szNotInstalledA", "Install the game for %s"}}, false, 6,
         "Install the game for 1.10"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        dir.write("Prod/omra.inf", k.version_file);
        tree_t start = files();
        e2e::outcome_t r = run(bound_patcher("", k.more), platform::id_yes, k.drop_folder);
        EXPECT_EQ(r.exit_code, k.exit_code) << r.said;
        EXPECT_NE(r.said.find(k.said), std::string::npos) << r.said;
        EXPECT_EQ(r.said.find(successful), std::string::npos) << r.said;
        EXPECT_EQ(files(), start);
    }
}

TEST_F(JobRunE2E, AFileInUseIsReplacedAtTheRestart)
{
    {
        fsutil_test::HeldOpen held(dir, product + "\\b.dat");
        ASSERT_TRUE(held.ready());
        e2e::outcome_t r = run(bound_patcher());
        EXPECT_EQ(r.exit_code, 2) << r.said;
        EXPECT_NE(r.said.find(successful), std::string::npos) << r.said;
    }
    tree_t now = files();
    EXPECT_EQ(now["a.dat"], patch_files.at("a.dat"));
    EXPECT_EQ(now["b.dat"], installed.at("b.dat"));
    std::string listed = patchkit("pending list");
    EXPECT_NE(listed.find(product + "\\b.dat"), std::string::npos) << listed;
    // What the restart does completes the product.
    patchkit("pending apply");
    EXPECT_EQ(files()["b.dat"], patch_files.at("b.dat"));
}

// A patch big enough that each pass lasts a while (many small files and
// one large one, all installed in an older form), so that the status
// window's Cancel lands inside the pass it is meant for: the first press
// waits for the job to take it at its start, in the measuring pass; the
// second follows once the marker half way through has its new form, well
// inside the performing pass, with the large file and half the small ones
// still to go. Natively the passes are many times faster: more files.
#ifdef _WIN32
constexpr int many = 3000;
#else
constexpr int many = 15000;
#endif
constexpr std::size_t old_size = 1000, new_size = 1100;
constexpr std::size_t large_size = 8u << 20;

// The job copies in the payload's order, which is the names' order: in
// folders of consecutive numbers.
std::string small_name(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "many\\d%02d\\f%05d.dat", i * 16 / many, i);
    return name;
}

// A file's bytes in one form: its name, then filler.
std::string content(const std::string& form, const std::string& name, std::size_t size)
{
    std::string bytes = form + " " + name + "\n";
    bytes.resize(std::max(size, bytes.size()), form[0]);
    return bytes;
}

// What the product's folders list, read without opening a file: each name
// with its size and last write. A file the engine writes changes it.
std::map<std::string, std::pair<std::uint64_t, platform::file_time_t>> listed(const std::string& dir)
{
    std::map<std::string, std::pair<std::uint64_t, platform::file_time_t>> out;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string rel = pending.back();
        pending.pop_back();
        platform::find_data_t d;
        auto f = platform::files().find_first(dir + rel + "\\*", d);
        for (bool more = f != nullptr; more; more = f->next(d)) {
            if (d.name == "." || d.name == "..")
                continue;
            out[rel + "\\" + d.name] = {d.size, d.write_time};
            if (d.attributes & platform::attr_directory)
                pending.push_back(rel + "\\" + d.name);
        }
    }
    return out;
}

TEST_F(JobRunE2E, CancelAsksByPassAndLeavesEveryFileWhole)
{
    tree_t patch = patch_files;
    const std::string marker = small_name(many / 2);
    const std::string large = marker + ".large"; // copied right after the marker
    for (int i = 0; i < many; ++i) {
        std::string name = small_name(i);
        dir.write("Prod/" + name, content("old", name, old_size));
        patch[name] = content("new", name, new_size);
    }
    dir.write("Prod/" + large, content("old", large, large_size));
    patch[large] = content("new", large, large_size + 1);
    const tree_t start = files();
    const std::string exe = bound_patcher("", {{"szCancel", "Cancel"}}, patch);
    const std::string log = product + "\\Uninstall\\prod.log";

    struct case_t {
        const char* what;
        std::vector<int> answers; // to the Cancel questions, in order
        std::vector<std::string> asked;
        int exit_code;
        bool patched;
    };
    const int yes = platform::id_yes, no = platform::id_no;
    const case_t cases[] = {
        {"Yes in the measuring pass", {yes}, {safe_warning}, 0, false},
        // With the rollback, Cancel in the performing pass is as safe as in
        // the measuring pass, and asked as such.
        {"No, then Yes in the performing pass", {no, yes}, {safe_warning, safe_warning}, 0, false},
        {"No in either pass", {no, no}, {safe_warning, safe_warning}, 1, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        restore(start);
        const testing_support::tree_state_t start_state = testing_support::snapshot_state(product);
        e2e::drive_t drive;
        drive.cancel_answers = k.answers;
        // By its size: a file the test held open would be in use.
        drive.again_when = [&] {
            platform::find_data_t d;
            return platform::files().find_first(product + "\\" + marker, d) && d.size == new_size;
        };
        // The engine holds while a question is open: a step under way when
        // it came may end (the last write of a file, its rename), and then
        // nothing of the product changes, with the last file still to come
        // (in the measuring pass nothing changed at all), where a job going
        // on would change something between two looks or end.
        const auto at_start = listed(product);
        const std::string last = "\\" + small_name(many - 1);
        bool held = true, half_way = false;
        int asked = 0;
        drive.while_asked = [&](const std::string&) {
            bool measuring = asked++ == 0;
            auto before = listed(product);
            for (int look = 0; look < 5; ++look) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                auto now = listed(product);
                if (now == before) {
                    held = held && now[last].first == old_size && (!measuring || now == at_start);
                    // The second question came half way: the marker is new.
                    half_way = !measuring && now["\\" + marker].first == new_size;
                    return;
                }
                before = std::move(now);
            }
            held = false;
        };
        e2e::outcome_t r = run(exe, drive);
        EXPECT_EQ(r.exit_code, k.exit_code) << r.said;
        // A first question other than the safe one: the measuring pass
        // ended before the job took the press, and the payload wants more files.
        EXPECT_EQ(r.cancel_questions, k.asked) << r.said;
        EXPECT_TRUE(held);
        EXPECT_NE(r.said.find(k.patched ? successful : unsuccessful), std::string::npos) << r.said;
        EXPECT_EQ(r.said.find(k.patched ? unsuccessful : successful), std::string::npos) << r.said;
        // A confirmed Cancel is no fatal error: nothing is captioned "szPatchAborted".
        EXPECT_EQ(r.said.find("Stopped"), std::string::npos) << r.said;
        tree_t now = files();
        if (k.patched) {
            for (const auto& [name, bytes] : patch)
                EXPECT_TRUE(now[name] == bytes) << name;
            EXPECT_NE(now["omra.inf"].find("Version=1.10"), std::string::npos) << now["omra.inf"];
            continue;
        }
        // Stopped in either pass: the product as it was, each file's bytes,
        // size, times and attributes; no log (none stood before), no journal
        // and no set-aside file.
        EXPECT_EQ(testing_support::state_difference(start_state, testing_support::snapshot_state(product)), "");
        EXPECT_FALSE(platform::file_exists(log));
        if (k.answers.size() > 1) {
            EXPECT_TRUE(half_way);
        }
    }
}

// The patcher killed at random moments of a patch of many files (under
// Wine by TerminateProcess, as a crash or the task manager ends it, which
// Wine carries out with SIGKILL; natively SIGKILL), or Cancel pressed and
// confirmed at a random moment of the performing pass. After a kill,
// patchkit recover alone gives the exact old state (each file's bytes,
// size, times and attributes; no log, as none stood, no journal, nothing
// set aside), or the new one where the run had finished; from the same
// kill, a second run says that it rolled the patch back and patches. A
// confirmed Cancel leaves the exact old state by itself. The seed is
// printed; PATCHER_KILL_SEED repeats a run, PATCHER_KILL_ROUNDS sets the
// rounds (the longer variant).
TEST_F(JobRunE2E, AKillOrACancelAtARandomMomentLeavesTheExactOldState)
{
    constexpr int files_in_patch = 800;
    tree_t patch = patch_files;
    std::vector<std::string> names;
    for (int i = 0; i < files_in_patch; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "k%02d\\f%04d.dat", i * 8 / files_in_patch, i);
        names.push_back(name);
        dir.write(std::string("Prod/") + name, content("old", name, old_size));
        patch[name] = content("new", name, new_size);
    }
    const tree_t start = files();
    const std::string exe = bound_patcher("", {{"szCancel", "Cancel"}}, patch);
    const std::string journal = product + "\\patch-rollback-journal.txt";
    const std::string recover = "recover \"" + product + "\"";

    // A whole run: its span to aim in, and what a patch gives.
    auto began = std::chrono::steady_clock::now();
    e2e::outcome_t whole = run(exe);
    const int span = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
    ASSERT_EQ(whole.exit_code, 1) << whole.said;
    tree_t patched = files();
    // A run that succeeds leaves nothing of its rollback.
    for (const auto& [name, bytes] : patched)
        EXPECT_TRUE(name.find(".patch-old") == std::string::npos && name.find("patch-rollback-journal") == std::string::npos)
            << name;
    for (const auto& [name, bytes] : patch)
        EXPECT_TRUE(patched[name] == bytes) << name;
    patched.erase("Uninstall\\prod.log"); // its records carry the moment of the run
    auto is_patched = [&] {
        tree_t now = files();
        now.erase("Uninstall\\prod.log");
        return now == patched;
    };

    std::uint64_t seed = std::random_device{}();
    if (const char* s = std::getenv("PATCHER_KILL_SEED"))
        seed = std::strtoull(s, nullptr, 10);
    int rounds = 4;
    if (const char* s = std::getenv("PATCHER_KILL_ROUNDS"))
        rounds = std::atoi(s);
    std::cout << "PATCHER_KILL_SEED=" << seed << ", " << rounds << " rounds, a whole run takes " << span << " ms\n";
    std::mt19937_64 rng(seed);
    for (int round = 0; round < rounds; ++round) {
        // The later part of the span: the earlier one is mostly the start
        // and the welcome, before anything is changed.
        const int moment = std::uniform_int_distribution<int>(span / 3, span)(rng);
        SCOPED_TRACE("round " + std::to_string(round) + " at " + std::to_string(moment) + " ms");
        e2e::drive_t kill;
        kill.kill_after_ms = moment;

        restore(start);
        testing_support::tree_state_t old = testing_support::snapshot_state(product);
        e2e::outcome_t r = run(exe, kill);
        bool interrupted = platform::file_exists(journal);
        std::cout << "round " << round << ": killed at " << moment << " ms" << (r.killed ? "" : " (had ended)")
                  << (interrupted ? ", in the performing pass" : "") << "\n";
        patchkit(recover);
        if (!is_patched()) {
            EXPECT_EQ(testing_support::state_difference(old, testing_support::snapshot_state(product)), "")
                << "killed: " << r.killed << ", journal: " << interrupted;
        }

        // The same kill, then a second run.
        restore(start);
        run(exe, kill);
        // A journal of a run that succeeded has only its set-aside files left.
        std::string text;
        interrupted = platform::read_whole_file(journal, text) && text.rfind("patch journal 1\n", 0) == 0 &&
                      text.find("\nstate\tdone\n") == std::string::npos;
        e2e::outcome_t second = run(exe);
        EXPECT_EQ(second.exit_code, 1) << second.said;
        if (interrupted) {
            EXPECT_NE(second.said.find("was rolled back"), std::string::npos) << second.said;
        }
        EXPECT_TRUE(is_patched());
        EXPECT_FALSE(platform::file_exists(journal));

        // Cancel confirmed once a file picked at random has its new form.
        restore(start);
        old = testing_support::snapshot_state(product);
        const std::string& marker = names[std::uniform_int_distribution<std::size_t>(0, names.size() - 1)(rng)];
        e2e::drive_t cancel;
        cancel.cancel_answers = {platform::id_no, platform::id_yes};
        cancel.again_when = [&] {
            platform::find_data_t d;
            return platform::files().find_first(product + "\\" + marker, d) && d.size == new_size;
        };
        e2e::outcome_t c = run(exe, cancel);
        SCOPED_TRACE("Cancel after " + marker);
        std::cout << "round " << round << ": Cancel after " << marker << ", " << c.cancel_questions.size()
                  << " questions\n";
        if (c.cancel_questions.size() == 2) {
            EXPECT_EQ(c.exit_code, 0) << c.said;
            EXPECT_NE(c.said.find(unsuccessful), std::string::npos) << c.said;
            EXPECT_EQ(testing_support::state_difference(old, testing_support::snapshot_state(product)), "");
        } else {
            // The pass ended before the press was taken: patched whole.
            EXPECT_EQ(c.exit_code, 1) << c.said;
            EXPECT_TRUE(is_patched());
        }
    }
}

// A program standing in for the running product, started from the
// product's executable file: on Windows the test tree's sleeper, natively a
// copy of sleep. Ended by the test, or when the object goes.
class RunningProduct {
public:
    explicit RunningProduct(const std::string& exe)
    {
#ifdef _WIN32
        std::string program;
        if (!platform::read_whole_file(testing_support::built_program("tests\\process\\process_sleeper"), program) ||
            !platform::write_whole_file(exe, program))
            return;
        std::string line = "\"" + exe + "\" 120000";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_))
            return;
#else
        std::string host = testing_support::host_path(exe);
        // Over the product's file, which is no program.
        std::string quoted = e2e::shell_quote(host);
        if (std::system(("cp /bin/sleep " + quoted + " && chmod 755 " + quoted).c_str()) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            execl(host.c_str(), host.c_str(), "120", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0)
            return;
#endif
        // Seen as the patcher will look for it.
        for (int i = 0; i < 1000 && !started_; ++i) {
            started_ = process::is_process_running(exe, 1) != 0;
            if (!started_)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~RunningProduct() { end(); }
    RunningProduct(const RunningProduct&) = delete;
    RunningProduct& operator=(const RunningProduct&) = delete;
    bool started() const { return started_; }
    void end()
    {
#ifdef _WIN32
        if (pi_.hProcess) {
            TerminateProcess(pi_.hProcess, 0);
            WaitForSingleObject(pi_.hProcess, 10000);
            CloseHandle(pi_.hProcess);
            CloseHandle(pi_.hThread);
            pi_ = {};
        }
#else
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
#endif
    }

private:
    bool started_ = false;
#ifdef _WIN32
    PROCESS_INFORMATION pi_{};
#else
    pid_t pid_ = -1;
#endif
};

// Forced mode with the product running: the waiting dialog, and then the
// patch when the product ended during the wait, or "szTerminateTrouble" and
// nothing changed when it runs on past the last check (about 19 seconds).
TEST_F(JobRunE2E, ForcedModeWaitsForTheRunningProduct)
{
    struct case_t {
        const char* what;
        bool ends_during_the_wait;
        int exit_code;
    };
    const case_t cases[] = {
        {"the product runs past the last check", false, 0},
        {"the product ends during the wait", true, 1},
    };
    const std::string exe = bound_patcher();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        RunningProduct game(product + "\\game.exe");
        ASSERT_TRUE(game.started());
        tree_t start = files();
        e2e::drive_t drive;
        drive.waiting_text = waiting_text;
        if (k.ends_during_the_wait)
            drive.on_waiting = [&] { game.end(); };
        e2e::outcome_t r = run(exe, drive, true, "-forced");
        EXPECT_EQ(r.exit_code, k.exit_code) << r.said;
        EXPECT_TRUE(r.waited) << r.said;
        EXPECT_EQ(r.said.find(still_running) != std::string::npos, !k.ends_during_the_wait) << r.said;
        // Forced mode asks nothing and keeps silent about the outcome.
        EXPECT_EQ(r.said.find(welcome), std::string::npos) << r.said;
        EXPECT_EQ(r.said.find(successful), std::string::npos) << r.said;
        EXPECT_EQ(r.said.find(unsuccessful), std::string::npos) << r.said;
        tree_t now = files();
        if (k.ends_during_the_wait) {
            for (const auto& [name, bytes] : patch_files)
                EXPECT_EQ(now[name], bytes) << name;
            EXPECT_NE(now["omra.inf"].find("Version=1.10"), std::string::npos) << now["omra.inf"];
        } else {
            EXPECT_TRUE(now == start);
        }
    }
}

// A real machine's temporary folder holds other programs' folders, one of
// them nine and more deep. The files under the version rule pass through a
// temporary file there on their way to the game (two programs in win\ia32
// and win\x64, as a package lays them out): in forced mode both are
// updated, and the version file, without a box and without one folder of
// the temporary folder's in the game. A folder where a file must go stops
// the patch: forced mode says so on its error stream, shows no box that
// would wait for an OK nobody gives, and ends with 0.
TEST_F(JobRunE2E, AForcedPatchThroughACrowdedTemporaryFolderTouchesNothingOfIt)
{
    auto fixture = [](const char* name) {
        std::string out;
        platform::read_whole_file(testing_support::test_data_dir() + "\\fsutil\\" + name, out);
        return out;
    };
    const std::string v1 = fixture("v32.dll"), v2 = fixture("game.exe"); // 1.0.0.57, 2.5.0.1310
    TempDir temp;
    const std::vector<std::string> clutter = testing_support::fill_temp_clutter(temp);
    const tree_t temp_before = testing_support::snapshot_tree(temp.path());
    // Deeper than the temporary folder: its deepest folder does not fit here.
    product = dir / "Games\\An Example Game of Some Length";
    ASSERT_GT((product + "\\win\\ia32").size() + 1 + clutter.back().size(), 259u);

    const std::string filecopy = "filecopy\n{\n    copy_0 { string src \"files\" string dest \"\" string recurse \"\" "
                                 "string update \"version\" }\n}\n";
    std::vector<archive_test::zip_entry> entries = e2e::script_entries(e2e::language_file(texts(), filecopy));
    entries.push_back({"files/win/ia32/game.exe", v2});
    entries.push_back({"files/win/x64/game.exe", v2});
    std::string zip = dir.write("payload-temp.zip", archive_test::build_zip(entries));
    std::string exe = dir / "patch-temp\\patch.exe";
    platform::files().create_directory(dir / "patch-temp");
    std::string out;
    ASSERT_EQ(e2e::bind_patcher(zip, exe, &out), 0) << out;

    struct case_t {
        const char* what;
        bool blocked; // a folder stands where win\x64\game.exe goes
    };
    for (const case_t& k : {case_t{"patched", false}, case_t{"blocked", true}}) {
        SCOPED_TRACE(k.what);
        testing_support::remove_tree(product);
        const std::string rel = "Games/An Example Game of Some Length/";
        dir.write(rel + "game.exe", "MZ");
        dir.write(rel + "omra.inf", "[Corvexa]\r\nVersion=1.00\r\n");
        dir.write(rel + "win/ia32/game.exe", v1);
        if (k.blocked)
            dir.write(rel + "win/x64/game.exe/someone's.txt", "in the way");
        else
            dir.write(rel + "win/x64/game.exe", v1);
        const tree_t start = files();

        e2e::outcome_t r;
        {
            testing_support::ScopedTempFolder use_temp(temp.path());
            r = run(exe, e2e::drive_t{}, true, "-forced");
        }
        EXPECT_EQ(r.boxes, 0) << r.said;
        EXPECT_EQ(testing_support::snapshot_tree(temp.path()), temp_before);
        tree_t now = files();
        if (k.blocked) {
            EXPECT_EQ(r.exit_code, 0) << r.said;
            EXPECT_NE(r.said.find("Stopped: Cannot write " + product + "\\win\\x64\\game.exe"), std::string::npos)
                << r.said;
            EXPECT_TRUE(now == start);
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << r.said;
        EXPECT_EQ(r.said.find("Stopped"), std::string::npos) << r.said;
        // (Compared whole: a program's bytes make no readable message.)
        EXPECT_TRUE(now["win\\ia32\\game.exe"] == v2);
        EXPECT_TRUE(now["win\\x64\\game.exe"] == v2);
        EXPECT_NE(now["omra.inf"].find("Version=1.10"), std::string::npos) << now["omra.inf"];
        std::vector<std::string> names;
        for (const auto& [name, bytes] : now)
            names.push_back(name);
        EXPECT_EQ(names, (std::vector<std::string>{"Uninstall\\", "Uninstall\\prod.log", "game.exe", "omra.inf",
                                                   "win\\", "win\\ia32\\", "win\\ia32\\game.exe", "win\\x64\\",
                                                   "win\\x64\\game.exe"}));
    }
}

} // namespace
