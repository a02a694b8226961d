// DOS dates and times, the local-time stamps of ZIP headers, to and from
// UTC file times.
#include "archive/internal.h"

#include "platform/time.h"

namespace archive {
namespace {

using platform::days_1601_to_1970;
constexpr std::int64_t ticks_per_second = platform::file_time_ticks_per_second;
constexpr std::int64_t seconds_per_day = 86400;
// DOS years count from 1980 in 7 bits.
constexpr std::int64_t dos_first_year = 1980, dos_last_year = dos_first_year + 127;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back, counted in 400-year eras (146097 days each), with years starting
// in March so that the leap day comes last.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    // January and February count as months 10 and 11 of the year before, so 1980-01-01 is worked
    // out in year 1979.
    y -= m <= 2;
    // Division truncates toward zero; taking off 399 first makes it round down, which keeps yoe
    // within 0 to 399 for negative years too.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing, so the last day of a leap year stays in it: day
    // 1460 gives 1459 / 365 = 3, not 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

unsigned days_in_month(std::int64_t y, unsigned m)
{
    static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month must be 1 to 12, as it indexes the table unchecked.
    return m == 2 && leap ? 29 : days[m - 1];
}

} // namespace

platform::file_time_t dos_time_to_file_time(std::uint16_t date, std::uint16_t time)
{
    std::int64_t year = dos_first_year + (date >> 9);
    unsigned month = (date >> 5) & 15, day = date & 31;
    unsigned hour = time >> 11, minute = (time >> 5) & 63, second = (time & 31) * 2;
    // The month is tested before days_in_month uses it. Five bits of seconds reach 62, so stored
    // values 30 and 31 are refused as well.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return 0;
    std::int64_t days = days_from_civil(year, month, day) + days_1601_to_1970;
    std::int64_t secs = days * seconds_per_day + hour * 3600 + minute * 60 + second;
    return platform::local_file_time_to_utc(static_cast<platform::file_time_t>(secs * ticks_per_second));
}

platform::file_time_t round_to_dos_time(platform::file_time_t utc)
{
    if (utc == 0)
        return 0;
    platform::file_time_t local = platform::utc_file_time_to_local(utc);
    std::int64_t secs = static_cast<std::int64_t>(local / ticks_per_second);
    std::int64_t days = secs / seconds_per_day, rest = secs % seconds_per_day;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days - days_1601_to_1970, y, m, d);
    // Must come before the packing: 2108 would give 128 << 9, which the 16-bit cast cuts to 0, the
    // year 1980.
    if (y < dos_first_year || y > dos_last_year)
        return 0;
    std::uint16_t date = static_cast<std::uint16_t>(((y - dos_first_year) << 9) | (m << 5) | d);
    // Halving drops an odd second: 57 is stored as 28 and reads back as 56.
    std::uint16_t time = static_cast<std::uint16_t>(((rest / 3600) << 11) | (((rest / 60) % 60) << 5) | ((rest % 60) / 2));
    // Unpacking by the same function lets the result be compared directly with an entry's own
    // time.
    return dos_time_to_file_time(date, time);
}

} // namespace archive

namespace archive {

std::uint64_t entry_file_time(const entry_header_t& header)
{
    return dos_time_to_file_time(header.date, header.time);
}

} // namespace archive
