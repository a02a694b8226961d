// What the Linux build registers for the next start is what a Wine prefix
// carries out when it next starts ("wineboot -r"). One fresh prefix per run
// (about ten seconds to make).
#ifndef _WIN32

#include "install/internal.h"
#include "platform/pending_renames.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace install;

namespace {

// Registers deletions and replacements of files for the next start, makes Wine carry them out, and
// checks what is left on disk. Outside Windows a fixture makes one prefix for the suite and points
// WINEPREFIX at it for each test. One test registers, runs wineboot and waits for the Wine server
// to go before reading the files back; the other has an uninstall log start a Windows program. The
// tests share the prefix, so files and registry values left by one are there for the next. The
// Windows half registers on a temporary directory and runs wineboot itself, but only under Wine.
class WineRestart : public ::testing::Test {
protected:
    // Made before the first test of the suite and dropped after the last, so run() may be called
    // only in between.
    static inline std::unique_ptr<testing_support::WinePrefix> prefix_;

    static int run(const std::string& command) { return prefix_->run(command); }
    static void SetUpTestSuite() { prefix_ = std::make_unique<testing_support::WinePrefix>("install-wine-prefix"); }
    static void TearDownTestSuite() { prefix_.reset(); }
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so no command is
        // tried in a prefix that could not be made.
        if (!prefix_->ready())
            GTEST_SKIP() << "Wine is not installed or its prefix could not be made";
        use_prefix_ = std::make_unique<testing_support::ScopedEnv>("WINEPREFIX", prefix_->path().c_str());
    }
    // Kept in the fixture object, which GoogleTest makes anew for each test, so the setting
    // outlives SetUp and covers the whole test body.
    std::unique_ptr<testing_support::ScopedEnv> use_prefix_;
};

TEST_F(WineRestart, WinebootCarriesOutTheRegistrations)
{
    // Files on the prefix's own drive C: and on Z: (the host's root).
    std::string game = "C:\\Game";
    ASSERT_TRUE(platform::files().create_directory(game));
    ASSERT_TRUE(platform::write_whole_file(game + "\\GAME.EXE", "old game"));
    ASSERT_TRUE(platform::write_whole_file(game + "\\OLD.DLL", "gone at restart"));
    testing_support::TempDir dir;
    std::string source = dir.write("GAME.EXE", "new game");
    std::string other = dir.write("other.dat", "old other");

    // A deletion of the same target comes first on purpose: the replacement registered next has to
    // absorb it. GAME.EXE and other.dat thus leave one move each and OLD.DLL one deletion, so five
    // registering calls end as three operations.
    ASSERT_TRUE(delete_at_restart((game + "\\GAME.EXE").c_str(), true));
    ASSERT_TRUE(replace_at_restart(source.c_str(), (game + "\\GAME.EXE").c_str(), nullptr, nullptr, true));
    ASSERT_TRUE(delete_at_restart((game + "\\OLD.DLL").c_str(), true));
    ASSERT_TRUE(delete_at_restart(other.c_str(), true));
    // The call only hands back a name; the new content has to be written there before the restart,
    // which moves that file over other.dat.
    auto substitute = substitute_at_restart(other.c_str(), true);
    ASSERT_TRUE(substitute);
    ASSERT_TRUE(platform::write_whole_file(*substitute, "new other"));
    // Each replacement is one replacing move, the deletion before it taken out.
    ASSERT_EQ(platform::pending_renames().size(), 3u);

    ASSERT_EQ(run("wine wineboot -r"), 0);
    // The server saves the registry to the prefix's files as it exits, and the checks below read
    // from outside Wine, so they have to wait for it.
    ASSERT_EQ(run("wineserver -w"), 0);

    std::string text;
    ASSERT_TRUE(platform::read_whole_file(game + "\\GAME.EXE", text));
    EXPECT_EQ(text, "new game");
    EXPECT_FALSE(platform::file_exists(game + "\\OLD.DLL"));
    EXPECT_EQ(dir.read("other.dat"), "new other");
    EXPECT_FALSE(platform::file_exists(*substitute));
    // An operation still listed here would be carried out again at the next start.
    EXPECT_TRUE(platform::pending_renames().empty());
}

// A "run:" record naming a Windows program: started through Wine, its exit
// code read, and the registry writable again for the records after it once
// the prefix's Wine server has gone.
TEST_F(WineRestart, TheUninstallRunsWindowsProgramsThroughWine)
{
    testing_support::ScopedEnv quiet("WINEDEBUG", "-all");
    std::string dll = "C:\\shared.dll";
    ASSERT_TRUE(platform::write_whole_file(dll, "dll"));
    auto& reg = platform::registry();
    platform::hkey_t key = 0;
    ASSERT_EQ(reg.create_key(platform::hkey_local_machine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs",
                             0, platform::key_all_access, key, nullptr),
              0u);
    // With a count of one, removing the DLL drops its last user, so both the file and its value
    // must be gone at the end.
    std::uint32_t one = 1;
    reg.set_value(key, dll, platform::reg_dword, &one, sizeof one);
    ASSERT_EQ(reg.close_key(key), 0u);

    std::string log = "C:\\wine-run.log";
    // The log is undone from its end: the run record, written last, is performed first and the
    // delete record second, which is the order the statuses below are checked in. The program ends
    // with exit code 6, which the rule R:6 turns into a request for a restart.
    std::string records = std::string(log_identifier(log_kind_plain)) + "\r\n01d0000000000001:delete::\"C:\\\\shared.dll\"" +
                          "\r\n01d0000000000002:run::\"C:\\\\windows\\\\system32\\\\cmd.exe\":\"/c exit 6\":1:\"R:6\":\"\"";
    ASSERT_TRUE(platform::write_whole_file(log, records));
    struct seen_t {
        std::vector<std::uint32_t> statuses, actions;
        std::vector<std::string> details;
    } seen;
    // The lambda captures nothing, so the results travel through the user pointer.
    auto cb = [](uninstall_report_t* r, std::uint32_t, void* user) {
        auto& s = *static_cast<seen_t*>(user);
        // Keeping only the reports made after an action gives one entry for each record.
        if (r->after) {
            s.statuses.push_back(r->status);
            s.actions.push_back(r->action);
            s.details.push_back(r->detail);
        }
    };
    log_list_t list = make_log_list({log});
    // The restart asked for by the first action does not end the run: the deletion still follows,
    // and the request becomes the result of the whole.
    EXPECT_EQ(uninstall_run(list.get(), cb, &seen, true), status_restart);
    ASSERT_EQ(seen.statuses.size(), 2u);
    EXPECT_EQ(seen.statuses[0], status_restart) << seen.details[0];
    EXPECT_EQ(seen.actions[0], action_run);
    EXPECT_EQ(seen.details[0], "exit code 6: asks for a restart by its rule R:6");
    EXPECT_EQ(seen.actions[1], action_remove) << seen.details[1];
    EXPECT_FALSE(platform::file_exists(dll));
    std::uint32_t size = 4;
    // The key was closed before the uninstall and is opened afresh, so the query sees what the
    // uninstall left in the registry.
    ASSERT_EQ(reg.open_key(platform::hkey_local_machine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs",
                           platform::key_all_access, key),
              0u);
    EXPECT_EQ(reg.query_value(key, dll, nullptr, nullptr, &size), platform::error_file_not_found);
    reg.close_key(key);
    platform::files().delete_file(log);
}

} // namespace

#endif

#ifdef _WIN32
// Under Wine, the delayed moves that the Windows build registers through
// MoveFileExA are carried out by "wineboot -r", Wine's restart.
#include "install/internal.h"
#include "platform/pending_renames.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

bool under_wine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    // Wine's ntdll exports this function and the one in Windows does not. GetModuleHandleA takes
    // no reference, so there is nothing to release.
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TEST(WineRestart, WinebootCarriesOutTheDelayedMoves)
{
    // Checked before anything is registered, so a real Windows is not left with moves for its next
    // start.
    if (!under_wine())
        GTEST_SKIP() << "only Wine restarts on request";
    testing_support::TempDir dir;
    std::string target = dir.write("GAME.EXE", "old game");
    std::string source = dir.write("new\\GAME.EXE", "new game");
    std::string gone = dir.write("OLD.DLL", "gone at restart");
    std::string locked = dir.write("LOCKED.DAT", "old read-only");
    // Read-only, so that the restart also has to replace a file that refuses ordinary writing.
    ASSERT_TRUE(platform::files().set_attributes(locked, platform::attr_readonly));
    ASSERT_TRUE(install::delete_at_restart(target.c_str(), true));
    // The same source serves LOCKED.DAT below, and both targets are expected to hold its text, so
    // the first replacement must not use it up for the second.
    ASSERT_TRUE(install::replace_at_restart(source.c_str(), target.c_str(), nullptr, nullptr, true));
    ASSERT_TRUE(install::delete_at_restart(gone.c_str(), true));
    ASSERT_TRUE(install::replace_at_restart(source.c_str(), locked.c_str(), nullptr, nullptr, true));
    // The replacement is one move with MOVEFILE_REPLACE_EXISTING.
    auto ops = platform::pending_renames();
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_TRUE(ops[0].replace);

    char system_dir[MAX_PATH];
    GetSystemDirectoryA(system_dir, sizeof system_dir);
    std::string out;
    ASSERT_EQ(testing_support::run_program(std::string(system_dir) + "\\wineboot.exe", "-r", &out), 0) << out;
    EXPECT_EQ(dir.read("GAME.EXE"), "new game");
    EXPECT_EQ(dir.read("LOCKED.DAT"), "new game");
    // Windows refuses to delete a read-only file, so the attribute is cleared in case it is still
    // set when the temporary directory is removed.
    platform::files().set_attributes(locked, platform::attr_normal);
    EXPECT_FALSE(platform::file_exists(gone));
    EXPECT_TRUE(platform::pending_renames().empty());
}

} // namespace
#endif
