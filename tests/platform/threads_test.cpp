#include "platform/threads.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#ifndef _WIN32
#include <sched.h>
#endif

using namespace platform;

namespace {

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
    worker_ptr w = start_worker(signals_then_waits, &job);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->wait(job.event.get()), wait_event);
    std::uint32_t code = 0;
    EXPECT_FALSE(w->exit_code(code));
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

// Workers one after another, as an extraction starts them: each has its own
// exit code and error word, and a worker started while another runs does not
// wait for it (the second here is what lets the first end).
TEST(StartWorker, SuccessiveAndOverlappingWorkersAreEachTheirOwn)
{
    for (std::uint32_t i = 0; i < 200; ++i) {
        struct job_t {
            std::uint32_t value;
            std::uint32_t error_seen = 99;
        } job{i};
        worker_ptr w = start_worker(
            [](void* arg) -> std::uint32_t {
                auto* j = static_cast<job_t*>(arg);
                j->error_seen = platform::last_error();
                platform::set_last_error(platform::error_access_denied);
                return j->value * 3;
            },
            &job);
        ASSERT_TRUE(w);
        ASSERT_EQ(w->wait(nullptr, 5000), wait_worker_ended);
        std::uint32_t code = 0;
        ASSERT_TRUE(w->exit_code(code));
        EXPECT_EQ(code, i * 3);
        EXPECT_EQ(job.error_seen, platform::error_success);
    }

    job_t first;
    first.event = create_event();
    worker_ptr a = start_worker(signals_then_waits, &first);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->wait(first.event.get(), 5000), wait_event);
    worker_ptr b = start_worker(
        [](void* arg) -> std::uint32_t {
            static_cast<job_t*>(arg)->go.store(1);
            return 1;
        },
        &first);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->wait(nullptr, 5000), wait_worker_ended);
    EXPECT_EQ(b->wait(nullptr, 5000), wait_worker_ended);
}

// Signals that come faster and slower than a waiter's spin: none is lost
// (a lost wake-up shows as a timeout here instead of a hang).
TEST(StartWorker, NoProgressSignalIsLost)
{
    struct ping_t {
        event_ptr event = create_event();
        std::atomic<std::uint32_t> acked{0};
    } ping;
    constexpr std::uint32_t rounds = 300;
    worker_ptr w = start_worker(
        [](void* arg) -> std::uint32_t {
            auto* p = static_cast<ping_t*>(arg);
            for (std::uint32_t i = 1; i <= rounds; ++i) {
                if (i % 3 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(i % 2 ? 300 : 2000));
                p->event->set();
                while (p->acked.load() != i)
                    std::this_thread::yield();
            }
            return 0;
        },
        &ping);
    ASSERT_TRUE(w);
    for (std::uint32_t i = 1; i <= rounds; ++i) {
        ASSERT_EQ(w->wait(ping.event.get(), 5000), wait_event) << "round " << i;
        if (i % 2) {
            ping.event->set(); // setting a set event changes nothing
            EXPECT_EQ(w->wait(ping.event.get(), 0), wait_event);
        }
        ping.event->reset();
        ping.acked.store(i);
    }
    EXPECT_EQ(w->wait(ping.event.get(), 5000), wait_worker_ended);
}

#ifndef _WIN32
// A transfer's worker runs beside its starter on one processor at first;
// neither thread stays bound to it: the starter is free again once the
// transfer is over, the worker once it reports progress past the first
// moments of a longer one.
TEST(StartWorker, PlacementIsGivenBackToBothThreads)
{
    auto allowed = [] {
        cpu_set_t s;
        CPU_ZERO(&s);
        sched_getaffinity(0, sizeof s, &s);
        return CPU_COUNT(&s);
    };
    const int before = allowed();
    struct probe_t {
        event_ptr event = create_event();
        int (*allowed)() = nullptr;
        int at_start = 0;
        int after = 0;
    } probe;
    probe.allowed = +allowed;
    for (int round = 0; round < 3; ++round) {
        worker_ptr w = start_worker(
            [](void* arg) -> std::uint32_t {
                auto* p = static_cast<probe_t*>(arg);
                p->at_start = p->allowed();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                p->event->set();
                p->after = p->allowed();
                return 0;
            },
            &probe);
        ASSERT_TRUE(w);
        while (w->wait(probe.event.get()) == wait_event)
            probe.event->reset();
        w.reset();
        EXPECT_EQ(allowed(), before) << "the starter, round " << round;
        EXPECT_EQ(probe.after, before) << "the worker, round " << round;
        EXPECT_TRUE(probe.at_start == 1 || probe.at_start == before) << probe.at_start;
    }
}
#endif

// A worker that was given up on and is still stuck does not hold up the next.
TEST(StartWorker, StuckAbandonedWorkerDoesNotHoldUpTheNext)
{
    auto stuck = std::make_shared<job_t>();
    stuck->event = create_event();
    job_t* raw = stuck.get();
    {
        worker_ptr w = start_worker(signals_then_waits, raw, stuck);
        ASSERT_TRUE(w);
        ASSERT_EQ(w->wait(raw->event.get(), 5000), wait_event);
        w->abandon();
    }
    job_t next;
    next.result = 5;
    worker_ptr n = start_worker(returns_result, &next);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->wait(nullptr, 5000), wait_worker_ended);
    std::uint32_t code = 0;
    EXPECT_TRUE(n->exit_code(code));
    EXPECT_EQ(code, 5u);
    raw->go.store(1);
    wait_for_no_workers();
}

} // namespace
