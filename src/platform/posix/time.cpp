// Local time from the host's time zone (TZ and /etc/localtime).
#include "platform/time.h"

#include <time.h>

namespace platform {

file_time_t local_file_time_to_utc(file_time_t local)
{
    std::int64_t secs = unix_seconds(local);
    std::int64_t frac = ticks_past_second(local);
    time_t as_utc = static_cast<time_t>(secs);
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
