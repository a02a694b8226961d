#include "platform/interrupts.h"

#include <atomic>
#include <csignal>
#include <mutex>

#include <signal.h>

namespace platform {
namespace {

constexpr int held_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int held_count = sizeof held_signals / sizeof held_signals[0];

// Every holder, on any thread, shares one set of dispositions: the first
// sets them, the last puts back what was there.
std::mutex hold_lock;
std::atomic<int> holders{0};
struct sigaction before[held_count];
bool taken[held_count];
volatile std::sig_atomic_t pending = 0;

void on_held(int sig)
{
    if (holders.load() > 0) {
        pending = sig;
        return;
    }
    // Left in place by a handler of its own that someone set while held and
    // put back after: the signal's own course.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

} // namespace

interrupts_held_t::interrupts_held_t()
{
    std::lock_guard lock(hold_lock);
    if (holders.fetch_add(1) > 0)
        return;
    pending = 0;
    struct sigaction sa {};
    sa.sa_handler = on_held;
    sa.sa_flags = SA_RESTART; // the writes and renames under way go on
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < held_count; ++i) {
        // Only one that would end the program: one ignored (a program
        // started in the background) stays so, and one caught (Ctrl-C as
        // the status window's Cancel while a job runs) goes on being so.
        taken[i] = sigaction(held_signals[i], nullptr, &before[i]) == 0 && !(before[i].sa_flags & SA_SIGINFO) &&
                   before[i].sa_handler == SIG_DFL && sigaction(held_signals[i], &sa, nullptr) == 0;
    }
}

interrupts_held_t::~interrupts_held_t()
{
    std::lock_guard lock(hold_lock);
    if (holders.fetch_sub(1) > 1)
        return;
    for (int i = 0; i < held_count; ++i) {
        // One that another part set meanwhile (the terminal's Cancel when
        // a job starts) is theirs now, and stays.
        struct sigaction now {};
        if (taken[i] && sigaction(held_signals[i], nullptr, &now) == 0 && now.sa_handler == on_held)
            sigaction(held_signals[i], &before[i], nullptr);
    }
    if (int sig = pending) {
        pending = 0;
        ::raise(sig);
    }
}


interrupts_blocked_t::interrupts_blocked_t() : before_{}
{
    static_assert(sizeof(sigset_t) <= 128);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : held_signals)
        sigaddset(&set, sig);
    blocked_ = pthread_sigmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(before_)) == 0;
}

interrupts_blocked_t::~interrupts_blocked_t()
{
    if (blocked_)
        pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(before_), nullptr);
}

} // namespace platform
