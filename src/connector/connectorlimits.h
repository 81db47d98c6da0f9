/* Limits a connector places on a message: the validity period a message
 * is sent with and the queue-size limits of a routing target (the
 * validity a received message keeps is the road's, road/roadaccept.h).
 *
 * Conventions of this module:
 * - A validity period is in seconds; INT_MIN means none.
 * - The connector's settings are read while the configuration cannot
 *   change.
 */
#ifndef ZEK_CONNECTOR_CONNECTORLIMITS_H
#define ZEK_CONNECTOR_CONNECTORLIMITS_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* connector_t.force_vp: FORCE_VP given with an empty value. */
#define CONNECTOR_FORCE_VP_CLEAR (-2)

/* The VP to send the entry with: its own, lowered to MAX_VP when that is
 * 0 or more; INT_MIN for none. */
int connector_get_vp(connector_t* connector, QE* qe);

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
/* 1 when the connector's queue reached MAXQUEUESIZE; at the soft limit it
 * pauses CONNECTOR_SOFT_PAUSE_MS and gives 0. For callers holding no lock. */
int connector_maxqueuesize_reached(connector_t* connector, time_t* now);

/* The bound of the entries waiting for one client (the client's queue
 * of an incoming connector, else the connector's shared queue) beyond
 * which a report for it is refused, on a connector without MAXQUEUESIZE.
 * A client that stops reading would otherwise keep every report of its
 * messages in memory: at the bound the message centre's report is
 * refused and sent again later (its record stays matchable), and a report
 * nobody can send again waits in the queue all the same. 1,000 reports
 * hold a few MiB; other clients of the connector are not held back.
 * Reports held back by DLR_DELAY do not count: a client that submits at a
 * steady rate with receipts always has DLR_DELAY's worth of them queued. */
#define CONNECTOR_REPORT_QUEUE_DEFAULT 1000
/* connector_maxqueuesize_reached for the report entry qe: with
 * MAXQUEUESIZE set as for any entry; unset, 1 when the queue of the
 * report's client holds the report bound. */
int connector_report_queue_full(connector_t* connector, const QE* qe, time_t* now);
/* Test seam: the report bound of connectors without MAXQUEUESIZE; the
 * calling thread's count of held reports starts again. */
void connector_set_report_queue_default(int limit);

ZEK_END_DECLS

#endif
