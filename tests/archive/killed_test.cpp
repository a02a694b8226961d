// Extractions killed at any moment: every target holds its old bytes or its
// new ones, and what a killed run left beside a target goes when the same
// target is next written.
#include "archive_fixture.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

using namespace archive;
using namespace archive_test;
using testing_support::TempDir;

namespace {

using clock_type = std::chrono::steady_clock;

// Starts patchkit with the arguments, its temporary folder in `tmpdir`.
pid_t start_patchkit(const std::vector<std::string>& args, const std::string& tmpdir)
{
    std::string program = testing_support::host_path(testing_support::built_program("patchkit"));
    pid_t child = ::fork();
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        std::vector<char*> argv{program.data()};
        std::vector<std::string> copies = args;
        for (auto& a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    return child;
}

std::string state_of(const std::string& path, const std::string& old_bytes, const std::string& new_bytes)
{
    std::string got;
    if (!platform::read_whole_file(path, got))
        return "missing";
    if (got == old_bytes)
        return "old";
    if (got == new_bytes)
        return "new";
    return "torn (" + std::to_string(got.size()) + " bytes)";
}

TEST(KilledExtraction, TargetsAreOldOrNewAndLeftoversGoWithTheNextRun)
{
    // 48 MiB, stored: the copy onto the target takes long enough to be cut.
    std::string block(1 << 20, '\0');
    std::mt19937 rng(5);
    for (char& c : block)
        c = static_cast<char>(rng());
    std::string fresh;
    for (int i = 0; i < 48; ++i)
        fresh += block;
    const std::string old_bytes = "the old target, byte for byte\n";
    TempDir dir;
    std::string zip = dir.write("p.zip", build_zip({{"big.bin", fresh}, {"small.txt", "small"}}));
    std::string tmpdir = testing_support::host_path(dir / "tmp");
    platform::files().create_directory(dir / "tmp");

    for (const char* update : {"version", ""}) {
        std::string dest = dir / (std::string("dest-") + (*update ? update : "plain"));
        std::vector<std::string> args{"extract", testing_support::host_path(zip), testing_support::host_path(dest)};
        if (*update) {
            args.push_back("--update");
            args.push_back(update);
        }
        std::vector<std::string> seen;
        int torn = 0, cut_short = 0;
        // Round 0 lets the run end and times it; the others kill it at 0 to
        // 19/10 of that time.
        clock_type::duration run_time{};
        for (int round = 0; round <= 20; ++round) {
            dir.write(dest.substr(dir.path().size() + 1) + "/big.bin", old_bytes);
            auto started = clock_type::now();
            pid_t child = start_patchkit(args, tmpdir);
            ASSERT_GT(child, 0);
            bool ended = false;
            if (round == 0) {
                int wstatus = 0;
                ::waitpid(child, &wstatus, 0);
                run_time = clock_type::now() - started;
                EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << update;
            } else {
                std::this_thread::sleep_until(started + run_time * (round - 1) / 10);
                ended = ::waitpid(child, nullptr, WNOHANG) == child;
                if (!ended) {
                    ::kill(child, SIGKILL);
                    ::waitpid(child, nullptr, 0);
                }
            }
            std::string state = state_of(dest + "\\big.bin", old_bytes, fresh);
            seen.push_back(state);
            EXPECT_TRUE(state == "old" || state == "new") << update << " round " << round << ": " << state;
            torn += state != "old" && state != "new";
            for (const auto& name : testing_support::listing(dest))
                cut_short += name != "big.bin" && name != "small.txt";
        }
        std::string all;
        for (const auto& s : seen)
            all += s + " ";
        std::cout << "--update " << (*update ? update : "(none)") << ": run time "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(run_time).count() << " ms; rounds: " << all
                  << "; " << cut_short << " work files seen after a kill\n";
        // The next run that writes the same target clears what the killed
        // ones left beside it.
        ASSERT_EQ(start_patchkit(args, tmpdir) > 0, true);
        ::wait(nullptr);
        EXPECT_EQ(state_of(dest + "\\big.bin", old_bytes, fresh), "new") << update;
        EXPECT_EQ(list_tree(dest), (std::vector<std::string>{"big.bin", "small.txt"})) << update;
        EXPECT_EQ(torn, 0) << update << ": " << all;
    }
}

} // namespace

#endif
