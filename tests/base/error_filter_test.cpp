#include "base/error_filter.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorFilter, ThreeErrorsWithinAMinute)
{
    error_filter_t* f = error_filter_create(60, 3);
    const time_t t0 = 1700000000;
    struct Step {
        const char* label;
        time_t at;
        int expect;
    } steps[] = {
        {"first error", t0, 0},
        {"second error", t0 + 10, 0},
        {"third within the minute", t0 + 20, 1},
        {"fourth 61 s after the second", t0 + 71, 0},
        {"fifth 61 s after the third", t0 + 81, 0},
        {"sixth: three within 60 s again", t0 + 82, 1},
    };
    for (const auto& s : steps)
        EXPECT_EQ(error_filter(f, s.at), s.expect) << s.label;
    error_filter_free(f);
}

TEST(ErrorFilter, IntervalBoundaryIsExclusive)
{
    error_filter_t* f = error_filter_create(60, 2);
    error_filter_mark(f, 1000);
    error_filter_mark(f, 1010);
    EXPECT_EQ(error_filter_above_limit(f, 1059), 1);
    EXPECT_EQ(error_filter_above_limit(f, 1060), 0);
    error_filter_free(f);
}

TEST(ErrorFilter, AboveLimitDoesNotRecord)
{
    error_filter_t* f = error_filter_create(60, 3);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(error_filter_above_limit(f, 2000 + i), 0);
    error_filter_mark(f, 2000);
    error_filter_mark(f, 2001);
    EXPECT_EQ(error_filter_above_limit(f, 2002), 0);
    error_filter_mark(f, 2002);
    EXPECT_EQ(error_filter_above_limit(f, 2002), 1);
    error_filter_free(f);
}

TEST(ErrorFilter, OutOfRangeSettingsAreRaisedToOne)
{
    struct Case {
        const char* label;
        int interval, maxcount;
        int want_interval, want_maxcount;
    } cases[] = {
        {"zero interval", 0, 4, 1, 4},
        {"negative interval", -5, 2, 1, 2},
        {"zero count", 30, 0, 30, 1},
    };
    for (const auto& c : cases) {
        error_filter_t* f = error_filter_create(c.interval, c.maxcount);
        EXPECT_EQ(f->interval, c.want_interval) << c.label;
        EXPECT_EQ(f->maxcount, c.want_maxcount) << c.label;
        error_filter_free(f);
    }
    /* With a count of one every event is at the limit. */
    error_filter_t* f = error_filter_create(0, 0);
    EXPECT_EQ(error_filter(f, 5), 1);
    EXPECT_EQ(error_filter(f, 6), 1);
    error_filter_free(f);
}

TEST(ErrorFilter, NullFilterCountsEveryFailure)
{
    EXPECT_EQ(error_filter(nullptr, 1), 1);
    EXPECT_EQ(error_filter_above_limit(nullptr, 1), 0);
    error_filter_mark(nullptr, 1);
    error_filter_free(nullptr);
}

} // namespace
