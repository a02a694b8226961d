// Where a thread runs. A worker that runs only while the thread that
// started it waits is best kept on that thread's processor: the caches
// there hold what both touch, and handing over is a plain switch between
// two threads rather than a wake-up sent to another processor.
#pragma once

namespace platform {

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
