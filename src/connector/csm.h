/* The event-driven connection state machine of an instance. Connectors
 * with CSM drive each instance with one thread that both reads and
 * writes: it runs a libevent loop on the session's socket, whose read
 * callback lets the driver read and handle operations, while the driver
 * and the framework post events (login seen, response arrived, data to
 * send, terminate...). The worker calls csm_run over and over; each call
 * is one step: it decides on the state at entry (under the machine's
 * lock), then carries out the chosen actions without the lock.
 *
 * Conventions of this module:
 * - An instance without a machine (csm NULL) ignores every event; callers
 *   use the 0 result to fall back to their own action (signalling the
 *   instance's condition).
 * - The machine's lock is the mutex of the instance's condition. Posting
 *   an event takes it only to change the state; the wake-up that follows
 *   never blocks: a full self-pipe already holds a pending wake-up.
 * - Posting an event never blocks on an instance's threadlock: the
 *   machine's lock comes before it in the lock order, so callers post
 *   after releasing threadlock.
 * - The waits and loops of a step are bounded by csm_tunables, which
 *   tests shorten.
 */
#ifndef ZEK_CONNECTOR_CSM_H
#define ZEK_CONNECTOR_CSM_H

#include <time.h>

#include "base/mutex.h"
#include "base/threadtype.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/csmtype.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

typedef struct connectorthread_t connectorthread_t;

/* The bounds of one step; tests shorten them. */
typedef struct csm_tunables_t {
    int logout_grace_secs; /* a logout unanswered this long closes (5) */
    int loop_ms;           /* longest event-loop run or wait of a step (1000) */
    int first_read_ms;     /* deadline of the first read of a wake-up (100) */
    int listen_poll_ms;    /* poll of the listening sockets (1000) */
} csm_tunables_t;
extern csm_tunables_t csm_tunables;

/* A machine in IDLE for the instance whose condition is cond; NULL when
 * no self-pipe can be made (the instance then runs the plain loops). */
csm_t* csm_create(zekcond_t* cond);
/* Releases a machine; NULL is ignored. */
void csm_free(csm_t* csm);
/* Posts event (with arg, for GOT_BIND_RESPONSE a pointer to the int
 * response status, non-zero meaning refused) to the machine; 1 when there
 * is a machine, 0 for NULL. */
int csm_handle_event(csm_t* csm, csm_event_t event, void* arg);
/* How a new queue entry finds the machine: 1 in a bound session that
 * takes entries on its passes (also for NULL, an instance that takes them
 * in its own loop), 2 in IDLE (the entry makes it connect), 0 in any
 * other state (connecting, window full, closing). */
int csm_takes_entry(csm_t* csm);
/* One step; 0 once the machine has TERMINATED, else 1. */
int csm_run(csm_t* csm, connectorthread_t* ct);

/* The connect of an outgoing instance: 0, or -1 after the failure was
 * reported. */
int csm_connect(csm_t* csm, connectorthread_t* ct);
/* Sends the login; the state becomes next, DISCONNECTED when the driver
 * refused, SET_BOUND when the driver has no login. Called without the
 * machine's lock. */
void csm_login(csm_t* csm, connectorthread_t* ct, csm_state_t next);
/* Waits on the condition until the view's next (at most a loop), with
 * the lock held. */
void csm_wait(csm_t* csm, connectorthread_t* ct);
/* The read callback of the session socket and its body. */
void csm_read_data(int fd, short mask, void* ct);
void csm_do_read(connectorthread_t* ct);
/* The read callback of the self-pipe: empties it and breaks the loop. */
void csm_read_selfpipe(int fd, short mask, void* csm);
/* Sets libevent's log callback and thread support, once per process. */
void csm_init_libevent(void);
void csm_event_log_cb(int severity, const char* msg);

/* Display texts ("unknown" for other values); csm_flag_name builds the
 * text in csm->flagbuf ("-" for none), so the caller holds the lock. */
const char* csm_state_name(csm_state_t state);
const char* csm_event_name(csm_event_t event);
const char* csm_flag_name(csm_t* csm);

ZEK_END_DECLS

#endif
