/* The road's retry of a failed entry and the failover: a failed entry
 * goes back to a queue with the instance's hold (possibly on the FAILOVER
 * connector or routed again) or fails once it may not be tried again;
 * the whole queue of a connector that failed, was force-closed or was
 * removed from the configuration moves to its failover target or is
 * routed again.
 *
 * Conventions of this module:
 * - Hold-until times and the reroute guard use the clock of
 *   connector/connectorrequeue.h (connector_requeue_time).
 * - Nothing is lost: an entry that no connector takes becomes an orphan.
 * - A reroute holds `reroutelock` only for its guard and `queuelock` only
 *   while it empties the lists; entries are requeued after.
 * - The framework reaches these steps through connector_hooks_t.outcome
 *   (CONNECTOR_OUTCOME_RETRY, CONNECTOR_OUTCOME_REROUTE); the plug-ins and
 *   the routing of an entry through connector_road_hooks_t.
 */
#ifndef ZEK_ROAD_ROADREQUEUE_H
#define ZEK_ROAD_ROADREQUEUE_H

#include "base/pbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* A connector's queue is moved at most once in this many seconds plus
 * one (except when the connector left the configuration). */
#define CONNECTOR_REROUTE_GUARD 4

/* The after-send plug-in status of an entry that goes back to a queue. */
#define CONNECTOR_PLUGIN_STATUS_RETRY 5

/* What the requeueing of one moved entry needs. */
typedef struct reroute_arg_t {
    int orphan_unknown;              /* passed to the store only */
    connector_t* origConnector;      /* the connector the queue leaves */
    connector_t* failoverConnector;  /* NULL: route each entry again */
    pbuf_t* to_reroute;              /* the entries being moved, not owned */
} reroute_arg_t;

/* Requeues a failed entry with the instance's holddelay, or finishes it
 * as FAILED ("maxtries reached") when MAXTRIES is reached or the entry
 * is never retried (MESSAGEMODE 2, a login, a proxied entry). A joined
 * entry retries each of its parts and is freed. NULL is ignored. The
 * entry belongs to this operation. */
void connector_retryqe(connectorchild_t* cc, QE* qe);
/* Moves every queued and held entry of the connector to its failover
 * target, or routes each again; orphan_unknown 1 (the connector left the
 * configuration) skips the reroute guard and orphans what routing cannot
 * place, orphan_unknown 0 keeps that on the connector. */
void connector_reroute_queue(connector_t* connector, int orphan_unknown);
/* Requeues one moved entry: 1 queued where the failover target or
 * routing put it, 0 it stayed on its connector, became an orphan or could
 * not be saved. The entry belongs
 * to this operation. */
int connector_reroute_qe(QE* qe, reroute_arg_t* arg);
/* The connector that takes the queue of connector (itself with
 * FAILOVER_ALL_TO_SELF, else FAILOVER_ALL, each after its REDIRECT), or
 * NULL. */
connector_t* connector_failover_target(connector_t* connector);

ZEK_END_DECLS

#endif
