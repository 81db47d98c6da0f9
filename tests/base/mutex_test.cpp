/*
 * Checks deadlines, timespec arithmetic, the mutex, read-write lock and condition wrappers with
 * their guards, and reference-counted objects. Exclusion is tested by threads that raise a plain
 * counter under the lock: a lost update leaves the final count short. Whether a lock is held is
 * asked from another thread with a trylock. Tables of function pointers run one test body over
 * several kinds of lock or guard. The reference tests count releases in a global that they reset
 * first.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(Deadline, TenthsOfASecond)
{
    // The timeout is in tenths, so 25 means 2500000 microseconds. Time only runs down after
    // deadline_init, so that is the upper bound; the lower one allows 100 ms to pass before the
    // check.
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
    // A result of -1 means the deadline has passed. The caller may pass null when the time left is
    // of no interest.
    EXPECT_EQ(deadline_remains(&d, nullptr), -1);
    struct timeval left;
    // Without a deadline the time left is reported as 1 microsecond, not as zero.
    EXPECT_EQ(deadline_remains(nullptr, &left), 0);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_usec, 1);
}

TEST(Timespec, AddCarriesAndDiffBorrows)
{
    // The amounts added are seconds and microseconds: 999999000 ns plus 2000 ns is 1000001000 ns,
    // which carries one second and leaves 1000. The seconds become 10 + 1 + 1 = 12.
    struct timespec t = {10, 999999000};
    timespec_add(&t, 1, 2);
    EXPECT_EQ(t.tv_sec, 12);
    EXPECT_EQ(t.tv_nsec, 1000);
    // From 5.9 s to 7.1 s is 1.2 s. The nanoseconds alone would give a negative difference, so one
    // second is borrowed.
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

/* Both kinds of lock exclude each other's holders, the short-hold kind
 * whether a waiter takes it while watching or after sleeping. */
struct LockKind {
    const char* label;
    // Makes a new lock, which the test has to destroy.
    mutex_t* (*make)();
};
/* Runs work on eight threads at once and waits for all of them. */
template <typename Work>
void on_eight_threads(const Work& work)
{
    // Each thread gets its own copy of work. The lambdas capture by reference, so the copies still
    // share the caller's counter, and the joins keep it alive until the last thread is done.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back(work);
    for (auto& t : threads)
        t.join();
}

const LockKind lock_kinds[] = {
    {"plain", [] { return mutex_create2(); }},
    {"short holds", [] { return mutex_create_spinlock2("test"); }},
};

TEST(Mutex, ExcludesOtherThreads)
{
    for (const LockKind& kind : lock_kinds) {
        SCOPED_TRACE(kind.label);
        mutex_t* m = kind.make();
        // Not atomic, so two threads inside the lock at once could lose an increment. Eight
        // threads of 20000 rounds must give 160000.
        long counter = 0;
        auto work = [&] {
            for (int i = 0; i < 20000; i++) {
                mutex_lock(m);
                counter++;
                mutex_unlock(m);
            }
        };
        on_eight_threads(work);
        EXPECT_EQ(counter, 160000);
        mutex_destroy(m);
    }
}

TEST(Mutex, AWaiterOutlastingItsWatchSleepsUntilTheRelease)
{
    for (const LockKind& kind : lock_kinds) {
        SCOPED_TRACE(kind.label);
        mutex_t* m = kind.make();
        std::atomic<bool> held{false};
        std::atomic<bool> released{false};
        std::thread holder([&] {
            mutex_lock(m);
            held = true;
            /* Far longer than any watch of a taken lock. */
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Set before the unlock, so whoever gets the lock next must see it true. Set
            // afterwards, the waiter could read it too early.
            released = true;
            mutex_unlock(m);
        });
        // Without this wait the main thread could take the lock first and never meet a holder.
        while (!held)
            std::this_thread::yield();
        // The return value 1 tells that the lock was taken only after waiting for another holder.
        EXPECT_EQ(mutex_lock(m), 1);
        EXPECT_TRUE(released) << "taken while its holder still had it";
        mutex_unlock(m);
        holder.join();
        mutex_destroy(m);
    }
}

/* A std::mutex taken the short-hold way, and an instance condition's
 * lock, which is taken the same way: each excludes other threads, and a
 * condition variable waits on the std::mutex as on any other. */
TEST(ShortHold, ExcludesOtherThreadsAndServesAConditionVariable)
{
    std::mutex m;
    zekcond_t* cond = zekcond_create();
    // Each lock has its own counter, so a short count shows which of the two let threads in
    // together.
    long under_mutex = 0;
    long under_cond = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; i++) {
            {
                std::unique_lock<std::mutex> hold = short_hold_lock(m);
                under_mutex++;
            }
            zekcond_lock(cond);
            under_cond++;
            zekcond_unlock(cond);
        }
    };
    on_eight_threads(work);
    EXPECT_EQ(under_mutex, 160000);
    EXPECT_EQ(under_cond, 160000);
    zekcond_free(cond);

    std::condition_variable ready;
    bool posted = false;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> hold = short_hold_lock(m);
        // The predicate is tested before the first sleep too, so a post made before this thread
        // gets here is not missed.
        ready.wait(hold, [&] { return posted; });
    });
    {
        // Changing posted under m keeps the change from falling between the waiter's test and its
        // sleep, where the notification would be lost.
        std::unique_lock<std::mutex> hold = short_hold_lock(m);
        posted = true;
    }
    ready.notify_all();
    waiter.join();
    EXPECT_TRUE(posted);
}

/* Whether another thread could take the lock right now. */
bool free_elsewhere(pthread_mutex_t* m)
{
    // The attempt must come from another thread: a recursive mutex would let its own holder in
    // again and so look free. The join makes taken readable without a race.
    bool taken = false;
    std::thread t([&] {
        taken = pthread_mutex_trylock(m) == 0;
        if (taken)
            pthread_mutex_unlock(m);
    });
    t.join();
    return taken;
}

/* Each guard over its own lock, so that one table covers all three. */
struct GuardCase {
    const char* label;
    // Takes the guard, adds one to the counter and releases the lock as the guard goes out of
    // scope.
    void (*hold)(mutex_t* m, rwlock_t* rw, long* counter);
    // Finds the pthread mutex beneath the guarded lock, so free_elsewhere can try it without going
    // through the wrappers.
    pthread_mutex_t* (*raw)(mutex_t* m, rwlock_t* rw);
};

pthread_mutex_t* raw_mutex(mutex_t* m, rwlock_t*) { return &m->mutex; }
pthread_mutex_t* raw_rwlock(mutex_t*, rwlock_t* rw) { return &rw->data->mutex->mutex; }

const GuardCase guard_cases[] = {
    {"mutex_guard", [](mutex_t* m, rwlock_t*, long* n) { mutex_guard g(m); ++*n; }, raw_mutex},
    {"rwlock_write_guard", [](mutex_t*, rwlock_t* rw, long* n) { rwlock_write_guard g(rw); ++*n; }, raw_rwlock},
    /* Readers share the one mutex with writers, so they exclude each other. */
    {"rwlock_read_guard", [](mutex_t*, rwlock_t* rw, long* n) { rwlock_read_guard g(rw); ++*n; }, raw_rwlock},
};

TEST(Guard, ExcludesOtherThreadsAndReleasesAtScopeEnd)
{
    for (const auto& c : guard_cases) {
        // Both locks are made for every row; the row's functions pick the one they use.
        mutex_t* m = mutex_create2();
        rwlock_t* rw = rwlock_create();
        long counter = 0;
        auto work = [&] {
            for (int i = 0; i < 20000; i++)
                c.hold(m, rw, &counter);
        };
        std::thread a(work), b(work), d(work);
        a.join();
        b.join();
        d.join();
        EXPECT_EQ(counter, 60000) << c.label;
        EXPECT_TRUE(free_elsewhere(c.raw(m, rw))) << c.label;
        rwlock_free(rw);
        mutex_destroy(m);
    }
}

TEST(Guard, EarlyUnlockRelockAndNull)
{
    mutex_t* m = mutex_create2();
    {
        mutex_guard g(m);
        EXPECT_FALSE(free_elsewhere(&m->mutex));
        g.unlock();
        EXPECT_TRUE(free_elsewhere(&m->mutex));
        g.unlock(); /* a second early release gives back nothing */
        g.lock();
        EXPECT_FALSE(free_elsewhere(&m->mutex));
    }
    EXPECT_TRUE(free_elsewhere(&m->mutex));
    {
        mutex_guard g(m);
        g.unlock();
    } /* the destructor releases only what is held */
    EXPECT_TRUE(free_elsewhere(&m->mutex));
    {
        // A guard over null has no lock to take or give back, so unlock, lock and the destructor
        // must all do nothing.
        mutex_guard none(nullptr);
        none.unlock();
        none.lock();
        rwlock_read_guard r(nullptr);
        rwlock_write_guard w(nullptr);
    }
    mutex_destroy(m);
}

TEST(Zekcond, TimedWaitTimesOutAndSignalWakes)
{
    zekcond_t* c = zekcond_create();
    zekcond_lock(c);
    // Nobody signals yet, so the wait must run out and return 110. The caller still holds the lock
    // afterwards and has to unlock it.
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
    // ready is set and tested under the lock, so the signal cannot slip in between the test and
    // the wait. If the thread has already run, the wait is skipped.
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

    // The handle now lists the new object, while r1 and r2 keep the old one alive. Its release
    // comes with the second of them, not the first.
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
    // r3 is gone, so the handle's own hold was the last one on the second object, and emptying the
    // handle releases it.
    refcounter_set(h, nullptr, nullptr);
    EXPECT_EQ(released, 2);
    void* untouched = &released;
    // An empty handle returns null and leaves the output pointer as it was, so a caller must test
    // the returned reference and not the pointer.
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
    // Freeing the handle drops its hold on the object it still lists, which brings the count to 2.
    refcounter_free(h);
    EXPECT_EQ(released, 2);
}

}  // namespace
