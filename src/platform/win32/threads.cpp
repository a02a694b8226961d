#include "platform/threads.h"

namespace platform {

// Windows XP has no call that names the current processor; threads stay
// where the scheduler puts them.
int current_processor() { return -1; }

bool save_placement(thread_placement_t&) { return false; }

bool pin_to_processor(int) { return false; }

void restore_placement(const thread_placement_t&) {}

} // namespace platform
