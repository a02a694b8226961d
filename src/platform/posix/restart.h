// What a restart of Windows means for a Wine prefix: the file operations
// that wait for the next start are carried out once no Windows program of
// the prefix runs (its Wine server is gone, for it holds the registry where
// they are listed), and the terminal is told so.
#pragma once

#include <chrono>
#include <ostream>

namespace platform::posix {

// Waits for the prefix's Wine server to end, checking every `poll`, then
// carries out the prefix's restart-time operations, reporting on `out`.
// True when none is left pending. Ctrl-C while it waits leaves them all
// for the prefix's next start, which carries them out itself.
bool restart_prefix(std::ostream& out, std::chrono::milliseconds poll = std::chrono::milliseconds(250));

} // namespace platform::posix
