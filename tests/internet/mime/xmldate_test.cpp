// XML Schema date-times and durations: the reader's rules, and a table of
// date-times, durations and their sums checked against python3-isodate.
#include "internet/mime/xmldate.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace {

// Runs the date-time and duration reader and the addition over literal tables, then over tables
// whose expected values come from isodate in a python3 child. One reader, xml_parse_date, serves
// both forms and reports through its relative flag which one it met: 1 for a duration, 0 for a
// date-time. Both land in a struct tm, which is reduced to six numbers here for comparison. Sums
// go through sum_of, which parses both operands, adds them and formats the result.
struct Counts {
    int years, months, days, hours, minutes, seconds;
    bool operator==(const Counts&) const = default;
};

Counts counts_of(const struct tm& tm)
{
    // The fields are taken raw. For a duration they are plain counts, so P1Y2M gives 1 and 2; for
    // a date-time they follow struct tm, so March 2025 gives 125 and 2.
    return {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

TEST(XmlDuration, Read)
{
    // Y, M and D must come in that order before the T, while minutes may precede hours after it. A
    // repeated unit overwrites the earlier count, a number without a unit is dropped, and a
    // fraction is cut off. A leading minus flips each count's own sign, so -P1Y-2M gives -1 and 2.
    // A Z ends the reading, whatever follows.
    struct Case {
        const char* text;
        int result;
        Counts counts;
    } cases[] = {
        {"P1Y2M3DT4H5M6S", 0, {1, 2, 3, 4, 5, 6}},
        {"PT36H", 0, {0, 0, 0, 36, 0, 0}},
        {"PT1M2H", 0, {0, 0, 0, 2, 1, 0}},
        {"P2D3D", 0, {0, 0, 3, 0, 0, 0}},
        {"P5", 0, {0, 0, 0, 0, 0, 0}},
        {"P", 0, {0, 0, 0, 0, 0, 0}},
        {"PT", 0, {0, 0, 0, 0, 0, 0}},
        {"P1DT", 0, {0, 0, 1, 0, 0, 0}},
        {"PT1.5S", 0, {0, 0, 0, 0, 0, 1}},
        {"-P1D", 0, {0, 0, -1, 0, 0, 0}},
        {"P-1D", 0, {0, 0, -1, 0, 0, 0}},
        {"-P-1D", 0, {0, 0, 1, 0, 0, 0}},
        {"-P1Y-2M", 0, {-1, 2, 0, 0, 0, 0}},
        {"P1DZ9X", 0, {0, 0, 1, 0, 0, 0}},
        {"P1M2Y", -1, {}},
        {"P1W", -1, {}},
        {"PT1D", -1, {}},
        {"P1H", -1, {}},
        {"P1S", -1, {}},
        {"PT1HT", -1, {}},
        {"PP1D", -1, {}},
        {"P2D1M", -1, {}},
        {"PT1S2M", -1, {}},
        {"P99999999999D", -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        struct tm tm = {};
        // Starting from -1, a value neither form reports, shows that the reader really set the
        // flag.
        int relative = -1;
        EXPECT_EQ(xml_parse_date(c.text, &tm, &relative), c.result);
        if (c.result == 0) {
            EXPECT_EQ(relative, 1);
            EXPECT_EQ(counts_of(tm), c.counts);
        }
    }
    struct tm tm = {};
    int relative = 0;
    // Empty and NULL texts are errors, unlike a bare "P", which reads as a duration of zero.
    EXPECT_EQ(xml_parse_date("", &tm, &relative), -1);
    EXPECT_EQ(xml_parse_date(nullptr, &tm, &relative), -1);
}

TEST(XmlDateTime, Read)
{
    // A text without a zone counts as universal time, and an offset is subtracted: 10:00 at +02:00
    // is 7200 seconds earlier than 10:00Z. Day 32 of January rolls over to 1 February. Failure is
    // -1.
    struct Case {
        const char* text;
        time_t instant;
    } cases[] = {
        {"2025-03-04T09:05:07Z", 1741079107},
        {"2025-03-04T09:05:07", 1741079107},
        {"2025-03-04T09:05:07.123+01:00", 1741079107 - 3600},
        {"2025-03-04T10:00:00+02:00", 1741082400 - 7200},
        {"2025-03-04T10:00:00-05:30", 1741082400 + 5 * 3600 + 1800},
        {"2025-01-32T00:00:00Z", 1735689600 + 31 * 86400},
        {"2025-03-04T09:05", -1},
        {"tomorrow", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(xml_parse_time(c.text), c.instant);
    }
    struct tm tm = {};
    int relative = -1;
    ASSERT_EQ(xml_parse_date("2025-03-04T09:05:07.123+01:00", &tm, &relative), 0);
    EXPECT_EQ(relative, 0);
    // The fields keep the clock as written, 9 o'clock and not 8; only xml_parse_time applies the
    // +01:00.
    EXPECT_EQ(counts_of(tm), (Counts{125, 2, 4, 9, 5, 7}));
    EXPECT_EQ(xml_parse_date("2025-03-04", &tm, &relative), -1);
}

std::string sum_of(const std::string& start, const std::string& duration)
{
    struct tm s = {}, d = {}, r = {};
    int relative = -1;
    // The flag is checked as well as the result, so a duration in the place of the start, or the
    // reverse, is reported instead of added.
    if (xml_parse_date(start.c_str(), &s, &relative) != 0 || relative != 0)
        return "bad start";
    if (xml_parse_date(duration.c_str(), &d, &relative) != 0 || relative != 1)
        return "bad duration";
    xml_dateadd(&s, &d, &r);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &r);
    return text;
}

TEST(XmlDateAdd, EdgeCases)
{
    // Months are added first and the day is cut to the new month's length: 31 January plus P1M is
    // 28 February, or 29 in 2024. Days follow, so P-2M1D goes from 1 January to 1 November and
    // then to the 2nd. The last row lies beyond year 9999, where Python's datetime ends, so it
    // needs a literal.
    struct Case {
        const char* start;
        const char* duration;
        const char* sum;
    } cases[] = {
        {"2025-01-31T10:00:00Z", "P1M", "2025-02-28T10:00:00"},
        {"2025-01-31T10:00:00Z", "P1D", "2025-02-01T10:00:00"},
        {"2024-01-31T10:00:00Z", "P1M", "2024-02-29T10:00:00"},
        {"2025-03-01T00:00:00Z", "-P1D", "2025-02-28T00:00:00"},
        {"2025-01-01T00:00:00Z", "P-1M", "2024-12-01T00:00:00"},
        {"2025-01-01T00:00:00Z", "P-2M1D", "2024-11-02T00:00:00"},
        {"2025-01-01T00:00:00Z", "P100000000D", "275815-09-15T00:00:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sum_of(c.start, c.duration), c.sum) << c.start << " + " << c.duration;
}

TEST(XmlDateAdd, AgreesWithIsodate)
{
    const std::vector<std::string> starts = {
        "2024-01-31T10:00:00Z", "2025-01-31T23:59:59Z", "2024-02-29T00:00:00Z", "2000-02-29T12:00:00Z",
        "1900-02-28T00:00:00Z", "2023-12-31T23:59:59Z", "2025-03-31T00:00:00Z", "2025-07-15T06:30:00Z",
    };
    // P11M30D depends on the order of the steps: from 2025-01-31, months first gives 31 December
    // and then 2026-01-30, while days first would end in February. PT86401S and PT59M61S carry
    // into larger units.
    const std::vector<std::string> durations = {
        "P1M",   "P1D",        "-P1D",     "P1Y",          "-P1Y",    "P1Y1M1DT1H1M1S", "PT36H",  "-P1M",
        "P13M",  "-P2M3DT4H",  "P400Y",    "PT86401S",     "P1000D",  "-PT1S",          "P4Y",    "-P14M",
        "PT59M61S", "P11M30D", "-P1Y11M29DT23H59M59S",
    };
    std::string script = "import isodate\nfor s in [";
    for (const std::string& s : starts)
        script += "'" + s + "',";
    script += "]:\n  for d in [";
    for (const std::string& d : durations)
        script += "'" + d + "',";
    script += "]:\n    r = isodate.parse_datetime(s) + isodate.parse_duration(d)\n"
              "    print(s, d, r.strftime('%Y-%m-%dT%H:%M:%S'), int(isodate.parse_datetime(s).timestamp()))\n";
    auto r = zektest::run_program({"/usr/bin/python3", "-c", script}, {{"TZ", "UTC"}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    int rows = 0;
    // Each printed row holds four words without inner blanks, so stream extraction splits it. The
    // loop ends quietly when the output runs out.
    for (std::string start, duration, sum, instant; in >> start >> duration >> sum >> instant; rows++) {
        EXPECT_EQ(sum_of(start, duration), sum) << start << " + " << duration;
        EXPECT_EQ(std::to_string(xml_parse_time(start.c_str())), instant) << start;
    }
    // Catches missing rows, which the loop alone would not notice: 8 starts times 19 durations
    // make 152.
    EXPECT_EQ(rows, static_cast<int>(starts.size() * durations.size()));
}

TEST(XmlDateTime, ZonesAgreeWithIsodate)
{
    // Some offsets move the date: 23:00 on 31 December at -03:30 is 02:30 on 1 January in
    // universal time.
    const std::vector<std::string> texts = {
        "2025-03-04T09:05:07.123+01:00", "2025-03-04T00:30:00+02:00", "2024-12-31T23:00:00-03:30",
        "2024-02-29T12:00:00Z",          "1999-12-31T23:59:59-00:00", "2025-06-30T22:15:00+14:00",
    };
    std::string script = "import isodate\nfor s in [";
    for (const std::string& s : texts)
        script += "'" + s + "',";
    script += "]: print(int(isodate.parse_datetime(s).timestamp()))\n";
    auto r = zektest::run_program({"/usr/bin/python3", "-c", script}, {{"TZ", "UTC"}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    for (const std::string& s : texts) {
        // Declared afresh for each text, so if Python printed too few numbers it stays empty and
        // the comparison fails.
        std::string expected;
        in >> expected;
        EXPECT_EQ(std::to_string(xml_parse_time(s.c_str())), expected) << s;
    }
}

}  // namespace
