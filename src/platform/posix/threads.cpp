/*
 * Ties the calling thread to one processor and later gives it back its earlier affinity mask.
 * save_placement has to succeed before pinning, because restore_placement does nothing unless the
 * placement is marked as saved.
 */
#include "platform/threads.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>

namespace platform {

static_assert(sizeof(cpu_set_t) <= sizeof(thread_placement_t::data));

int current_processor() { return sched_getcpu(); }

bool save_placement(thread_placement_t& out)
{
    cpu_set_t now;
    if (pthread_getaffinity_np(pthread_self(), sizeof now, &now) != 0)
        return false;
    std::memcpy(out.data, &now, sizeof now);
    out.saved = true;
    return true;
}

bool pin_to_processor(int processor)
{
    // CPU_SET needs an index within the mask. The check also turns away the -1 that sched_getcpu
    // returns on failure.
    if (processor < 0 || processor >= CPU_SETSIZE)
        return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

void restore_placement(const thread_placement_t& placement)
{
    if (!placement.saved)
        return;
    cpu_set_t was;
    std::memcpy(&was, placement.data, sizeof was);
    pthread_setaffinity_np(pthread_self(), sizeof was, &was);
}

} // namespace platform
