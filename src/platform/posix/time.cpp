// Local time from the host's time zone (TZ and /etc/localtime).
#include "platform/time.h"

#include <time.h>

#include <optional>

namespace platform {
namespace {

// The offset from UTC in force at `t`, or none.
std::optional<long> offset_at(time_t t)
{
    struct tm parts {};
    if (!localtime_r(&t, &parts))
        return std::nullopt;
    return parts.tm_gmtoff;
}

// The instant that a local time names, where it names exactly one and no
// change of offset lies within a day of it. glibc's mktime reads the zone
// file's status anew on every call (a stat per archive entry); localtime_r
// does not.
std::optional<time_t> plain_local_to_utc(time_t local)
{
    constexpr time_t day_and_more = 26 * 3600;
    std::optional<long> guess = offset_at(local);
    if (!guess)
        return std::nullopt;
    time_t t = local - *guess;
    std::optional<long> off = offset_at(t);
    if (!off || offset_at(t - day_and_more) != off || offset_at(t + day_and_more) != off)
        return std::nullopt;
    return local - *off;
}

} // namespace

file_time_t local_file_time_to_utc(file_time_t local)
{
    std::int64_t secs = unix_seconds(local);
    std::int64_t frac = ticks_past_second(local);
    time_t as_utc = static_cast<time_t>(secs);
    if (std::optional<time_t> plain = plain_local_to_utc(as_utc))
        return file_time_from_unix(static_cast<std::int64_t>(*plain)) + static_cast<file_time_t>(frac);
    // Near a change of offset, where a local time may name two instants or
    // none: mktime decides, as before.
    struct tm parts {};
    if (!gmtime_r(&as_utc, &parts))
        return local;
    parts.tm_isdst = -1;
    time_t real = mktime(&parts);
    if (real == static_cast<time_t>(-1))
        return local;
    return file_time_from_unix(static_cast<std::int64_t>(real)) + static_cast<file_time_t>(frac);
}

file_time_t utc_file_time_to_local(file_time_t utc)
{
    std::int64_t secs = unix_seconds(utc);
    std::int64_t frac = ticks_past_second(utc);
    time_t t = static_cast<time_t>(secs);
    struct tm parts {};
    if (!localtime_r(&t, &parts))
        return utc;
    std::int64_t offset = parts.tm_gmtoff;
    return file_time_from_unix(secs + offset) + static_cast<file_time_t>(frac);
}

} // namespace platform
