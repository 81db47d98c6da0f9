/*
 * Compares the project's two local-time conversions with the C library's, in ten zones, over about
 * three years either side of now and for field sets that need normalising.
 */
#include "base/zonetime.h"

#include <gtest/gtest.h>

#include <ctime>
#include <tuple>

#include "support/pinnedzone.h"

namespace {

// The lock-free local time agrees with the C library's localtime_r and
// mktime for every date and zone, near summer-time changes, far from now
// (where it hands over to the C library) and for fields out of range.
TEST(ZoneTime, AgreesWithTheCLibrary)
{
    const char* zones[] = {"UTC0",          "Europe/Stockholm", "America/New_York", "Australia/Lord_Howe",
                           "Asia/Kathmandu", "America/Sao_Paulo", "Pacific/Chatham", "Africa/Casablanca",
                           "Europe/Dublin", "America/St_Johns"};
    const time_t now = time(nullptr);
    for (const char* zone : zones) {
        zektest::PinnedZone pinned(zone);
        // Eleven steps of 7919 seconds make 87109, which is 709 more than a day, so the sampled
        // clock times shift from day to day.
        for (time_t t = now - 3 * 366 * 86400L; t < now + 3 * 366 * 86400L; t += 7919) {
            struct tm want {};
            struct tm got {};
            localtime_r(&t, &want);
            time_localtime(t, &got);
            ASSERT_EQ(std::make_tuple(got.tm_year, got.tm_mon, got.tm_mday, got.tm_hour, got.tm_min, got.tm_sec,
                                      got.tm_wday, got.tm_yday, got.tm_gmtoff),
                      std::make_tuple(want.tm_year, want.tm_mon, want.tm_mday, want.tm_hour, want.tm_min,
                                      want.tm_sec, want.tm_wday, want.tm_yday, want.tm_gmtoff))
                << zone << " at " << t;
            struct tm fields = want;
            // With -1 mktime works out summer time by itself, and time_mklocal has to reach the
            // same answer from want.
            fields.tm_isdst = -1;
            time_t libc = mktime(&fields);
            ASSERT_EQ(time_mklocal(&want), libc) << zone << " at " << t;
        }
        // Years count from 1900 and months from 0. {126, 1, 31} is 31 February 2026, which becomes
        // 3 March, and {126, 5, 0, 25, 61, 61} becomes 1 June 02:02:01.
        struct Fields {
            int year, mon, mday, hour, min, sec;
        } odd[] = {
            {126, 1, 31, 12, 0, 0}, {126, 13, 1, 0, 0, 0},  {126, -1, 15, 0, 0, 0}, {126, 5, 0, 25, 61, 61},
            {126, 5, 10, -1, 0, 0}, {99, 11, 31, 23, 59, 60}, {170, 0, 1, 0, 0, 0},  {70, 0, 1, 0, 0, 0},
        };
        for (const Fields& f : odd) {
            struct tm tm {};
            tm.tm_year = f.year;
            tm.tm_mon = f.mon;
            tm.tm_mday = f.mday;
            tm.tm_hour = f.hour;
            tm.tm_min = f.min;
            tm.tm_sec = f.sec;
            // mktime normalises the fields it is given, so it works on a copy and time_mklocal
            // still sees the raw ones.
            struct tm copy = tm;
            copy.tm_isdst = -1;
            EXPECT_EQ(time_mklocal(&tm), mktime(&copy)) << zone << " " << f.year << "-" << f.mon << "-" << f.mday;
        }
    }
}

}  // namespace
