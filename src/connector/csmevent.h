/* The posting half of an instance's state machine: the machine record's
 * making and release, the events posted to it, what a new queue entry
 * finds it doing, and the display texts of its states, events and flags.
 * The instance itself posts here (connectorchild); the steps that act on
 * what was posted are in csm.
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
 */
#ifndef ZEK_CONNECTOR_CSMEVENT_H
#define ZEK_CONNECTOR_CSMEVENT_H

#include "base/mutex.h"
#include "base/zekdefs.h"
#include "connector/csmtype.h"

ZEK_BEGIN_DECLS

/* The bounds of one step of the machine; tests shorten them. */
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
