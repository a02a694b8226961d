// Ctrl-C and the requests to end a process (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT on Linux), where they would end it, held back while a scratch or
// work file stands beside its target: one that comes meanwhile ends the
// process once the last holder goes, when the file has its own name or is
// gone. One the program catches (Ctrl-C as the status window's Cancel)
// stays its own. Windows ends a process without telling
// it, so there it holds nothing.
#pragma once

namespace platform {

class interrupts_held_t {
public:
    interrupts_held_t();
    ~interrupts_held_t();
    interrupts_held_t(const interrupts_held_t&) = delete;
    interrupts_held_t& operator=(const interrupts_held_t&) = delete;
};

// The same requests blocked on the calling thread, for a stretch before the
// program starts other threads (the unpacking into the scratch folder):
// blocked, not caught, so that the process does not look as if it took
// Ctrl-C as a Cancel of its own; one that comes meanwhile takes its course
// when the stretch ends.
class interrupts_blocked_t {
public:
    interrupts_blocked_t();
    ~interrupts_blocked_t();
    interrupts_blocked_t(const interrupts_blocked_t&) = delete;
    interrupts_blocked_t& operator=(const interrupts_blocked_t&) = delete;

private:
    alignas(16) unsigned char before_[128]; // the thread's mask before (a sigset_t)
    bool blocked_ = false;
};

} // namespace platform
