#include "base/pool.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/mem.h"
#include "base/profiling.h"
#include "base/tree.h"

namespace {

tree_t* registry = nullptr;
std::atomic<int> wait_interval{1000};

void pause_interval()
{
    int ms = wait_interval.load();
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void destroy_resource(pool_t* pool, void* resource)
{
    if (pool->destructor)
        pool->destructor(resource);
    else
        zek_free(resource);
}

/* One fetcher's place in the waiting line. The cell belongs to the
 * fetcher; a release that wakes it closes the write end and marks the
 * cell with -1, so a fetcher that leaves without being woken can take its
 * cell out of the line and no release ever writes into a pipe whose
 * reader has gone. */
struct waiter {
    int* cell = nullptr;
    int readfd = -1;

    /* The caller holds the pool's lock. */
    bool enqueue(pool_t* pool)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            xlog(LOG_ERROR, "%s: pipe failed for pool `%s', errno=%d\n", __func__, vbuf_notnull(&pool->name),
                 errno);
            return false;
        }
        cell = static_cast<int*>(zek_malloc(sizeof(int)));
        *cell = fds[1];
        readfd = fds[0];
        pbuf_append(&pool->waiting, cell);
        return true;
    }

    /* The caller holds the pool's lock. Forgets a place that a release
     * has taken, or with leaving set also one that is still in line. */
    void settle(pool_t* pool, bool leaving)
    {
        if (!cell || (*cell != -1 && !leaving))
            return;
        if (*cell != -1) {
            pbuf_remove2(&pool->waiting, cell, PBUF_NOTOWNED);
            close(*cell);
        }
        zek_free(cell);
        cell = nullptr;
        close(readfd);
        readfd = -1;
    }

    /* Without the lock: until a release writes, or the interval passes. */
    void wait() const
    {
        struct pollfd pfd = {readfd, POLLIN, 0};
        poll(&pfd, 1, wait_interval.load());
    }
};

/* Wakes the first waiting fetcher; the caller holds the pool's lock. */
void wake_first(pool_t* pool)
{
    auto* cell = static_cast<int*>(pbuf_extractfirst(&pool->waiting));
    if (!cell)
        return;
    const char zero = 0;
    ssize_t written;
    do {
        written = write(*cell, &zero, 1);
    } while (written < 0 && errno == EINTR);
    close(*cell);
    *cell = -1;
}

/* The registry key and name of a pool without a name: the bytes of its
 * address in memory order. */
void name_by_address(pool_t* pool)
{
    static const char digits[] = "0123456789ABCDEF";
    unsigned char bytes[sizeof(pool_t*)];
    static_assert(sizeof(bytes) == 8, "the name has 16 digits");
    memcpy(bytes, &pool, sizeof(bytes));
    for (unsigned char b : bytes) {
        vbuf_appendbyte(&pool->name, digits[b >> 4]);
        vbuf_appendbyte(&pool->name, digits[b & 0x0F]);
    }
}

/* A pending signal ends once no busy resource is left to receive it: the
 * last one may come back, or be destroyed instead, and fetchers wait as
 * long as a signal is pending. The caller holds the pool's lock. */
void end_signal_when_done(pool_t* pool)
{
    if (pool->signal_func != nullptr && pbuf_size(&pool->available) >= pool->size) {
        xlog(LOG_DEBUG2, "%s: last resource signalled\n", "pool_release");
        pool->signal_func = nullptr;
        pool->signal_arg = nullptr;
    }
}

} // namespace

pool_t* pool_create(const char* name, int maximum, pool_creator_t creator, void* create_arg,
                    pool_destructor_t destructor)
{
    auto* pool = static_cast<pool_t*>(zek_calloc(1, sizeof(pool_t)));
    pthread_mutex_init(&pool->lock.mutex, nullptr);
    pool->lock.locktype = LOCK_MUTEX;
    pool->maxsize = maximum;
    pbuf_init(&pool->available, 8, 8, PBUF_NOTOWNED);
    pbuf_init(&pool->waiting, 8, 8, PBUF_NOTOWNED);
    pool->creator = creator;
    pool->destructor = destructor;
    pool->create_arg = create_arg;
    vbuf_init0(&pool->name);
    if (name && *name)
        vbuf_append(&pool->name, name);
    else
        name_by_address(pool);
    if (!registry)
        registry = tree_create(pool_free);
    tree_setvalue(registry, &pool->name, pool);
    return pool;
}

void* pool_fetch(pool_t* pool)
{
    if (!pool)
        return nullptr;
    xlog(LOG_DEBUG2, "%s: enter for pool `%s'\n", __func__, vbuf_notnull(&pool->name));
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    waiter me;
    void* resource = nullptr;
    /* Each pass runs with the lock held; a pass that waits gives it back
     * and the next one takes it again. */
    mutex_guard guard(&pool->lock);
    for (;; guard.lock()) {
        me.settle(pool, false);
        if (pool->signal_func) {
            xlog(LOG_DEBUG2, "%s: busy signalling resources, waiting a while\n", __func__);
            guard.unlock();
            pause_interval();
            continue;
        }
        if (pbuf_size(&pool->available) > 0) {
            resource = pbuf_extractlast(&pool->available);
            break;
        }
        if (pool->maxsize <= 0)
            break;
        if (pool->size >= pool->maxsize) {
            if (!me.cell && !me.enqueue(pool))
                break;
            guard.unlock();
            me.wait();
            continue;
        }
        resource = pool->creator ? pool->creator(pool->create_arg) : nullptr;
        if (resource) {
            pool->size++;
            xlog(LOG_DEBUG, "%s: created new resource %p (%d of %d)\n", __func__, resource, pool->size,
                 pool->maxsize);
            break;
        }
        xlog(LOG_WARNING, "%s: resource couldn't be created, waiting a while\n", __func__);
        guard.unlock();
        pause_interval();
    }
    me.settle(pool, true);
    guard.unlock();
    xlog(LOG_DEBUG, "%s: return %p\n", __func__, resource);
    vbuf_t label;
    vbuf_init0(&label);
    vbuf_append(&label, "fetch from pool ");
    vbuf_appendbuf(&label, &pool->name);
    profiling_complete(&prof, &label);
    vbuf_freeptr(&label);
    profiling_release(&prof);
    return resource;
}

void pool_release(pool_t* pool, void* resource)
{
    if (!pool || !resource)
        return;
    xlog(LOG_DEBUG2, "%s: enter, returning %p\n", __func__, resource);
    mutex_guard guard(&pool->lock);
    if (pool->size > pool->maxsize) {
        xlog(LOG_DEBUG2, "%s: using %d resources with max at %d, destroying one\n", __func__, pool->size,
             pool->maxsize);
        destroy_resource(pool, resource);
        pool->size--;
        end_signal_when_done(pool);
        return;
    }
    pbuf_append(&pool->available, resource);
    if (pool->signal_func) {
        pool->signal_func(resource, pool->signal_arg);
        end_signal_when_done(pool);
    }
    xlog(LOG_DEBUG2, "%s: now there are %d resources available\n", __func__, pbuf_size(&pool->available));
    wake_first(pool);
}

void pool_kill(pool_t* pool, void* resource)
{
    if (!pool)
        return;
    xlog(LOG_DEBUG, "%s: enter for resource %p\n", __func__, resource);
    mutex_guard guard(&pool->lock);
    destroy_resource(pool, resource);
    pool->size--;
    end_signal_when_done(pool);
}

void pool_resize(pool_t* pool, int maximum)
{
    if (!pool)
        return;
    mutex_guard guard(&pool->lock);
    pool->maxsize = maximum;
}

void pool_signal(pool_t* pool, pool_signal_func_t func, void* arg)
{
    if (!pool || !func)
        return;
    mutex_guard guard(&pool->lock);
    int idle = pbuf_size(&pool->available);
    for (int i = 0; i < idle; i++)
        func(pbuf_getat(&pool->available, i), arg);
    xlog(LOG_DEBUG2, "%s: signalled %d of %d resources\n", __func__, idle, pool->size);
    if (idle < pool->size) {
        pool->signal_func = func;
        pool->signal_arg = arg;
    }
}

int pool_size(pool_t* pool)
{
    if (!pool)
        return 0;
    mutex_guard guard(&pool->lock);
    return pool->size;
}

int pool_size_locked(const pool_t* pool) { return pool ? pool->size : 0; }

void pool_clear(pool_t* pool)
{
    if (!pool)
        return;
    xlog(LOG_DEBUG2, "%s: clearing pool at %p\n", __func__, (void*)pool);
    pool_resize(pool, 0);
    while (pool_size(pool) > 0) {
        void* resource = pool_fetch(pool);
        if (!resource) {
            xlog(LOG_DEBUG2, "%s: clearing pool at %p has size %d but no available resources\n", __func__,
                 (void*)pool, pool_size(pool));
            return;
        }
        pool_release(pool, resource);
    }
}

void pool_free(void* p)
{
    auto* pool = static_cast<pool_t*>(p);
    if (!pool)
        return;
    pthread_mutex_destroy(&pool->lock.mutex);
    for (int i = 0; i < pbuf_size(&pool->available); i++)
        destroy_resource(pool, pbuf_getat(&pool->available, i));
    pbuf_destroy(&pool->available);
    for (int i = 0; i < pbuf_size(&pool->waiting); i++) {
        auto* cell = static_cast<int*>(pbuf_getat(&pool->waiting, i));
        close(*cell);
        zek_free(cell);
    }
    pbuf_destroy(&pool->waiting);
    vbuf_freeptr(&pool->name);
    zek_free(pool);
}

void pools_remove(const char* name)
{
    if (!registry || !name)
        return;
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, name);
    tree_remove(registry, &key, nullptr);
    vbuf_freeptr(&key);
}

void pools_shutdown(void)
{
    xlog(LOG_DEBUG2, "%s: enter for %d pools\n", __func__, tree_count(registry));
    tree_free(registry);
    registry = nullptr;
}

void pool_set_wait_interval(int msecs) { wait_interval.store(msecs > 0 ? msecs : 1); }
