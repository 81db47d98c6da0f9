/* The queueing of a received entry on the target its route chose: the
 * answer owed for it, its id and records, then its place in the target's
 * queue or with the orphans. In order: a proxied entry whose partner
 * instance is free or closing is refused (ADDQE_PROXY); an entry without
 * target is refused where orphans are (ORPHANSSIZE -1: ADDQE_NOROUTE),
 * else orphaned; the entry gets its id (ADDQE_NOID), the receiving
 * driver's say on it (protodriver_t.func_update_id), its RECEIVE event
 * in the connector log and its COPY_TO duplicate; the road's report
 * steps (road/roadreport.h) make its route-log row, its keyword-store
 * note and its report record; it is queued (ADDQE_FAILED when the queue
 * refuses it: the record goes again and the row says FAILED).
 *
 * Conventions of this module:
 * - The framework and routing reach this queueing through
 *   connector_routeto and connector_road_hooks_t.addqe, which the road
 *   installs; the road and the drivers above it call it directly.
 * - flags are ADDQE_* (connector/connectorqueue.h): ADDQE_NOLOG leaves
 *   out the RECEIVE event, the route-log row and the copy,
 *   ADDQE_NOROUTELOG the row alone; the rest is the log line's.
 * - An entry handed in belongs to this module in every case. One refused
 *   that was stored already (answered while it waited for the routing
 *   worker, an orphan routed again) leaves the store with it.
 */
#ifndef ZEK_ROAD_ROADQUEUE_H
#define ZEK_ROAD_ROADQUEUE_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* Accepts a routed entry received on cc for target (NULL: no route):
 * ADDQE_OK (queued or orphaned), ADDQE_FAILED, ADDQE_NOID, ADDQE_PROXY,
 * ADDQE_NOROUTE. id, when given, receives the entry's id. */
int connector_addqe_and_log(connectorchild_t* cc, connector_t* target, QE* qe, int flags, qeid_t* id);
/* Queues the COPY_TO duplicate of an entry received on cc. */
void connector_submit_copy(connectorchild_t* cc, QE* qe);

ZEK_END_DECLS

#endif
