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

#ifdef _WIN32
#include "platform/win32/process_list.h"
#else
#include "platform/posix/process_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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

// A program that waits, copied to a path of the test's choosing, until the
// test ends it (or for half a minute): the Windows test program, or on
// Linux a copy of the shell that waits for a file.
class RunningProgram : public ::testing::Test {
protected:
    TempDir dir;
    process_ptr child;

    // Copies the program to `relative` under the test directory and starts
    // it; returns its Windows path.
    std::string start(const std::string& relative)
    {
        std::string stop = dir / "stop";
#ifdef _WIN32
        std::string source = testing_support::built_program("tests\\process\\process_sleeper");
        std::string args = "30000 \"" + stop + "\"";
#else
        std::string source = path_from_command_line("/bin/sh");
        std::string args = "-c \"i=0; while [ ! -e '" + testing_support::host_path(stop) +
                           "' ] && [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done\"";
#endif
        std::string bytes;
        EXPECT_TRUE(read_whole_file(source, bytes)) << source;
        std::string path = dir.write(relative, bytes);
#ifndef _WIN32
        std::filesystem::permissions(testing_support::host_path(path), std::filesystem::perms::owner_all);
#endif
        std::string line = "\"" + path + "\" " + args;
        child = processes().start(path, &line, dir.path());
        EXPECT_TRUE(child) << processes().last_detail();
        return path;
    }

    // Ends the program and waits for it.
    bool ended()
    {
        dir.write("stop", "");
        return child && child->wait(20000) == process_ended;
    }
    void TearDown() override
    {
        if (child && child->wait(0) != process_ended)
            ended();
    }
};

TEST_F(RunningProgram, FoundByItsPathWhileItRunsAndNotAfter)
{
    std::string path = start("Game Dir\\Prod.exe");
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

TEST_F(RunningProgram, PatchkitAsksTheSameQuestion)
{
    std::string path = start("Prod.exe");
    ASSERT_TRUE(child);
    ASSERT_TRUE(answers(path, 1, 1));
#ifdef _WIN32
    const std::string quote = "\"";
#else
    const std::string quote = "'";
#endif
    std::string patchkit = testing_support::built_program("patchkit"), out;
    EXPECT_EQ(testing_support::run_program(patchkit, "running " + quote + upper(path) + quote, &out), 0) << out;
    EXPECT_EQ(testing_support::run_program(patchkit, "running PROD.EXE --suffix", &out), 0) << out;
    // A relative path is taken from the current directory.
    EXPECT_EQ(testing_support::run_program(patchkit, "running PROD.EXE", &out), 1) << out;
    {
        testing_support::InDirectory in(dir.path());
        EXPECT_EQ(testing_support::run_program(patchkit, "running PROD.EXE", &out), 0) << out;
    }
    EXPECT_EQ(testing_support::run_program(patchkit, "running", &out), 2) << out;
    EXPECT_EQ(testing_support::run_program(patchkit, "running a b --suffix", &out), 2) << out;
    ASSERT_TRUE(ended());
    EXPECT_EQ(testing_support::run_program(patchkit, "running " + quote + path + quote, &out), 1) << out;
}

#ifdef _WIN32

// The real libraries through a loader that can lose one library or one
// function, and counts what it loads and releases.
class LosingLoader : public win32::Loader {
public:
    std::string lost; // a library or function name that cannot be found
    int loads = 0, releases = 0;

    void* load(const char* library) override
    {
        if (lost == library)
            return nullptr;
        void* l = win32::system_loader().load(library);
        loads += l != nullptr;
        return l;
    }
    void* function(void* library, const char* name) override
    {
        return lost == name ? nullptr : win32::system_loader().function(library, name);
    }
    void release(void* library) override
    {
        ++releases;
        win32::system_loader().release(library);
    }
};

TEST(Win32ProcessList, AMissingLibraryOrFunctionAnswersNoList)
{
    struct case_t {
        std::uint32_t family;
        const char* lost;
    } cases[] = {
        {platform_nt, ""},
        {platform_nt, "Psapi.dll"},
        {platform_nt, "EnumProcesses"},
        {platform_nt, "EnumProcessModules"},
        {platform_nt, "GetModuleBaseNameA"},
        {platform_nt, "GetModuleFileNameExA"},
        {platform_win9x, ""},
        {platform_win9x, "kernel32.dll"},
        {platform_win9x, "CreateToolhelp32Snapshot"},
        {platform_win9x, "Process32First"},
        {platform_win9x, "Process32Next"},
        {platform_win9x, "Module32First"},
        {platform_win9x, "Module32Next"},
    };
    // This test program itself runs: NT lists its path, ToolHelp its name.
    std::string self = sys().module_path();
    std::string name = self.substr(self.rfind('\\') + 1);
    for (const auto& c : cases) {
        LosingLoader loader;
        loader.lost = c.lost;
        auto list = win32::make_process_list(loader);
        int visits = 0;
        process_search_t result = list->search(c.family, [&](std::string_view path) {
            ++visits;
            return path_matches(path, c.family == platform_nt ? self : name, c.family == platform_nt);
        });
        bool whole = *c.lost == 0;
        EXPECT_EQ(result, whole ? process_found : process_list_unavailable) << c.family << " " << c.lost;
        EXPECT_EQ(visits > 0, whole) << c.lost;
        EXPECT_EQ(loader.loads, loader.releases) << c.lost; // released on every path
    }
}

// The 9x family's ToolHelp, as the system at hand provides it (Wine's
// kernel32 gives the program's file name, without its directory, as the
// NT family's ToolHelp does).
TEST_F(RunningProgram, FoundThroughToolHelpUnderThe9xFamily)
{
    FakeSystem system;
    system.version.platform_id = platform_win9x;
    ScopedService<System> use(system);
    std::string path = start("Game Dir\\Prod.exe");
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
    std::string path = start("prefix\\drive_c\\Games\\Prod\\prod.exe");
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

// The maps of a Wine process, as the kernel writes them: the program's
// file among the preloader's reservations, Wine's libraries and the files
// the program opened.
TEST(WineMaps, TheProgramIsTheMappedExeNamedAfterTheProcess)
{
    const std::string reserved = "00010000-00110000 ---p 00000000 00:00 0 \n";
    const std::string dll = "7b000000-7b0c6000 r--p 00000000 08:01 123456                             "
                            "/usr/lib/i386-linux-gnu/wine/i386-windows/kernel32.dll\n";
    auto map = [](const std::string& path) {
        return "00400000-00401000 r--p 00000000 08:01 98765                              " + path + "\n";
    };
    std::string many_dlls;
    for (int i = 0; i < 400; ++i)
        many_dlls += dll;
    struct case_t {
        const char* what;
        std::string maps;
        const char* name;
        const char* program;
    } cases[] = {
        {"plain", reserved + map("/tmp/pm/Prod.EXE") + dll, "Prod.EXE", "/tmp/pm/Prod.EXE"},
        {"spaces", map("/games/My Game/Game Launcher.exe"), "Game Launcher.e", "/games/My Game/Game Launcher.exe"},
        {"deleted", map("/games/prod.exe (deleted)"), "prod.exe", "/games/prod.exe"},
        {"another program first", map("/home/u/Tool.exe") + map("/games/Prod.exe"), "Prod.exe", "/games/Prod.exe"},
        {"no name to prefer", map("/home/u/Tool.exe") + map("/games/Prod.exe"), "", "/home/u/Tool.exe"},
        {"name not mapped", map("/home/u/Tool.exe"), "Prod.exe", "/home/u/Tool.exe"},
        {"no program", reserved + dll + map("/games/readme.exe.txt") + "00500000-00501000 rw-p 00000000 00:00 0 "
                                                                       "[heap]\n",
         "wine", ""},
        // Past the reading buffer, and a line longer than it, whose cut end
        // must not pass for a program.
        {"far down", many_dlls + map("/games/Prod.exe"), "Prod.exe", "/games/Prod.exe"},
        {"over-long line", map("/" + std::string(9000, 'a') + "/x.exe") + many_dlls + map("/games/Prod.exe"),
         "Prod.exe", "/games/Prod.exe"},
        {"no final newline", map("/games/Prod.exe").substr(0, map("/games/Prod.exe").size() - 1), "Prod.exe", ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        std::string file = testing_support::host_path(dir.write("maps", c.maps));
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(posix::mapped_program(fd, c.name), c.program) << c.what;
        ::close(fd);
    }
}

// Processes that start and end while the list is walked are skipped
// without losing the walk: a running program is found every time.
TEST_F(RunningProgram, FoundWhileOtherProcessesComeAndGo)
{
    std::string path = start("Prod.exe");
    ASSERT_TRUE(child);
    ASSERT_TRUE(answers(path, 1, 1));
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        std::string tru = path_from_command_line("/bin/true"), line = "true";
        while (!stop.load())
            if (process_ptr p = processes().start(tru, &line, ""))
                p->wait(5000);
    });
    int misses = 0;
    for (int i = 0; i < 100; ++i)
        misses += is_process_running(path, 1) == 0;
    stop.store(true);
    churn.join();
    EXPECT_EQ(misses, 0);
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
    std::string line = "\"" + path + "\" 30000 C:\\Games\\stop";
    process_ptr child = processes().start(path, &line, "C:\\Games");
    ASSERT_TRUE(child) << processes().last_detail();

    EXPECT_TRUE(answers("c:\\games\\prod\\PROD.EXE", 1, 1));
    EXPECT_EQ(is_process_running("PROD.EXE", 0), 1u);
    // Wine's own programs keep the path that Wine gives them.
    EXPECT_EQ(is_process_running("C:\\windows\\system32\\services.exe", 1), 1u);
    EXPECT_EQ(is_process_running("wine", 0), 0u);
    ASSERT_TRUE(write_whole_file("C:\\Games\\stop", ""));
    ASSERT_EQ(child->wait(30000), process_ended);
    EXPECT_TRUE(answers("c:\\games\\prod\\PROD.EXE", 1, 0));
}

#endif

} // namespace
