/*
 * Checks the conversion of times to and from the text forms of several messaging protocols, the
 * validity period octet, timeval arithmetic and the clocks with their adjustable offset. Most
 * tests are tables of input and expected result. Where local time matters, the expected value
 * comes from the date program, run as a child in the same zone, so the code under test is not its
 * own reference. The zone and the offset are process-wide, so tests that change them use ZoneTest,
 * which restores the zone and sets the offset back to 0.
 */
#include "base/timeutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "support/testsupport.h"

namespace {

// Runs the test body in a given time zone and puts the previous one back.
class ZoneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The text is copied, because a later setenv() may invalidate the pointer. Whether TZ was
        // set at all is kept apart from its value, as an unset TZ and an empty one mean different
        // zones.
        const char* tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_)
            saved_tz_ = tz;
    }
    void TearDown() override
    {
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps the zone it last read, so a change of TZ is made effective
        // explicitly.
        tzset();
        set_time_offset(0);
    }
    static void use_zone(const char* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    bool had_tz_ = false;
    std::string saved_tz_;
};

// GNU date as the independent reference: its output without the newline.
std::string gnu_date(const std::string& tz, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"/usr/bin/date"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The zone goes only into the child's environment; the zone of the test process is left as it
    // is.
    zektest::RunResult r = zektest::run_program(argv, {{"TZ", tz}});
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return nothing.
    EXPECT_EQ(r.status, 0) << r.err;
    while (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

std::string prototime(time_t secs, protocol_t protocol, const char* tz, int flags)
{
    vbuf_t* b = vbuf_create(0, 0);
    calc_prototime(b, secs, protocol, tz, flags);
    // Copied out before the buffer that owns the text is destroyed.
    std::string s(vbuf_tostring(b));
    vbuf_destroy(b);
    return s;
}

TEST_F(ZoneTest, PrototimeFormsAgreeWithGnuDate)
{
    // The SMPP suffix is one digit for tenths of a second, two for quarter hours from UTC, and a
    // sign: one hour ahead is 4 quarters, "004+", and 3:30 behind is 14 quarters, "014-". A zone
    // passed in, such as "08+", changes only the suffix; the date fields stay in local time.
    struct Case {
        const char* label;
        const char* zone;
        protocol_t protocol;
        const char* tz;
        int flags;
        const char* date_format; // what GNU date prints for the same instant
        const char* suffix;      // appended by the form after the date fields
    } cases[] = {
        {"UCP without seconds", "Europe/Berlin", PROTOCOL_UCP, nullptr, 0, "+%d%m%y%H%M", ""},
        {"UCP with seconds", "Europe/Berlin", PROTOCOL_UCP, nullptr, PROTOTIME_SECONDS, "+%d%m%y%H%M%S", ""},
        {"CIMD2", "Europe/Berlin", PROTOCOL_CIMD2, nullptr, 0, "+%y%m%d%H%M%S", ""},
        {"SMPP absolute, UTC+1 computed", "Europe/Berlin", PROTOCOL_SMPP, nullptr, 0, "+%y%m%d%H%M%S", "004+"},
        {"SMPP absolute, UTC-3:30 computed", "America/St_Johns", PROTOCOL_SMPP, nullptr, 0, "+%y%m%d%H%M%S", "014-"},
        {"SMPP absolute, UTC computed", "UTC", PROTOCOL_SMPP, nullptr, 0, "+%y%m%d%H%M%S", "000+"},
        {"SMPP absolute, zone given", "Europe/Berlin", PROTOCOL_SMPP, "08+", 0, "+%y%m%d%H%M%S", "008+"},
        {"generic text", "Europe/Berlin", PROTOCOL_NONE, nullptr, 0, "+%Y-%m-%d %H:%M:%S", ""},
    };
    const time_t winter = 1705325696; // 2024-01-15, no daylight saving anywhere here
    for (const auto& c : cases) {
        use_zone(c.zone);
        std::string expected = gnu_date(c.zone, {"-d", "@" + std::to_string(winter), c.date_format}) + c.suffix;
        EXPECT_EQ(prototime(winter, c.protocol, c.tz, c.flags), expected) << c.label;
    }
}

TEST_F(ZoneTest, PrototimeGsmSwapsTheDigitsOfEachField)
{
    // The fields 24 01 15 13 34 56 become 42 10 51 31 43 65, and without a given zone "00"
    // follows.
    use_zone("UTC");
    // 2024-01-15 13:34:56 UTC
    EXPECT_EQ(prototime(1705325696, PROTOCOL_GSM, nullptr, 0), "421051314365" "00");
    // A given zone is appended as it stands; swapped like the date fields it would read "04".
    EXPECT_EQ(prototime(1705325696, PROTOCOL_GSM, "40", 0), "421051314365" "40");
}

TEST(Prototime, SmppRelativeDurations)
{
    // Durations are split with fixed lengths: 372 + 31 + 1 days are 404 days or 34905600 seconds,
    // and 1:01:01 adds 3661, which gives 34909261. Neither zone nor calendar plays a part, so no
    // fixture is needed.
    struct Case {
        const char* label;
        time_t secs;
        const char* expected;
    } cases[] = {
        {"a year of 372 days, a month of 31, a day, 1:01:01", 34909261, "010101010101000R"},
        {"zero", 0, "000000000000000R"},
        {"one day less a second", 86399, "000000235959000R"},
        {"bit 31 is ignored", 0x80000000L + 60, "000000000100000R"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prototime(c.secs, PROTOCOL_SMPP, nullptr, PROTOTIME_RELATIVE), c.expected) << c.label;
}

TEST_F(ZoneTest, ParseLocalFormsAgreeWithGnuDate)
{
    // For SMPP the length picks the form: the rows of 14 characters hold a four-digit year and
    // seconds, those of 10 or 12 a two-digit year and no seconds. A pair with a non-digit in
    // second place counts as its first digit, so "5x" is 5, and "xx" is 0.
    struct Case {
        const char* label;
        const char* zone;
        const char* text;
        protocol_t protocol;
        const char* gnu_time; // the same local time for GNU date; "" for no parse
    } cases[] = {
        {"CIMD2 in winter", "Europe/Berlin", "240115133456", PROTOCOL_CIMD2, "2024-01-15 13:34:56"},
        {"CIMD2 in summer", "Europe/Berlin", "240715133456", PROTOCOL_CIMD2, "2024-07-15 13:34:56"},
        {"UCP day first", "Europe/Berlin", "150724133456", PROTOCOL_UCP, "2024-07-15 13:34:56"},
        {"SMPP ten digits, seconds zero", "Europe/Berlin", "2407151334", PROTOCOL_SMPP, "2024-07-15 13:34:00"},
        {"SMPP fourteen digits, four-digit year", "Europe/Berlin", "20240715133456", PROTOCOL_SMPP, "2024-07-15 13:34:56"},
        {"SMPP fourteen digits, year 2000", "UTC", "20000101000000", PROTOCOL_SMPP, "2000-01-01 00:00:00"},
        {"SMPP twelve digits, the first ten count", "UTC", "240715133456", PROTOCOL_SMPP, "2024-07-15 13:34:00"},
        {"SMPP fourteen characters, one second digit", "UTC", "2024071513345x", PROTOCOL_SMPP, "2024-07-15 13:34:05"},
        {"SMPP fourteen characters, no seconds", "UTC", "202407151334xx", PROTOCOL_SMPP, "2024-07-15 13:34:00"},
        {"SMPP ten characters, one minute digit", "UTC", "240715133x", PROTOCOL_SMPP, "2024-07-15 13:03:00"},
        {"generic text", "Europe/Berlin", "2024-07-15 13:34:56", PROTOCOL_NONE, "2024-07-15 13:34:56"},
        {"year 69 is 2069", "UTC", "690101000000", PROTOCOL_CIMD2, "2069-01-01 00:00:00"},
        {"year 70 is 1970", "UTC", "700102000000", PROTOCOL_CIMD2, "1970-01-02 00:00:00"},
        {"southern summer", "Australia/Sydney", "240115133456", PROTOCOL_CIMD2, "2024-01-15 13:34:56"},
        {"UCP needs twelve digits", "UTC", "1507241334", PROTOCOL_UCP, ""},
        {"CIMD2 needs twelve digits", "UTC", "2407151334", PROTOCOL_CIMD2, ""},
        {"SMPP needs ten digits", "UTC", "24071513", PROTOCOL_SMPP, ""},
        {"not a time", "UTC", "yesterday", PROTOCOL_NONE, ""},
        {"empty", "UTC", "", PROTOCOL_SMPP, ""},
    };
    for (const auto& c : cases) {
        use_zone(c.zone);
        time_t expected = 0;
        // A row without a reference time expects 0, the result for text that cannot be parsed.
        if (*c.gnu_time != '\0')
            expected = std::stoll(gnu_date(c.zone, {"-d", c.gnu_time, "+%s"}));
        EXPECT_EQ(calc_parsetime(c.text, c.protocol), expected) << c.label;
    }
    EXPECT_EQ(calc_parsetime(nullptr, PROTOCOL_SMPP), 0);
}

TEST_F(ZoneTest, ParseSmppAbsoluteHonoursItsZone)
{
    // The fields are local to the given zone: 13:34:56 with "004+" is 12:34:56 UTC, and with
    // "014-" it is 17:04:56 UTC. The first digit of the suffix is dropped, so "904+" equals
    // "004+".
    struct Case {
        const char* label;
        const char* text;
        const char* gnu_time; // the instant with its zone, for GNU date
    } cases[] = {
        {"one hour ahead", "240715133456004+", "2024-07-15 13:34:56 +0100"},
        {"three and a half hours behind", "240715133456014-", "2024-07-15 13:34:56 -0330"},
        {"UTC", "240715133456000+", "2024-07-15 13:34:56 +0000"},
        {"tenths are ignored", "240715133456904+", "2024-07-15 13:34:56 +0100"},
    };
    // The zone of the process must not matter.
    for (const char* zone : {"UTC", "Europe/Berlin", "America/St_Johns"}) {
        use_zone(zone);
        for (const auto& c : cases) {
            // The reference text names its own offset, so the zone given to date has no influence.
            time_t expected = std::stoll(gnu_date("UTC", {"-d", c.gnu_time, "+%s"}));
            EXPECT_EQ(calc_parsetime(c.text, PROTOCOL_SMPP), expected) << c.label << " in " << zone;
        }
    }
    // The form with a zone rejects non-digits in the seconds, whereas the fourteen-character form
    // above reads them as 0.
    EXPECT_EQ(calc_parsetime("2407151334xx004+", PROTOCOL_SMPP), 0) << "not digits";
}

TEST_F(ZoneTest, ParseSmppRelativeIsADurationFromNow)
{
    use_zone("Europe/Berlin");
    // An offset of an hour would expose a parser that counted from the plain system time instead
    // of the shifted clock.
    set_time_offset(3600);
    struct Case {
        const char* text;
        long duration;
    } cases[] = {
        {"000001000000000R", 86400},
        {"010101010101000R", 34909261},
        {"000000000030000R", 30},
    };
    for (const auto& c : cases) {
        // The clock may tick during the parse, so the result is held between readings taken before
        // and after it.
        time_t before = xgetsecs2(nullptr);
        time_t parsed = calc_parsetime(c.text, PROTOCOL_SMPP);
        time_t after = xgetsecs2(nullptr);
        EXPECT_GE(parsed, before + c.duration) << c.text;
        EXPECT_LE(parsed, after + c.duration) << c.text;
    }
    EXPECT_EQ(calc_parsetime("0000010000x0000R", PROTOCOL_SMPP), 0);
}

TEST_F(ZoneTest, RoundTripsThroughEveryForm)
{
    use_zone("Europe/Berlin");
    // One instant in winter and one in summer, so both of Berlin's distances from UTC are covered.
    for (time_t t : {time_t{1705325696}, time_t{1721050496}}) {
        EXPECT_EQ(calc_parsetime(prototime(t, PROTOCOL_CIMD2, nullptr, 0).c_str(), PROTOCOL_CIMD2), t);
        // UCP needs the form with seconds here: its ten-digit form is refused by the parser and
        // would lose the 56 seconds anyway.
        EXPECT_EQ(calc_parsetime(prototime(t, PROTOCOL_UCP, nullptr, PROTOTIME_SECONDS).c_str(), PROTOCOL_UCP), t);
        EXPECT_EQ(calc_parsetime(prototime(t, PROTOCOL_SMPP, nullptr, 0).c_str(), PROTOCOL_SMPP), t);
        EXPECT_EQ(calc_parsetime(prototime(t, PROTOCOL_NONE, nullptr, 0).c_str(), PROTOCOL_NONE), t);
    }
}

TEST(ValidityPeriod, ParseTable)
{
    // The rows sit on both sides of each change of step: up to 143 it is (vp + 1) * 5 minutes, up
    // to 167 half hours on top of 12 hours, up to 196 vp - 166 days, then vp - 192 weeks. So 144
    // is 43200 + 1800 = 45000, 168 is 2 days and 197 is 5 weeks. Values outside an octet give 0.
    struct Case {
        int vp;
        int secs;
    } cases[] = {
        {0, 300}, {143, 43200}, {144, 45000}, {167, 86400}, {168, 172800},
        {196, 2592000}, {197, 3024000}, {255, 38102400}, {-1, 0}, {256, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gsm340_parsevp(c.vp), c.secs) << "vp " << c.vp;
}

TEST(ValidityPeriod, CalcTable)
{
    // Anything shorter than the second step of 600 seconds gets 0 in these rows, 299 for one. At
    // the top 63 weeks give 255, and longer times stay there; a negative time gives 255 as well.
    struct Case {
        int secs;
        int vp;
    } cases[] = {
        {0, 0}, {299, 0}, {600, 1}, {43200, 143}, {44000, 145}, {45000, 144},
        {86400, 167}, {172800, 168}, {2592000, 196}, {3024000, 197}, {38102400, 255},
        {38102400 + 604800, 255}, {INT_MAX, 255}, {-1, 255},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gsm340_calcvp(c.secs), c.vp) << "secs " << c.secs;
}

TEST(ValidityPeriod, EveryOctetRoundTrips)
{
    // Feeds only the exact durations that octets stand for, so it says nothing about how values in
    // between are rounded.
    for (int vp = 0; vp <= 255; vp++)
        EXPECT_EQ(gsm340_calcvp(gsm340_parsevp(vp)), vp);
}

TEST_F(ZoneTest, OffsetMovesWallClockButNotTimingClock)
{
    use_zone("UTC");
    struct timespec mono {};
    // Read before everything else, as the fixed point for the timing clock: if the offset of 3600
    // leaked into it, the last comparison would be off by far more than a second.
    clock_gettime(CLOCK_MONOTONIC_RAW, &mono);
    time_t timing_before = get_timing_secs();
    set_time_offset(3600);
    time_t real = time(nullptr);
    time_t offset = xgetsecs2(nullptr);
    EXPECT_GE(offset - real, 3600);
    // The system time is read first, so a second may pass before the shifted clock is read; 3601
    // is as right as 3600.
    EXPECT_LE(offset - real, 3601);
    time_t secs = 0;
    // Starts outside the valid range, so the checks also show that the call stored something.
    int usecs = -1;
    xgettime2(&secs, &usecs);
    EXPECT_GE(secs - real, 3600);
    EXPECT_LE(secs - real, 3601);
    EXPECT_GE(usecs, 0);
    EXPECT_LT(usecs, 1000000);
    int msecs = -1;
    xgettime(&secs, &msecs);
    EXPECT_GE(msecs, 0);
    EXPECT_LT(msecs, 1000);
    time_t timing = get_timing_secs();
    EXPECT_GE(timing, timing_before);
    EXPECT_LE(timing - mono.tv_sec, 1);

    vbuf_t* b = vbuf_create(0, 0);
    // A time of 0 stands for the present on the shifted clock, as the comparison below shows.
    gettimestamp(b, 0);
    std::string stamp = vbuf_tostring(b);
    vbuf_destroy(b);
    std::string shifted = gnu_date("UTC", {"-d", "@" + std::to_string(offset), "+%Y%m%d%H%M%S"});
    // The stamp may have been taken one second after offset was read, so the following second is
    // accepted too.
    std::string later = gnu_date("UTC", {"-d", "@" + std::to_string(offset + 1), "+%Y%m%d%H%M%S"});
    EXPECT_TRUE(stamp == shifted || stamp == later) << stamp;
}

TEST_F(ZoneTest, TimestampOfAGivenTime)
{
    use_zone("Europe/Berlin");
    vbuf_t* b = vbuf_create(0, 0);
    gettimestamp(b, 1721050496);
    // The temporary string lives until the end of the whole statement, so the pointer from c_str()
    // is good throughout the comparison.
    EXPECT_STREQ(vbuf_tostring(b), gnu_date("Europe/Berlin", {"-d", "@1721050496", "+%Y%m%d%H%M%S"}).c_str());
    vbuf_destroy(b);
}

TEST(TimeValue, CompareDiffAdd)
{
    struct timeval a {}, b {}, d {};
    // tv_assign() takes milliseconds, 250 becoming 250000 microseconds, while tv_assign2() takes
    // microseconds. So b is just one microsecond later than a.
    tv_assign(&a, 10, 250);
    EXPECT_EQ(a.tv_usec, 250000);
    tv_assign2(&b, 10, 250001);
    EXPECT_LT(tv_compare(&a, &b), 0);
    EXPECT_GT(tv_compare(&b, &a), 0);
    EXPECT_EQ(tv_compare(&a, &a), 0);
    // A missing time sorts before an existing one.
    EXPECT_LT(tv_compare(nullptr, &a), 0);
    EXPECT_GT(tv_compare(&a, nullptr), 0);

    // The difference is to minus from, with both fields carrying the same sign: 7.1 - 5.9 is 1 and
    // 200000, and the reverse is -1 and -200000, not -2 and 800000.
    struct Case {
        const char* label;
        struct timeval from, to;
        struct timeval diff;
    } cases[] = {
        {"forward with borrow", {5, 900000}, {7, 100000}, {1, 200000}},
        {"backward keeps the sign", {7, 100000}, {5, 900000}, {-1, -200000}},
        {"under a second backward", {5, 300000}, {5, 100000}, {0, -200000}},
    };
    for (const auto& c : cases) {
        tv_diff(&c.from, &c.to, &d);
        EXPECT_EQ(d.tv_sec, c.diff.tv_sec) << c.label;
        EXPECT_EQ(d.tv_usec, c.diff.tv_usec) << c.label;
    }
    // A missing time counts as zero, so the result is the other time, negated when that is the
    // start.
    tv_diff(nullptr, &a, &d);
    EXPECT_EQ(d.tv_sec, 10);
    EXPECT_EQ(d.tv_usec, 250000);
    tv_diff(&a, nullptr, &d);
    EXPECT_EQ(d.tv_sec, -10);
    EXPECT_EQ(d.tv_usec, -250000);

    struct timeval extra = {1, 800000};
    // 10.25 + 1.8 gives 1050000 microseconds, which carries one second and leaves 12 and 50000.
    tv_add(&a, &extra);
    EXPECT_EQ(a.tv_sec, 12);
    EXPECT_EQ(a.tv_usec, 50000);
    // A null on either side changes nothing.
    tv_add(&a, nullptr);
    tv_add(nullptr, &extra);
    EXPECT_EQ(a.tv_sec, 12);
}

TEST(TimeValue, Parse)
{
    // Digits after the sixth decimal are cut, not rounded: "2.12345678" gives 123456. A sign, text
    // without a number and a value too large for the seconds are refused.
    struct Case {
        const char* text;
        int result;
        long secs, usecs;
    } cases[] = {
        {"1.5", 1, 1, 500000},
        {"0.000001", 1, 0, 1},
        {"2.12345678", 1, 2, 123456},
        {"7", 1, 7, 0},
        {".25", 1, 0, 250000},
        {"-1.5", 0, 99, 99},
        {"abc", 0, 99, 99},
        {"", 0, 99, 99},
        {"99999999999999999999999", 0, 99, 99},
    };
    for (const auto& c : cases) {
        // The preset 99 shows that a refused text leaves the target untouched.
        struct timeval tv = {99, 99};
        EXPECT_EQ(tv_parse(&tv, c.text), c.result) << c.text;
        EXPECT_EQ(tv.tv_sec, c.secs) << c.text;
        EXPECT_EQ(tv.tv_usec, c.usecs) << c.text;
    }
    EXPECT_EQ(tv_parse(nullptr, nullptr), 0);
}

TEST(Clock, PauseWaitsAtLeastItsTime)
{
    xpause(0);
    struct timespec before {}, after {};
    clock_gettime(CLOCK_MONOTONIC, &before);
    xpause(5);
    clock_gettime(CLOCK_MONOTONIC, &after);
    // The nanosecond part may be negative and still adds up: from 1.999 to 2.004 seconds is 1000 -
    // 995 = 5 ms.
    long elapsed_ms = (after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1000000;
    // One millisecond less than was asked for is accepted as slack for the measurement.
    EXPECT_GE(elapsed_ms, 4);
}

} // namespace

/* A time kept as one word of microseconds reads back as written, with
 * microseconds from 0 to 999999 also before 1970, and a damaged file's
 * seconds or microseconds, however large, are cut instead of overflowing. */
TEST(TimeValue, MicrosecondsWordReadsBackOrIsCut)
{
    // One second below the quotient leaves room for the microseconds: 9223372036853 seconds and
    // 999999 microseconds still fit a signed 64-bit word.
    constexpr int64_t kMaxSecs = INT64_MAX / 1000000 - 1;
    // Too many microseconds are cut to 999999 rather than carried, so 1 and 5000000 stays within
    // second 1. Negative ones borrow from the seconds: -3 and -250000 is -3.25, which reads back
    // as -4 and 750000.
    struct Case {
        int64_t secs;
        int64_t usecs;
        int64_t want_secs;
        int64_t want_usecs;
    } cases[] = {
        {0, 0, 0, 0},
        {1700000000, 999999, 1700000000, 999999},
        {4102444800LL, 1, 4102444800LL, 1},
        {-1, 500000, -1, 500000},
        {INT64_MAX, 0, kMaxSecs, 0},
        {INT64_MIN, 0, -kMaxSecs, 0},
        {INT64_MIN, -999999, -kMaxSecs, 0},
        {-kMaxSecs, -1, -kMaxSecs, 0},
        {INT64_MAX, 999999, kMaxSecs, 999999},
        {1, 5000000, 1, 999999},
        {-3, -250000, -4, 750000},
    };
    for (const Case& c : cases) {
        const int64_t word = tv_to_usecs(c.secs, c.usecs);
        // Reading back has to round the seconds down. Plain division of -3250000 would give -3
        // with -250000 left over, outside the range a timeval's microseconds should have.
        struct timeval tv = tv_from_usecs(word);
        EXPECT_EQ(tv.tv_sec, c.want_secs) << c.secs << "." << c.usecs;
        EXPECT_EQ(tv.tv_usec, c.want_usecs) << c.secs << "." << c.usecs;
        // A cut time is one the word holds: it makes the same word again.
        EXPECT_EQ(tv_to_usecs(tv.tv_sec, tv.tv_usec), word) << c.secs << "." << c.usecs;
    }
}
