#include "fsutil/fsutil.h"
#include "file_fakes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

using namespace fsutil;
using fsutil_test::DriveSystem;
using fsutil_test::FileForwarder;
using fsutil_test::HeldOpen;
using fsutil_test::WrappingFiles;
using testing_support::TempDir;

namespace {

constexpr std::uint32_t unit = 4096;

// A fixed seed gives the same bytes in each run. Tests use different seeds for old and new
// content, so one cannot pass for the other.
std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

// Gives 0 for a file that is not found. Two missing files would therefore compare equal, so the
// tests check the destination's content first.
platform::file_time_t write_time(const std::string& path)
{
    platform::find_data_t d;
    return platform::files().find_first(path, d) ? d.write_time : 0;
}

// Names in a directory, for "no scratch file left behind".
using testing_support::listing;

void wait_for_no_workers()
{
    // Waits about ten seconds at most (1000 times 10 ms), so a worker that hangs fails the test
    // instead of blocking the run.
    for (int i = 0; i < 1000 && platform::running_workers() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(platform::running_workers(), 0u);
}

// A copy of the progress values at the time of one call, since the progress object itself goes on
// changing.
struct call_t {
    std::uint32_t bytes;
    std::uint32_t done;
    std::uint8_t stalled;
};

// Records every call; answers, cancels or pauses as the test sets.
struct recorder_t {
    std::vector<call_t> calls;
    // 1 lets the copy go on. With the defaults the recorder only watches.
    std::uint32_t answer = 1;
    bool cancel = false;
    bool pause = false;
    // Runs inside each progress call except the final one, after the cancel and pause words are
    // set.
    std::function<void(copy_progress_t&)> during;
};

std::uint32_t record_call(copy_progress_t& p, void* user)
{
    auto* r = static_cast<recorder_t*>(user);
    r->calls.push_back({p.bytes, p.done, p.stalled});
    // The final call is recorded but sets no word and runs no hook, so a test's hook never meets a
    // copy that has already ended.
    if (p.done)
        return 1;
    if (r->cancel)
        p.cancel_word.store(1);
    // Nothing here sets the word back. The copier has to let the worker go on by itself after the
    // call returns, or a copy with pause set would not finish.
    if (r->pause)
        p.pause_word.store(1);
    if (r->during)
        r->during(p);
    return r->answer;
}

class Copy : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_caches();
        // Sizes on disk are rounded to clusters, so a fixed cluster of 4096 bytes makes the
        // expected numbers independent of the machine's disk.
        system.cluster = unit;
    }
    void TearDown() override
    {
        // Must come before the members are destroyed: a worker left over from the test could still
        // be using a file in dir.
        wait_for_no_workers();
        reset_caches();
    }
    TempDir dir;
    DriveSystem system;
    // Refers to system and so is declared after it; it is undone first.
    platform::ScopedService<platform::System> use_system{system};
};

TEST_F(Copy, WholeFileWithTimeAndProgress)
{
    std::string content = random_bytes(200000, 1);
    std::string src = dir.write("src.bin", content);
    recorder_t r;
    ASSERT_EQ(copy_file_threaded(src, dir / "dst.bin", record_call, &r, true), 1u);
    EXPECT_TRUE(dir.read("dst.bin") == content);
    EXPECT_EQ(write_time(dir / "dst.bin"), write_time(src));
    ASSERT_GE(r.calls.size(), 1u); // the worker may end before any progress is passed on
    for (std::size_t i = 0; i + 1 < r.calls.size(); ++i) {
        EXPECT_EQ(r.calls[i].done, 0u);
        EXPECT_LE(r.calls[i].bytes, content.size());
        if (i) {
            EXPECT_GE(r.calls[i].bytes, r.calls[i - 1].bytes);
        }
    }
    EXPECT_EQ(r.calls.back().done, 1u);
    EXPECT_EQ(r.calls.back().bytes, disk_usage(200000, unit));
    EXPECT_EQ(listing(dir.path()).size(), 2u); // no scratch file left
    // Without a callback as well.
    ASSERT_EQ(copy_file_threaded(src, dir / "dst2.bin", nullptr, nullptr, true), 1u);
    EXPECT_TRUE(dir.read("dst2.bin") == content);
}

TEST_F(Copy, EmptyFile)
{
    std::string src = dir.write("empty", "");
    recorder_t r;
    ASSERT_EQ(copy_file_threaded(src, dir / "out", record_call, &r, true), 1u);
    EXPECT_EQ(dir.read("out"), "");
    EXPECT_EQ(write_time(dir / "out"), write_time(src));
    // With nothing to copy there is no progress to report, so the final call is the only one.
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].done, 1u);
    // An empty file still counts as one cluster plus 400: 4096 + 400 = 4496.
    EXPECT_EQ(r.calls[0].bytes, unit + 400);
}

TEST_F(Copy, ReadOnlyDestinationIsOverwritten)
{
    std::string src = dir.write("src", "new content");
    std::string dst = dir.write("dst", "old");
    platform::files().set_attributes(dst, platform::attr_readonly);
    ASSERT_EQ(copy_file_threaded(src, dst, nullptr, nullptr, true), 1u);
    EXPECT_EQ(dir.read("dst"), "new content");
    // The copy does not put the old destination's read-only attribute back on the new file.
    EXPECT_FALSE(platform::files().get_attributes(dst) & platform::attr_readonly);
}

// With perform false the copy only reports a size: one final call, and no destination is created.
TEST_F(Copy, MeasuringTouchesNothing)
{
    std::string src = dir.write("src", std::string(5000, 's'));
    recorder_t r;
    // Deliberately not the source's real size of 5000, which shows that a size passed in is used
    // instead of the file's own.
    const std::uint32_t known = 10000;
    EXPECT_EQ(copy_file_threaded(src, dir / "dst", record_call, &r, false, &known), 1u);
    ASSERT_EQ(r.calls.size(), 1u);
    // 10000 bytes take three clusters of 4096, which is 12288, and 400 more make 12688.
    EXPECT_EQ(r.calls[0].bytes, 12688u);
    EXPECT_EQ(r.calls[0].done, 1u);
    r.calls.clear();
    EXPECT_EQ(copy_file_threaded(src, dir / "dst", record_call, &r, false), 1u);
    EXPECT_EQ(r.calls.at(0).bytes, disk_usage(5000, unit));
    // Measuring succeeds even if the source does not exist; the performing copy of a missing
    // source in the next test returns 0.
    EXPECT_EQ(copy_file_threaded(dir / "missing", dir / "dst", nullptr, nullptr, false), 1u);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"src"});
}

// A stopped or failed copy leaves an existing destination byte for byte and
// creates none where there was none.
TEST_F(Copy, StoppedOrFailedCopyLeavesTheOldDestination)
{
    std::string content = random_bytes(300000, 2);
    std::string src = dir.write("src", content);
    std::string old = random_bytes(1000, 3);
    std::string dst = dir.write("dst", old);
    // Writes slow enough that the copy is still running when it is stopped.
    WrappingFiles slow;
    slow.wrap = [](platform::file_ptr f) {
        struct slow_file : FileForwarder {
            using FileForwarder::FileForwarder;
            bool write(const void* b, std::uint32_t len, std::uint32_t& put) override
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return FileForwarder::write(b, len, put);
            }
        };
        return std::make_unique<slow_file>(std::move(f));
    };
    platform::ScopedService<platform::Files> use_slow(slow);

    // The answer 0x100 is not zero as a whole, but its low byte is, and it has to stop the copy
    // like a plain 0. The first case stops through the cancel word alone, as its answer of 1 says
    // go on.
    struct case_t {
        const char* name;
        bool cancel;
        std::uint32_t answer;
    } cases[] = {{"cancel word", true, 1}, {"zero answer", false, 0x100}, {"both", true, 0}};
    for (const auto& c : cases) {
        recorder_t r;
        r.cancel = c.cancel;
        r.answer = c.answer;
        EXPECT_EQ(copy_file_threaded(src, dst, record_call, &r, true), 0u) << c.name;
        // The copy may return before its worker has ended, so the listing is taken only once no
        // worker is left that could still have a scratch file.
        wait_for_no_workers();
        EXPECT_TRUE(dir.read("dst") == old) << c.name;
        EXPECT_EQ(listing(dir.path()).size(), 2u) << c.name;
        // At least the progress call that asked for the stop and the final one.
        ASSERT_GE(r.calls.size(), 2u) << c.name;
        EXPECT_EQ(r.calls.back().done, 1u);
        // A stopped copy still reports the full size on disk at the end, as a finished one does.
        // Only the source that cannot be opened, further down, ends with 0.
        EXPECT_EQ(r.calls.back().bytes, disk_usage(300000, unit)) << c.name;
    }

    recorder_t r;
    r.cancel = true;
    EXPECT_EQ(copy_file_threaded(src, dir / "fresh", record_call, &r, true), 0u);
    EXPECT_FALSE(platform::file_exists(dir / "fresh"));

    // A source that cannot be opened: nothing written, final size 0.
    recorder_t missing;
    EXPECT_EQ(copy_file_threaded(dir / "missing", dst, record_call, &missing, true), 0u);
    EXPECT_TRUE(dir.read("dst") == old);
    ASSERT_EQ(missing.calls.size(), 1u);
    EXPECT_EQ(missing.calls[0].bytes, 0u);
    // No directory to put it in.
    EXPECT_EQ(copy_file_threaded(src, dir / "no\\such\\dir", nullptr, nullptr, true), 0u);
    EXPECT_EQ(listing(dir.path()).size(), 2u);
}


TEST_F(Copy, PartialWritesAreFollowedByTheRest)
{
    std::string content = random_bytes(150000, 4);
    std::string src = dir.write("src", content);
    WrappingFiles stingy;
    std::atomic<int> calls{0};
    std::vector<std::uint32_t> sizes;
    stingy.wrap = [&](platform::file_ptr f) {
        struct partial : FileForwarder {
            std::atomic<int>* n;
            partial(platform::file_ptr f, std::atomic<int>* n) : FileForwarder(std::move(f)), n(n) {}
            bool write(const void* b, std::uint32_t len, std::uint32_t& put) override
            {
                // The calls go in threes. Calls 1 and 2 write up to 7000 bytes each, call 3
                // reports success with 0 bytes, and call 4 waits 20 ms and then writes 7000 again.
                // The copier has to go by put and not by the return value, or the destination
                // would have gaps.
                int k = ++*n;
                if (k % 3 == 0) { // writes nothing now and then
                    put = 0;
                    return true;
                }
                // The wait follows directly on a write of nothing, which gives a progress call
                // time to come in while the copy is marked as stalled.
                if (k % 3 == 1 && k > 1) // leaves the stall visible for a while
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return FileForwarder::write(b, std::min<std::uint32_t>(len, 7000), put);
            }
        };
        return std::make_unique<partial>(std::move(f), &calls);
    };
    platform::ScopedService<platform::Files> use(stingy);
    recorder_t r;
    ASSERT_EQ(copy_file_threaded(src, dir / "dst", record_call, &r, true), 1u);
    EXPECT_TRUE(dir.read("dst") == content);
    bool saw_stall = false;
    for (const auto& c : r.calls)
        saw_stall |= c.stalled != 0;
    EXPECT_TRUE(saw_stall);
}

// Without a callback nobody can cancel, so the copier has to give up by itself when the writes
// keep failing. If it retried forever, this test would not return.
TEST_F(Copy, WriteThatNeverProgressesEndsWithoutACallback)
{
    std::string src = dir.write("src", "data");
    std::string dst = dir.write("dst", "old");
    WrappingFiles full;
    full.wrap = [](platform::file_ptr f) {
        struct disk_full : FileForwarder {
            using FileForwarder::FileForwarder;
            bool write(const void*, std::uint32_t, std::uint32_t& put) override
            {
                put = 0;
                platform::set_last_error(platform::error_disk_full);
                return false;
            }
        };
        return std::make_unique<disk_full>(std::move(f));
    };
    platform::ScopedService<platform::Files> use(full);
    EXPECT_EQ(copy_file_threaded(src, dst, nullptr, nullptr, true), 0u);
    EXPECT_EQ(dir.read("dst"), "old");
}

// A write the system refuses (a full disk) ends the copy with 0 while a
// callback watches and answers go on, whether or not the refused call took
// part of the bytes: the destination keeps its old content and no scratch
// file is left, although room comes back a moment later.
TEST_F(Copy, AWriteTheSystemRefusesEndsTheCopy)
{
    for (std::uint32_t takes : {0u, 3000u}) {
        SCOPED_TRACE(takes);
        std::string content = random_bytes(200000, 9);
        std::string src = dir.write("src", content);
        std::string dst = dir.write("dst", "old");
        auto refusals = std::make_shared<std::atomic<int>>(0);
        WrappingFiles full;
        full.wrap = [takes, refusals](platform::file_ptr f) {
            struct filling : FileForwarder {
                std::uint32_t takes;
                std::shared_ptr<std::atomic<int>> refusals;
                filling(platform::file_ptr f, std::uint32_t t, std::shared_ptr<std::atomic<int>> r)
                    : FileForwarder(std::move(f)), takes(t), refusals(std::move(r))
                {
                }
                bool write(const void* b, std::uint32_t len, std::uint32_t& put) override
                {
                    if (++*refusals > 20)
                        return FileForwarder::write(b, len, put); // room again
                    put = 0;
                    if (takes && *refusals == 1)
                        FileForwarder::write(b, std::min(len, takes), put);
                    platform::set_last_error(platform::error_disk_full);
                    return false;
                }
            };
            return std::make_unique<filling>(std::move(f), takes, refusals);
        };
        recorder_t r;
        std::uint32_t result = 0;
        {
            platform::ScopedService<platform::Files> use(full);
            result = copy_file_threaded(src, dst, record_call, &r, true);
        }
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(dir.read("dst"), "old");
        EXPECT_EQ(listing(dir.path()).size(), 2u);
    }
}

TEST_F(Copy, PauseHoldsTheWorkerWhileTheCallbackRuns)
{
    std::string content = random_bytes(1000000, 5);
    std::string src = dir.write("src", content);
    WrappingFiles counting_files;
    std::atomic<std::uint32_t> written{0};
    counting_files.wrap = [&](platform::file_ptr f) {
        struct counting : FileForwarder {
            std::atomic<std::uint32_t>* n;
            counting(platform::file_ptr f, std::atomic<std::uint32_t>* n) : FileForwarder(std::move(f)), n(n) {}
            bool write(const void* b, std::uint32_t len, std::uint32_t& put) override
            {
                // Slow enough that the copy is still running when the callback holds it.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                bool ok = FileForwarder::write(b, len, put);
                *n += put;
                return ok;
            }
        };
        return std::make_unique<counting>(std::move(f), &written);
    };
    platform::ScopedService<platform::Files> use(counting_files);
    recorder_t r;
    r.pause = true;
    int held = 0;
    r.during = [&](copy_progress_t&) {
        // The call is recorded before the hook runs, so a count of 1 means the first call. Only
        // that one is measured; holding each call for 90 ms would just make the test slow.
        if (r.calls.size() > 1)
            return;
        // A write that had begun before the pause takes about 5 ms, so 30 ms let it end before the
        // count is taken. The count must then stand still for 60 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::uint32_t before = written.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        // A count that stands still proves nothing once the whole file is written, hence the
        // second condition.
        if (written.load() == before && before < content.size())
            ++held;
    };
    ASSERT_EQ(copy_file_threaded(src, dir / "dst", record_call, &r, true), 1u);
    EXPECT_TRUE(dir.read("dst") == content);
    // Zero here means either that the worker kept writing during the pause or that the copy was
    // over before the first call.
    EXPECT_GE(held, 1);
}

TEST_F(Copy, StuckWorkerIsAbandonedAfterASecond)
{
    std::string content = random_bytes(200000, 6);
    std::string src = dir.write("src", content);
    std::string old = "old destination";
    std::string dst = dir.write("dst", old);
    // Shared ownership, because the worker goes on using both flags after copy_file_threaded has
    // returned.
    auto gate = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto entered = std::make_shared<std::atomic<std::uint32_t>>(0);
    WrappingFiles stuck;
    stuck.wrap = [gate, entered](platform::file_ptr f) {
        struct blocking : FileForwarder {
            std::shared_ptr<std::atomic<std::uint32_t>> gate, entered;
            int n = 0;
            blocking(platform::file_ptr f, std::shared_ptr<std::atomic<std::uint32_t>> g,
                     std::shared_ptr<std::atomic<std::uint32_t>> e)
                : FileForwarder(std::move(f)), gate(std::move(g)), entered(std::move(e))
            {
            }
            bool write(const void* b, std::uint32_t len, std::uint32_t& put) override
            {
                // The first write goes through, so some data is already written when the worker
                // hangs. The entered flag tells the callback that the second write has been
                // reached.
                if (++n == 2) // the second write hangs until the test lets it go
                    for (entered->store(1); !gate->load();)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return FileForwarder::write(b, len, put);
            }
        };
        return std::make_unique<blocking>(std::move(f), gate, entered);
    };
    platform::ScopedService<platform::Files> use(stuck);
    recorder_t r;
    r.answer = 0;
    // Stop only once the worker is stuck.
    r.during = [entered](copy_progress_t&) {
        while (!entered->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(copy_file_threaded(src, dst, record_call, &r, true), 0u);
    auto took = std::chrono::steady_clock::now() - start;
    // The copier gives the worker time to end before it returns without it. The limit of 900 ms
    // leaves a little room for timer inaccuracy.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_EQ(platform::running_workers(), 1u); // still stuck in its write
    EXPECT_EQ(r.calls.back().done, 1u);
    // Once let go, the abandoned worker must notice that the copy was stopped: the old destination
    // stays and no scratch file is left, so the listing is again just src and dst.
    gate->store(1);
    wait_for_no_workers();
    EXPECT_TRUE(dir.read("dst") == old);
    EXPECT_EQ(listing(dir.path()).size(), 2u);
}

TEST_F(Copy, DestinationHeldByAnotherProcess)
{
    std::string src = dir.write("src", "new");
    std::string dst = dir.write("dst", "old");
    HeldOpen held(dir, dst);
    // The copy must not start before the helper really holds the file, or it could succeed.
    ASSERT_TRUE(held.ready());
    EXPECT_EQ(copy_file_threaded(src, dst, nullptr, nullptr, true), 0u);
    // The helper lets go first, so that its hold cannot get in the way of reading the file back.
    held.release();
    EXPECT_EQ(dir.read("dst"), "old");
    EXPECT_EQ(listing(dir.path()).size(), 2u + 2u); // the helper's two flag files
}

} // namespace
