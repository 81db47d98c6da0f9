/* The thread registry: every thread of the server is started here, kept in
 * a table, held back until its record is in the table, joined lazily (at
 * the next thread start or at shutdown) and stopped at shutdown. Also the
 * small stop protocol that several workers share: a state word with a
 * stop-request bit, a list to wake, and a bounded wait until the worker
 * reports itself dead.
 *
 * Conventions of this module:
 * - A thread function returns non-zero to be joined and forgotten by the
 *   registry (the usual case); 0 leaves its record in the table until
 *   shutdown.
 * - Threads are stopped cooperatively: zekthread_cancel and the shutdown
 *   set the record's stop flag (zekthread_stop_requested) and call the
 *   wake-up the thread registered (zekthread_set_wakeup: wake its list or
 *   condition, shut down its descriptor). The shutdown then joins with a
 *   bound (threadtype_tunables.stop_wait_ms).
 * - Registered threads run with cancellation disabled, so a thread is
 *   never cancelled while it holds a lock or is inside a library. Only a
 *   thread that is still running after the bound receives a cancellation
 *   request, which takes effect only where the thread has allowed it
 *   (zekthread_cancellable); a thread that still does not end is left
 *   running, and its record is released when it does.
 * - A wake-up function runs with the registry's lock held: a thread must
 *   not call zekthread_set_wakeup while it holds a lock that its wake-up
 *   function takes, and must clear its wake-up before the object it wakes
 *   goes away.
 * - The registry needs the LISTTYPE_LL list implementation registered.
 */
#ifndef ZEK_BASE_THREADTYPE_H
#define ZEK_BASE_THREADTYPE_H

#include <pthread.h>

#include "base/listtype.h"
#include "base/mutex.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef struct zekthread_t zekthread_t;

/* Called as func(ptr, record) in the new thread. */
typedef int (*zekthread_func_t)(void* ptr, zekthread_t* self);

struct zekthread_t {
    pthread_t* thread; /* separately allocated platform identifier */
    void* ptr;         /* the thread function's argument */
    zekthread_func_t func;
};

/* State word of connector instance threads and other workers. */
typedef enum thread_state_t {
    ZEKTHREADSTATE_NULL = 0,
    ZEKTHREADSTATE_CONNECTED = 1,
    ZEKTHREADSTATE_IDLE = 2,
    ZEKTHREADSTATE_ERROR = 3,
    ZEKTHREADSTATE_DEAD = 4,
    ZEKTHREADSTATE_BOUND = 8,
    ZEKTHREADSTATE_LAST = 9,
    ZEKTHREADSTATE_WIDTH = 0x7FFFFFFF /* keeps the enumeration 32 bits wide */
} thread_state_t;

/* ORed into a state word: a stop has been requested. */
#define ZEKTHREADSTATE_STOP 0x40

/* The settings of this module that tests shorten. The bounds of the
 * shutdown: how long threads get to end after the stop request, and then
 * after the cancellation request. */
typedef struct threadtype_tunables_t {
    int stop_wait_ms;   /* 5000 */
    int cancel_wait_ms; /* 1000 */
    int wait_pause_ms;  /* between two looks of thread_wait_for_one (100) */
} threadtype_tunables_t;
extern threadtype_tunables_t threadtype_tunables;

/* Once at start-up, before any thread is started. */
void zekthread_init(void);
/* Starts func(ptr, record) in a new thread: 0, or -1 when the platform
 * refuses (logged) or the registry is shutting down. */
int zekthread_create(zekthread_func_t func, void* ptr);
/* Joins the thread and removes (frees) its record. */
void zekthread_join(zekthread_t* record);
/* Joins every thread that has finished with a non-zero result. */
void zekthread_joinzombies(void);
/* Asks the record's thread to stop: sets its stop flag and calls its
 * wake-up. The second argument is ignored (a table walk callback). */
void zekthread_cancel(void* record, void* arg);
/* Removes every record of this thread from the table and asks the thread
 * to stop; a thread still running releases its record itself when it
 * ends. 0, or ESRCH when no record has the identifier. */
int zekthread_cancelpthread(pthread_t thread);
/* Stops and joins every thread in the table within the bounds above and
 * releases the registry. */
void zekthread_shutdown(void);

/* The number of records in the table (threads running, or finished and
 * not yet joined). */
int zekthread_count(void);
/* 1 when threads can be started: zekthread_init has run and no shutdown
 * has begun. */
int zekthread_ready(void);
/* The record of the calling thread; NULL for a thread not started here. */
zekthread_t* zekthread_self(void);
/* 1 once a stop has been requested for the record's thread. */
int zekthread_stop_requested(const zekthread_t* record);
/* Sets how a stop request wakes the thread: wake(arg) with the registry's
 * lock held. NULL clears it. Called when a stop was already requested, it
 * wakes at once. */
void zekthread_set_wakeup(zekthread_t* record, void (*wake)(void* arg), void* arg);
/* Wake-ups for zekthread_set_wakeup: list_wakeup on a list_t, a broadcast
 * on a zekcond_t, shutdown() of the descriptor an int* points to. */
void zekthread_wake_list(void* list);
void zekthread_wake_cond(void* cond);
void zekthread_wake_fd(void* fd);
/* Allows (1) or forbids (0) cancellation of the calling thread; returns
 * whether it was allowed. Allow it only around a blocking call that holds
 * no lock and leaves nothing to clean up. */
int zekthread_cancellable(int allow);

/* The stop protocol of workers. The state word is guarded by the worker's
 * lock, which the worker also takes when it writes its state. */
/* ORs ZEKTHREADSTATE_STOP into the state word, then wakes the list. */
void thread_signal_one(mutex_t* lock, thread_state_t* state, list_t* list);
/* Up to 100 looks, a pause apart, until the state is exactly
 * ZEKTHREADSTATE_DEAD; ends without error either way. */
void thread_wait_for_one(mutex_t* lock, thread_state_t* state);
void thread_stopone(mutex_t* lock, thread_state_t* state, list_t* list);

ZEK_END_DECLS

#endif
