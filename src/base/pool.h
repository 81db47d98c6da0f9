/* Named resource pools: expensive, reusable resources (database
 * connections, plug-in worker threads, service instances) handed out to
 * threads on demand.
 *
 * Conventions of this module:
 * - Resources are made lazily by the creator, up to maxsize; a fetcher
 *   that finds every resource busy at the maximum waits on a pipe of its
 *   own until a release wakes it, looking at the pool again at least once
 *   a wait interval (1 second) in any case.
 * - The last resource released is the first one fetched.
 * - The creator, destructor and signal functions run with the pool's lock
 *   held, so a slow creator holds up the other users of the same pool.
 * - Pools are registered by name in a process-wide trie; a pool removed
 *   from the registry is freed. The registry has no lock: the
 *   configuration and plug-in start-up and reload paths that create and
 *   remove pools run one at a time.
 * - Freeing a pool destroys its idle resources only; its users must have
 *   stopped using it.
 * - All functions accept a NULL pool.
 */
#ifndef ZEK_BASE_POOL_H
#define ZEK_BASE_POOL_H

#include <stdint.h>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* A new resource, or NULL when it cannot be made now. */
typedef void* (*pool_creator_t)(void* create_arg);
/* Destroys one resource; NULL in a pool means zek_free. */
typedef void (*pool_destructor_t)(void* resource);
/* Applied to each resource by pool_signal. */
typedef void (*pool_signal_func_t)(void* resource, void* arg);

typedef struct pool_t {
    int32_t size;                  /* resources made and not destroyed */
    int32_t maxsize;               /* 0 or less: none are made, no wait */
    mutex_t lock;                  /* guards all fields */
    pbuf_t available;              /* idle resources, not owned */
    pbuf_t waiting;                /* one heap cell per waiting fetcher,
                                      holding its pipe's write end; the
                                      first is woken first */
    pool_creator_t creator;
    pool_destructor_t destructor;
    void* create_arg;
    pool_signal_func_t signal_func; /* pending for busy resources; NULL
                                       when none is pending */
    void* signal_arg;
    vbuf_t name;                   /* the registry name */
} pool_t;

/* An empty pool registered under name, replacing (and freeing at once) a
 * pool registered under the same name. A NULL or empty name names the
 * pool by the bytes of its address in memory order, as 16 upper-case
 * hexadecimal digits. */
pool_t* pool_create(const char* name, int maximum, pool_creator_t creator, void* create_arg,
                    pool_destructor_t destructor);
/* An idle resource, or a new one below the maximum, else waits for one.
 * NULL for a NULL pool, when the maximum is 0 or less and nothing is
 * idle, or when no pipe could be made. A creator that fails is retried
 * every wait interval. */
void* pool_fetch(pool_t* pool);
/* Gives a fetched resource back; destroys it when the pool is above its
 * maximum, else keeps it idle, applies a pending signal to it and wakes
 * the first waiting fetcher. */
void pool_release(pool_t* pool, void* resource);
/* Destroys a fetched resource (for example a broken connection) instead of
 * giving it back; wakes no waiter. */
void pool_kill(pool_t* pool, void* resource);
/* Existing resources stay until they are released. */
void pool_resize(pool_t* pool, int maximum);
/* Applies func to every idle resource now and, when some are busy, to each
 * of them as it comes back; fetches wait meanwhile. */
void pool_signal(pool_t* pool, pool_signal_func_t func, void* arg);
int pool_size(pool_t* pool);
/* The same for a caller that holds the pool's lock. */
int pool_size_locked(const pool_t* pool);
/* Sets the maximum to 0 and destroys every idle resource; stops when only
 * busy ones remain. */
void pool_clear(pool_t* pool);
/* The registry's release function: frees a pool with its idle resources. */
void pool_free(void* pool);
/* Removes the pool of that name from the registry and frees it. */
void pools_remove(const char* name);
/* Frees the registry with every pool in it. */
void pools_shutdown(void);

/* The wait interval in milliseconds (1000 unless set): how long a fetcher
 * sleeps while a signal is pending or a creator failed, and how long it
 * waits on its pipe before looking again. Tests shorten it. */
void pool_set_wait_interval(int msecs);

ZEK_END_DECLS

#endif
