/* Locks, conditions, reference holders and deadlines: the thin layer over
 * POSIX threads that every module uses for mutual exclusion, waiting and
 * time-outs.
 *
 * Conventions of this module:
 * - Every lock is a plain non-recursive mutex, and the reader/writer lock
 *   is one mutex that readers share with writers. A lock made for short
 *   holds (mutex_create_spinlock2, locktype LOCK_SPINLOCK) is watched a
 *   while by a thread that finds it taken before that thread sleeps;
 *   there are no pure spin locks. A zekcond_t's lock is taken the same
 *   way: it guards a look at a queue and a signal, and the threads that
 *   signal an instance would otherwise sleep on it while its sender looks.
 * - Operations accept NULL and then do nothing (and return 0).
 * - Nothing here logs through the logging service: the logger itself is
 *   built on these locks.
 * - Timed waits count against the monotonic clock, so a step of the wall
 *   clock neither stalls nor shortens them. A condition variable waited
 *   on with zek_cond_locked_wait must be set up with zek_cond_init.
 * - C++ code holds a lock across a scope with mutex_guard (or
 *   rwlock_read_guard / rwlock_write_guard), never with a lock/unlock
 *   pair that an early return could skip.
 */
#ifndef ZEK_BASE_MUTEX_H
#define ZEK_BASE_MUTEX_H

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef enum mutex_locktype_t {
    LOCK_MUTEX = 0,
    LOCK_SPINLOCK = 1,
} mutex_locktype_t;

/* Loaded libraries compile against this record, so its members keep
 * their order; spinlock is never set up or used (a short critical
 * section takes the adaptive mutex of LOCK_SPINLOCK instead). */
typedef struct mutex_t {
    pthread_mutex_t mutex;
    int spinlock; /* the size of a platform spin lock */
    mutex_locktype_t locktype; /* LOCK_SPINLOCK: watched before sleeping */
} mutex_t;

/* A lock with static storage, ready without mutex_create2 and never
 * destroyed: static mutex_t lock = MUTEX_INITIALIZER; */
#define MUTEX_INITIALIZER { PTHREAD_MUTEX_INITIALIZER, 0, LOCK_MUTEX }

typedef struct rwlockdata_t {
    mutex_t* mutex;
} rwlockdata_t;

typedef struct rwlock_t {
    rwlockdata_t* data;
} rwlock_t;

typedef struct zekcond_t {
    pthread_cond_t cond;
    pthread_mutex_t mutex;
} zekcond_t;

/* One version of a shared object handed out by a refcounter_t. */
typedef struct refobj_t {
    int32_t refs;   /* references handed out and not yet given back */
    int flags;      /* REFOBJ_RETIRED once no longer current */
    mutex_t* lock;
    void* p;
    void (*func_free)(void*); /* NULL: zek_free */
} refobj_t;

#define REFOBJ_RETIRED 0x01

typedef struct refcounter_t {
    mutex_t* lock;
    refobj_t* current;
} refcounter_t;

/* An absolute time of the monotonic clock. */
typedef struct deadline_t {
    struct timespec ts;
} deadline_t;

/* Locks. */
mutex_t* mutex_create2(void);
/* A lock held only for a few steps at a time and taken by many threads
 * (a list, the report records): a thread that finds it taken watches it
 * a short while before it sleeps, since sleeping and being woken again
 * costs more than the wait. The watch is longer than the platform's own
 * adaptive spin (about a thousand pause steps, tens of microseconds),
 * reads the lock word without writing it, and takes the lock once it
 * is free. name is for the reader. */
mutex_t* mutex_create_spinlock2(const char* name);
/* One step of watching a value another core is about to change. */
static inline void cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}
void mutex_destroy(mutex_t* lock);
/* 1 when taken, 0 for NULL or failure. A failure is printed on standard
 * output; a lock that would deadlock its own thread aborts the process. */
int mutex_lock(mutex_t* lock);
/* Takes the lock without any report; the platform's error number. */
int mutex_lock_long(mutex_t* lock);
/* Takes a platform mutex held only for a few steps at a time the way a
 * LOCK_SPINLOCK lock is taken: watched a while before the thread sleeps.
 * For a lock that must stay a platform mutex (a std::mutex, through its
 * native handle, that a std::condition_variable waits on). The
 * platform's error number. */
int mutex_take_short_hold(pthread_mutex_t* mutex);
int mutex_unlock(mutex_t* lock);
/* Calls func(arg) with the lock held; nothing for a NULL lock. */
void mutex_locked(mutex_t* lock, void (*func)(void*), void* arg);

/* Waiting on a word without a lock (the kernel's futex): word_wait
 * sleeps while *word still holds expected (it may return early, so the
 * caller looks again); word_wake_all wakes every thread sleeping on word.
 * The word is written atomically by its owners. */
void word_wait(int* word, int expected);
void word_wake_all(int* word);

rwlock_t* rwlock_create(void);
void rwlock_free(rwlock_t* lock);
int rwlock_readlock(rwlock_t* lock);
int rwlock_writelock(rwlock_t* lock);
int rwlock_unlock_reader(rwlock_t* lock);
int rwlock_unlock_writer(rwlock_t* lock);

/* Conditions. */
/* Sets up a condition variable whose timed waits use the monotonic clock. */
int zek_cond_init(pthread_cond_t* cond);
zekcond_t* zekcond_create(void);
void zekcond_free(zekcond_t* cond);
int zekcond_lock(zekcond_t* cond);
int zekcond_unlock(zekcond_t* cond);
void zekcond_signal(zekcond_t* cond);
/* Signals once the paired mutex, taken and let go, shows that a waiter
 * either waits already or has not yet looked at what the signal
 * announces; the woken thread then does not block on the mutex the
 * signaller still holds. Only for a condition that outlives every thread
 * that may signal it: the signal may come after the waiter returned. */
void zekcond_signal_released(zekcond_t* cond);
/* The caller holds the paired mutex. */
void zekcond_signal_locked(zekcond_t* cond);
/* The caller holds the paired mutex. msecs <= 0 waits without limit.
 * 0 when woken, ETIMEDOUT (110) when the time passed. */
int zekcond_wait(zekcond_t* cond, int msecs);
/* Waits on a condition (set up by zek_cond_init) with its mutex held,
 * until woken or msecs milliseconds have passed. */
int zek_cond_locked_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, int msecs);
void timespec_add(struct timespec* t, long secs, long usecs);
/* result = to - from, nanoseconds normalised to 0..999,999,999. */
void timespec_diff(const struct timespec* from, const struct timespec* to, struct timespec* result);

/* Reference holders. Readers: refcounter_get, use the object,
 * refobj_release. The setter retires the previous object, which lives
 * until its last reader gives it back. Lock order: holder, then object. */
refcounter_t* refcounter_create(void* object, void (*release)(void*));
void refcounter_set(refcounter_t* holder, void* object, void (*release)(void*));
/* One reference to the current object, stored at *object when given;
 * NULL (and *object untouched) when there is no current object. */
refobj_t* refcounter_get(refcounter_t* holder, void** object);
void refobj_release(refobj_t* ref);
void refcounter_free(refcounter_t* holder);

/* Deadlines, in tenths of a second from now. */
void deadline_init(int timeout, deadline_t* deadline);
void deadline_init_usecs(long secs, long usecs, deadline_t* deadline);
/* 0 while time remains, -1 once passed; the remainder is stored in
 * *remaining when given. A NULL deadline never passes (0 s, 1 us). */
int deadline_remains(const deadline_t* deadline, struct timeval* remaining);

ZEK_END_DECLS

#ifdef __cplusplus
#include <mutex>

/* Holds one lock from construction to the end of the scope. A NULL lock is
 * held as no lock, as the C operations treat it. unlock() gives the lock
 * back early (a scope that must call out or wait without it) and lock()
 * takes it again; the destructor releases only what is held. Acquire
 * returns nonzero when it took the lock. */
template <typename Lock, int (*Acquire)(Lock*), int (*Release)(Lock*)>
class zek_scoped_lock {
public:
    explicit zek_scoped_lock(Lock* lock) : lock_(lock) { this->lock(); }
    ~zek_scoped_lock() { unlock(); }
    zek_scoped_lock(const zek_scoped_lock&) = delete;
    zek_scoped_lock& operator=(const zek_scoped_lock&) = delete;

    void lock()
    {
        if (!held_)
            held_ = Acquire(lock_) != 0;
    }
    void unlock()
    {
        if (!held_)
            return;
        held_ = false;
        Release(lock_);
    }

private:
    Lock* lock_;
    bool held_ = false;
};

using mutex_guard = zek_scoped_lock<mutex_t, mutex_lock, mutex_unlock>;
using rwlock_read_guard = zek_scoped_lock<rwlock_t, rwlock_readlock, rwlock_unlock_reader>;
using rwlock_write_guard = zek_scoped_lock<rwlock_t, rwlock_writelock, rwlock_unlock_writer>;

/* A std::unique_lock on m, taken by mutex_take_short_hold. */
template <typename Mutex>
std::unique_lock<Mutex> short_hold_lock(Mutex& m)
{
    mutex_take_short_hold(m.native_handle());
    return std::unique_lock<Mutex>(m, std::adopt_lock);
}
#endif

#endif
