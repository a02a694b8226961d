// What the Linux process list reads of a Wine process, open to its tests.
#pragma once

#include <string>
#include <string_view>

namespace platform::posix {

// The program file that a Wine process maps, from its /proc/PID/maps open
// on `maps_fd`: the first mapped host file whose name ends in ".exe" (case
// ignored), preferring the first whose name starts with `process_name`
// (Wine names a process after its program; the kernel keeps 15 bytes), in
// case the program maps another program's file too. Empty when none.
std::string mapped_program(int maps_fd, std::string_view process_name);

} // namespace platform::posix
