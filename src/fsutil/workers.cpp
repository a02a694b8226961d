// Worker threads and manual-reset events. One process-wide condition variable
// wakes every waiter when any event is set or any worker ends: there are only
// ever a few threads, and one wait can then watch an event and a worker at once.
#include "fsutil/fsutil.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace fsutil {
namespace {

struct hub_t {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<std::uint32_t> running{0};
};

// Never destroyed: an abandoned worker may still end while the process exits.
hub_t& hub()
{
    alignas(hub_t) static unsigned char storage[sizeof(hub_t)];
    static hub_t* instance = ::new (storage) hub_t;
    return *instance;
}

void notify()
{
    hub_t& h = hub();
    { std::lock_guard<std::mutex> lock(h.mutex); }
    h.changed.notify_all();
}

} // namespace

struct Worker::state_t {
    std::atomic<std::uint32_t> ended{0};
    std::atomic<std::uint32_t> code{0};
};

void Event::set()
{
    signalled_.store(1);
    notify();
}

void Event::reset() { signalled_.store(0); }

event_ptr create_event() { return std::make_shared<Event>(); }

Worker::Worker(std::shared_ptr<state_t> state, std::thread thread) : state_(std::move(state)), thread_(std::move(thread)) {}

Worker::~Worker()
{
    if (thread_.joinable())
        thread_.join();
}

bool Worker::ended() const { return state_->ended.load() != 0; }

wait_result_t Worker::wait(const Event* event, std::uint32_t timeout_ms)
{
    hub_t& h = hub();
    auto ready = [&] { return state_->ended.load() != 0 || (event && event->is_set()); };
    std::unique_lock<std::mutex> lock(h.mutex);
    if (timeout_ms == wait_infinite)
        h.changed.wait(lock, ready);
    else if (!h.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready))
        return wait_timeout;
    return state_->ended.load() ? wait_worker_ended : wait_event;
}

bool Worker::exit_code(std::uint32_t& code) const
{
    if (!state_->ended.load())
        return false;
    code = state_->code.load();
    return true;
}

void Worker::abandon()
{
    if (thread_.joinable())
        thread_.detach();
}

worker_ptr start_worker(worker_fn fn, void* arg, std::shared_ptr<void> keep)
{
    auto state = std::make_shared<Worker::state_t>();
    struct block_t {
        worker_fn fn;
        void* arg;
        std::shared_ptr<void> keep;
        std::shared_ptr<Worker::state_t> state;
    };
    auto block = std::make_unique<block_t>(block_t{fn, arg, std::move(keep), state});
    hub().running.fetch_add(1);
    try {
        std::thread t([b = std::move(block)]() mutable {
            std::uint32_t code = b->fn(b->arg);
            std::shared_ptr<Worker::state_t> st = std::move(b->state);
            b.reset(); // the parameter block goes with the function's return
            st->code.store(code);
            st->ended.store(1);
            notify();
            hub().running.fetch_sub(1);
        });
        return std::make_unique<Worker>(std::move(state), std::move(t));
    } catch (const std::exception&) {
        hub().running.fetch_sub(1);
        return nullptr;
    }
}

std::uint32_t running_workers() { return hub().running.load(); }

} // namespace fsutil
