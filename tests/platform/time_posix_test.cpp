// Local to UTC file times on Linux, against mktime as the reference, every
// half hour across two years of zones with summer time (both hemispheres,
// a half-hour shift) and one without.
#ifndef _WIN32

#include "test_support.h"

#include "platform/time.h"

#include <gtest/gtest.h>

#include <time.h>

#include <string>

namespace {

using platform::file_time_from_unix;

TEST(LocalTime, AgreesWithMktimeThroughChangesOfOffset)
{
    const char* zones[] = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Tokyo", "UTC"};
    for (const char* zone : zones) {
        SCOPED_TRACE(zone);
        testing_support::ScopedEnv tz("TZ", zone);
        tzset();
        // 2023-01-01 to 2025-01-01, as local wall-clock times.
        for (std::int64_t local = 1672531200; local < 1735689600; local += 1800) {
            time_t as_utc = static_cast<time_t>(local);
            struct tm parts {};
            gmtime_r(&as_utc, &parts);
            parts.tm_isdst = -1;
            time_t expected = mktime(&parts);
            ASSERT_EQ(platform::local_file_time_to_utc(file_time_from_unix(local)), file_time_from_unix(expected)) << "local " << local;
        }
    }
    tzset();
}

} // namespace

#endif
