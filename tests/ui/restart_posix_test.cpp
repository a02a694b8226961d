// The restart on Linux: the prefix's restart-time operations carried out
// once its Wine server is gone.
#ifndef _WIN32
#include "platform/pending_renames.h"
#include "platform/platform.h"
#include "platform/posix/hive_store.h"
#include "platform/posix/restart.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <sstream>

using namespace std::chrono_literals;
using testing_support::TempDir;

namespace {

// Each test gets a fresh prefix and a fresh game directory, so no test sees operations that
// another one registered. The first four tests run with no Wine server started; the last one
// starts its own.
class PrefixRestart : public ::testing::Test {
protected:
    // A staged replacement of game.exe as older registrations made it (a
    // deletion, then a move), and a deletion of a library in use.
    void register_replacement()
    {
        // An empty second path asks for a deletion. The order of the entries matters: if this
        // deletion were carried out after the move below, it would remove the new game.exe.
        ASSERT_TRUE(platform::record_pending_rename(target, "", false));
        ASSERT_TRUE(platform::record_pending_rename(staged, target, false));
        ASSERT_TRUE(platform::record_pending_rename(old_file, "", false));
    }
    std::string host() const { return testing_support::host_path(prefix.path()); }
    std::string wine(const std::string& args) const
    {
        // Each command carries its own environment and redirections, so two of them can be joined
        // with "; " in one shell line.
        return "WINEPREFIX='" + host() + "' WINEDEBUG=-all wineserver " + args + " </dev/null >/dev/null 2>&1";
    }

    TempDir prefix;
    // Must stay below prefix: members are built in the order they are declared, and host() reads
    // prefix here.
    testing_support::ScopedEnv use_prefix{"WINEPREFIX", host().c_str()};
    TempDir game;
    std::string target = game.write("game.exe", "old game");
    std::string staged = game.write("scratch.tmp", "new game");
    std::string old_file = game.write("old.dll", "old library");
};

TEST_F(PrefixRestart, CarriesOutWhatWaitsAndSaysSo)
{
    register_replacement();
    std::ostringstream said;
    EXPECT_TRUE(platform::posix::restart_prefix(said));
    EXPECT_EQ(game.read("game.exe"), "new game");
    // The move took scratch.tmp away and the deletion took old.dll, so one name is left of three.
    EXPECT_EQ(testing_support::listing(game.path()), std::vector<std::string>{"game.exe"});
    EXPECT_TRUE(platform::pending_renames().empty());
    EXPECT_EQ(said.str(), "Restart: 3 of 3 file operations waiting in " + host() + " carried out.\n");
}

TEST_F(PrefixRestart, NothingWaiting)
{
    std::ostringstream said;
    EXPECT_TRUE(platform::posix::restart_prefix(said));
    // An empty list counts as success, but is reported in words of its own instead of "0 of 0".
    EXPECT_EQ(said.str(), "Restart: no file operations were waiting in " + host() + ".\n");
}

TEST_F(PrefixRestart, WhatFailsStaysForThePrefixsNextStart)
{
    register_replacement();
    // gone.tmp is never created, so this move must fail while the three entries before it succeed:
    // 3 of 4.
    ASSERT_TRUE(platform::record_pending_rename(game / "gone.tmp", game / "other.exe", false));
    std::ostringstream said;
    EXPECT_FALSE(platform::posix::restart_prefix(said));
    EXPECT_EQ(game.read("game.exe"), "new game");
    auto left = platform::pending_renames();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].from, game / "gone.tmp");
    EXPECT_NE(said.str().find("3 of 4 file operations"), std::string::npos) << said.str();
    EXPECT_NE(said.str().find("the others stay for the prefix's next start"), std::string::npos) << said.str();
}

TEST_F(PrefixRestart, ThePlatformsRestartCallIsIt)
{
    register_replacement();
    // restart_system() takes no stream, so its report is caught from standard error.
    testing::internal::CaptureStderr();
    bool done = platform::sys().restart_system();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(done);
    EXPECT_EQ(game.read("game.exe"), "new game");
    EXPECT_NE(said.find("3 of 3 file operations"), std::string::npos) << said;
}

bool have_wine() { return std::system("command -v wineserver >/dev/null 2>&1") == 0; }

// While a Windows program of the prefix runs, its Wine server holds the
// registry: nothing may be carried out, for the list could not be told.
TEST_F(PrefixRestart, WaitsForTheWineServerToEnd)
{
    if (!have_wine())
        GTEST_SKIP() << "no wineserver";
    register_replacement();
    // With -p the server stays although no Windows program is connected to it.
    ASSERT_EQ(std::system(wine("-p").c_str()), 0);
    // A persistent server ends only when told, also when the test fails.
    struct stop_t {
        std::string command;
        ~stop_t() { (void)std::system(command.c_str()); }
    } stop{wine("-k")};
    // Allows the server up to 200 waits of 20 ms, about 4 s, to show up.
    for (int i = 0; i < 200 && !platform::posix::wine_server_running(host()); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(platform::posix::wine_server_running(host()));
    // The result holds what still waits: all three operations, with the files untouched.
    EXPECT_EQ(platform::apply_pending_renames().size(), 3u);
    EXPECT_EQ(game.read("game.exe"), "old game");
    EXPECT_EQ(game.read("old.dll"), "old library");

    std::ostringstream said;
    // The call blocks while the server lives, so it needs its own thread. That thread writes to
    // said, which is read only after it has finished.
    auto restart = std::async(std::launch::async, [&] { return platform::posix::restart_prefix(said, 20ms); });
    EXPECT_EQ(restart.wait_for(800ms), std::future_status::timeout);
    EXPECT_EQ(game.read("game.exe"), "old game");
    // -k tells the server to end and -w returns once it is gone; the status checked is that of -w.
    ASSERT_EQ(std::system((wine("-k") + "; " + wine("-w")).c_str()), 0);
    ASSERT_EQ(restart.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(restart.get());
    EXPECT_EQ(game.read("game.exe"), "new game");
    EXPECT_NE(said.str().find("Restart: waiting for the Windows programs of " + host()), std::string::npos)
        << said.str();
    EXPECT_NE(said.str().find("3 of 3 file operations"), std::string::npos) << said.str();
}

} // namespace
#endif
