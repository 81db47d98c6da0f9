/*
 * Checks a resource pool by giving it a creator and a destroyer that count their calls. The
 * fixture shares one Counters object with both callbacks, and each test fetches, releases,
 * resizes, signals or clears and then compares the counters with the size of the pool. Tests that
 * need a blocked fetch run it on another thread and poll the waiting line or the log before they
 * go on, so they do not depend on a fixed sleep. Resources are given back before a test ends,
 * since TearDown shuts all pools down.
 */
#include "base/pool.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "base/mutex.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

using namespace std::chrono_literals;

/* Resources are numbered heap cells; the counters tell what the pool did
 * with them. */
struct Counters {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> failures_left{0};
};

// The destroyer receives only the resource and no argument of its own, so it finds the counters of
// the running test through this pointer.
Counters* counters = nullptr;

void* make_resource(void* arg)
{
    auto* c = static_cast<Counters*>(arg);
    // A null return tells the pool that creation failed. Failures do not raise the created count,
    // so successful resources are numbered 1, 2, 3 without gaps.
    if (c->failures_left > 0) {
        c->failures_left--;
        return nullptr;
    }
    auto* r = static_cast<int*>(zek_malloc(sizeof(int)));
    *r = ++c->created;
    return r;
}

void destroy_resource(void* r)
{
    counters->destroyed++;
    zek_free(r);
}

int open_fds()
{
    // The count includes the "." and ".." entries and the descriptor that opendir itself holds.
    // That surplus is the same on each call, so only the difference between two calls means
    // anything.
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

int waiting(pool_t* pool)
{
    // Fetchers on other threads add and remove themselves under this lock, so the list must not be
    // read without it. A caller must not already hold the lock.
    mutex_guard guard(&pool->lock);
    return pbuf_size(&pool->waiting);
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        counters = &c;
        // A short interval keeps the tests that rely on a fetcher looking again from taking long.
        pool_set_wait_interval(20);
    }
    void TearDown() override
    {
        // Shutting down destroys the idle resources, which calls destroy_resource, so the counters
        // pointer may be reset only afterwards.
        pools_shutdown();
        pool_set_wait_interval(1000);
        counters = nullptr;
    }
    pool_t* make(const char* name, int max) { return pool_create(name, max, make_resource, &c, destroy_resource); }
    Counters c;
};

TEST_F(PoolTest, ThirdFetchWaitsForTheReleasedResource)
{
    // The long interval goes with the 500ms limit below: a fetcher that was not woken by the
    // release would look again too late to pass.
    pool_set_wait_interval(1000);
    pool_t* pool = make("db", 2);
    void* r1 = pool_fetch(pool);
    void* r2 = pool_fetch(pool);
    ASSERT_NE(r1, nullptr);
    ASSERT_NE(r2, r1);
    EXPECT_EQ(pool_size(pool), 2);
    auto third = std::async(std::launch::async, [pool] { return pool_fetch(pool); });
    ASSERT_TRUE(zektest::poll_until([pool] { return waiting(pool) == 1; }));
    EXPECT_EQ(third.wait_for(0ms), std::future_status::timeout);
    pool_release(pool, r2);
    /* The release wakes the fetcher at once, not at its next look. */
    ASSERT_EQ(third.wait_for(500ms), std::future_status::ready);
    EXPECT_EQ(third.get(), r2);
    EXPECT_EQ(pool_size(pool), 2);
    EXPECT_EQ(c.created, 2);
    EXPECT_EQ(waiting(pool), 0);
    pool_release(pool, r1);
    pool_release(pool, r2);
    /* Last released, first fetched. */
    EXPECT_EQ(pool_fetch(pool), r2);
    pool_release(pool, r2);
}

TEST_F(PoolTest, ReleaseAboveTheMaximumDestroys)
{
    pool_t* pool = make("shrink", 2);
    void* r1 = pool_fetch(pool);
    void* r2 = pool_fetch(pool);
    // Lowering the maximum does not touch busy resources, so the size stays at 2. The first
    // release finds 2 above 1 and destroys; the second finds 1 within 1 and keeps the resource for
    // the next fetch.
    pool_resize(pool, 1);
    EXPECT_EQ(pool_size(pool), 2);
    pool_release(pool, r1);
    EXPECT_EQ(c.destroyed, 1);
    EXPECT_EQ(pool_size(pool), 1);
    pool_release(pool, r2);
    EXPECT_EQ(c.destroyed, 1);
    EXPECT_EQ(pool_fetch(pool), r2);
    pool_release(pool, r2);
}

TEST_F(PoolTest, MaximumZeroNeverCreatesNorWaits)
{
    pool_t* pool = make("off", 0);
    EXPECT_EQ(pool_fetch(pool), nullptr);
    EXPECT_EQ(c.created, 0);
    pool_resize(pool, 1);
    void* r = pool_fetch(pool);
    pool_release(pool, r);
    // A negative maximum stops creation just as zero does. The idle resource can still be fetched,
    // but its next release finds the size 1 above the maximum and destroys it.
    pool_resize(pool, -3);
    EXPECT_EQ(pool_fetch(pool), r) << "an idle resource is still handed out";
    EXPECT_EQ(pool_fetch(pool), nullptr);
    pool_release(pool, r);
    EXPECT_EQ(c.destroyed, 1);
}

struct Signalled {
    mutex_t lock = MUTEX_INITIALIZER;
    std::vector<int> ids;
};

void note_signal(void* resource, void* arg)
{
    auto* s = static_cast<Signalled*>(arg);
    mutex_guard guard(&s->lock);
    s->ids.push_back(*static_cast<int*>(resource));
}

TEST_F(PoolTest, SignalReachesIdleNowAndBusyOnRelease)
{
    zektest::LogSink log(LOG_DEBUG2);
    pool_t* pool = make("plugins", 2);
    void* busy = pool_fetch(pool);
    void* idle = pool_fetch(pool);
    pool_release(pool, idle);
    Signalled s;
    pool_signal(pool, note_signal, &s);
    // Resources are numbered in the order they were created, so busy is 1 and idle is 2. The
    // signal reaches 2 at once and 1 only when it is released, which gives the order 2, 1 checked
    // below.
    EXPECT_EQ(s.ids, std::vector<int>{*static_cast<int*>(idle)});
    // An idle resource is available here, but while the signal is pending for the busy one the
    // fetch hands out nothing. The test waits for three log lines to prove that the fetcher goes
    // round more than once.
    auto fetch = std::async(std::launch::async, [pool] { return pool_fetch(pool); });
    /* The fetch keeps looking and waiting while the signal is pending. */
    ASSERT_TRUE(zektest::poll_until(
        [&log] { return log.count("pool_fetch: busy signalling resources, waiting a while", "debug") >= 3; }));
    EXPECT_EQ(fetch.wait_for(0ms), std::future_status::timeout);
    pool_release(pool, busy);
    ASSERT_EQ(fetch.wait_for(5s), std::future_status::ready);
    void* got = fetch.get();
    EXPECT_EQ(s.ids, (std::vector<int>{*static_cast<int*>(idle), *static_cast<int*>(busy)}));
    EXPECT_EQ(pool->signal_func, nullptr);
    pool_release(pool, got);
    /* With every resource idle nothing stays pending. */
    pool_signal(pool, note_signal, &s);
    EXPECT_EQ(s.ids.size(), 4u);
    EXPECT_EQ(pool->signal_func, nullptr);
}

/* A busy resource destroyed instead of given back (killed, or released
 * above the maximum) ends a signal it was the last one pending for:
 * fetchers do not wait for it forever. */
TEST_F(PoolTest, ASignalEndsWhenItsLastBusyResourceIsDestroyed)
{
    for (bool kill : {true, false}) {
        SCOPED_TRACE(kill ? "killed" : "released above the maximum");
        pool_t* pool = make(kill ? "signal-kill" : "signal-shrink", 2);
        void* busy = pool_fetch(pool);
        void* idle = pool_fetch(pool);
        pool_release(pool, idle);
        Signalled s;
        pool_signal(pool, note_signal, &s);
        ASSERT_NE(pool->signal_func, nullptr);
        if (kill) {
            pool_kill(pool, busy);
        } else {
            pool_resize(pool, 1);
            pool_release(pool, busy);
        }
        EXPECT_EQ(pool->signal_func, nullptr);
        auto fetch = std::async(std::launch::async, [pool] { return pool_fetch(pool); });
        ASSERT_EQ(fetch.wait_for(5s), std::future_status::ready);
        pool_release(pool, fetch.get());
        // Only the idle resource was signalled. The destroyed one ends the pending signal without
        // the callback being run on it.
        EXPECT_EQ(s.ids.size(), 1u);
    }
}

TEST_F(PoolTest, ClearDestroysIdleAndStopsAtBusy)
{
    zektest::LogSink log(LOG_DEBUG2);
    pool_t* pool = make("clear", 3);
    void* r[3];
    for (auto& x : r)
        x = pool_fetch(pool);
    for (auto& x : r)
        pool_release(pool, x);
    pool_clear(pool);
    EXPECT_EQ(pool_size(pool), 0);
    EXPECT_EQ(c.destroyed, 3);
    EXPECT_EQ(pool->maxsize, 0);

    // Clearing has set the maximum to 0, so without this resize the next fetch would return null.
    pool_resize(pool, 2);
    void* a = pool_fetch(pool);
    void* b = pool_fetch(pool);
    pool_release(pool, b);
    pool_clear(pool);
    EXPECT_EQ(pool_size(pool), 1);
    EXPECT_EQ(c.destroyed, 4);
    char line[128];
    snprintf(line, sizeof(line), "pool_clear: clearing pool at %p has size 1 but no available resources",
             (void*)pool);
    EXPECT_EQ(log.count(line, "debug"), 1) << log.text("debug");
    // The second clear also left the maximum at 0, so this last busy resource is destroyed on
    // release instead of becoming idle.
    pool_release(pool, a);
    EXPECT_EQ(c.destroyed, 5);
    EXPECT_EQ(pool_size(pool), 0);
}

TEST_F(PoolTest, SameNameReplacesAndFreesTheOldPool)
{
    pool_t* first = make("svc", 1);
    pool_release(first, pool_fetch(first));
    // Creating a pool under a name already in use frees the earlier one, so first must not be used
    // after this line.
    pool_t* second = make("svc", 1);
    EXPECT_EQ(c.destroyed, 1) << "the first pool went with its idle resource";
    pool_release(second, pool_fetch(second));
    pools_remove("svc");
    EXPECT_EQ(c.destroyed, 2);
    pools_remove("svc");
    pools_remove(nullptr);
}

TEST_F(PoolTest, UnnamedPoolIsNamedByItsAddress)
{
    pool_t* pool = make(nullptr, 1);
    unsigned char bytes[sizeof(pool)];
    memcpy(bytes, &pool, sizeof(bytes));
    std::string want;
    // The name is the pointer's bytes in memory order, two uppercase hex digits each, so on a
    // little-endian machine the lowest byte comes first and the text differs from what %p prints.
    for (unsigned char b : bytes) {
        char two[3];
        snprintf(two, sizeof(two), "%02X", b);
        want += two;
    }
    EXPECT_EQ(std::string(vbuf_tostring(&pool->name)), want);
    pool_release(pool, pool_fetch(pool));
    pools_remove(want.c_str());
    EXPECT_EQ(c.destroyed, 1);
}

TEST_F(PoolTest, FailingCreatorIsRetried)
{
    zektest::LogSink log;
    pool_t* pool = make("flaky", 1);
    c.failures_left = 2;
    // The fetch fails twice, logging a warning and waiting each time, and succeeds on the third
    // try within the same call.
    void* r = pool_fetch(pool);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(log.count("WARNING  pool_fetch: resource couldn't be created, waiting a while"), 2) << log.text();
    pool_release(pool, r);
}

TEST_F(PoolTest, KillDestroysABusyResource)
{
    pool_t* pool = make("kill", 1);
    void* r = pool_fetch(pool);
    pool_kill(pool, r);
    EXPECT_EQ(pool_size(pool), 0);
    EXPECT_EQ(c.destroyed, 1);
    void* again = pool_fetch(pool);
    EXPECT_EQ(c.created, 2);
    pool_release(pool, again);
}

/* A fetcher whose wait timed out and that then got a resource by another
 * way leaves nothing behind in the waiting line: the next release writes
 * into no pipe without a reader, and no descriptor stays open. */
TEST_F(PoolTest, FetcherThatStopsWaitingLeavesTheLine)
{
    pool_t* pool = make("line", 1);
    void* held = pool_fetch(pool);
    // Taken before the other thread starts to wait, so a descriptor left over from its waiting
    // would show up in the later comparison.
    int fds = open_fds();
    auto other = std::async(std::launch::async, [pool] { return pool_fetch(pool); });
    ASSERT_TRUE(zektest::poll_until([pool] { return waiting(pool) == 1; }));
    // No resource is released here. The larger maximum lets the waiting fetcher create a second
    // one, so it leaves the line without having been served by a release.
    pool_resize(pool, 2);
    ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
    void* second = other.get();
    EXPECT_NE(second, held);
    EXPECT_EQ(waiting(pool), 0);
    EXPECT_EQ(open_fds(), fds);
    pool_release(pool, held);
    pool_release(pool, second);
    EXPECT_EQ(pool_size(pool), 2);
}

TEST_F(PoolTest, ManyThreadsNeverExceedTheMaximum)
{
    pool_t* pool = make("busy", 3);
    std::atomic<int> in_use{0}, most{0}, got{0};
    int fds = open_fds();
    auto worker = [&] {
        for (int i = 0; i < 200; i++) {
            void* r = pool_fetch(pool);
            if (!r)
                continue;
            got++;
            int now = ++in_use;
            int seen = most;
            // Raises the recorded peak without a lock. When the exchange fails, seen is reloaded
            // with the current peak, and the loop ends once another thread has stored a value at
            // least as high.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::yield();
            // Counting down before the release matters: the other way round, a second thread could
            // fetch the same resource while it was still counted here, and the peak could pass 3
            // wrongly.
            in_use--;
            pool_release(pool, r);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back(worker);
    for (auto& t : threads)
        t.join();
    // A null fetch is skipped and not counted, so reaching all 1600 proves that every fetch got a
    // resource in the end.
    EXPECT_EQ(got, 8 * 200);
    EXPECT_LE(most, 3);
    EXPECT_LE(c.created, 3);
    EXPECT_EQ(pool_size(pool), c.created);
    EXPECT_EQ(waiting(pool), 0);
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(PoolTest, NullPoolIsHarmless)
{
    EXPECT_EQ(pool_fetch(nullptr), nullptr);
    pool_release(nullptr, nullptr);
    pool_kill(nullptr, nullptr);
    pool_resize(nullptr, 3);
    pool_signal(nullptr, note_signal, nullptr);
    pool_clear(nullptr);
    EXPECT_EQ(pool_size(nullptr), 0);
    EXPECT_EQ(pool_size_locked(nullptr), 0);
    pool_free(nullptr);
}

} // namespace
