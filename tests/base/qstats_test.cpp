/*
 * Checks transaction counters that collect the current minute and then move it down a row of
 * per-minute buckets, from which averages are worked out. Times are passed in as arguments, so the
 * tests step through minutes without waiting.
 */
#include "base/qstats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace {

const time_t T0 = 1700000000;

class QstatsTest : public ::testing::Test {
protected:
    void SetUp() override { q = qstats_create(); }
    void TearDown() override { qstats_free(q); }
    qstats_t* q = nullptr;
};

TEST_F(QstatsTest, MinutesMoveDownTheBuckets)
{
    qstats_inc2(q, 120, T0);
    qstats_check(q, T0 + 60);
    EXPECT_EQ(q->cur_ntrans, 120) << "60 seconds are not yet more than a minute";
    qstats_check(q, T0 + 61);
    EXPECT_EQ(q->ntrans[0], 120);
    EXPECT_EQ(q->cur_ntrans, 0);
    EXPECT_EQ(q->starttime, T0 + 61);
    // 181 seconds are three whole minutes and one second, so the count moves down three places,
    // from bucket 0 to bucket 3, with empty minutes behind it.
    qstats_check(q, T0 + 61 + 181);
    EXPECT_EQ(q->ntrans[0], 0);
    EXPECT_EQ(q->ntrans[1], 0);
    EXPECT_EQ(q->ntrans[2], 0);
    EXPECT_EQ(q->ntrans[3], 120);
}

TEST_F(QstatsTest, LongSilenceClearsEverything)
{
    // Steps of 61 seconds make each call close the minute before it, so the counts 1 to 15 end up
    // with the newest, 15, in bucket 0.
    for (int m = 0; m < 15; m++)
        qstats_inc2(q, m + 1, T0 + 61 * m);
    qstats_check(q, T0 + 61 * 15);
    for (int i = 0; i < QSTATS_MINUTES; i++)
        EXPECT_EQ(q->ntrans[i], QSTATS_MINUTES - i) << "bucket " << i;
    qstats_inc(q, T0 + 61 * 15 + 5);
    // Forty minutes exceed the whole row, so the old buckets are emptied. The minute that was
    // still open is kept and lands in bucket 0.
    qstats_check(q, T0 + 61 * 15 + 60 * 40);
    EXPECT_EQ(q->ntrans[0], 1);
    for (int i = 1; i < QSTATS_MINUTES; i++)
        EXPECT_EQ(q->ntrans[i], 0) << "bucket " << i;
}

TEST_F(QstatsTest, ClockGoingBackDoesNotRotate)
{
    qstats_inc(q, T0);
    qstats_inc(q, T0 - 500);
    EXPECT_EQ(q->cur_ntrans, 2);
    EXPECT_EQ(q->starttime, T0);
    // The elapsed time is negative here; the two transactions are averaged as if one second had
    // passed.
    EXPECT_DOUBLE_EQ(qstats_calc_average(q, DURATION_1MIN, T0 - 500), 2.0);
}

TEST_F(QstatsTest, Averages)
{
    qstats_check(q, T0);
    qstats_check(q, T0 + 61);
    qstats_inc2(q, 5, T0 + 61);
    EXPECT_DOUBLE_EQ(qstats_calc_average(q, DURATION_1MIN, T0 + 71), 0.5);

    /* Completed minutes of 60, 120, 180, 240 transactions: 1, 2, 3, 4 per
     * second, most recent first; the current minute runs at 0.5. */
    qstats_t* r = qstats_create();
    r->starttime = T0;
    r->cur_ntrans = 5;
    int per_minute[] = {60, 120, 180, 240};
    for (int i = 0; i < 4; i++)
        r->ntrans[i] = per_minute[i];
    double x = std::pow(10.0, -1.0 / 5);
    // Each older minute weighs x times the one before, and the oldest takes the whole remainder,
    // so the weights add up to 1. With x about 0.631 the result is about 1.62.
    double want5 = (1 - x) * 0.5 + x * ((1 - x) * 1 + x * ((1 - x) * 2 + x * ((1 - x) * 3 + x * 4)));
    EXPECT_NEAR(qstats_calc_average(r, DURATION_5MIN, T0 + 10), want5, 1e-12);
    double want15 = 0.5;
    {
        double y = std::pow(10.0, -1.0 / 15);
        double rates[15] = {0.5, 1, 2, 3, 4};
        double acc = rates[14];
        for (int k = 13; k >= 0; k--)
            acc = (1 - y) * rates[k] + y * acc;
        want15 = acc;
    }
    EXPECT_NEAR(qstats_calc_average(r, DURATION_15MIN, T0 + 10), want15, 1e-12);
    qstats_free(r);
}

TEST_F(QstatsTest, NullIsHarmless)
{
    qstats_inc(nullptr, T0);
    qstats_inc2(nullptr, 3, T0);
    qstats_check(nullptr, T0);
    EXPECT_EQ(qstats_calc_average(nullptr, DURATION_5MIN, T0), 0.0);
    qstats_free(nullptr);
}

TEST_F(QstatsTest, ConcurrentCountsAddUp)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([this] {
            for (int k = 0; k < 5000; k++)
                qstats_inc(q, T0 + k / 1000);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(q->cur_ntrans, 20000);
}

} // namespace
