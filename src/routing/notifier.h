/* Notifiers: short text alerts that a connector sends to an operator
 * through another connector when one of its instances changes state, its
 * queue grows beyond a size, or a flood is detected. Each NOTIFY rule of a
 * connector's section names the event, the least interval between two
 * alerts, the carrier connector, the destination and optional message
 * options:
 *
 *   TYPE:INTERVAL:CONNECTOR:DESTADDR[:NAME=VALUE,...]
 *
 * TYPE is STATECHANGE, FLOOD or QUEUESIZE>n; INTERVAL is a number of
 * seconds, optionally followed by "s" or "m" (minutes).
 *
 * Conventions of this module:
 * - A connector's `notifiers` is an array indexed by notifier_type_t whose
 *   elements are arrays of that type's rules (absent when there is none).
 *   Rules are replaced as a whole on every reload.
 * - Each rule's lock makes its test and update of `not_before` atomic, so
 *   one rule sends at most one alert per interval. The lock is released
 *   while the alert is routed.
 * - An alert goes to its carrier as any entry on a chosen target
 *   (connector_routeto, the road's queueing); a missing carrier drops it
 *   without a message.
 * - notify_queue_size runs on every queue insertion: without rules it
 *   returns at once.
 * - The framework raises the state-change and queue-size events through
 *   connector_hooks_t.notifier (notifier_install); the flood filter
 *   calls notify_flood directly.
 */
#ifndef ZEK_ROUTING_NOTIFIER_H
#define ZEK_ROUTING_NOTIFIER_H

#include <sys/time.h>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

typedef enum notifier_type_t {
    NOTIFIER_STATE_CHANGE = 0,
    NOTIFIER_QUEUE_SIZE_OVER = 1,
    NOTIFIER_FLOOD = 2,
} notifier_type_t;

#define NOTIFIER_TYPES 3

/* The states of the rule parser. */
typedef enum notifier_parse_state_t {
    STATE_TYPE = 0,
    STATE_TYPE_VALUE = 1,
    STATE_INTERVAL = 2,
    STATE_INTERVAL_WAIT_FOR_SEPARATOR = 3,
    STATE_CONNECTOR = 4,
    STATE_DESTADDR = 5,
    STATE_OPTION_NAME = 6,
    STATE_OPTION_VALUE = 7,
} notifier_parse_state_t;

/* One rule. */
typedef struct notifier_t {
    int interval;              /* seconds between two alerts */
    int value;                 /* queue-size threshold; 0 for other types */
    struct timeval not_before; /* no alert before this time */
    mutex_t* lock;             /* guards not_before, serialises alerts */
    vbuf_t connector;          /* the carrier connector's name */
    vbuf_t destaddr;
    xlp_oh_t oh;               /* options copied into every alert */
} notifier_t;

/* The clock of the events; NULL restores the system's (offset) clock. */
typedef void (*notifier_clock_t)(struct timeval* now);
void notifier_set_clock(notifier_clock_t clock);

notifier_t* notifier_create(void);
void notifier_free(notifier_t* notifier);
/* Parses one rule; NULL (logged) when it is invalid. *type receives its
 * notifier_type_t. */
notifier_t* notifier_create_from_str(const char* text, int* type);
/* The `notifiers` array of a list of rule texts (char*); NULL for an
 * empty list and when any rule is invalid. */
pbuf_t* notifier_create_from_list(pbuf_t* list);

/* Installs the state-change and queue-size events as the framework's
 * connector_hooks_t.notifier. At set-up, before other threads run. */
void notifier_install(void);

/* Events. */
void notify_state_change(connectorchild_t* cc, int new_state);
void notify_queue_size(connectorchild_t* cc);
void notify_flood(connectorchild_t* cc, const char* destaddr);

/* One rule each: when the rule is due at now (and its condition holds),
 * moves not_before and sends its alert. */
void notifier_state_change(notifier_t* notifier, connectorchild_t* cc, int new_state, const struct timeval* now);
void notifier_queue_size(notifier_t* notifier, connectorchild_t* cc, int size, const struct timeval* now);
void notifier_flood(notifier_t* notifier, connectorchild_t* cc, const char* username, const char* destaddr,
                    const struct timeval* now);
/* Sends text as an alert of the rule on behalf of cc; the caller holds
 * the rule's lock. */
void notifier_notify(notifier_t* notifier, connectorchild_t* cc, const vbuf_t* text);

ZEK_END_DECLS

#endif
