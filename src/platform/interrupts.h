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

} // namespace platform
