/* The choice of a received entry's target and its queueing: the one
 * routing entry of the receive path, connector_doroute, hands the entry
 * to the connector's routing worker (when a plug-in of the connector
 * routes before the framework does) or routes it at once. The sources of
 * a target, in order: the proxy partner of the session; for a delivery
 * report its ROUTE, the connector's ROUTEDLR, the global ROUTEDLR, its
 * own ROUTEDLR; for every other entry the route kept for earlier parts of
 * the same concatenated message, a routing plug-in, the entry's ROUTE,
 * the session user's route (AUROUTE), the connector's default ROUTE (not
 * when the user has a routing file) and the routing table (the user's
 * file, else the connector's, else the global one). An entry without
 * target goes to the orphan queue.
 *
 * Conventions of this module:
 * - An entry handed to connector_doroute or connector_doroute2 is consumed
 *   whatever the result.
 * - Results are the receive path's codes: 0 accepted (queued, orphaned or
 *   handed to the routing worker), 20 no route or a routing loop, or the
 *   code of the queueing step, a routing plug-in or the routing table.
 * - The session user is read under the instance's userlock.
 */
#ifndef ZEK_ROAD_ROADROUTE_H
#define ZEK_ROAD_ROADROUTE_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorentry.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* The log flags of connector_doroute: a plain message, a report. */
#define ROUTE_LOGFLAGS_OK 1
#define ROUTE_LOGFLAGS_DLR 5

/* The code of a routing loop and of a message without route. */
#define ROUTE_ERROR_NOROUTE RECEIVE_REFUSED_NOROUTE

/* Hands the entry to the connector's routing worker when it has one
 * (result 0 at once, id stays as it is), else routes it now: chooses the
 * target (proxy partner or connector_xroute2) and queues the entry; a target
 * that is the receiving ROUTE connector itself ends the entry as REJECTED
 * with 20. A full target refuses a new entry with 17; entries a client
 * was answered for already (a ROUTE connector's queue) are queued all the
 * same. The entry the worker takes carries QE_FLAG_UNROUTED and is stored
 * first where queued entries are (1 when that fails). flags:
 * ROUTE_LOGFLAGS_*; id (may be NULL) receives the queued entry's id. */
int connector_doroute(connectorchild_t* cc, QE* qe, int flags, qeid_t* id);
/* connector_doroute, routing now, for an entry whose sender cannot be refused any
 * more (it was answered already, or it is a report nobody can send
 * again): a full target queues it all the same. */
int connector_doroute2(connectorchild_t* cc, QE* qe, int flags, qeid_t* id);
/* The target of the entry, or NULL (orphan) with *error (may be NULL)
 * set when the entry must be refused. allow_default: the connector's
 * default ROUTE may be taken. */
connector_t* connector_xroute2(connectorchild_t* cc, QE* qe, int allow_default, int* error);
/* connector_xroute2 for an entry taken out of a queue to go elsewhere (a
 * retry, a reroute, a queue read back): NULL for a target being removed,
 * else the target after its redirect. */
connector_t* road_queue_target(connectorchild_t* cc, QE* qe, int allow_default, int* error);
/* road_queue_target without the error slot. */
connector_t* connector_xroute(connectorchild_t* cc, QE* qe, int allow_default);
/* Routes the entry as if it had arrived on the connector's stand-by
 * instance with the user named by its USERNAME (that user's routes and
 * routing file); the usable target, or NULL. */
connector_t* connector_route2(connector_t* connector, QE* qe, int allow_default);
/* The target a route name stands for: a connector of that name that is
 * not removed, else the choice of the group of that name
 * (connectorgroup_get_next_target), else NULL. Clears the entry's
 * preferred-route list and GROUP first; *err (may be NULL) is set to 0,
 * or 17 when a group passed over a member with a full queue or the named
 * connector's queue reached MAXQUEUESIZE, or for a report entry the
 * report bound (connector_report_queue_full; that connector is returned all
 * the same, for callers that must queue whatever the size). */
connector_t* connector_get_routing_target(const char* name, QE* qe, int* err);

/* Installs the routing of the queues (a queued entry routed again: its
 * target, NULL for one being removed, else the target after its
 * redirect) in the connector layer. */
void road_route_install(void);

ZEK_END_DECLS

#endif
