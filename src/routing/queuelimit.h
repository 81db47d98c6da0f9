/* The queue-size limits of a routing target: MAXQUEUESIZE, beyond which
 * a message is routed elsewhere, and MAXQUEUESIZE_SOFT, at which the
 * sender slows down.
 *
 * Conventions of this module:
 * - The connector's settings are read while the configuration cannot
 *   change.
 */
#ifndef ZEK_ROUTING_QUEUELIMIT_H
#define ZEK_ROUTING_QUEUELIMIT_H

#include <time.h>

#include "base/zekdefs.h"
#include "connector/connector.h"

ZEK_BEGIN_DECLS

/* connector_queuesize_limit results. */
#define CONNECTOR_QUEUE_OK 0
#define CONNECTOR_QUEUE_FULL 1 /* MAXQUEUESIZE reached: route elsewhere */
#define CONNECTOR_QUEUE_SOFT 2 /* MAXQUEUESIZE_SOFT reached: slow down */
/* The pause a sender takes at the soft limit. */
#define CONNECTOR_SOFT_PAUSE_MS 100

/* The queue-size check of a routing target (user queues counted), logged
 * at DEBUG when a limit is reached. *now (may be NULL, or 0) is the
 * current time, taken and stored back when 0. Pauses nothing, so a
 * caller holding a lock takes the soft pause after releasing it. */
int connector_queuesize_limit(connector_t* connector, time_t* now);

ZEK_END_DECLS

#endif
