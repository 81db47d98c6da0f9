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
 * - Events are posted, and the machine made and released, by csmevent,
 *   under the machine's lock (the mutex of the instance's condition).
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
#include "connector/csmevent.h"
#include "connector/csmtype.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

typedef struct connectorthread_t connectorthread_t;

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

ZEK_END_DECLS

#endif
