/*
 * Starts threads, keeps a table of them, and stops, joins and frees them. Creation puts a record
 * into the table while the new thread waits at a barrier; when the thread function ends, a
 * destructor marks the record finished and, for a nonzero result, queues it for joining at the
 * next creation or clean-up call. Stopping is cooperative: a flag is set and an optional wake
 * function called, and only shutdown goes on to real cancellation. Where both locks are needed,
 * the lock of the tojoin list is taken before the registry's own. Initialise before creating
 * threads, as a thread started without the registry is tracked by nobody.
 */
#include "base/threadtype.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <sys/socket.h>
#include <vector>

#include "base/log.h"
#include "base/mem.h"

// The first two bound the two waits of zekthread_shutdown, after the stop request and after the
// cancellation; the third is the sleep between looks in thread_wait_for_one.
threadtype_tunables_t threadtype_tunables = {
    .stop_wait_ms = 5000,
    .cancel_wait_ms = 1000,
    .wait_pause_ms = 100,
};

namespace {

constexpr int kTableSize = 256;
// With the default pause of 100 ms, 100 passes make thread_wait_for_one give up after about 10
// seconds.
constexpr int kWaitPasses = 100;

struct Registry {
    pbuf_t* table;   /* ThreadEntry records, owned */
    mutex_t* lock;   /* guards the table and the fields below */
    list_t* tojoin;  /* finished threads; its permanentlock is the start barrier */
    pthread_cond_t changed; /* a thread finished; waited on with lock */
    bool closing;    /* shutdown has begun: no new threads */
    int detached_running; /* records out of the table whose thread still runs */
    bool released;   /* shutdown is over: the last detached thread frees all */
};

/* The registry's view of a thread; the documented record comes first so
 * that a zekthread_t* is also a ThreadEntry*. */
struct ThreadEntry {
    zekthread_t rec;
    Registry* reg;
    int stop; /* atomic: a stop was requested */
    void (*wake)(void*);
    void* wake_arg;
    bool finished; /* the thread function has returned (or was cancelled) */
    bool detached; /* out of the table: the thread frees its own record */
};

// Null before zekthread_init and again once shutdown has emptied the table.
std::atomic<Registry*> current_registry{nullptr};
// Set by worker for its own thread, so it is null in threads that were not started here, the main
// thread included.
thread_local ThreadEntry* current_entry = nullptr;

// Valid only for records that zekthread_create made; a zekthread_t built elsewhere has no fields
// behind it and would be read past its end.
ThreadEntry* entry_of(zekthread_t* rec) { return reinterpret_cast<ThreadEntry*>(rec); }

/* Keeps the calling thread from being cancelled while registry code holds
 * a lock or calls a library. */
class NoCancel {
public:
    // The previous state is remembered and restored, so guards may be nested and a thread that had
    // allowed cancellation gets that back.
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~NoCancel() { pthread_setcancelstate(old_, nullptr); }
    NoCancel(const NoCancel&) = delete;
    NoCancel& operator=(const NoCancel&) = delete;

private:
    int old_ = PTHREAD_CANCEL_DISABLE;
};

void free_record(void* p)
{
    auto* e = static_cast<ThreadEntry*>(p);
    zek_free(e->rec.thread);
    zek_free(e);
}

// Call it only when no thread can still reach reg: from shutdown when nothing is left running, or
// from the last detached thread. It destroys the lock, so the lock must not be held.
void registry_free(Registry* reg)
{
    list_destroy(reg->tojoin);
    pbuf_free(reg->table);
    pthread_cond_destroy(&reg->changed);
    mutex_destroy(reg->lock);
    zek_free(reg);
}

/* The caller holds the registry's lock (when there is a registry). A
 * thread that has finished is not woken: what it woke may be gone. */
void request_stop_locked(ThreadEntry* e)
{
    // Written before wake is looked at, while zekthread_set_wakeup stores wake before it looks at
    // stop. Whichever runs second sees the other's write, so no request is lost. The store is
    // atomic because the thread polls the flag without the lock.
    __atomic_store_n(&e->stop, 1, __ATOMIC_SEQ_CST);
    if (e->wake && !e->finished)
        e->wake(e->wake_arg);
}

void request_stop(ThreadEntry* e)
{
    // A thread without a registry has no lock to take.
    if (!e->reg) {
        request_stop_locked(e);
        return;
    }
    mutex_guard hold(e->reg->lock);
    request_stop_locked(e);
}

// Empties the queue of finished threads. They are queued from their own Finisher, so the join has
// only their last few steps to wait for.
void join_finished(Registry* reg)
{
    while (auto* rec = static_cast<zekthread_t*>(list_extractfirst(reg->tojoin)))
        zekthread_join(rec);
}

/* Runs when the thread function has returned, and also when the thread
 * is unwound by a cancellation: reports the thread finished and hands its
 * record to whoever joins it. */
class Finisher {
public:
    explicit Finisher(ThreadEntry* e) : e_(e) {}
    ~Finisher()
    {
        // Not restored, since the thread is ending and must not be cancelled halfway through
        // handing over its record.
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        current_entry = nullptr;
        Registry* reg = e_->reg;
        if (!reg) {
            // Nobody joins a thread without a registry, so it detaches itself to have its
            // resources released when it ends.
            pthread_detach(pthread_self());
            free_record(e_);
            return;
        }
        // The decisions are made under the lock and kept in locals. Once the lock is released,
        // another detached thread may be the last one and free the registry, so reg may be touched
        // again only if this thread was chosen to free it.
        bool free_self = false, free_registry = false;
        {
            mutex_guard hold(reg->lock);
            e_->finished = true;
            if (e_->detached) {
                free_self = true;
                reg->detached_running--;
                free_registry = reg->released && reg->detached_running == 0;
            } else if (result != 0 && !reg->closing) {
                list_insertx(reg->tojoin, &e_->rec);
            }
            // Wakes wait_all_finished, which tests the table again.
            pthread_cond_broadcast(&reg->changed);
        }
        if (free_self) {
            pthread_detach(pthread_self());
            free_record(e_);
        }
        if (free_registry)
            registry_free(reg);
    }
    Finisher(const Finisher&) = delete;
    Finisher& operator=(const Finisher&) = delete;

    // Stays 0 if a cancellation unwinds the thread before its function returns.
    int result = 0;

private:
    ThreadEntry* e_;
};

void* worker(void* arg)
{
    // Threads begin with cancellation off; the thread function has to allow it through
    // zekthread_cancellable for pthread_cancel to have an effect.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    auto* e = static_cast<ThreadEntry*>(arg);
    current_entry = e;
    if (e->reg) {
        /* Waits until the creator has put the record into the table. */
        list_lock(e->reg->tojoin);
        list_unlock(e->reg->tojoin);
    }
    // Declared before the call so that its destructor runs both after a normal return and during a
    // cancellation.
    Finisher finish(e);
    finish.result = e->rec.func(e->rec.ptr, &e->rec);
    // The thread function may have left cancellation on, and the log call below must not be cut
    // short.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    xlog(LOG_DEBUG2, "%s: worker for thread %08lx is closing down\n", __func__,
         static_cast<unsigned long>(pthread_self()));
    return nullptr;
}

/* Every thread of the table has finished and no detached one runs; the
 * caller holds the lock. */
bool all_finished(Registry* reg)
{
    // Detached threads are no longer in the table but still use the registry, so they are counted
    // separately.
    if (reg->detached_running > 0)
        return false;
    for (int i = 0; i < pbuf_size(reg->table); i++) {
        auto* e = static_cast<ThreadEntry*>(pbuf_getat(reg->table, i));
        if (e && !e->finished)
            return false;
    }
    return true;
}

/* Waits with the lock held until every thread has finished or msecs have
 * passed; true when all have. */
bool wait_all_finished(Registry* reg, int msecs)
{
    deadline_t until;
    // Splits the wait into seconds and microseconds: 1500 ms become 1 and 500000.
    deadline_init_usecs(msecs / 1000, static_cast<long>(msecs % 1000) * 1000, &until);
    while (!all_finished(reg)) {
        struct timeval left;
        if (deadline_remains(&until, &left) != 0)
            return false;
        // One millisecond is added because the division rounds down; with 400 microseconds left
        // the wait would otherwise be 0 ms and the loop would spin until the deadline.
        int ms = static_cast<int>(left.tv_sec * 1000 + left.tv_usec / 1000) + 1;
        zek_cond_locked_wait(&reg->changed, &reg->lock->mutex, ms);
    }
    return true;
}

void pause_ms(int ms)
{
    // nanosleep writes the time left back into ts, so a signal resumes the pause and does not
    // restart it.
    struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

void zekthread_init(void)
{
    xlog(LOG_DEBUG, "%s: enter\n", __func__);
    // A second call keeps the registry that is there, with its threads.
    if (current_registry.load())
        return;
    auto* reg = static_cast<Registry*>(zek_calloc(1, sizeof(Registry)));
    reg->tojoin = list_create2(LISTTYPE_LL, nullptr, PBUF_NOTOWNED, __func__);
    reg->table = pbuf_create(kTableSize, kTableSize, free_record);
    reg->lock = mutex_create2();
    zek_cond_init(&reg->changed);
    // Published last, so that other threads find either no registry or a complete one.
    current_registry.store(reg);
}

// Returns 0 or -1. Without a registry the thread is still started after a critical log entry, and
// it releases itself when it ends.
int zekthread_create(zekthread_func_t func, void* ptr)
{
    NoCancel no_cancel;
    Registry* reg = current_registry.load();
    auto* e = static_cast<ThreadEntry*>(zek_calloc(1, sizeof(ThreadEntry)));
    e->rec.thread = static_cast<pthread_t*>(zek_calloc(1, sizeof(pthread_t)));
    e->rec.ptr = ptr;
    e->rec.func = func;
    e->reg = reg;
    if (!reg || !reg->tojoin)
        xlog(LOG_CRITICAL, "zekthread_create: tojoin is NULL\n");
    // Held until the record is in the table. The new thread waits for this lock in worker, so it
    // cannot finish before it is registered, and shutdown cannot begin in between.
    if (reg && reg->tojoin)
        list_lock(reg->tojoin);
    int result = 0;
    if (reg && reg->closing) {
        xlog(LOG_ERROR, "%s: the thread registry is shutting down\n", __func__);
        free_record(e);
        result = -1;
    } else {
        // Clears away finished threads first, which keeps the table from growing in a program that
        // starts many short ones.
        if (reg)
            join_finished(reg);
        int rc = pthread_create(e->rec.thread, nullptr, worker, e);
        if (rc != 0) {
            xlog(LOG_CRITICAL, "%s: Could not create thread! Has system limits been reached? (%d)\n", __func__,
                 reg ? pbuf_size(reg->table) : 0);
            free_record(e);
            // Without a registry e is not touched after the start, because the running thread may
            // already have freed it.
            result = -1;
        } else if (reg) {
            int size;
            {
                mutex_guard hold(reg->lock);
                pbuf_append(reg->table, e);
                size = pbuf_size(reg->table);
            }
            xlog(LOG_DEBUG2, "%s: created thread %d: %p (%ld)\n", __func__, size, static_cast<void*>(&e->rec),
                 static_cast<long>(*e->rec.thread));
        }
    }
    if (reg && reg->tojoin)
        list_unlock(reg->tojoin);
    return result;
}

// Waits for the thread to end and drops its record, so record is not valid afterwards. It must not
// be called twice for one thread.
void zekthread_join(zekthread_t* record)
{
    if (!record) {
        xlog(LOG_ERROR, "zekthread_join: thread is null\n");
        return;
    }
    NoCancel no_cancel;
    ThreadEntry* e = entry_of(record);
    Registry* reg = e->reg;
    xlog(LOG_DEBUG2, "zekthread_join: thread %p (%ld)\n", static_cast<void*>(record), static_cast<long>(*record->thread));
    if (!reg)
        return; /* a thread started without registry releases itself */
    int rc = pthread_join(*record->thread, nullptr);
    // Takes the record out of the queue if it is there, so that join_finished does not join the
    // same thread again.
    if (rc == 0)
        list_extract(reg->tojoin, record);
    int remains;
    {
        mutex_guard hold(reg->lock);
        // The table owns its records, so from here on only the pointer's value is used, for the
        // log.
        pbuf_remove(reg->table, e);
        remains = pbuf_size(reg->table);
    }
    xlog(LOG_DEBUG, "zekthread_join: ret=%d %p %d remains\n", rc, static_cast<void*>(record), remains);
}

void zekthread_joinzombies(void)
{
    NoCancel no_cancel;
    if (Registry* reg = current_registry.load())
        join_finished(reg);
}

// Despite the name it does not call pthread_cancel: it sets the stop flag and calls the wake
// function, and the thread has to notice and return. The record stays in the table.
void zekthread_cancel(void* record, void* /*arg*/)
{
    if (!record)
        return;
    NoCancel no_cancel;
    ThreadEntry* e = entry_of(static_cast<zekthread_t*>(record));
    if (e->rec.thread)
        request_stop(e);
}

// Takes the thread out of the table and asks it to stop without waiting for it. Returns 0, or
// ESRCH when the table does not hold it.
int zekthread_cancelpthread(pthread_t thread)
{
    NoCancel no_cancel;
    Registry* reg = current_registry.load();
    if (!reg)
        return ESRCH;
    std::vector<ThreadEntry*> ended;
    bool found = false;
    // Keeps join_finished in other threads from taking a finished record off the queue while it is
    // being removed here.
    list_lock(reg->tojoin);
    {
        mutex_guard hold(reg->lock);
        // Runs backwards so that a removal does not shift entries that are still to be visited.
        for (int i = pbuf_size(reg->table) - 1; i >= 0; i--) {
            auto* e = static_cast<ThreadEntry*>(pbuf_getat(reg->table, i));
            if (!e || !pthread_equal(*e->rec.thread, thread))
                continue;
            found = true;
            // The record must outlive its removal: it is either freed below after the join or left
            // to the running thread.
            pbuf_remove2(reg->table, e, PBUF_NOTOWNED);
            if (e->finished) {
                ended.push_back(e);
                continue;
            }
            // From here the thread frees its own record. Its Finisher reads this under the same
            // lock, so it sees either the old state or the new one completely.
            e->detached = true;
            reg->detached_running++;
            request_stop_locked(e);
        }
    }
    for (ThreadEntry* e : ended) {
        list_extract(reg->tojoin, &e->rec);
        pthread_join(*e->rec.thread, nullptr);
        free_record(e);
    }
    list_unlock(reg->tojoin);
    return found ? 0 : ESRCH;
}

// Asks all threads to stop, waits, cancels those still running, waits again, and leaves behind
// what will not end. The waits cover all threads together, so the defaults allow 5 and then 1
// second in total, not per thread.
void zekthread_shutdown(void)
{
    NoCancel no_cancel;
    xlog(LOG_DEBUG, "zekthread_shutdown: enter\n");
    Registry* reg = current_registry.load();
    if (!reg) {
        xlog(LOG_DEBUG, "zekthread_shutdown: after\n");
        return;
    }
    list_lock(reg->tojoin);
    join_finished(reg);
    {
        mutex_guard hold(reg->lock);
        // Set while tojoin is locked: a creator has either entered its thread in the table by now
        // or will see closing and refuse.
        reg->closing = true;
    }
    // Must be released before the waiting starts, as a thread still at the barrier in worker needs
    // this lock to run and finish.
    list_unlock(reg->tojoin);

    std::vector<ThreadEntry*> ended;
    bool keep_registry;
    {
        mutex_guard hold(reg->lock);
        for (int i = 0; i < pbuf_size(reg->table); i++)
            if (auto* e = static_cast<ThreadEntry*>(pbuf_getat(reg->table, i)))
                request_stop_locked(e);
        // The lock is given up while waiting; the threads need it to report that they have
        // finished.
        if (!wait_all_finished(reg, threadtype_tunables.stop_wait_ms)) {
            for (int i = 0; i < pbuf_size(reg->table); i++) {
                auto* e = static_cast<ThreadEntry*>(pbuf_getat(reg->table, i));
                if (!e || e->finished)
                    continue;
                xlog(LOG_WARNING, "%s: thread %p (%ld) did not stop, cancelling it\n", __func__,
                     static_cast<void*>(&e->rec), static_cast<long>(*e->rec.thread));
                // Takes effect only in threads that have allowed cancellation. Threads detached
                // earlier are out of the table and are not cancelled.
                pthread_cancel(*e->rec.thread);
            }
            wait_all_finished(reg, threadtype_tunables.cancel_wait_ms);
        }
        /* Every record leaves the table: finished threads are joined below,
         * a thread still running frees its own record when it ends. */
        while (pbuf_size(reg->table) > 0) {
            auto* e = static_cast<ThreadEntry*>(pbuf_extractlast(reg->table));
            if (!e)
                continue;
            if (e->finished) {
                ended.push_back(e);
                continue;
            }
            xlog(LOG_WARNING, "%s: thread %p (%ld) is left running\n", __func__, static_cast<void*>(&e->rec),
                 static_cast<long>(*e->rec.thread));
            e->detached = true;
            reg->detached_running++;
        }
        // Copied to a local because, once released is set and the lock is free, the last detached
        // thread may free the registry at any time.
        keep_registry = reg->detached_running > 0;
        reg->released = keep_registry;
    }
    current_registry.store(nullptr);
    for (ThreadEntry* e : ended) {
        // finished is set a little before the thread really ends, so the join waits for the rest
        // before the record goes.
        pthread_join(*e->rec.thread, nullptr);
        free_record(e);
    }
    if (!keep_registry)
        registry_free(reg);
    xlog(LOG_DEBUG, "zekthread_shutdown: after\n");
}

int zekthread_ready(void)
{
    Registry* reg = current_registry.load();
    if (!reg || !reg->tojoin)
        return 0;
    NoCancel no_cancel;
    mutex_guard hold(reg->lock);
    return reg->closing ? 0 : 1;
}

// Counts records, so threads that have finished but are not yet joined are included, while
// detached ones are not.
int zekthread_count(void)
{
    Registry* reg = current_registry.load();
    if (!reg)
        return 0;
    NoCancel no_cancel;
    mutex_guard hold(reg->lock);
    return pbuf_size(reg->table);
}

zekthread_t* zekthread_self(void) { return current_entry ? &current_entry->rec : nullptr; }

// Takes no lock, so a thread can afford to ask in a tight loop.
int zekthread_stop_requested(const zekthread_t* record)
{
    if (!record)
        return 0;
    auto* e = reinterpret_cast<const ThreadEntry*>(record);
    return __atomic_load_n(&e->stop, __ATOMIC_SEQ_CST);
}

// If a stop was requested before, wake is called at once, so a thread that registers late does not
// go to sleep unnoticed. A null wake removes the function, which is needed before the thing it
// wakes is freed. With a registry, wake runs under its lock and should be short.
void zekthread_set_wakeup(zekthread_t* record, void (*wake)(void* arg), void* arg)
{
    if (!record)
        return;
    NoCancel no_cancel;
    ThreadEntry* e = entry_of(record);
    auto set = [&] {
        e->wake = wake;
        e->wake_arg = arg;
        if (wake && __atomic_load_n(&e->stop, __ATOMIC_SEQ_CST))
            wake(arg);
    };
    if (!e->reg) {
        set();
        return;
    }
    mutex_guard hold(e->reg->lock);
    set();
}

void zekthread_wake_list(void* list) { list_wakeup(static_cast<list_t*>(list)); }

void zekthread_wake_cond(void* cond)
{
    auto* c = static_cast<zekcond_t*>(cond);
    if (!c)
        return;
    // Broadcasting with the mutex held means that a waiter which tests its condition under the
    // mutex cannot miss the signal between the test and the wait.
    pthread_mutex_lock(&c->mutex);
    pthread_cond_broadcast(&c->cond);
    pthread_mutex_unlock(&c->mutex);
}

void zekthread_wake_fd(void* fd)
{
    auto* p = static_cast<int*>(fd);
    // Shuts the connection down but does not close it: a blocked read or write returns, while the
    // descriptor number stays with its owner. A value of -1 means there is no socket now.
    if (p && *p >= 0)
        shutdown(*p, SHUT_RDWR);
}

// Returns the earlier setting as 1 or 0, so a caller can allow cancellation around a blocking call
// and pass the result back in to restore it.
int zekthread_cancellable(int allow)
{
    int old = PTHREAD_CANCEL_DISABLE;
    pthread_setcancelstate(allow ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE, &old);
    return old == PTHREAD_CANCEL_ENABLE ? 1 : 0;
}

void thread_signal_one(mutex_t* lock, thread_state_t* state, list_t* list)
{
    NoCancel no_cancel;
    // The stop bit is added to the bits already set. Without a state only the list is woken.
    if (state) {
        mutex_guard hold(lock);
        *state = static_cast<thread_state_t>(*state | ZEKTHREADSTATE_STOP);
    }
    list_wakeup(list);
}

void thread_wait_for_one(mutex_t* lock, thread_state_t* state)
{
    if (!state)
        return;
    NoCancel no_cancel;
    int tries = 0;
    for (int pass = 0; pass < kWaitPasses; pass++) {
        // Sleeps before the first look, so even a thread that is already dead costs one pause.
        pause_ms(threadtype_tunables.wait_pause_ms);
        int now;
        {
            mutex_guard hold(lock);
            now = *state;
        }
        if (now == ZEKTHREADSTATE_DEAD)
            break;
        tries++;
        xlog(LOG_DEBUG2, "%s: Still not dead (in state %d - 0x%02x), waiting a while\n", __func__, now, now);
    }
    // Reached both when the thread is dead and when the passes ran out; the caller is not told
    // which.
    xlog(LOG_DEBUG2, "%s: exit after %d tries\n", __func__, tries);
}

// The list is woken before the wait, since a thread asleep on it would not see the stop bit.
void thread_stopone(mutex_t* lock, thread_state_t* state, list_t* list)
{
    thread_signal_one(lock, state, list);
    thread_wait_for_one(lock, state);
}
