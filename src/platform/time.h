// File times: a FILETIME counts 100-ns ticks from the start of 1601 (in
// UTC, or in local time for a local file time), Unix time counts seconds
// from the start of 1970. The constants and conversions between the two,
// and between UTC and local file times as the system's time zone rules
// give them (LocalFileTimeToFileTime and FileTimeToLocalFileTime). The
// current time is the System service's (GetSystemTimeAsFileTime).
#pragma once

#include <cstdint>

#include "platform/files.h"

namespace platform {

inline constexpr std::int64_t file_time_ticks_per_second = 10'000'000;
inline constexpr std::int64_t seconds_1601_to_1970 = 11'644'473'600;
inline constexpr std::int64_t days_1601_to_1970 = 134'774;
// The file time of 1970-01-01 00:00:00.
inline constexpr file_time_t file_time_of_1970 = seconds_1601_to_1970 * file_time_ticks_per_second;

// The file time of a Unix time (seconds and the nanoseconds within them).
constexpr file_time_t file_time_from_unix(std::int64_t seconds, std::int64_t nanoseconds = 0)
{
    return static_cast<file_time_t>((seconds + seconds_1601_to_1970) * file_time_ticks_per_second + nanoseconds / 100);
}
// The whole Unix seconds of a file time (negative before 1970), and the
// ticks beyond them.
constexpr std::int64_t unix_seconds(file_time_t t)
{
    return static_cast<std::int64_t>(t / file_time_ticks_per_second) - seconds_1601_to_1970;
}
constexpr std::int64_t ticks_past_second(file_time_t t) { return static_cast<std::int64_t>(t % file_time_ticks_per_second); }

file_time_t local_file_time_to_utc(file_time_t local);
file_time_t utc_file_time_to_local(file_time_t utc);

} // namespace platform
