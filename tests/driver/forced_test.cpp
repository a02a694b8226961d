// Forced mode: how it is decided, and the wait for a running product, with
// the process list and the windows faked.
#include "driver/driver.h"
#include "recording_ui.h"
#include "test_support.h"

#include "platform/process_list.h"

#include <gtest/gtest.h>

#include <vector>

using testing_support::RecordingUi;
using testing_support::TempDir;

namespace {

// A process list of given paths; each search may first run a step that
// changes them (a program that ends while it is waited for).
class FakeProcesses : public platform::ProcessList {
public:
    std::vector<std::string> running;
    int searches = 0;
    int end_after = -1; // the searches after which the list empties
    platform::process_search_t search(std::uint32_t,
                                      const std::function<bool(std::string_view)>& visit) override
    {
        if (end_after >= 0 && searches++ >= end_after)
            running.clear();
        for (const auto& p : running)
            if (visit(p))
                return platform::process_found;
        return platform::process_not_found;
    }
};

// The waiting dialog asks until the program ends or 16 checks have passed.
class WaitingUi : public RecordingUi {
public:
    int dialogs = 0;
    int checks = 0;
    std::string text;
    platform::window_t owner = nullptr;
    void waiting_dialog(platform::window_t o, std::string_view t, bool (*still_running)(void*), void* context) override
    {
        ++dialogs;
        owner = o;
        text = t;
        for (checks = 1; checks <= 16 && still_running(context); ++checks) {
        }
    }
};

class Forced : public ::testing::Test {
protected:
    FakeProcesses processes;
    WaitingUi windows;
    platform::ScopedService<platform::ProcessList> use_processes{processes};
    platform::ScopedService<platform::Ui> use_ui{windows};
    TempDir dir;
    testing_support::InDirectory here{dir.path()};
    driver::run_state_t state;

    void SetUp() override
    {
        state.forced = true;
        state.product_executable = "C:\\Games\\Prod\\prod.exe";
        state.texts.szWaitToTerminate = "Please close the game.";
        state.texts.szTerminateTrouble = "The game still runs.";
        state.background_window = reinterpret_cast<platform::window_t>(0x1234);
    }
};

TEST_F(Forced, TheCommandLineOrARunningLauncherBesideUsDecides)
{
    struct row_t {
        const char* command_line;
        bool launcher_file;
        const char* running;
        bool forced;
    };
    const row_t rows[] = {
        {"-forced", false, nullptr, true},
        {"x -forced", false, nullptr, true},
        {"-forcedly", false, nullptr, true}, // an option also starts a longer word
        {"x-forced", false, nullptr, false},
        {"", false, "D:\\Updater\\Launcher.exe", false}, // no launcher.exe here: not asked
        {"", true, "D:\\Updater\\Launcher.exe", true},
        {"", true, "C:\\Other\\XLAUNCHER.EXE", true}, // a suffix question
        {"", true, "C:\\Other\\launcher.com", false},
        {"", true, nullptr, false},
    };
    for (const row_t& r : rows) {
        if (r.launcher_file)
            ASSERT_TRUE(platform::write_whole_file(dir / "launcher.exe", "MZ"));
        else
            platform::files().delete_file(dir / "launcher.exe");
        processes.running.clear();
        if (r.running)
            processes.running.push_back(r.running);
        EXPECT_EQ(driver::forced_mode(r.command_line), r.forced) << r.command_line << " " << (r.running ? r.running : "");
    }
}

TEST_F(Forced, AFolderCalledLauncherIsNoLauncher)
{
    ASSERT_TRUE(platform::files().create_directory(dir / "launcher.exe"));
    processes.running.push_back("D:\\Updater\\Launcher.exe");
    EXPECT_FALSE(driver::forced_mode(""));
}

TEST_F(Forced, AProductThatIsNotRunningIsNotWaitedFor)
{
    processes.running.push_back("C:\\Games\\Other\\other.exe");
    EXPECT_TRUE(driver::wait_for_product(state));
    EXPECT_EQ(windows.dialogs, 0);
    EXPECT_TRUE(windows.shown.empty());
}

TEST_F(Forced, TheWaitEndsWhenTheProductEnds)
{
    processes.running.push_back("c:\\games\\prod\\PROD.EXE"); // the exact question ignores case
    processes.end_after = 3;                                  // the first question, then two checks
    EXPECT_TRUE(driver::wait_for_product(state));
    EXPECT_EQ(windows.dialogs, 1);
    EXPECT_EQ(windows.text, "Please close the game.");
    EXPECT_EQ(windows.owner, state.background_window);
    EXPECT_EQ(windows.checks, 3);
    EXPECT_TRUE(windows.shown.empty());
}

TEST_F(Forced, AProductThatRunsOnIsReportedAndStopsTheRun)
{
    processes.running.push_back("C:\\Games\\Prod\\prod.exe");
    EXPECT_FALSE(driver::wait_for_product(state));
    EXPECT_EQ(windows.checks, 17); // all 16 checks answered "still running"
    // Said, not asked: a box would wait for an OK that nobody gives.
    EXPECT_TRUE(windows.shown.empty());
    ASSERT_EQ(windows.noticed.size(), 1u);
    EXPECT_EQ(windows.noticed[0].text, "The game still runs.");
    EXPECT_EQ(windows.noticed[0].caption, "");
    EXPECT_EQ(windows.noticed[0].owner, state.background_window);
}

TEST_F(Forced, AfterTheWaitAnyProcessEndingWithTheProductsPathCounts)
{
    // Not the product itself (no wait), but a path that ends with it.
    processes.running.push_back("\\\\?\\C:\\Games\\Prod\\prod.exe");
    EXPECT_FALSE(driver::wait_for_product(state));
    EXPECT_EQ(windows.dialogs, 0);
    EXPECT_EQ(windows.noticed.size(), 1u);
}

} // namespace
