// "patchkit pending apply" killed at random moments and run again: every
// target holds its old or its new content after the kill, and its new one
// after the second run; nothing is left listed or staged. The seed of each
// round is printed; PATCHER_KILL_SEED replays a run.
#include "install/install.h"
#include "install_fixture.h"
#include "platform/pending_renames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace install;
using install_test::SavedPendingList;
using testing_support::TempDir;

namespace {

using clock_type = std::chrono::steady_clock;

// patchkit with arguments, started without waiting; killed or waited for.
class Child {
public:
    explicit Child(const std::vector<std::string>& args)
    {
        std::string program = testing_support::built_program("patchkit");
#ifdef _WIN32
        std::string line = "\"" + program + "\"";
        for (const auto& a : args)
            line += " " + a;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back(0);
        // No console and no handle of ours: a child killed as it starts
        // must leave nothing that holds the test's output open.
        started_ = CreateProcessA(nullptr, buf.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                                  &si, &pi_) != 0;
#else
        std::string host = testing_support::host_path(program);
        pid_ = ::fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<std::string> copies = args;
            std::vector<char*> argv{host.data()};
            for (auto& a : copies)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(host.c_str(), argv.data());
            ::_exit(127);
        }
        started_ = pid_ > 0;
#endif
    }
    ~Child() { kill(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool started() const { return started_; }
    // Kills it unless it ended already; true when it was still running.
    bool kill()
    {
        if (!started_)
            return false;
        started_ = false;
#ifdef _WIN32
        bool running = WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT;
        if (running)
            TerminateProcess(pi_.hProcess, 99);
        WaitForSingleObject(pi_.hProcess, INFINITE);
        CloseHandle(pi_.hProcess);
        CloseHandle(pi_.hThread);
        return running;
#else
        bool running = ::waitpid(pid_, nullptr, WNOHANG) == 0;
        if (running) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        return running;
#endif
    }
    int wait()
    {
        if (!started_)
            return -1;
        started_ = false;
#ifdef _WIN32
        WaitForSingleObject(pi_.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi_.hProcess, &code);
        CloseHandle(pi_.hProcess);
        CloseHandle(pi_.hThread);
        return static_cast<int>(code);
#else
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

class PendingKill : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifndef _WIN32
        use_prefix = std::make_unique<testing_support::ScopedEnv>("WINEPREFIX",
                                                                  testing_support::host_path(prefix.path()).c_str());
#endif
        saved = std::make_unique<SavedPendingList>();
    }
    void TearDown() override
    {
        saved.reset();
#ifndef _WIN32
        use_prefix.reset();
#endif
    }

    // One game of `count` files: a third replaced in the form older
    // registrations made (a deletion, then a move), a third by one replacing
    // move, a third deleted. Its list replaces what is registered.
    struct game_t {
        std::string dir;
        int count = 0;
        std::string target(int i) const { return dir + "\\f" + std::to_string(i) + ".dat"; }
        std::string staged(int i) const { return dir + "\\f" + std::to_string(i) + ".new"; }
        static std::string old_of(int i) { return "old " + std::to_string(i); }
        static std::string new_of(int i) { return "new " + std::to_string(i) + std::string(i % 7 * 100, 'n'); }
    };
    game_t make_game(const std::string& name, int count)
    {
        game_t g{dir / name, count};
        std::vector<std::string> strings;
        for (int i = 0; i < count; ++i) {
            std::string rel = g.target(i).substr(dir.path().size() + 1);
            dir.write(rel, game_t::old_of(i));
            if (i % 3 == 2) {
                platform::store_pending_rename({g.target(i), "", false}, strings);
                continue;
            }
            dir.write(g.staged(i).substr(dir.path().size() + 1), game_t::new_of(i));
            if (i % 3 == 0)
                platform::store_pending_rename({g.target(i), "", false}, strings);
            platform::store_pending_rename({g.staged(i), g.target(i), i % 3 == 1}, strings);
        }
        auto& reg = platform::registry();
        platform::hkey_t key = 0;
        EXPECT_EQ(reg.create_key(platform::hkey_local_machine, SavedPendingList::key, 0, platform::key_all_access, key,
                                 nullptr),
                  0u);
        std::string data = platform::join_pending_strings(strings);
        EXPECT_EQ(reg.set_value(key, SavedPendingList::value, platform::reg_multi_sz, data.data(),
                                static_cast<std::uint32_t>(data.size())),
                  0u);
        reg.flush_key(key);
        reg.close_key(key);
        return g;
    }
    // How many replacements are done; failures for a target that is
    // neither old nor new (or gone), and for a staged file left beside a
    // new target.
    int check(const game_t& g, bool finished)
    {
        int done = 0;
        for (int i = 0; i < g.count; ++i) {
            std::string got;
            bool there = platform::read_whole_file(g.target(i), got);
            if (i % 3 == 2) {
                EXPECT_TRUE(!finished || !there) << g.target(i) << " is still there";
                EXPECT_TRUE(!there || got == game_t::old_of(i)) << g.target(i) << ": " << got;
                continue;
            }
            EXPECT_TRUE(there) << g.target(i) << " is gone";
            bool now_new = got == game_t::new_of(i);
            EXPECT_TRUE(now_new || (!finished && got == game_t::old_of(i))) << g.target(i) << ": " << got;
            if (now_new) {
                EXPECT_FALSE(platform::file_exists(g.staged(i))) << g.staged(i) << " stays beside its new target";
            }
            done += now_new;
        }
        return done;
    }

    TempDir prefix;
    TempDir dir;
#ifndef _WIN32
    std::unique_ptr<testing_support::ScopedEnv> use_prefix;
#endif
    std::unique_ptr<SavedPendingList> saved;
};

TEST_F(PendingKill, ApplyKilledAtRandomMomentsLeavesEveryTargetOldOrNewAndARunAfterItCompletes)
{
#ifdef _WIN32
    const int count = 300; // a Windows program takes a while to start: more operations to cut
#else
    const int count = 90;
#endif
    std::uint64_t base = std::random_device{}();
    if (const char* s = std::getenv("PATCHER_KILL_SEED"))
        base = std::strtoull(s, nullptr, 10);
    std::cout << "PATCHER_KILL_SEED=" << base << "\n";
    const std::vector<std::string> apply{"pending", "apply"};

    // Round 0 lets the run end and times it; the others kill it at a moment
    // drawn from 0 to 6/5 of that time.
    clock_type::duration run_time{};
    {
        game_t g = make_game("round0", count);
        auto started = clock_type::now();
        Child c(apply);
        ASSERT_TRUE(c.started());
        ASSERT_EQ(c.wait(), 0);
        run_time = clock_type::now() - started;
        EXPECT_EQ(check(g, true), count - count / 3);
        EXPECT_TRUE(platform::pending_renames().empty());
    }
    int cut = 0;
    for (int round = 1; round <= 24; ++round) {
        std::uint64_t seed = base + static_cast<std::uint64_t>(round);
        std::mt19937_64 rng(seed);
        auto delay = std::chrono::duration_cast<clock_type::duration>(
            run_time * std::uniform_real_distribution<double>(0.0, 1.2)(rng));
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        game_t g = make_game("round" + std::to_string(round), count);
        auto started = clock_type::now();
        Child c(apply);
        ASSERT_TRUE(c.started());
        std::this_thread::sleep_until(started + delay);
        bool killed = c.kill();
        int done = check(g, false);
        cut += killed && done > 0 && done < count - count / 3;
        std::cout << "round " << round << " seed " << seed << ": "
                  << (killed ? "killed" : "ended") << " after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count() << " ms, " << done << " of "
                  << count - count / 3 << " replaced, " << platform::pending_renames().size() << " operations listed\n";
        // The restart after the kill.
        Child again(apply);
        ASSERT_TRUE(again.started());
        EXPECT_EQ(again.wait(), 0);
        EXPECT_EQ(check(g, true), count - count / 3);
        EXPECT_TRUE(platform::pending_renames().empty());
    }
    std::cout << "run time " << std::chrono::duration_cast<std::chrono::milliseconds>(run_time).count() << " ms; "
              << cut << " of 24 kills landed part way\n";
    EXPECT_GT(cut, 0) << "no kill landed part way: the test shows nothing";
}

} // namespace
