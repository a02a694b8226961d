// Running-product detection: the two comparison modes, the family whose
// list is asked, and real programs found by the path Windows knows them by
// while they run, and not once they have ended.
#include "process/process.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <filesystem>
#endif

using namespace platform;
using process::is_process_running;
using process::path_matches;
using testing_support::FakeSystem;
using testing_support::TempDir;

namespace {

TEST(PathMatches, ExactAndSuffixModes)
{
    struct case_t {
        const char* path;
        const char* text;
        std::uint32_t exact;
        bool match;
    } cases[] = {
        {"C:\\Games\\Prod\\prod.exe", "c:\\games\\prod\\PROD.EXE", 1, true},
        {"C:\\Games\\Prod\\prod.exe", "c:\\games\\prod\\PROD.EX", 1, false},
        {"C:\\Games\\Prod\\prod.exe", "prod.exe", 1, false},
        {"C:\\Games\\Prod\\prod.exe", "C:\\Games\\Prod\\prod.exe\\", 1, false},
        {"D:\\Updater\\Launcher.exe", "LAUNCHER.EXE", 0, true},
        {"C:\\Tools\\XLAUNCHER.EXE", "LAUNCHER.EXE", 0, true},
        {"C:\\Tools\\launcher.exe.bak", "LAUNCHER.EXE", 0, false},
        // A path shorter than the text never matches, even as its tail.
        {"HER.EXE", "LAUNCHER.EXE", 0, false},
        {"her.exe", "C:\\LAUNCHER.EXE", 1, false},
        // Only A to Z fold: not the bytes 0x20 apart from the letters, nor
        // the letters of the code page above 127.
        {"C:\\[x]@.exe", "C:\\{X}`.EXE", 1, false},
        {"C:\\Caf\xE9.exe", "C:\\CAF\xC9.EXE", 1, false},
        {"C:\\Caf\xE9.exe", "c:\\cAF\xE9.EXE", 1, true},
        // An empty text names no program.
        {"C:\\Games\\prod.exe", "", 0, false},
        {"", "", 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_matches(c.path, c.text, c.exact), c.match) << c.path << " / " << c.text << " / " << c.exact;
}

// A process list whose processes a test names.
class FakeList : public ProcessList {
public:
    std::vector<std::string> paths;
    bool available = true;
    std::uint32_t asked_family = 0xFFFFFFFFu;
    std::string link, target; // listed_path() answers `target` for `link`

    process_search_t search(std::uint32_t family, const std::function<bool(std::string_view)>& visit) override
    {
        asked_family = family;
        if (!available)
            return process_list_unavailable;
        for (const auto& p : paths)
            if (visit(p))
                return process_found;
        return process_not_found;
    }
    std::string listed_path(std::string_view program) override
    {
        return program == link ? target : std::string(program);
    }
};

class WithFakeList : public ::testing::Test {
protected:
    FakeList list;
    FakeSystem system;
    ScopedService<ProcessList> use_list{list};
    ScopedService<System> use_system{system};
};

TEST_F(WithFakeList, TheFamilyComesFromTheVersionQuery)
{
    struct case_t {
        std::uint32_t platform_id;
        bool version_ok;
        std::uint32_t family;
    } cases[] = {
        {platform_nt, true, platform_nt},
        {platform_win9x, true, platform_win9x},
        {platform_win32s, true, platform_win9x},
        {platform_nt, false, platform_win9x}, // no version: the 9x family
    };
    list.paths = {"C:\\Games\\prod.exe"};
    for (const auto& c : cases) {
        system.version.platform_id = c.platform_id;
        system.version_ok = c.version_ok;
        EXPECT_EQ(is_process_running("C:\\GAMES\\PROD.EXE", 1), 1u);
        EXPECT_EQ(list.asked_family, c.family) << c.platform_id << " " << c.version_ok;
    }
}

TEST_F(WithFakeList, AnswersFromTheListAndZeroWithoutOne)
{
    list.paths = {"C:\\Windows\\explorer.exe", "D:\\Updater\\Launcher.exe", "C:\\Games\\Prod\\prod.exe"};
    struct case_t {
        const char* text;
        std::uint32_t exact;
        std::uint32_t answer;
    } cases[] = {
        {"LAUNCHER.EXE", 0, 1},
        {"LAUNCHER.EXE", 1, 0},
        {"d:\\updater\\launcher.exe", 1, 1},
        {"c:\\games\\prod\\PROD.EXE", 1, 1},
        {"c:\\games\\prod\\PROD.EXE", 7, 1}, // any non-zero flag is exact
        {"C:\\Games\\Prod", 1, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_process_running(c.text, c.exact), c.answer) << c.text << " / " << c.exact;

    list.available = false;
    EXPECT_EQ(is_process_running("LAUNCHER.EXE", 0), 0u);
    EXPECT_EQ(is_process_running("d:\\updater\\launcher.exe", 1), 0u);
}

TEST_F(WithFakeList, AProgramListedByAnotherPathIsFoundByEither)
{
    list.paths = {"C:\\Real\\prod.exe"};
    list.link = "C:\\Link\\prod.exe";
    list.target = "C:\\Real\\prod.exe";
    EXPECT_EQ(is_process_running("C:\\Link\\prod.exe", 1), 1u);
    EXPECT_EQ(is_process_running("C:\\REAL\\PROD.EXE", 1), 1u);
    EXPECT_EQ(is_process_running("C:\\Other\\prod.exe", 1), 0u);
}

// --- real programs ---------------------------------------------------------

// Polls for up to ten seconds until the question has the wanted answer: a
// program just started may not show its image yet.
bool answers(std::string_view text, std::uint32_t exact, std::uint32_t wanted)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (is_process_running(text, exact) != wanted) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string upper(std::string s)
{
    for (char& c : s)
        c = fold_case(c);
    return s;
}

// A program that sleeps, copied to a path of the test's choosing.
class RunningProgram : public ::testing::Test {
protected:
    TempDir dir;
    process_ptr child;

    // Copies the sleeping program to `relative` under the test directory
    // and starts it for `ms` milliseconds; returns its Windows path.
    std::string start(const std::string& relative, int ms)
    {
#ifdef _WIN32
        std::string source = testing_support::built_program("tests\\process\\process_sleeper");
        std::string arg = std::to_string(ms);
#else
        std::string source = path_from_command_line("/bin/sleep");
        std::string arg = std::to_string(ms / 1000.0);
#endif
        std::string bytes;
        EXPECT_TRUE(read_whole_file(source, bytes)) << source;
        std::string path = dir.write(relative, bytes);
#ifndef _WIN32
        std::filesystem::permissions(testing_support::host_path(path), std::filesystem::perms::owner_all);
#endif
        std::string line = "\"" + path + "\" " + arg;
        child = processes().start(path, &line, dir.path());
        EXPECT_TRUE(child) << processes().last_detail();
        return path;
    }

    bool ended()
    {
        return child && child->wait(20000) == process_ended;
    }
};

TEST_F(RunningProgram, FoundByItsPathWhileItRunsAndNotAfter)
{
    std::string path = start("Game Dir\\Prod.exe", 1500);
    ASSERT_TRUE(child);
    EXPECT_TRUE(answers(upper(path), 1, 1)) << path;
    EXPECT_EQ(is_process_running("PROD.EXE", 0), 1u);
    EXPECT_EQ(is_process_running("\\Game Dir\\prod.exe", 0), 1u);
    EXPECT_EQ(is_process_running("PROD.EXE", 1), 0u);
    EXPECT_EQ(is_process_running(dir / "Game Dir", 1), 0u);
    EXPECT_EQ(is_process_running(dir / "Game Dir\\Prod.exe.old", 0), 0u);
    ASSERT_TRUE(ended());
    EXPECT_TRUE(answers(path, 1, 0));
    EXPECT_EQ(is_process_running("\\Game Dir\\prod.exe", 0), 0u);
}

#ifdef _WIN32

// The 9x family's ToolHelp, as the system at hand provides it (Wine's
// kernel32 gives the program's file name, without its directory, as the
// NT family's ToolHelp does).
TEST_F(RunningProgram, FoundThroughToolHelpUnderThe9xFamily)
{
    FakeSystem system;
    system.version.platform_id = platform_win9x;
    ScopedService<System> use(system);
    std::string path = start("Game Dir\\Prod.exe", 1500);
    ASSERT_TRUE(child);
    EXPECT_TRUE(answers("PROD.EXE", 0, 1));
    EXPECT_EQ(is_process_running("XPROD.EXE", 0), 0u);
    ASSERT_TRUE(ended());
    EXPECT_TRUE(answers("PROD.EXE", 0, 0));
}

#else

// How else a Linux program may be asked for: through a link to its
// directory, by its C: path below the prefix's drive_c, and after its file
// was replaced while it runs (what patching a running program does).
TEST_F(RunningProgram, FoundByThePathsThatNameItsFile)
{
    namespace fs = std::filesystem;
    std::string prefix = dir / "prefix";
    testing_support::ScopedEnv use_prefix("WINEPREFIX", testing_support::host_path(prefix).c_str());
    std::string path = start("prefix\\drive_c\\Games\\Prod\\prod.exe", 3000);
    ASSERT_TRUE(child);
    ASSERT_TRUE(testing_support::make_link(dir / "link", dir / "prefix\\drive_c\\Games"));

    EXPECT_TRUE(answers("c:\\games\\prod\\PROD.EXE", 1, 1));
    EXPECT_EQ(is_process_running(path, 1), 1u); // its Z: path names the same file
    EXPECT_EQ(is_process_running(dir / "link\\prod\\prod.exe", 1), 1u);
    EXPECT_EQ(is_process_running("C:\\Games\\Prod\\prod.exe.new", 1), 0u);

    std::string host = testing_support::host_path(path);
    fs::copy_file(host, host + ".new");
    fs::rename(host + ".new", host);
    EXPECT_EQ(is_process_running("C:\\Games\\Prod\\prod.exe", 1), 1u);
    fs::remove(host);
    EXPECT_EQ(is_process_running("C:\\Games\\Prod\\prod.exe", 1), 1u);
    ASSERT_TRUE(ended());
    EXPECT_TRUE(answers("c:\\games\\prod\\prod.exe", 1, 0));
}

// A Windows program that Wine runs, seen from the Linux build by the path
// that Windows programs of the prefix know it by, not by the Wine loader
// that /proc names as its executable. One prefix of the suite's own.
class WineProgram : public ::testing::Test {
protected:
    static inline std::unique_ptr<testing_support::WinePrefix> prefix_;
    static void SetUpTestSuite()
    {
        if (file_exists(sleeper()))
            prefix_ = std::make_unique<testing_support::WinePrefix>("process-wine-prefix");
    }
    static void TearDownTestSuite() { prefix_.reset(); }
    static std::string sleeper() { return testing_support::bin_dir() + "\\tests\\process\\process_sleeper.exe"; }

    void SetUp() override
    {
        if (!file_exists(sleeper()))
            GTEST_SKIP() << "no Windows test program: the build found no cross compiler";
        if (!prefix_->ready())
            GTEST_SKIP() << "Wine is not installed or its prefix could not be made";
        use_prefix_ = std::make_unique<testing_support::ScopedEnv>("WINEPREFIX", prefix_->path().c_str());
    }
    std::unique_ptr<testing_support::ScopedEnv> use_prefix_;
};

TEST_F(WineProgram, FoundByItsWindowsPathWhileItRuns)
{
    std::string bytes;
    ASSERT_TRUE(read_whole_file(sleeper(), bytes));
    ASSERT_TRUE(files().create_directory("C:\\Games"));
    ASSERT_TRUE(files().create_directory("C:\\Games\\Prod"));
    std::string path = "C:\\Games\\Prod\\Prod.exe";
    ASSERT_TRUE(write_whole_file(path, bytes));
    std::string line = "\"" + path + "\" 4000";
    process_ptr child = processes().start(path, &line, "C:\\Games");
    ASSERT_TRUE(child) << processes().last_detail();

    EXPECT_TRUE(answers("c:\\games\\prod\\PROD.EXE", 1, 1));
    EXPECT_EQ(is_process_running("PROD.EXE", 0), 1u);
    // Wine's own programs keep the path that Wine gives them.
    EXPECT_EQ(is_process_running("C:\\windows\\system32\\services.exe", 1), 1u);
    EXPECT_EQ(is_process_running("wine", 0), 0u);
    ASSERT_EQ(child->wait(30000), process_ended);
    EXPECT_TRUE(answers("c:\\games\\prod\\PROD.EXE", 1, 0));
}

#endif

} // namespace
