/*
 * Tests worker threads: what wait reports, when an exit code can be read, and how long the job
 * block lives. The thread functions receive a raw job_t pointer, and the shared_ptr given as third
 * argument keeps the block alive once the test drops its own. The event tells the test that the
 * thread runs, and go lets the thread finish.
 */
#include "fsutil/fsutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace fsutil;

namespace {

// Gives up silently after 500 rounds of 10 ms, about 5 seconds, so the caller must check
// running_workers() itself.
void wait_for_no_workers()
{
    for (int i = 0; i < 500 && running_workers() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

struct job_t {
    std::atomic<std::uint32_t> go{0};
    std::uint32_t result = 0;
    event_ptr event;
};

std::uint32_t returns_result(void* arg)
{
    auto* job = static_cast<job_t*>(arg);
    return job->result;
}

std::uint32_t signals_then_waits(void* arg)
{
    auto* job = static_cast<job_t*>(arg);
    job->event->set();
    while (!job->go.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 7;
}

TEST(StartWorker, ExitCodeIsTheResultAndTheBlockIsReleased)
{
    auto job = std::make_shared<job_t>();
    job->result = 0xDEADBEEF;
    std::weak_ptr<job_t> watch = job;
    worker_ptr w = start_worker(returns_result, job.get(), job);
    // From here the worker holds the last reference, so watch expires when the worker lets go.
    job.reset();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->wait(nullptr), wait_worker_ended);
    std::uint32_t code = 0;
    ASSERT_TRUE(w->exit_code(code));
    EXPECT_EQ(code, 0xDEADBEEFu);
    // The parameter block, and with it what `keep` owned, went with the return.
    EXPECT_TRUE(watch.expired());
}

TEST(StartWorker, WaitReportsEventTimeoutAndEnd)
{
    job_t job;
    job.event = create_event();
    // No owner is passed and job lies on the stack, so the worker must have ended before the test
    // returns.
    worker_ptr w = start_worker(signals_then_waits, &job);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->wait(job.event.get()), wait_event);
    std::uint32_t code = 0;
    EXPECT_FALSE(w->exit_code(code));
    // The event stays set after a wait, and without the reset the next wait would report it again
    // instead of timing out.
    job.event->reset();
    EXPECT_FALSE(job.event->is_set());
    EXPECT_EQ(w->wait(job.event.get(), 20), wait_timeout);
    job.go.store(1);
    EXPECT_EQ(w->wait(job.event.get(), 5000), wait_worker_ended);
    ASSERT_TRUE(w->exit_code(code));
    EXPECT_EQ(code, 7u);
}

TEST(StartWorker, AbandonedWorkerRunsOnWithWhatItOwns)
{
    auto job = std::make_shared<job_t>();
    job->event = create_event();
    std::weak_ptr<job_t> watch = job;
    job_t* raw = job.get();
    {
        worker_ptr w = start_worker(signals_then_waits, raw, job);
        ASSERT_TRUE(w);
        job.reset();
        EXPECT_EQ(w->wait(raw->event.get()), wait_event);
        w->abandon();
        // Destroying the handle does not wait for the thread.
    }
    EXPECT_FALSE(watch.expired());
    EXPECT_GE(running_workers(), 1u);
    watch.lock()->go.store(1);
    wait_for_no_workers();
    EXPECT_EQ(running_workers(), 0u);
    EXPECT_TRUE(watch.expired());
}

} // namespace
