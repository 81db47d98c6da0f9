/* The records of an instance's connection state machine (connector/csm.h
 * runs it): its states, the events posted to it, its flags and the
 * machine itself. */
#ifndef ZEK_CONNECTOR_CSMTYPE_H
#define ZEK_CONNECTOR_CSMTYPE_H

#include <time.h>

#include "base/mutex.h"
#include "base/threadtype.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

struct event_base;
struct event;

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

ZEK_END_DECLS

#endif
