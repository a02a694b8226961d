// The process service: command lines split as Windows splits them, real
// programs started with their arguments and working directory, waits with
// a bound, exit codes, and the failures that must be statuses.
#include "platform/process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace platform;
using testing_support::TempDir;

namespace {

TEST(CommandLine, SplitsAsTheCRuntimeDoes)
{
    struct case_t {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"prog", {"prog"}},
        {"\"C:\\Program Files\\x.exe\" a b", {"C:\\Program Files\\x.exe", "a", "b"}},
        // The program's backslashes are no escapes, and a quote only groups.
        {"C:\\a\\\"b c\"\\x.exe", {"C:\\a\\b c\\x.exe"}},
        {"p  a\t\tb   ", {"p", "a", "b"}},
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p a\"b c\"d", {"p", "ab cd"}},
        {"p \\\"a", {"p", "\"a"}},
        {"p \\\\\"a b\"", {"p", "\\a b"}},
        {"p \\\\\\\"a", {"p", "\\\"a"}},
        {"p a\\\\b c\\", {"p", "a\\\\b", "c\\"}},
        {"p \"a\"\"b\"", {"p", "a\"b"}},
        {"p \"\"", {"p", ""}},
        {"p \"unclosed arg", {"p", "unclosed arg"}},
        // What a shell would read as more commands is text here.
        {"p a&&b ;c |d $(e) `f`", {"p", "a&&b", ";c", "|d", "$(e)", "`f`"}},
        {"", {""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_command_line(c.line), c.args) << c.line;
}

class RealProcess : public ::testing::Test {
protected:
    std::string program = testing_support::built_program("tests\\platform\\platform_exit_with");
    TempDir dir;

    std::string line(const std::string& args) { return "\"" + program + "\" " + args; }
    // Starts the helper in `dir`, waits and returns its exit code.
    std::uint32_t run(const std::string& args)
    {
        std::string l = line(args);
        process_ptr p = processes().start(program, &l, dir.path());
        EXPECT_TRUE(p) << processes().last_detail();
        if (!p)
            return 0xDEADu;
        EXPECT_EQ(p->wait(20000), process_ended);
        std::uint32_t code = 0xDEADu;
        EXPECT_TRUE(p->exit_code(code)) << p->end_detail();
        return code;
    }
};

TEST_F(RealProcess, ExitCodesComeBack)
{
    for (std::uint32_t code : {0u, 1u, 6u, 200u})
        EXPECT_EQ(run(std::to_string(code)), code);
#ifdef _WIN32
    // The whole 32 bits on Windows; a Linux exit status keeps only 8.
    EXPECT_EQ(run("3010"), 3010u);
    EXPECT_EQ(run("-1"), 0xFFFFFFFFu);
#endif
}

TEST_F(RealProcess, ArgumentsArriveAsTheLineStatesThem)
{
    std::string marker = dir / "injected";
    std::string args = "0 report.txt \"two words\" a\\\\b \\\"q\\\" \"&& echo x >" + marker + "\" ;touch_" +
                       " $(touch) `touch` | >out";
    EXPECT_EQ(run(args), 0u);
    std::string report = dir.read("report.txt");
    EXPECT_EQ(report, dir.path() + "\nreport.txt\ntwo words\na\\\\b\n\"q\"\n&& echo x >" + marker +
                          "\n;touch_\n$(touch)\n`touch`\n|\n>out\n");
    EXPECT_FALSE(file_exists(marker));
    EXPECT_FALSE(file_exists(dir / "out"));
}

TEST_F(RealProcess, AProgramAloneRunsWithoutArguments)
{
    process_ptr p = processes().start(program, nullptr, dir.path());
    ASSERT_TRUE(p) << processes().last_detail();
    ASSERT_EQ(p->wait(20000), process_ended);
    std::uint32_t code = 0;
    ASSERT_TRUE(p->exit_code(code));
    EXPECT_EQ(code, 255u); // the helper's answer to no arguments
}

TEST_F(RealProcess, AWaitHasABound)
{
    std::string l = line("4 - 1500");
    process_ptr p = processes().start(program, &l, dir.path());
    ASSERT_TRUE(p);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(p->wait(100), process_timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    std::uint32_t code = 0;
    EXPECT_FALSE(p->exit_code(code)); // still running
    EXPECT_EQ(p->wait(20000), process_ended);
    ASSERT_TRUE(p->exit_code(code));
    EXPECT_EQ(code, 4u);
}

TEST_F(RealProcess, MissingProgramsAndDirectoriesFail)
{
    std::string l = "x";
    EXPECT_FALSE(processes().start(dir / "missing.exe", &l, dir.path()));
    EXPECT_EQ(last_error(), error_file_not_found);
    EXPECT_FALSE(processes().start(dir / "nodir\\missing.exe", &l, dir.path()));
    EXPECT_EQ(last_error(), error_path_not_found);
    EXPECT_FALSE(processes().start(program, &l, dir / "nodir"));
    EXPECT_NE(last_error(), error_success);
}

TEST_F(RealProcess, AnAbnormalEndIsToldApart)
{
    std::string l = line("abort");
    process_ptr p = processes().start(program, &l, dir.path());
    ASSERT_TRUE(p);
    ASSERT_EQ(p->wait(20000), process_ended);
    std::uint32_t code = 0;
#ifdef _WIN32
    EXPECT_TRUE(p->exit_code(code));
    EXPECT_NE(code, 0u);
#else
    EXPECT_FALSE(p->exit_code(code));
    EXPECT_EQ(p->end_detail(), "ended by signal 6 (SIGABRT)");
#endif
}

#ifndef _WIN32
TEST_F(RealProcess, FilesThatAreNoProgramsAreRefused)
{
    std::string text = dir.write("notes.txt", "just text");
    std::string l = "notes.txt";
    EXPECT_FALSE(processes().start(text, &l, dir.path()));
    EXPECT_EQ(last_error(), error_bad_exe_format);

    // A Windows program needs Wine; without it on PATH the answer says so.
    std::string pe = dir.write("setup.exe", std::string("MZ") + std::string(100, '\0'));
    TempDir empty;
    testing_support::ScopedEnv no_wine("PATH", testing_support::host_path(empty.path()).c_str());
    EXPECT_FALSE(processes().start(pe, &l, dir.path()));
    EXPECT_EQ(last_error(), error_bad_exe_format);
    EXPECT_NE(processes().last_detail().find("Wine is not installed"), std::string::npos);
}

TEST_F(RealProcess, NoHandleOfOursReachesTheProgram)
{
    // A file we hold unshared stays ours alone: the program cannot inherit
    // the lock and keep it after we let go.
    std::string held = dir.write("held.bin", "x");
    file_ptr f = files().open(held, access_write, share_none, open_existing);
    ASSERT_TRUE(f);
    std::string l = line("0 - 800");
    process_ptr p = processes().start(program, &l, dir.path());
    ASSERT_TRUE(p);
    f.reset();
    EXPECT_TRUE(files().open(held, access_write, share_none, open_existing));
    p->wait(20000);
}
#endif

} // namespace
