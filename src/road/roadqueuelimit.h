/* Whether a routing target's queue takes one more entry: the
 * MAXQUEUESIZE check with the pause at the soft limit, and the bound of
 * the reports waiting for one client.
 *
 * Conventions of this module:
 * - The connector's settings are read while the configuration cannot
 *   change.
 */
#ifndef ZEK_ROAD_ROADQUEUELIMIT_H
#define ZEK_ROAD_ROADQUEUELIMIT_H

#include <time.h>

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/queuetype.h"
#include "routing/queuelimit.h"

ZEK_BEGIN_DECLS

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
