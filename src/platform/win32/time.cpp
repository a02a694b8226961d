/*
 * Converts 64-bit file times between UTC and local time by splitting them into FILETIME halves,
 * letting Win32 shift them and joining the result. If Win32 refuses a time, it comes back
 * unchanged.
 */
#include "platform/time.h"

#include <windows.h>

namespace platform {
namespace {

FILETIME split(file_time_t t)
{
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(t);
    ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
    return ft;
}

file_time_t join(const FILETIME& ft) { return (static_cast<file_time_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

} // namespace

// Win32 applies the daylight saving in force now, not that of the converted date.
file_time_t local_file_time_to_utc(file_time_t local)
{
    FILETIME in = split(local), out{};
    return LocalFileTimeToFileTime(&in, &out) ? join(out) : local;
}

file_time_t utc_file_time_to_local(file_time_t utc)
{
    FILETIME in = split(utc), out{};
    return FileTimeToLocalFileTime(&in, &out) ? join(out) : utc;
}

} // namespace platform
