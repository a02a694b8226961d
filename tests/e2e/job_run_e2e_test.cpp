// Whole runs of the built patcher through its patch job, on both builds: a
// product in a directory of the test's own, found by that directory on the
// command line (a dropped folder), and a payload made here. Natively the
// questions are answered on the terminal; under Wine the Windows patcher's
// boxes are read and answered through the window system. What is looked at
// afterwards: the files, the version file, the install log the job made,
// the operations waiting for the restart.
#include "driver/driver.h"
#include "fakes.h"
#include "helpers.h"
#include "install/install.h"
#include "install_fixture.h"
#include "run_patcher.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

using testing_support::TempDir;
using tree_t = std::map<std::string, std::string>;

namespace {

const tree_t installed = {{"a.dat", "old a"}, {"b.dat", "old b, to survive"}, {"c.dat", "old c"}};
const tree_t patch_files = {{"a.dat", "new a"}, {"b.dat", "new b"}, {"c.dat", "new c"}, {"d.dat", "new d"}};
const char* const welcome = "Patch the product?";
const char* const successful = "Patched.";
const char* const unsuccessful = "Not patched.";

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
        install::apply_pending_operations(); // staged files of this test only
        saved.reset();
#ifndef _WIN32
        use_prefix.reset();
#endif
    }

    // The patcher bound with the payload (`damaged`: that entry fails its
    // checksum), in a folder of its own.
    std::string bound_patcher(const std::string& damaged = "", const std::map<std::string, std::string>& more = {})
    {
        const std::string filecopy = "filecopy\n{\n    copy_0 { string src \"files\" string dest \"\" string recurse \"\" }\n}\n";
        std::map<std::string, std::string> t = texts();
        for (const auto& [key, value] : more)
            t[key] = value;
        std::vector<archive_test::zip_entry> entries = e2e::script_entries(e2e::language_file(t, filecopy));
        for (const auto& [name, bytes] : patch_files)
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
#ifdef _WIN32
        std::string dropped = "\"" + product + "\"";
#else
        std::string dropped = e2e::shell_quote(product);
#endif
        return e2e::run_patcher(exe, drop_folder ? dropped : std::string(), dir.path(), answer);
    }
    tree_t files() const { return testing_support::snapshot_tree(product); }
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

TEST_F(JobRunE2E, ARunThatStopsLeavesEveryFileWhole)
{
    struct case_t {
        const char* what;
        std::string damaged;       // an entry that fails its checksum
        std::string in_the_way;    // a folder standing where this file goes
        int answer;
        int exit_code;
        std::string said;
        std::vector<std::string> patched; // the files with their new content afterwards
    };
    const case_t cases[] = {
        {"welcome declined", "", "", platform::id_no, 7, welcome, {}},
        {"a target in the way", "", "c.dat", platform::id_yes, 0, "Cannot write " + product + "\\c.dat", {}},
        {"a damaged entry", "b.dat", "", platform::id_yes, 0, "Damaged: b.dat", {"a.dat"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        if (!k.in_the_way.empty()) {
            ASSERT_TRUE(platform::files().delete_file(product + "\\" + k.in_the_way));
            dir.write("Prod/" + k.in_the_way + "/keep.txt", "kept");
        }
        tree_t start = files();
        e2e::outcome_t r = run(bound_patcher(k.damaged), k.answer);
        EXPECT_EQ(r.exit_code, k.exit_code) << r.said;
        EXPECT_NE(r.said.find(k.said), std::string::npos) << r.said;
        EXPECT_EQ(r.said.find(successful), std::string::npos) << r.said;
        tree_t want = start;
        for (const auto& name : k.patched)
            want[name] = patch_files.at(name);
        tree_t now = files();
        // The log the job made is no file of the product's.
        for (auto it = now.begin(); it != now.end();)
            it = it->first.rfind("Uninstall", 0) == 0 ? now.erase(it) : std::next(it);
        EXPECT_EQ(now, want);
        if (!k.in_the_way.empty()) {
            testing_support::remove_tree(product + "\\" + k.in_the_way);
            dir.write("Prod/" + k.in_the_way, installed.at(k.in_the_way));
        }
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

} // namespace
