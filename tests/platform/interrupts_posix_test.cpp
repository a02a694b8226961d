// Ctrl-C or a request to end while a scratch file stands beside its target
// ends the program only once the file is renamed or gone: the version file's
// scratch copy never survives an interrupt.
#ifndef _WIN32
#include "platform/interrupts.h"
#include "platform/posix/replace_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::vector<std::string> names_in(const std::string& host_dir)
{
    std::vector<std::string> out;
    if (DIR* d = ::opendir(host_dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
                out.emplace_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

// How a child that got `sig` ended: "signal N", "exit N".
std::string ending(pid_t child)
{
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

const int interrupts[] = {SIGINT, SIGTERM, SIGHUP};

TEST(Interrupts, OneThatComesWhileHeldTakesItsCourseWhenTheHoldEnds)
{
    testing_support::TempDir dir;
    const std::string marker = testing_support::host_path(dir / "after");
    for (int sig : interrupts) {
        SCOPED_TRACE(sig);
        ::unlink(marker.c_str());
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(sig, SIG_DFL);
            {
                platform::interrupts_held_t outer;
                {
                    platform::interrupts_held_t inner; // nested: only the outer one lets it through
                    ::raise(sig);
                }
                ::close(::open(marker.c_str(), O_WRONLY | O_CREAT, 0644));
            }
            ::_exit(0); // never reached: the held signal ends it
        }
        EXPECT_EQ(ending(child), "signal " + std::to_string(sig));
        EXPECT_EQ(::access(marker.c_str(), F_OK), 0) << "the signal did not wait for the hold's end";
    }
}

TEST(Interrupts, AnIgnoredOneStaysIgnored)
{
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGINT, SIG_IGN);
        {
            platform::interrupts_held_t held;
            ::raise(SIGINT);
        }
        ::raise(SIGINT);
        ::_exit(3);
    }
    EXPECT_EQ(ending(child), "exit 3");
}

std::atomic<int> caught{0};
void on_caught(int) { caught = 1; }

// Ctrl-C that the program catches (the status window's Cancel while a job
// runs) is not held: the Cancel is asked at once, also while a work file
// is written.
TEST(Interrupts, OneThatIsCaughtStaysCaught)
{
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGINT, on_caught);
        {
            platform::interrupts_held_t held;
            ::raise(SIGINT);
            if (caught != 1)
                ::_exit(1);
        }
        ::signal(SIGINT, SIG_DFL);
        ::_exit(caught == 1 ? 3 : 2);
    }
    EXPECT_EQ(ending(child), "exit 3");
}

// A file replaced over and over (as the version file is) while an interrupt
// comes as soon as its scratch copy is seen: the program ends by it, and
// only the file itself is left.
TEST(Interrupts, TheScratchCopyOfAReplacedFileDoesNotSurviveThem)
{
    const std::string data(16u << 20, 'v');
    for (int sig : interrupts) {
        SCOPED_TRACE(sig);
        testing_support::TempDir dir;
        const std::string target = dir.write("omra.inf", "[Corvexa]\r\nVersion=1.0\r\n");
        const std::string host_dir = testing_support::host_path(dir.path());
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(sig, SIG_DFL);
            for (;;)
                platform::posix::replace_file(target, data);
        }
        bool seen = false;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             !seen && std::chrono::steady_clock::now() < until;)
            for (const auto& name : names_in(host_dir))
                seen = seen || name.rfind(".omra.inf.", 0) == 0;
        ::kill(child, sig);
        EXPECT_TRUE(seen) << "the scratch copy was never seen";
        EXPECT_EQ(ending(child), "signal " + std::to_string(sig));
        EXPECT_EQ(names_in(host_dir), std::vector<std::string>{"omra.inf"});
    }
}

} // namespace
#endif
