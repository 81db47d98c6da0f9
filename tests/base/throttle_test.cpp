/*
 * Checks the message throttle against a fake clock, so that waits of whole seconds are verified to
 * the millisecond without being waited for. The throttle reads the time through fake_clock and
 * sleeps through fake_sleep, which moves that time forward; tests then compare the clock or the
 * sum of sleeps with the expected release times. The clock functions and the warning limit are
 * process-wide, so the fixture sets them before each test and resets them after. The last test
 * replaces the sleep with one that blocks, to show what goes on while a sender waits.
 */
#include "base/throttle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "support/logsink.h"

namespace {

/* A clock that only moves when the throttle sleeps or the test says so. */
std::atomic<long long> fake_usecs{0};
// Adds up the sleeps of all threads. With sleepers side by side it grows faster than the clock, so
// it suits the single-threaded tests only.
std::atomic<long long> slept_msecs{0};
/* What the calling thread's last check read and slept: together they give
 * the time its message was released. */
thread_local long long read_usecs = 0;
thread_local long long own_sleep_msecs = 0;

// Each reading also clears the thread's own sleep, so that read_usecs plus own_sleep_msecs
// describes the latest check alone.
void fake_clock(struct timeval* now)
{
    long long u = fake_usecs.load();
    read_usecs = u;
    own_sleep_msecs = 0;
    now->tv_sec = (time_t)(u / 1000000);
    now->tv_usec = (suseconds_t)(u % 1000000);
}

/* A sleeper wakes when the clock reaches the time it read plus its sleep;
 * sleepers side by side do not add up their sleeps. */
void fake_sleep(int msecs)
{
    slept_msecs += msecs;
    own_sleep_msecs += msecs;
    // The wake time counts from the time this thread read, not from the present clock. Two threads
    // that both read 0 and sleep 1000 and 2000 ms leave the clock at 2000, not 3000.
    long long wake = read_usecs + (long long)msecs * 1000;
    long long now = fake_usecs.load();
    // The clock only moves forward: if it has already passed wake, nothing is stored. A failed
    // exchange loads the current value into now and the comparison is made again.
    while (now < wake && !fake_usecs.compare_exchange_weak(now, wake)) {
    }
}

class ThrottleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starts on a whole second, so the expected times in the tests come out in round
        // milliseconds.
        fake_usecs = 1700000000LL * 1000000;
        slept_msecs = 0;
        throttle_set_clock(fake_clock, fake_sleep);
        throttle_set_warning_limit(THROTTLE_WARNING_LIMIT_DEFAULT);
    }
    void TearDown() override
    {
        throttle_set_clock(nullptr, nullptr);
        throttle_set_warning_limit(THROTTLE_WARNING_LIMIT_DEFAULT);
    }
    static void advance_msecs(long long ms) { fake_usecs += ms * 1000; }
    static long long now_msecs() { return fake_usecs.load() / 1000; }
};

TEST_F(ThrottleTest, SpeedRule)
{
    // The limit is held as max messages in period seconds, so speed 0 becomes 1 in 2. The most
    // negative int is written as a subtraction because 2147483648 does not fit an int literal.
    struct Case {
        const char* label;
        int speed;
        bool limited;
        int max, period;
    } cases[] = {
        {"zero is one per two seconds", 0, true, 1, 2},
        {"one per second", 1, true, 1, 1},
        {"largest limit", 1999, true, 1999, 1},
        {"2000 is no limit", 2000, false, 0, 0},
        {"far above is no limit", 100000, false, 0, 0},
        {"negative is no limit", -1, false, 0, 0},
        {"most negative is no limit", -2147483647 - 1, false, 0, 0},
    };
    for (const auto& c : cases) {
        // No limit is expressed by a null window, and throttle1_free() below is called with it as
        // well.
        throttle1_t* w = throttle1_create(c.speed);
        ASSERT_EQ(w != nullptr, c.limited) << c.label;
        if (w) {
            EXPECT_EQ(w->max, c.max) << c.label;
            EXPECT_EQ(w->period, c.period) << c.label;
            EXPECT_EQ(w->next, 0) << c.label;
        }
        throttle1_free(w);
    }
}

TEST_F(ThrottleTest, EleventhOfTenPerSecondWaitsForTheFirst)
{
    throttle_t* t = throttle_create(-1, 10);
    long long start = now_msecs();
    // All ten are sent at the same instant and fill the window exactly.
    for (int i = 0; i < 10; i++)
        throttle_control(t, THROTTLETYPE_SEND, "smsc1");
    EXPECT_EQ(slept_msecs.load(), 0);
    // The first message was sent at 0 ms and has to be a full second old, so this one sleeps 1000
    // ms.
    throttle_control(t, THROTTLETYPE_SEND, "smsc1");
    EXPECT_EQ(now_msecs() - start, 1000);
    EXPECT_EQ(t->throttle_state, THROTTLE_ACTIVE);
    EXPECT_EQ(t->throttle_count, 1);
    EXPECT_STREQ(vbuf_tostring(&t->typebuf), "connector:smsc1");
    /* The receive direction has no limit. */
    for (int i = 0; i < 50; i++)
        throttle_control(t, THROTTLETYPE_RECEIVE, "smsc1");
    EXPECT_EQ(now_msecs() - start, 1000);
    throttle_destroy(t);
}

TEST_F(ThrottleTest, PartlyAgedWindowWaitsOnlyTheRest)
{
    throttle_t* t = throttle_create(2, -1);
    throttle_control(t, THROTTLETYPE_RECEIVE, "in");
    advance_msecs(300);
    throttle_control(t, THROTTLETYPE_RECEIVE, "in");
    // The clock is now at 750 ms and both places are taken, by the messages of 0 and 300 ms. The
    // older one frees its place at 1000, which leaves 250 ms to wait.
    advance_msecs(450);
    throttle_control(t, THROTTLETYPE_RECEIVE, "in");
    EXPECT_EQ(slept_msecs.load(), 250);
    /* The delayed message was planned at 1000 ms; the next one waits for
     * the second message (300 ms) to be a second old. */
    throttle_control(t, THROTTLETYPE_RECEIVE, "in");
    EXPECT_EQ(slept_msecs.load(), 250 + 300);
    throttle_destroy(t);
}

TEST_F(ThrottleTest, SpeedZeroIsOneMessageEveryTwoSeconds)
{
    throttle_t* t = throttle_create(0, -1);
    long long start = now_msecs();
    std::vector<long long> sent;
    for (int i = 0; i < 3; i++) {
        throttle_control_user(t, THROTTLETYPE_RECEIVE, "alice");
        // Taken after the call, so the list holds release times: with one message per two seconds
        // that is 0, 2000 and 4000 ms.
        sent.push_back(now_msecs() - start);
    }
    EXPECT_EQ(sent, (std::vector<long long>{0, 2000, 4000}));
    EXPECT_STREQ(vbuf_tostring(&t->typebuf), "user:alice");
    throttle_destroy(t);
}

TEST_F(ThrottleTest, NoLimitNeverDelays)
{
    struct Case {
        const char* label;
        int speed;
    } cases[] = {{"minus one", -1}, {"2000", 2000}, {"65536", 65536}};
    for (const auto& c : cases) {
        throttle_t* t = throttle_create(c.speed, c.speed);
        if (c.speed == -1) {
            EXPECT_EQ(t, nullptr) << c.label;
        }
        // The clock stands still, so 5000 messages would overrun even the largest limit of 1999.
        // In the first row t is null, which shows that both calls accept a null throttle.
        for (int i = 0; i < 5000; i++) {
            throttle_control(t, THROTTLETYPE_SEND, "x");
            throttle_control(t, THROTTLETYPE_RECEIVE, "x");
        }
        EXPECT_EQ(slept_msecs.load(), 0) << c.label;
        EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), -1) << c.label;
        throttle_destroy(t);
    }
}

/* Each value is reported once a process: these are values no other test
 * of the program gives. */
TEST_F(ThrottleTest, UnlimitedSpeedIsReportedOncePerValue)
{
    zektest::LogSink log;
    // The value 2502 is given three times, twice here and once to throttle_setspeed(), yet may be
    // logged only once; the -1 further down logs nothing.
    throttle_t* a = throttle_create(2502, 2502);
    throttle_t* b = throttle_setspeed(nullptr, THROTTLETYPE_SEND, 2502);
    throttle_t* c = throttle_create(3001, -1);
    EXPECT_EQ(log.count("WARNING  throttle1_create: speed 2502 is 2000 or more and means no limit"), 1)
        << log.text();
    EXPECT_EQ(log.count("speed 3001 is 2000 or more and means no limit"), 1) << log.text();
    EXPECT_EQ(log.count("no limit"), 2) << log.text();
    throttle_destroy(a);
    throttle_destroy(b);
    throttle_destroy(c);
}

TEST_F(ThrottleTest, SustainedThrottlingWarnsOnceAndReportsItsEnd)
{
    throttle_t* t = throttle_create(-1, 1);
    zektest::LogSink log;
    long long start = now_msecs();
    // Only the first call passes freely; each of the next twelve sleeps 1000 ms, which brings the
    // clock to 12000 and past the ten seconds of the warning.
    while (now_msecs() - start < 12000)
        throttle_control(t, THROTTLETYPE_SEND, "smsc1");
    EXPECT_EQ(t->throttle_state, THROTTLE_LOGGED);
    // Read before the closing call, since the expected reset message needs the count from while
    // throttling was active.
    int delayed = t->throttle_count;
    // After five idle seconds the window has room again, so the next message is not delayed and
    // ends the throttling.
    advance_msecs(5000);
    throttle_control(t, THROTTLETYPE_SEND, "smsc1");
    EXPECT_EQ(t->throttle_state, THROTTLE_NOT);
    const std::string warning =
        "WARNING  throttle_check: sustained (>10 secs) throttling active (type=connector:smsc1)";
    EXPECT_EQ(log.count(warning), 1) << log.text();
    const std::string reset = "INFO     throttle_check: sustained throttling reset (type=connector:smsc1), "
                              "active for 12 secs, " +
                              std::to_string(delayed) + " messages";
    EXPECT_EQ(log.count(reset), 1) << log.text();
    throttle_destroy(t);
}

TEST_F(ThrottleTest, ShortThrottlingIsNotReported)
{
    throttle_set_warning_limit(3);
    throttle_t* t = throttle_create(1, -1);
    zektest::LogSink log;
    // Two of the three calls are delayed, which takes the clock to 2000 ms and stays under the
    // limit of 3 seconds. Throttling then ends with neither a warning nor a reset message.
    for (int i = 0; i < 3; i++)
        throttle_control(t, THROTTLETYPE_RECEIVE, "c");
    advance_msecs(3000);
    throttle_control(t, THROTTLETYPE_RECEIVE, "c");
    throttle_destroy(t);
    EXPECT_EQ(log.count("sustained"), 0) << log.text();
}

TEST_F(ThrottleTest, DestroyReportsTheEndOfReportedThrottling)
{
    throttle_set_warning_limit(0);
    throttle_t* t = throttle_create(1, -1);
    zektest::LogSink log;
    for (int i = 0; i < 3; i++)
        throttle_control_user(t, THROTTLETYPE_RECEIVE, "bob");
    // Throttling is still active here, as no undelayed message has ended it, so the destroy call
    // has to log the reset itself.
    throttle_destroy(t);
    EXPECT_EQ(log.count("throttling active (type=user:bob)"), 1) << log.text();
    EXPECT_EQ(log.count("sustained throttling reset (type=user:bob)"), 1) << log.text();
}

TEST_F(ThrottleTest, UpdateRebuildsOnlyChangedDirections)
{
    throttle_t* t = throttle_update(nullptr, 5, 0);
    ASSERT_NE(t, nullptr);
    throttle1_t* in = t->throttle_in;
    throttle1_t* out = t->throttle_out;
    // The rows build on each other: each speed pair is applied to what the row before left.
    // Comparing the window pointers shows whether a direction was kept, and two nulls count as
    // kept.
    struct Case {
        const char* label;
        int speed_in, speed_out;
        // Going from speed 0 to 1 keeps max at 1 and changes only the period from 2 to 1, so
        // comparing max alone would miss the change.
        bool in_kept, out_kept;
        int got_in, got_out;
    } cases[] = {
        {"unchanged keeps both windows", 5, 0, true, true, 5, 1},
        {"zero to one rebuilds though both hold one", 5, 1, true, false, 5, 1},
        {"new receive speed", 7, 1, false, true, 7, 1},
        {"too large removes the limit", 2500, -1, false, false, -1, -1},
        {"no limit stays no limit", 2500, -1, true, true, -1, -1},
    };
    for (const auto& c : cases) {
        throttle_update(t, c.speed_in, c.speed_out);
        EXPECT_EQ(t->throttle_in == in, c.in_kept) << c.label;
        EXPECT_EQ(t->throttle_out == out, c.out_kept) << c.label;
        EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), c.got_in) << c.label;
        EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), c.got_out) << c.label;
        in = t->throttle_in;
        out = t->throttle_out;
    }
    EXPECT_EQ(t->throttle_out, nullptr);
    throttle_destroy(t);
}

TEST_F(ThrottleTest, SetSpeedCreatesAndReplaces)
{
    // Even with no throttle given and no limit wanted, an object comes back, so that a later call
    // can set a speed on it.
    throttle_t* t = throttle_setspeed(nullptr, THROTTLETYPE_RECEIVE, -1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), -1);
    EXPECT_EQ(throttle_setspeed(t, THROTTLETYPE_RECEIVE, 30), t);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 30);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), -1);
    // A negative speed leaves the 30 in force, while 2000 below removes the limit.
    throttle_setspeed(t, THROTTLETYPE_RECEIVE, -5);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 30);
    throttle_setspeed(t, THROTTLETYPE_RECEIVE, 2000);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), -1);
    EXPECT_EQ(throttle_getspeed(nullptr, THROTTLETYPE_SEND), -1);
    throttle_control(nullptr, THROTTLETYPE_SEND, "x");
    throttle_destroy(nullptr);
    throttle_destroy(t);
}

/* Several threads on one throttle: no window of speed + 1 consecutive
 * messages may fit in less than a second. */
TEST_F(ThrottleTest, ConcurrentSendersKeepTheWindow)
{
    const int speed = 5, threads = 4, each = 10;
    throttle_t* t = throttle_create(-1, speed);
    // Guards only the vector; the throttle is called without it so that the senders really
    // compete.
    mutex_t lock = MUTEX_INITIALIZER;
    std::vector<long long> times;
    auto sender = [&] {
        for (int i = 0; i < each; i++) {
            throttle_control(t, THROTTLETYPE_SEND, "many");
            mutex_guard guard(&lock);
            // Computed from this thread's own reading and sleep, because another sender may have
            // moved the shared clock further by now.
            times.push_back(read_usecs / 1000 + own_sleep_msecs);
        }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++)
        pool.emplace_back(sender);
    for (auto& th : pool)
        th.join();
    // Threads append in the order they get the lock, which need not be the order of release.
    std::sort(times.begin(), times.end());
    ASSERT_EQ(times.size(), (size_t)(threads * each));
    // Message i and the one five places before must be a second apart, so no six neighbours fit in
    // less.
    for (size_t i = speed; i < times.size(); i++)
        EXPECT_GE(times[i] - times[i - speed], 1000) << "message " << i;
    // Forty messages at five per second form 8 groups with 7 gaps, so 7000 ms in total: the limit
    // is kept and no time is wasted.
    EXPECT_EQ(times.back() - times.front(), (threads * each / speed - 1) * 1000);
    throttle_destroy(t);
}

/* A sender of a connector that waits for its window holds up neither the
 * sessions receiving on the same connector nor the other sender. */
TEST_F(ThrottleTest, ASleepingSenderHoldsUpNoReceiver)
{
    // Static, so that the sleep function, a lambda without captures, can reach them. They are
    // reset by hand because they outlive one run of the test.
    static std::atomic<bool> release{false};
    static std::atomic<int> sleeping{0};
    release = false;
    sleeping = 0;
    // This sleep leaves the fake clock alone and holds the caller until release is set.
    throttle_set_clock(fake_clock, [](int) {
        sleeping++;
        while (!release.load())
            std::this_thread::yield();
    });
    // The receive limit of 1000 has room for all 100 messages; with a smaller one the receiver
    // would end up in the blocking sleep itself.
    throttle_t* t = throttle_create(1000, 1);
    // Uses up the only place in the send window, so both sender threads have to wait.
    throttle_control(t, THROTTLETYPE_SEND, "conn");
    std::thread sender([t] { throttle_control(t, THROTTLETYPE_SEND, "conn"); });
    std::thread second([t] { throttle_control(t, THROTTLETYPE_SEND, "conn"); });
    std::atomic<int> received{0};
    std::thread receiver([&] {
        for (int i = 0; i < 100; i++) {
            throttle_control(t, THROTTLETYPE_RECEIVE, "conn");
            received++;
        }
    });
    // Results are kept and checked only after the joins. A failed ASSERT here would leave the
    // function with threads still joinable, and their destructors would end the process.
    bool both_asleep = zektest::poll_until([] { return sleeping.load() == 2; }, std::chrono::seconds(30));
    bool all_received = zektest::poll_until([&] { return received.load() == 100; }, std::chrono::seconds(30));
    release = true;
    sender.join();
    second.join();
    receiver.join();
    EXPECT_TRUE(both_asleep) << "each sender waits for its own place, neither for the other's sleep";
    EXPECT_TRUE(all_received) << "the receive direction went on while the senders slept";
    throttle_destroy(t);
}

} // namespace
