// Conversions between UTC and local file times, as the system's time zone
// rules give them (LocalFileTimeToFileTime and FileTimeToLocalFileTime).
#pragma once

#include "platform/files.h"

namespace platform {

file_time_t local_file_time_to_utc(file_time_t local);
file_time_t utc_file_time_to_local(file_time_t utc);

} // namespace platform
