// The Linux layer's case-insensitive lookups while another process changes
// the directories between two of them. Whatever the layer keeps about a
// directory must never stand in for what is there now: every change that
// finished before a lookup began is seen by it, in the same second and the
// same timestamp tick included.
#ifndef _WIN32

#include "test_support.h"

#include "platform/posix/name_index.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace platform;
using testing_support::host_path;
using testing_support::TempDir;

namespace {

// The stored name that a lookup finds for `path`, empty when none.
std::string stored_name(const std::string& path)
{
    find_data_t d;
    auto finder = files().find_first(path, d);
    return finder ? d.name : std::string();
}

bool make_host_file(const std::string& host)
{
    int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    return fd >= 0 && ::close(fd) == 0;
}

// Runs `change` in a second process and waits for it to end. Afterwards the
// directory's times are put back as they were, so that a cache trusting the
// modification time could not tell that anything happened (its change time
// may still move; on a coarse clock it often does not).
void in_other_process(const std::string& host_dir, const std::function<bool()>& change)
{
    struct stat before {};
    bool had = ::stat(host_dir.c_str(), &before) == 0;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bool ok = change();
        if (had) {
            timespec times[2] = {before.st_atim, before.st_mtim};
            ::utimensat(AT_FDCWD, host_dir.c_str(), times, 0);
        }
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's change failed";
}

// A directory of the test with `count` names beside those a case looks for;
// returns its host path.
std::string directory_with_names(const TempDir& dir, const std::string& name, int count)
{
    EXPECT_TRUE(files().create_directory(dir / name));
    const std::string host = host_path(dir / name);
    for (int i = 0; i < count; ++i)
        EXPECT_TRUE(make_host_file(host + "/fill" + std::to_string(i)));
    return host;
}

// One name's spelling changed by the other process: made, renamed or
// deleted ("" for none).
void respell_in_other_process(const std::string& host, const std::string& now, const std::string& next)
{
    in_other_process(host, [&] {
        if (now.empty())
            return make_host_file(host + "/" + next);
        if (next.empty())
            return ::unlink((host + "/" + now).c_str()) == 0;
        return ::rename((host + "/" + now).c_str(), (host + "/" + next).c_str()) == 0;
    });
}

// Every case both with the layer's index of directory names and with the
// plain listing of every directory (the answers must be the same).
class LookupRace : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { posix::set_name_index_enabled(GetParam()); }
    void TearDown() override { posix::set_name_index_enabled(true); }
};

INSTANTIATE_TEST_SUITE_P(Modes, LookupRace, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Indexed" : "Listed"; });

TEST_P(LookupRace, OtherProcessCreatesRenamesAndDeletesBetweenLookups)
{
    TempDir dir;
    std::string data = dir / "Data";
    ASSERT_TRUE(files().create_directory(data));
    ASSERT_TRUE(files().create_directory(dir / "elsewhere"));
    const std::string host = host_path(data);
    const std::string away = host_path(dir / "elsewhere");
    // Enough names that the directory is worth an index.
    for (int i = 0; i < 3000; ++i)
        ASSERT_TRUE(make_host_file(host + "/name" + std::to_string(i) + ".txt"));

    struct step_t {
        const char* what;
        std::function<bool()> change; // in the other process; none: just look
        const char* lookup;           // below the test directory
        const char* expect;           // stored name, "" for none
    };
    const std::vector<step_t> steps = {
        {"nothing yet", nullptr, "DATA/ReadMe.TXT", ""},
        {"a name found by case", nullptr, "data/NAME17.TXT", "name17.txt"},
        {"created in another case", [&] { return make_host_file(host + "/ReadMe.txt"); }, "data/README.TXT",
         "ReadMe.txt"},
        {"renamed to a case variant",
         [&] { return ::rename((host + "/ReadMe.txt").c_str(), (host + "/README.txt").c_str()) == 0; },
         "Data/readme.txt", "README.txt"},
        {"deleted", [&] { return ::unlink((host + "/README.txt").c_str()) == 0; }, "data/ReadMe.txt", ""},
        {"moved in from another directory",
         [&] {
             return make_host_file(away + "/Moved.Txt") &&
                    ::rename((away + "/Moved.Txt").c_str(), (host + "/Moved.Txt").c_str()) == 0;
         },
         "DATA/MOVED.TXT", "Moved.Txt"},
        {"moved out", [&] { return ::rename((host + "/Moved.Txt").c_str(), (away + "/gone.txt").c_str()) == 0; },
         "data/moved.txt", ""},
        {"hard link made", [&] { return ::link((away + "/gone.txt").c_str(), (host + "/Linked.BIN").c_str()) == 0; },
         "data/linked.bin", "Linked.BIN"},
        {"directory made", [&] { return ::mkdir((host + "/SubDir").c_str(), 0755) == 0; }, "data/SUBDIR", "SubDir"},
        // Asked again after a lookup that ended short at data, the kept
        // names of data answer first for the missing level.
        {"a name below a directory not made yet", nullptr, "data/Later/inner.txt", ""},
        {"that directory made in another case, with the name in it",
         [&] { return ::mkdir((host + "/LATER").c_str(), 0755) == 0 && make_host_file(host + "/LATER/Inner.TXT"); },
         "data/later/INNER.txt", "Inner.TXT"},
        {"a pre-existing name deleted", [&] { return ::unlink((host + "/name17.txt").c_str()) == 0; },
         "data/Name17.txt", ""},
        {"pre-existing name renamed in case only",
         [&] { return ::rename((host + "/name18.txt").c_str(), (host + "/NAME18.txt").c_str()) == 0; },
         "data/name18.TXT", "NAME18.txt"},
        {"the directory replaced by another one",
         [&] {
             return ::rename(host.c_str(), (host + ".old").c_str()) == 0 && ::mkdir(host.c_str(), 0755) == 0 &&
                    make_host_file(host + "/readme.txt");
         },
         "DATA/README.TXT", "readme.txt"},
        {"the old directory's names are gone with it", nullptr, "data/name19.txt", ""},
        {"deleted and made again (the inode number may come back)",
         [&] {
             return ::unlink((host + "/readme.txt").c_str()) == 0 && ::rmdir(host.c_str()) == 0 &&
                    ::mkdir(host.c_str(), 0755) == 0 && make_host_file(host + "/Other.txt");
         },
         "data/OTHER.TXT", "Other.txt"},
        {"and nothing of before", nullptr, "data/readme.txt", ""},
        {"renamed to the same name in another case",
         [&] { return ::rename((host + "/Other.txt").c_str(), (host + "/other.txt").c_str()) == 0; },
         "data/Other.Txt", "other.txt"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.change)
            in_other_process(host, s.change);
        EXPECT_EQ(stored_name(dir / s.lookup), s.expect);
        // Asked twice: the second answer comes from whatever the first left behind.
        EXPECT_EQ(stored_name(dir / s.lookup), s.expect);
    }
}

// Many rounds of random changes by the other process in one directory, each
// followed by lookups checked against what the test knows is there.
TEST_P(LookupRace, RandomChangesAreSeenByTheNextLookup)
{
    TempDir dir;
    const std::string host = directory_with_names(dir, "d", 500);
    // Four base names; each exists in at most one spelling at a time.
    const std::vector<std::string> bases = {"alpha.dat", "beta.dat", "gamma.dat", "delta.dat"};
    std::vector<std::string> present(bases.size()); // the spelling there, "" for none
    std::mt19937 rnd(14);
    auto spelling = [&](const std::string& base) {
        std::string s = base;
        for (char& c : s)
            if (rnd() & 1)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    for (int round = 0; round < 150; ++round) {
        std::size_t k = rnd() % bases.size();
        std::string now = present[k];
        std::string next = (now.empty() || rnd() % 3) ? spelling(bases[k]) : std::string();
        if (next == now)
            next = now.empty() ? bases[k] : std::string();
        respell_in_other_process(host, now, next);
        present[k] = next;
        SCOPED_TRACE("round " + std::to_string(round));
        for (std::size_t j = 0; j < bases.size(); ++j)
            EXPECT_EQ(stored_name(dir / ("d/" + spelling(bases[j]))), present[j]);
    }
}

// Several threads look up after each change; every one of them must see it,
// whichever of them brings the layer's view up to date.
TEST_P(LookupRace, EveryThreadSeesEachChange)
{
    TempDir dir;
    const std::string host = directory_with_names(dir, "shared", 300);
    constexpr int threads = 4;
    constexpr int rounds = 60;
    std::barrier sync(threads + 1);
    std::string expected; // written by the main thread between the barriers
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                sync.arrive_and_wait(); // the change is made
                const char* ask[] = {"shared/TARGET.BIN", "shared/target.bin", "SHARED/Target.Bin"};
                if (stored_name(dir / ask[(t + r) % 3]) != expected)
                    ++wrong[t];
                // A new name beside it, as an extraction makes scratch files.
                stored_name(dir / ("shared/new" + std::to_string(t) + "-" + std::to_string(r)));
                sync.arrive_and_wait(); // all have looked
            }
        });
    }
    const char* spellings[] = {"target.bin", "TARGET.bin", "Target.BIN", ""};
    std::string now;
    for (int r = 0; r < rounds; ++r) {
        std::string next = spellings[r % 4];
        respell_in_other_process(host, now, next);
        now = next;
        expected = next;
        sync.arrive_and_wait();
        sync.arrive_and_wait();
    }
    for (auto& t : pool)
        t.join();
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// More changes between two lookups than the kernel keeps notices of: the
// layer must notice that it lost some, not answer from a stale view.
TEST_P(LookupRace, MoreChangesThanTheKernelQueues)
{
    int queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    if (queued > 200000)
        GTEST_SKIP() << "the kernel queues " << queued << " events; too many to overflow here";
    TempDir dir;
    ASSERT_TRUE(files().create_directory(dir / "burst"));
    const std::string host = host_path(dir / "burst");
    ASSERT_TRUE(make_host_file(host + "/Early.txt"));
    EXPECT_EQ(stored_name(dir / "burst/early.TXT"), "Early.txt");
    EXPECT_EQ(stored_name(dir / "burst/late.txt"), "");
    in_other_process(host, [&] {
        for (int i = 0; i < queued + 1000; ++i)
            if (!make_host_file(host + "/n" + std::to_string(i)))
                return false;
        return ::unlink((host + "/Early.txt").c_str()) == 0 && make_host_file(host + "/LATE.txt");
    });
    // The new name first: a stale view would answer "none" without doubt.
    EXPECT_EQ(stored_name(dir / "burst/late.txt"), "LATE.txt");
    EXPECT_EQ(stored_name(dir / "burst/early.TXT"), "");
}

// A child made by fork that looks files up itself must not take from the
// parent what the parent needs to see the child's own changes.
TEST_P(LookupRace, ForkedChildThatLooksUpLeavesTheParentInformed)
{
    TempDir dir;
    ASSERT_TRUE(files().create_directory(dir / "d"));
    const std::string host = host_path(dir / "d");
    EXPECT_EQ(stored_name(dir / "d/child.txt"), "");
    in_other_process(host, [&] {
        if (!make_host_file(host + "/Child.TXT"))
            return false;
        // The child's own lookups, through the layer it inherited.
        return stored_name(dir / "d/CHILD.txt") == "Child.TXT" && stored_name(dir / "d/other.txt").empty();
    });
    EXPECT_EQ(stored_name(dir / "d/child.txt"), "Child.TXT");
}

TEST_P(LookupRace, ExactSpellingComesFirst)
{
    TempDir dir;
    ASSERT_TRUE(files().create_directory(dir / "d"));
    // Two spellings side by side, as only another program can make them.
    const std::string host = host_path(dir / "d");
    ASSERT_TRUE(make_host_file(host + "/same.txt"));
    ASSERT_TRUE(make_host_file(host + "/SAME.TXT"));
    EXPECT_EQ(stored_name(dir / "d/same.txt"), "same.txt");
    EXPECT_EQ(stored_name(dir / "d/SAME.TXT"), "SAME.TXT");
    std::string either = stored_name(dir / "d/Same.Txt");
    EXPECT_TRUE(either == "same.txt" || either == "SAME.TXT") << either;
    // Once one of them goes, the other one answers.
    ASSERT_TRUE(files().delete_file(dir / "d/" + either));
    EXPECT_EQ(stored_name(dir / "d/Same.Txt"), either == "same.txt" ? "SAME.TXT" : "same.txt");
}

// What the layer keeps stays bounded: one directory of 100 000 names, and
// far more directories than it keeps.
TEST(NameIndex, StaysBoundedAndListsEachDirectoryOnce)
{
    posix::set_name_index_enabled(true);
    TempDir dir;
    ASSERT_TRUE(files().create_directory(dir / "big"));
    const std::string host = host_path(dir / "big");
    constexpr int names = 100000;
    for (int i = 0; i < names; ++i)
        ASSERT_TRUE(make_host_file(host + "/Entry" + std::to_string(i) + ".Dat"));
    EXPECT_EQ(stored_name(dir / "big/ENTRY99999.DAT"), "Entry99999.Dat");
    posix::name_index_stats_t s = posix::name_index_stats();
    std::uint64_t listings = s.listings;
    // New names and names found by case, as an extraction asks for them: no
    // more listings of the directory.
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(stored_name(dir / ("big/entry" + std::to_string(i * 37) + ".dat")),
                  "Entry" + std::to_string(i * 37) + ".Dat");
        EXPECT_EQ(stored_name(dir / ("big/new" + std::to_string(i) + ".tmp")), "");
    }
    s = posix::name_index_stats();
    EXPECT_EQ(s.listings, listings);
    EXPECT_LE(s.bytes, posix::name_index_limits().bytes);
    EXPECT_GE(s.names, std::size_t(names));

    // Many directories: only so many are kept, and the answers stay right.
    const std::size_t keep = posix::name_index_limits().directories;
    for (std::size_t i = 0; i < keep + 40; ++i) {
        std::string sub = "many/D" + std::to_string(i);
        dir.write(sub + "/Inside.txt", "x");
        EXPECT_EQ(stored_name(dir / (sub + "/INSIDE.TXT")), "Inside.txt");
        EXPECT_EQ(stored_name(dir / (sub + "/missing.txt")), "");
    }
    s = posix::name_index_stats();
    EXPECT_LE(s.directories, keep);
    EXPECT_LE(s.bytes, posix::name_index_limits().bytes);
}

// The drive links of a prefix, changed by another process between two
// lookups (winecfg does this), take effect at once.
TEST_P(LookupRace, DriveLinksChangedByAnotherProcess)
{
    TempDir dir;
    dir.write("one/file.txt", "1");
    dir.write("two/file.txt", "2");
    const std::string prefix = host_path(dir / "prefix");
    ASSERT_EQ(::mkdir(prefix.c_str(), 0755), 0);
    testing_support::ScopedEnv env("WINEPREFIX", prefix.c_str());
    const std::string dos = prefix + "/dosdevices";
    std::string content;
    // No dosdevices yet: Q: means nothing.
    EXPECT_EQ(files().get_attributes("Q:\\file.txt"), invalid_attributes);
    in_other_process(prefix, [&] {
        return ::mkdir(dos.c_str(), 0755) == 0 && ::symlink(host_path(dir / "one").c_str(), (dos + "/q:").c_str()) == 0;
    });
    ASSERT_TRUE(read_whole_file("Q:\\FILE.TXT", content));
    EXPECT_EQ(content, "1");
    in_other_process(dos, [&] {
        return ::unlink((dos + "/q:").c_str()) == 0 &&
               ::symlink(host_path(dir / "two").c_str(), (dos + "/q:").c_str()) == 0;
    });
    ASSERT_TRUE(read_whole_file("Q:\\file.txt", content));
    EXPECT_EQ(content, "2");
    // The whole prefix moved away: its links with it.
    in_other_process(prefix, [&] { return ::rename(prefix.c_str(), (prefix + ".moved").c_str()) == 0; });
    EXPECT_EQ(files().get_attributes("Q:\\file.txt"), invalid_attributes);
    in_other_process(prefix, [&] { return ::rename((prefix + ".moved").c_str(), prefix.c_str()) == 0; });
    ASSERT_TRUE(read_whole_file("Q:\\file.txt", content));
    EXPECT_EQ(content, "2");
    ::unlink((dos + "/q:").c_str());
    ::rmdir(dos.c_str());
    ::rmdir(prefix.c_str());
}

// The layer adds its watch on a directory again whenever it meets the
// directory anew: threads that meet a new folder together, as an
// extraction's workers meet each folder the calling thread makes, or the
// drive links set up again. Adding it again, from other threads and many
// times over, must never hide a change made at that moment: every name made
// meanwhile is reported.
TEST(NameIndex, AddingTheWatchAgainHidesNoChange)
{
    TempDir dir;
    const std::string host = host_path(dir / "watched");
    ASSERT_EQ(::mkdir(host.c_str(), 0755), 0);
    int notices = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int dir_fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(notices, 0);
    ASSERT_GE(dir_fd, 0);
    const int wd = posix::add_directory_watch(notices, dir_fd);
    ASSERT_GE(wd, 0);
    std::atomic<bool> done{false};
    std::atomic<int> other_watch{0};
    std::vector<std::thread> adders;
    for (int t = 0; t < 2; ++t) {
        adders.emplace_back([&] {
            while (!done.load())
                if (posix::add_directory_watch(notices, dir_fd) != wd)
                    other_watch.fetch_add(1);
        });
    }
    constexpr int names = 10000;
    int reported = 0;
    alignas(inotify_event) char buf[16384];
    auto read_notices = [&] {
        for (;;) {
            ssize_t n = ::read(notices, buf, sizeof buf);
            if (n <= 0)
                return;
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                off += sizeof(inotify_event) + ev->len;
                if (ev->wd == wd && (ev->mask & IN_CREATE))
                    ++reported;
            }
        }
    };
    for (int i = 0; i < names; ++i) {
        const std::string name = host + "/d" + std::to_string(i);
        ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
        ASSERT_EQ(::rmdir(name.c_str()), 0);
        read_notices(); // the queue never fills
    }
    done.store(true);
    for (auto& t : adders)
        t.join();
    read_notices();
    ::close(dir_fd);
    ::close(notices);
    EXPECT_EQ(other_watch.load(), 0);
    EXPECT_EQ(reported, names);
}

} // namespace

#endif
