// Worker threads and manual-reset events (CreateThread, CreateEventA,
// WaitForMultipleObjects): the transfers of the archive engine and the
// threaded file copy run on a worker each while the calling thread waits
// for its end or its progress event, built on the C++ threads library in
// both personalities. And where a thread runs: a worker that runs only
// while the thread that started it waits is best kept on that thread's
// processor, where the caches hold what both touch and handing over is a
// plain switch between two threads rather than a wake-up sent to another
// processor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace platform {

// --- workers and events ------------------------------------------------------------

// A manual-reset event: set by one thread, waited for and reset by another.
class Event {
public:
    void set();
    void reset();
    bool is_set() const { return signalled_.load(); }

private:
    std::atomic<std::uint32_t> signalled_{0};
};
using event_ptr = std::shared_ptr<Event>;
// A new event, not signalled.
event_ptr create_event();

using worker_fn = std::uint32_t (*)(void* arg);

enum wait_result_t : std::uint32_t { wait_worker_ended = 0, wait_event = 1, wait_timeout = 2 };
inline constexpr std::uint32_t wait_infinite = 0xFFFFFFFFu;

// A running worker thread. The thread's exit code is its function's result.
// Destroying the handle of a worker that still runs waits for it, unless the
// worker was abandoned.
class Worker {
public:
    struct state_t;
    explicit Worker(std::shared_ptr<state_t> state);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    bool ended() const;
    // Waits until the worker ends or `event` (may be null) is signalled, at
    // most `timeout_ms`. The worker's end wins when both hold.
    wait_result_t wait(const Event* event, std::uint32_t timeout_ms = wait_infinite);
    // The exit code; false while the worker runs.
    bool exit_code(std::uint32_t& code) const;
    // Lets the thread run on alone: nothing waits for it any more. What it
    // uses must be owned by it (see start_worker's `keep`).
    void abandon();

private:
    std::shared_ptr<state_t> state_;
    bool abandoned_ = false;
};
using worker_ptr = std::unique_ptr<Worker>;

// Starts a thread that calls fn(arg). The small block that carries fn, arg
// and `keep` belongs to the thread and is released when fn returns, so a
// worker that is abandoned keeps alive whatever `keep` owns. Null when no
// thread can be started.
worker_ptr start_worker(worker_fn fn, void* arg, std::shared_ptr<void> keep = nullptr);
// Worker threads started and not yet finished, abandoned ones included.
std::uint32_t running_workers();

// --- placement -----------------------------------------------------------------------

// Where a thread could run before it was pinned, to be put back.
struct thread_placement_t {
    bool saved = false;
    alignas(8) unsigned char data[128] = {};
};

// The processor the calling thread runs on now; -1 where the system does
// not say.
int current_processor();

// Where the calling thread may run now, into `out`; false when the system
// does not say.
bool save_placement(thread_placement_t& out);

// Keeps the calling thread on `processor` from now on; false when the
// system refuses or cannot place threads.
bool pin_to_processor(int processor);

// Lets the calling thread run where `placement` says.
void restore_placement(const thread_placement_t& placement);

} // namespace platform
