/*
 * Builds locks, conditions, reference holders and deadlines on pthread mutexes, futexes and the
 * monotonic clock. Short-hold locks and zekcond_t go through watch_and_take, which polls before
 * the caller falls back to a blocking lock, while the reader/writer calls end in mutex_lock and
 * mutex_unlock on one inner mutex. In a reference holder, the count and the retired flag, both
 * guarded by the object's own lock, decide whether the setter or the last reader disposes of the
 * object.
 */
#include "base/mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/mem.h"

mutex_t* mutex_create2(void)
{
    auto* m = static_cast<mutex_t*>(zek_calloc(1, sizeof(mutex_t)));
    pthread_mutex_init(&m->mutex, nullptr);
    m->locktype = LOCK_MUTEX;
    return m;
}

mutex_t* mutex_create_spinlock2(const char* /*name*/)
{
    auto* m = static_cast<mutex_t*>(zek_calloc(1, sizeof(mutex_t)));
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    /* glibc's adaptive lock: a bounded spin, then the futex. */
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    m->locktype = LOCK_SPINLOCK;
    return m;
}

void mutex_destroy(mutex_t* lock)
{
    if (!lock)
        return;
    pthread_mutex_destroy(&lock->mutex);
    zek_free(lock);
}

namespace {

/* How many pause steps a thread watches a taken short-hold lock. The
 * platform's adaptive lock watches about a hundred, which a hold of a
 * few microseconds on a machine with more busy threads than cores often
 * outlasts; a thread put to sleep then costs a wake-up on both sides. */
constexpr int kWatchSteps = 1000;

/* Watches a taken lock without writing to it, and takes it once free:
 * true when taken. */
bool watch_and_take(pthread_mutex_t* m)
{
    for (int i = 0; i < kWatchSteps; i++) {
        // The relaxed read leaves the cache line shared while the lock is held. Only trylock
        // decides ownership, since another thread may get in between, and its success gives the
        // acquire ordering. __data.__lock is a glibc internal.
        if (__atomic_load_n(&m->__data.__lock, __ATOMIC_RELAXED) == 0 && pthread_mutex_trylock(m) == 0)
            return true;
        cpu_relax();
    }
    return false;
}

}  // namespace

int mutex_lock(mutex_t* lock)
{
    if (!lock)
        return 0;
    if (lock->locktype == LOCK_SPINLOCK && watch_and_take(&lock->mutex))
        return 1;
    int rc = pthread_mutex_lock(&lock->mutex);
    if (rc == 0)
        return 1;
    std::printf("mutex_lock: failed, rc = %d\n", rc);
    // Flushed now because abort need not write out stdio buffers.
    std::fflush(stdout);
    if (rc == EDEADLK)
        std::abort();
    return 0;
}

int mutex_take_short_hold(pthread_mutex_t* mutex)
{
    return watch_and_take(mutex) ? 0 : pthread_mutex_lock(mutex);
}

// Success is 0 here, as in pthreads, whereas mutex_lock returns 1 for it; do not swap the two
// without changing the caller's test.
int mutex_lock_long(mutex_t* lock)
{
    if (!lock)
        return 0;
    return pthread_mutex_lock(&lock->mutex);
}

int mutex_unlock(mutex_t* lock)
{
    if (!lock)
        return 0;
    return pthread_mutex_unlock(&lock->mutex);
}

void mutex_locked(mutex_t* lock, void (*func)(void*), void* arg)
{
    if (!lock)
        return;
    mutex_lock(lock);
    // func must not take this lock itself, since it is not recursive.
    if (func)
        func(arg);
    mutex_unlock(lock);
}

rwlock_t* rwlock_create(void)
{
    auto* l = static_cast<rwlock_t*>(zek_calloc(1, sizeof(rwlock_t)));
    l->data = static_cast<rwlockdata_t*>(zek_calloc(1, sizeof(rwlockdata_t)));
    l->data->mutex = mutex_create2();
    return l;
}

void rwlock_free(rwlock_t* lock)
{
    if (!lock)
        return;
    if (lock->data) {
        mutex_destroy(lock->data->mutex);
        zek_free(lock->data);
    }
    zek_free(lock);
}

// NULL from here becomes 0 in mutex_lock and mutex_unlock. As readers share the mutex, a thread
// must not take a read lock it already holds.
static mutex_t* rwlock_mutex(rwlock_t* lock) { return lock && lock->data ? lock->data->mutex : nullptr; }

int rwlock_readlock(rwlock_t* lock) { return mutex_lock(rwlock_mutex(lock)); }
int rwlock_writelock(rwlock_t* lock) { return mutex_lock(rwlock_mutex(lock)); }
int rwlock_unlock_reader(rwlock_t* lock) { return mutex_unlock(rwlock_mutex(lock)); }
int rwlock_unlock_writer(rwlock_t* lock) { return mutex_unlock(rwlock_mutex(lock)); }

int zek_cond_init(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // zek_cond_locked_wait passes an absolute monotonic time; a condition with default attributes
    // would compare it with the realtime clock.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

zekcond_t* zekcond_create(void)
{
    auto* c = static_cast<zekcond_t*>(zek_calloc(1, sizeof(zekcond_t)));
    zek_cond_init(&c->cond);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&c->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return c;
}

void zekcond_free(zekcond_t* cond)
{
    if (!cond)
        return;
    pthread_cond_destroy(&cond->cond);
    pthread_mutex_destroy(&cond->mutex);
    zek_free(cond);
}

int zekcond_lock(zekcond_t* cond) { return cond ? mutex_take_short_hold(&cond->mutex) : 0; }

int zekcond_unlock(zekcond_t* cond) { return cond ? pthread_mutex_unlock(&cond->mutex) : 0; }

void zekcond_signal(zekcond_t* cond)
{
    if (!cond)
        return;
    zekcond_lock(cond);
    pthread_cond_signal(&cond->cond);
    zekcond_unlock(cond);
}

void zekcond_signal_released(zekcond_t* cond)
{
    if (!cond)
        return;
    zekcond_lock(cond);
    zekcond_unlock(cond);
    pthread_cond_signal(&cond->cond);
}

void zekcond_signal_locked(zekcond_t* cond)
{
    if (cond)
        pthread_cond_signal(&cond->cond);
}

// The mutex is released during the sleep and held again on return. Wake-ups can be spurious, so
// the caller rechecks its condition in a loop.
int zekcond_wait(zekcond_t* cond, int msecs)
{
    if (!cond)
        return 0;
    if (msecs <= 0)
        return pthread_cond_wait(&cond->cond, &cond->mutex);
    return zek_cond_locked_wait(&cond->cond, &cond->mutex, msecs);
}

int zek_cond_locked_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, int msecs)
{
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    // Widened first, since msecs * 1000 would overflow an int beyond about 35 minutes. 2500 ms
    // becomes 2 s and 500,000 us.
    int64_t usecs = static_cast<int64_t>(msecs) * 1000;
    timespec_add(&until, static_cast<long>(usecs / 1000000), static_cast<long>(usecs % 1000000));
    return pthread_cond_timedwait(cond, mutex, &until);
}

void timespec_add(struct timespec* t, long secs, long usecs)
{
    int64_t nsec = static_cast<int64_t>(t->tv_nsec) + static_cast<int64_t>(usecs) * 1000;
    t->tv_sec += secs + static_cast<time_t>(nsec / 1000000000);
    nsec %= 1000000000;
    // Division truncates toward zero, so a negative sum needs a borrow: 100,000,000 ns plus
    // -300,000 us leaves -200,000,000, which becomes 800,000,000 with one second less.
    if (nsec < 0) {
        nsec += 1000000000;
        t->tv_sec -= 1;
    }
    t->tv_nsec = static_cast<long>(nsec);
}

void timespec_diff(const struct timespec* from, const struct timespec* to, struct timespec* result)
{
    result->tv_sec = to->tv_sec - from->tv_sec;
    result->tv_nsec = to->tv_nsec - from->tv_nsec;
    if (result->tv_nsec < 0) {
        result->tv_sec -= 1;
        result->tv_nsec += 1000000000;
    }
}

static void refobj_dispose(refobj_t* ref)
{
    if (ref->func_free)
        ref->func_free(ref->p);
    else
        zek_free(ref->p);
    mutex_destroy(ref->lock);
    zek_free(ref);
}

refcounter_t* refcounter_create(void* object, void (*release)(void*))
{
    auto* h = static_cast<refcounter_t*>(zek_calloc(1, sizeof(refcounter_t)));
    h->lock = mutex_create2();
    refcounter_set(h, object, release);
    return h;
}

void refcounter_set(refcounter_t* holder, void* object, void (*release)(void*))
{
    if (!holder)
        return;
    refobj_t* fresh = nullptr;
    if (object) {
        // The new record counts separately even if object equals the current pointer, so setting
        // an owned object again would release it while it is still current.
        fresh = static_cast<refobj_t*>(zek_calloc(1, sizeof(refobj_t)));
        fresh->lock = mutex_create2();
        fresh->p = object;
        fresh->func_free = release;
    }
    mutex_lock(holder->lock);
    refobj_t* old = holder->current;
    int32_t oldrefs = 0;
    if (old) {
        // Flag and count are handled under one lock, so exactly one side disposes: with refs at 0
        // no reader is left and the holder's lock keeps new ones out; otherwise the last
        // refobj_release sees the flag.
        mutex_lock(old->lock);
        oldrefs = old->refs;
        old->flags |= REFOBJ_RETIRED;
        mutex_unlock(old->lock);
    }
    holder->current = fresh;
    mutex_unlock(holder->lock);
    // Both locks are free by now, so the release function may use this holder.
    if (old && oldrefs == 0)
        refobj_dispose(old);
}

refobj_t* refcounter_get(refcounter_t* holder, void** object)
{
    if (!holder)
        return nullptr;
    mutex_lock(holder->lock);
    refobj_t* ref = holder->current;
    if (ref) {
        // Counting happens before the holder's lock is let go; otherwise a setter could dispose of
        // the object between the lookup and the increment.
        mutex_lock(ref->lock);
        ref->refs++;
        mutex_unlock(ref->lock);
        if (object)
            *object = ref->p;
    }
    mutex_unlock(holder->lock);
    return ref;
}

void refobj_release(refobj_t* ref)
{
    if (!ref)
        return;
    mutex_lock(ref->lock);
    int32_t refs = --ref->refs;
    bool retired = ref->flags & REFOBJ_RETIRED;
    mutex_unlock(ref->lock);
    // A count of 0 on an object that is still current leaves it in place for the next
    // refcounter_get.
    if (refs == 0 && retired)
        refobj_dispose(ref);
}

void refcounter_free(refcounter_t* holder)
{
    if (!holder)
        return;
    // Objects still referenced outlive the holder, because each has its own lock and is disposed
    // of by its last refobj_release.
    refcounter_set(holder, nullptr, nullptr);
    mutex_destroy(holder->lock);
    zek_free(holder);
}

void deadline_init(int timeout, deadline_t* deadline)
{
    if (!deadline)
        return;
    // A timeout of 25 gives 2 s and 500,000 us.
    deadline_init_usecs(timeout / 10, static_cast<long>(timeout % 10) * 100000, deadline);
}

void deadline_init_usecs(long secs, long usecs, deadline_t* deadline)
{
    if (!deadline)
        return;
    clock_gettime(CLOCK_MONOTONIC, &deadline->ts);
    timespec_add(&deadline->ts, secs, usecs);
}

int deadline_remains(const deadline_t* deadline, struct timeval* remaining)
{
    if (!deadline) {
        if (remaining) {
            remaining->tv_sec = 0;
            remaining->tv_usec = 1;
        }
        return 0;
    }
    struct timespec now, left;
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec_diff(&now, &deadline->ts, &left);
    if (remaining) {
        remaining->tv_sec = left.tv_sec;
        remaining->tv_usec = left.tv_nsec / 1000;
    }
    // Exactly zero left counts as passed. When overdue by 0.25 s, remaining holds -1 s and 750,000
    // us, so check the result before using it as a time-out.
    return (left.tv_sec > 0 || (left.tv_sec == 0 && left.tv_nsec > 0)) ? 0 : -1;
}

void word_wait(int* word, int expected)
{
    // The kernel compares the word and queues the thread as one step, so a change just before the
    // call makes it return at once instead of missing the wake-up.
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Store the new value first, or woken threads find the old one and sleep again.
void word_wake_all(int* word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0); }
