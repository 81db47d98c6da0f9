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
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

struct event_base;
struct event;
typedef struct connectorthread_t connectorthread_t;

typedef enum csm_state_t {
    CSM_STATE_IDLE = 0,
    CSM_STATE_LISTENING = 1,
    CSM_STATE_FAILED = 2,
    CSM_STATE_ERROR = 3,
    CSM_STATE_CONNECTING = 10,
    CSM_STATE_CONNECTED_OUT = 11,
    CSM_STATE_BIND_OUT = 12,
    CSM_STATE_BIND_SENT = 13,
    CSM_STATE_SET_BOUND = 14,
    CSM_STATE_CONNECTED_IN = 20,
    CSM_STATE_BOUND = 21,
    CSM_STATE_BOUND_SEND_REPLY = 22,
    CSM_STATE_ACTIVE = 30,
    CSM_STATE_SEND_PDUS = 31,
    CSM_STATE_WINDOW_FULL = 32,
    CSM_STATE_CLOSING_OUT = 40,
    CSM_STATE_UNBIND_SENT = 41,
    CSM_STATE_DISCONNECTED = 42,
    CSM_STATE_GET_PROXY_IN = 70,
    CSM_STATE_PROXY_SLAVE_BIND = 71,
    CSM_STATE_PROXY_SLAVE_BINDING = 72,
    CSM_STATE_PROXY_BEFORE_BIND = 73,
    CSM_STATE_PROXY_BIND_OUT = 74,
    CSM_STATE_PROXY_BIND_SENT = 75,
    CSM_STATE_PROXY_SLAVE_BOUND = 76,
    CSM_STATE_STOP_PROXY = 77,
    CSM_STATE_TERMINATED = 99,
} csm_state_t;

typedef enum csm_event_t {
    CSM_EVENT_NONE = 0,
    CSM_EVENT_ENTRY_IN_QUEUE = 1,
    CSM_EVENT_CONNECTED = 2,
    CSM_EVENT_GOT_BIND_REQUEST = 3,
    CSM_EVENT_GOT_BIND_RESPONSE = 4,
    CSM_EVENT_BIND_RESPONSE_SENT = 5,
    CSM_EVENT_GOT_MSG_RESPONSE = 6,
    CSM_EVENT_TIMEOUT_ETC = 7,
    CSM_EVENT_GOT_UNBIND_REQUEST = 8,
    CSM_EVENT_GOT_UNBIND_RESPONSE = 9,
    CSM_EVENT_READ_FATAL = 10,
    CSM_EVENT_GOT_FAILED_RESPONSE = 11,
    CSM_EVENT_BIND = 12,
    CSM_EVENT_UNBIND = 13,
    CSM_EVENT_UNBIND_SENT = 14,
    CSM_EVENT_OK_TO_CONNECT = 15,
    CSM_EVENT_SLAVE_IS_BOUND = 16,
    CSM_EVENT_ALL_PROXIES_GONE = 17,
    CSM_EVENT_DATA_TO_SEND = 18,
    CSM_EVENT_WINDOW_IS_FULL = 19,
    CSM_EVENT_TERMINATE = 20,
    CSM_EVENT_CAN_RECEIVE = 21,
} csm_event_t;

/* csm_t.flags */
#define CSM_FLAG_TERMINATE 0x1          /* the instance must end */
#define CSM_FLAG_PROXY 0x2              /* the session is one side of a proxy pair */
#define CSM_FLAG_PROXY_CAN_BIND 0x4     /* the outgoing partner may send its login */
#define CSM_FLAG_BIND_RESPONSE_SENT 0x8 /* the client's login was answered */
#define CSM_FLAG_ALL_PROXIES_GONE 0x10  /* the proxy partner is gone */
#define CSM_FLAG_RUN_EVENT_LOOP 0x20    /* wake-ups go through the self-pipe */
#define CSM_FLAG_UNBIND 0x40            /* close the session */
#define CSM_FLAG_ADD_SESSION 0x80       /* the client may receive: count the session */
#define CSM_FLAG_SESSION_OK 0x100       /* the session was counted */

/* The machine of one instance, owned by the instance. */
typedef struct csm_t {
    int flags;                    /* CSM_FLAG_* */
    csm_state_t state;
    thread_state_t threadstate;   /* the instance state the machine wants */
    time_t disconnect_after;      /* > 0: DISCONNECTED once passed */
    zekcond_t* cond;              /* the instance's; its mutex is the lock */
    QE* qe;                       /* the entry that made the instance connect */
    struct event_base* event_base;
    struct event* read_event;     /* on the session socket while it runs */
    struct event* selfpipe_event;
    int selfpipe[2];              /* a byte written to [1] breaks the loop */
    vbuf_t flagbuf[1];            /* text of the flags for log lines */
    time_t accepted_at;           /* when an incoming client was accepted */
    void* read_fb;                /* the BUFF the read event holds a reference on */
    struct event* timer_event;    /* ends an event-loop run after a loop */
} csm_t;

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
