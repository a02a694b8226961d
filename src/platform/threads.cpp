// Worker threads and manual-reset events. One process-wide condition variable
// wakes every waiter when any event is set or any worker ends: there are only
// ever a few threads, and one wait can then watch an event and a worker at once.
//
// An extraction starts a worker for every entry, thousands per run. Starting
// and ending a thread each time (its stack mapped, touched and given back)
// cost more than decoding most entries, so a thread whose function returned
// waits a while for the next one instead of ending. To its callers each start
// is still a worker of its own: its own state, exit code and parameter block.
#include "platform/threads.h"

#include "platform/files.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

namespace platform {
namespace {

struct hub_t {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<std::uint32_t> running{0};
    // Threads blocked in a wait on `changed`: a change that nobody waits for
    // needs no wake-up call.
    std::atomic<std::uint32_t> waiters{0};
};

// Never destroyed: an abandoned worker may still end while the process exits.
hub_t& hub()
{
    alignas(hub_t) static unsigned char storage[sizeof(hub_t)];
    static hub_t* instance = ::new (storage) hub_t;
    return *instance;
}

// Called after the change was stored. A waiter counts itself under the mutex
// before it tests its condition, so either it sees the change or it is
// counted here (both sides are sequentially consistent).
void notify()
{
    hub_t& h = hub();
    if (h.waiters.load() == 0)
        return;
    { std::lock_guard<std::mutex> lock(h.mutex); }
    h.changed.notify_all();
}

// How long a thread whose function returned waits for the next one before it
// ends. Long enough to carry a run from entry to entry, short enough that an
// idle process keeps no threads for long.
constexpr auto idle_keep = std::chrono::seconds(2);

void cpu_relax()
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Waits for `ready` without sleeping, at most `limit`. A thread that sleeps
// is woken only after a scheduler round trip, which on a virtual machine
// costs more than most entries take to decode; a short spin spares both
// sides that, and gives up the processor soon when the wait is long.
template <class Ready>
bool spin_until(Ready ready, std::chrono::microseconds limit)
{
    auto start = std::chrono::steady_clock::now();
    for (unsigned i = 1;; ++i) {
        if (ready())
            return true;
        if ((i & 31) == 0 && std::chrono::steady_clock::now() - start > limit)
            return false;
        cpu_relax();
    }
}

// A waiter spins this long for a worker's end or event before it sleeps,
// and a thread whose function returned this long for the next one. That
// catches only the shortest hand-overs of an extraction (its workers run for
// 100 to 400 us, the next starts 50 to 200 us after the last ended); spins
// long enough to catch most of them (100 and 250 us) measured no faster on a
// busy machine and cost about 1.5 s more processor time per 300 MiB.
constexpr std::chrono::microseconds spin_wait{25};
constexpr std::chrono::microseconds spin_idle{50};

// A worker runs only while the thread that started it waits (or calls its
// progress callback), so both are kept on the starter's processor for the
// start of a transfer: the worker finds there in the caches what the
// starter just touched, and each hand-over is a switch between two threads
// on one processor, about 1.5 us, where a wake-up sent to another processor
// of this virtual machine takes about 30 us. A spin would only keep that
// processor from the thread it waits for, so a placed hand-over sleeps at
// once. After `placement_span` both are free again, so that a long
// transfer goes wherever the scheduler finds room. Where threads cannot be
// placed, the spins remain.
constexpr auto placement_span = std::chrono::milliseconds(1);
std::atomic<bool> placing{true};

// A worker thread's own placement.
struct worker_place_t {
    int on = -1; // the processor it is kept on; -1: free
    platform::thread_placement_t free; // where its starter may run
    std::chrono::steady_clock::time_point since;
};
thread_local worker_place_t worker_place;

void free_this_worker()
{
    worker_place_t& w = worker_place;
    if (w.on >= 0 && std::chrono::steady_clock::now() - w.since > placement_span) {
        platform::restore_placement(w.free);
        w.on = -1;
    }
}

// A starting thread's placement: workers it runs side by side share it,
// and the last one to end gives it back.
struct starter_place_t {
    int holders = 0;
    platform::thread_placement_t before; // where it may run when free
};
thread_local starter_place_t starter_place;

} // namespace

struct Worker::state_t {
    std::atomic<std::uint32_t> ended{0};
    std::atomic<std::uint32_t> code{0};
    // The starter's side, touched by the starting thread only.
    int processor = -1; // where both run; -1: anywhere
    std::chrono::steady_clock::time_point started;
    bool starter_pinned = false;
    std::thread::id starter;

    void pin_starter()
    {
        starter_place_t& s = starter_place;
        starter = std::this_thread::get_id();
        starter_pinned = s.holders > 0 || platform::pin_to_processor(processor);
        if (starter_pinned)
            ++s.holders;
    }

    void free_starter()
    {
        if (!starter_pinned || std::this_thread::get_id() != starter)
            return;
        starter_pinned = false;
        if (--starter_place.holders == 0)
            platform::restore_placement(starter_place.before);
    }
};

namespace {

struct task_t {
    worker_fn fn;
    void* arg;
    std::shared_ptr<void> keep;
    std::shared_ptr<Worker::state_t> state;
    int processor = -1;
    platform::thread_placement_t free; // where the starter may run
};

struct pool_t {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::unique_ptr<task_t>> tasks;
    // Tasks handed over, as a hint for spinning threads (it may lag behind
    // `tasks` for a moment, even below zero).
    std::atomic<std::int32_t> queued{0};
    std::uint32_t idle = 0;  // threads waiting for a task, not yet handed one
};

pool_t& pool()
{
    alignas(pool_t) static unsigned char storage[sizeof(pool_t)];
    static pool_t* instance = ::new (storage) pool_t;
    return *instance;
}

// Runs the task; true when it ran where its starter runs.
bool run_task(std::unique_ptr<task_t> task)
{
    worker_place_t& w = worker_place;
    bool placed = task->processor >= 0;
    if (placed && task->processor != w.on) {
        if (platform::pin_to_processor(task->processor)) {
            w.on = task->processor;
        } else {
            placing.store(false);
            placed = false;
        }
    } else if (!placed && w.on >= 0) {
        platform::restore_placement(w.free);
        w.on = -1;
    }
    if (placed)
        w.free = task->free;
    w.since = std::chrono::steady_clock::now();
    // A fresh thread's error word: nothing of the previous function shows.
    platform::set_last_error(platform::error_success);
    std::uint32_t code = task->fn(task->arg);
    std::shared_ptr<Worker::state_t> st = std::move(task->state);
    task.reset(); // the parameter block goes with the function's return
    hub().running.fetch_sub(1);
    st->code.store(code);
    st->ended.store(1);
    notify();
    return placed;
}

void thread_main(std::unique_ptr<task_t> first)
{
    bool placed = run_task(std::move(first));
    pool_t& p = pool();
    for (;;) {
        std::unique_ptr<task_t> next;
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            ++p.idle;
        }
        if (!placed)
            spin_until([&] { return p.queued.load() > 0; }, spin_idle);
        {
            std::unique_lock<std::mutex> lock(p.mutex);
            bool got = p.work.wait_for(lock, idle_keep, [&] { return !p.tasks.empty(); });
            --p.idle;
            if (!got)
                return;
            next = std::move(p.tasks.front());
            p.tasks.pop_front();
            p.queued.fetch_sub(1);
        }
        placed = run_task(std::move(next));
    }
}

} // namespace

void Event::set()
{
    // A worker tells of its progress here: past the first moments of a
    // transfer it is free to go elsewhere.
    free_this_worker();
    // Already signalled: whoever waits has been told, or will see it.
    if (signalled_.exchange(1) != 0)
        return;
    notify();
}

void Event::reset() { signalled_.store(0); }

event_ptr create_event() { return std::make_shared<Event>(); }

Worker::Worker(std::shared_ptr<state_t> state) : state_(std::move(state)) {}

Worker::~Worker()
{
    if (!abandoned_)
        wait(nullptr);
    state_->free_starter();
}

bool Worker::ended() const { return state_->ended.load() != 0; }

wait_result_t Worker::wait(const Event* event, std::uint32_t timeout_ms)
{
    hub_t& h = hub();
    auto ready = [&] { return state_->ended.load() != 0 || (event && event->is_set()); };
    bool spin = timeout_ms == wait_infinite && state_->processor < 0;
    if (!ready() && !(spin && spin_until(ready, spin_wait))) {
        std::unique_lock<std::mutex> lock(h.mutex);
        h.waiters.fetch_add(1);
        bool in_time = true;
        if (timeout_ms == wait_infinite)
            h.changed.wait(lock, ready);
        else
            in_time = h.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
        h.waiters.fetch_sub(1);
        if (!in_time)
            return wait_timeout;
    }
    if (state_->starter_pinned && std::chrono::steady_clock::now() - state_->started > placement_span)
        state_->free_starter();
    return state_->ended.load() ? wait_worker_ended : wait_event;
}

bool Worker::exit_code(std::uint32_t& code) const
{
    if (!state_->ended.load())
        return false;
    code = state_->code.load();
    return true;
}

void Worker::abandon() { abandoned_ = true; }

worker_ptr start_worker(worker_fn fn, void* arg, std::shared_ptr<void> keep)
{
    std::shared_ptr<Worker::state_t> state;
    std::unique_ptr<task_t> task;
    worker_ptr handle;
    try {
        state = std::make_shared<Worker::state_t>();
        state->processor = placing.load() ? platform::current_processor() : -1;
        state->started = std::chrono::steady_clock::now();
        starter_place_t& sp = starter_place;
        if (state->processor >= 0 && sp.holders == 0 && !platform::save_placement(sp.before)) {
            placing.store(false);
            state->processor = -1;
        }
        task = std::make_unique<task_t>(task_t{fn, arg, std::move(keep), state, state->processor, sp.before});
        handle = std::make_unique<Worker>(state);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    hub().running.fetch_add(1);
    pool_t& p = pool();
    bool handed = false;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.idle > p.tasks.size()) {
            p.tasks.push_back(std::move(task));
            handed = true;
        }
    }
    if (handed) {
        // Told once the mutex is free again: a spinning thread that sees
        // the task at once must not find the mutex still held (a sleep and
        // a wake-up call on both sides for nothing).
        p.queued.fetch_add(1);
        p.work.notify_one();
    } else {
        try {
            std::thread t(thread_main, std::move(task));
            t.detach();
        } catch (const std::exception&) {
            hub().running.fetch_sub(1);
            handle->abandon(); // nothing will end it: its handle must not wait
            return nullptr;
        }
    }
    if (state->processor >= 0) {
        state->pin_starter();
        if (!state->starter_pinned)
            placing.store(false);
    }
    return handle;
}

std::uint32_t running_workers() { return hub().running.load(); }

} // namespace platform
