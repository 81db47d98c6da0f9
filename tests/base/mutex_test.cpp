#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(Deadline, TenthsOfASecond)
{
    struct Case {
        const char* label;
        int timeout;
        long min_usecs, max_usecs;
    } cases[] = {
        {"one second", 10, 900000, 1000000},
        {"two and a half", 25, 2400000, 2500000},
    };
    for (const auto& c : cases) {
        deadline_t d;
        deadline_init(c.timeout, &d);
        struct timeval left;
        EXPECT_EQ(deadline_remains(&d, &left), 0) << c.label;
        long usecs = left.tv_sec * 1000000 + left.tv_usec;
        EXPECT_GE(usecs, c.min_usecs) << c.label;
        EXPECT_LE(usecs, c.max_usecs) << c.label;
    }
}

TEST(Deadline, ZeroHasPassedAndNullNeverDoes)
{
    deadline_t d;
    deadline_init(0, &d);
    EXPECT_EQ(deadline_remains(&d, nullptr), -1);
    struct timeval left;
    EXPECT_EQ(deadline_remains(nullptr, &left), 0);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_usec, 1);
}

TEST(Timespec, AddCarriesAndDiffBorrows)
{
    struct timespec t = {10, 999999000};
    timespec_add(&t, 1, 2);
    EXPECT_EQ(t.tv_sec, 12);
    EXPECT_EQ(t.tv_nsec, 1000);
    struct timespec from = {5, 900000000}, to = {7, 100000000}, r;
    timespec_diff(&from, &to, &r);
    EXPECT_EQ(r.tv_sec, 1);
    EXPECT_EQ(r.tv_nsec, 200000000);
}

TEST(Mutex, NullIsHarmless)
{
    EXPECT_EQ(mutex_lock(nullptr), 0);
    EXPECT_EQ(mutex_unlock(nullptr), 0);
    mutex_destroy(nullptr);
    rwlock_free(nullptr);
    zekcond_free(nullptr);
    refobj_release(nullptr);
}

TEST(Mutex, ExcludesOtherThreads)
{
    mutex_t* m = mutex_create2();
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; i++) {
            mutex_lock(m);
            counter++;
            mutex_unlock(m);
        }
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(counter, 60000);
    mutex_destroy(m);
}

TEST(Zekcond, TimedWaitTimesOutAndSignalWakes)
{
    zekcond_t* c = zekcond_create();
    zekcond_lock(c);
    EXPECT_EQ(zekcond_wait(c, 50), 110);
    zekcond_unlock(c);

    std::atomic<bool> ready{false};
    std::thread t([&] {
        zekcond_lock(c);
        ready = true;
        zekcond_signal_locked(c);
        zekcond_unlock(c);
    });
    zekcond_lock(c);
    while (!ready)
        zekcond_wait(c, 0);
    zekcond_unlock(c);
    t.join();
    zekcond_free(c);
}

int released = 0;
void count_release(void* p)
{
    released++;
    delete static_cast<int*>(p);
}

TEST(Refcounter, RetiredObjectLivesUntilLastReaderReleases)
{
    released = 0;
    refcounter_t* h = refcounter_create(new int(1), count_release);
    void* o1 = nullptr;
    void* o2 = nullptr;
    refobj_t* r1 = refcounter_get(h, &o1);
    refobj_t* r2 = refcounter_get(h, &o2);
    EXPECT_EQ(*static_cast<int*>(o1), 1);

    refcounter_set(h, new int(2), count_release);
    void* o3 = nullptr;
    refobj_t* r3 = refcounter_get(h, &o3);
    EXPECT_EQ(*static_cast<int*>(o3), 2);
    EXPECT_EQ(released, 0);

    refobj_release(r1);
    EXPECT_EQ(released, 0);
    refobj_release(r2);
    EXPECT_EQ(released, 1);

    refobj_release(r3);
    refcounter_set(h, nullptr, nullptr);
    EXPECT_EQ(released, 2);
    void* untouched = &released;
    EXPECT_EQ(refcounter_get(h, &untouched), nullptr);
    EXPECT_EQ(untouched, &released);
    refcounter_free(h);
}

TEST(Refcounter, UnheldObjectIsReleasedAtOnce)
{
    released = 0;
    refcounter_t* h = refcounter_create(new int(1), count_release);
    refcounter_set(h, new int(2), count_release);
    EXPECT_EQ(released, 1);
    refcounter_free(h);
    EXPECT_EQ(released, 2);
}

}  // namespace
