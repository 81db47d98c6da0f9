/* The way of an entry to a target already chosen (the choice is the
 * road's: road/roadroute.h): the target's REDIRECT, then the road's
 * queueing (road/roadqueue.h) through connector_road_hooks_t.addqe. The
 * framework and routing reach the road's queueing this way.
 *
 * Conventions of this module:
 * - An entry handed to connector_routeto is consumed whatever the result.
 */
#ifndef ZEK_CONNECTOR_CONNECTORROUTE_H
#define ZEK_CONNECTOR_CONNECTORROUTE_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorentry.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* QE.flags: routed to a proxy partner; never retried, no report made by
 * the gateway. */
#define QE_FLAG_PROXIED 0x10

/* The log flags of road_route: a plain message, a report. */
#define ROUTE_LOGFLAGS_OK 1
#define ROUTE_LOGFLAGS_DLR 5

/* The code of a routing loop and of a message without route. */
#define ROUTE_ERROR_NOROUTE RECEIVE_REFUSED_NOROUTE

/* Queueing on a chosen target. */
/* Queues the entry on target after its redirect (connector_addqe_chosen);
 * NULL target: the orphan queue, or 20 when orphans are refused. 0 for a
 * NULL entry. */
int connector_routeto(connectorchild_t* cc, QE* qe, int flags, connector_t* target, qeid_t* id);

ZEK_END_DECLS

#endif
