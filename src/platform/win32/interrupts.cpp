#include "platform/interrupts.h"

namespace platform {

// A Windows process is ended from outside without a chance to tidy up.
interrupts_held_t::interrupts_held_t() = default;
interrupts_held_t::~interrupts_held_t() = default;
interrupts_blocked_t::interrupts_blocked_t() : before_{} {}
interrupts_blocked_t::~interrupts_blocked_t() = default;

} // namespace platform
