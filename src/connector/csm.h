/* The event-driven connection state machine of an instance: the events
 * that the framework and the drivers post to it.
 *
 * Conventions of this module:
 * - An instance without a machine (csm NULL) ignores every event; callers
 *   use the 0 result to fall back to their own action (signalling the
 *   instance's condition).
 * - Posting an event never blocks on an instance's threadlock: the
 *   machine's lock comes before it in the lock order, so callers post
 *   after releasing threadlock.
 */
#ifndef ZEK_CONNECTOR_CSM_H
#define ZEK_CONNECTOR_CSM_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef struct csm_t csm_t;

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

/* Posts event (with arg, for GOT_BIND_RESPONSE a pointer to the int
 * response status) to the machine; 1 when there is a machine, 0 for
 * NULL. */
int csm_handle_event(csm_t* csm, csm_event_t event, void* arg);
/* Releases a machine; NULL is ignored. */
void csm_free(csm_t* csm);

ZEK_END_DECLS

#endif
