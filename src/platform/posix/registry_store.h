// What the hive store offers beyond the Registry service.
#pragma once

#include <string>

namespace platform::posix {

// Whether a Wine server runs for `prefix` (a host directory): it then holds
// that prefix's registry in memory and writes it back on its own schedule,
// so the hive files must not be changed underneath it.
bool wine_server_running(const std::string& prefix);

} // namespace platform::posix
