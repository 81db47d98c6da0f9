/* Entries that could not be delivered: the retry of a failed entry with a
 * hold-until time (possibly on the FAILOVER connector or routed again),
 * the instance's current entry and its outstanding operations when its
 * connection ends, the periodic expiry of queued entries by their
 * validity period, and the moving of a whole queue away from a connector
 * that failed, was force-closed or was removed from the configuration.
 *
 * Conventions of this module:
 * - Hold-until times, expiry and the reroute guard use the server clock
 *   with its offset (xgettime2, xgetsecs2).
 * - Nothing is lost: an entry that no connector takes becomes an orphan.
 * - Entries are finished, retried and requeued only after every queue
 *   lock is released. The expiry pass takes `flaglock`, `expire_at_lock`,
 *   `queuelock` with each list's lock, then `expire_at_lock` again, one
 *   after the other; a reroute holds `reroutelock` only for its guard and
 *   `queuelock` only while it empties the lists.
 * - The retry scheme, the send window and the finishing of entries are
 *   called directly; the plug-ins are reached through
 *   connectorqueue_hooks_t.
 */
#ifndef ZEK_CONNECTOR_CONNECTORREQUEUE_H
#define ZEK_CONNECTOR_CONNECTORREQUEUE_H

#include <stdint.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* RETRYTIME when the connector has none, seconds. */
#define CONNECTOR_DEFAULT_RETRYTIME 30
/* A connector's queue is moved at most once in this many seconds plus
 * one (except when the connector left the configuration). */
#define CONNECTOR_REROUTE_GUARD 4

/* The status and text with which a domain-mode instance gives up its
 * current entry when it has no domain to connect to. */
#define CONNECTOR_DOMAIN_MISSING_STATUS 501
#define CONNECTOR_DOMAIN_MISSING_TEXT "Domain Missing"

/* The after-send plug-in status of an entry that goes back to a queue. */
#define CONNECTOR_PLUGIN_STATUS_RETRY 5

/* What a flush of an instance's operations sorts its entries into; both
 * arrays hold entries without owning them, each entry once. */
typedef struct cc_delete_pending_t {
    connectorchild_t* cc;
    pbuf_t* busyones; /* only waiting: requeued unchanged */
    pbuf_t* failed;   /* refused or sent unanswered: retried */
} cc_delete_pending_t;

/* What the requeueing of one moved entry needs. */
typedef struct reroute_arg_t {
    int orphan_unknown;              /* passed to the store only */
    connector_t* origConnector;      /* the connector the queue leaves */
    connector_t* failoverConnector;  /* NULL: route each entry again */
    pbuf_t* to_reroute;              /* the entries being moved, not owned */
} reroute_arg_t;

/* The work record of one connector's expiry. */
typedef struct expire_info_t {
    time_t now;
    time_t next;       /* the earliest expiry still ahead */
    pbuf_t* result;    /* the expired entries, taken out */
    connector_t* connector;
} expire_info_t;

/* Requeues a failed entry with the instance's holddelay, or finishes it
 * as FAILED ("maxtries reached") when MAXTRIES is reached or the entry
 * is never retried (MESSAGEMODE 2, a login, a proxied entry). A joined
 * entry retries each of its parts and is freed. NULL is ignored. The
 * entry belongs to this operation. */
void connector_retryqe(connectorchild_t* cc, QE* qe);
/* Sets the instance's holddelay to the connector's RETRYTIME (default
 * CONNECTOR_DEFAULT_RETRYTIME): the wait of an entry whose request the
 * peer never answered, before connector_retryqe queues it again. */
void connector_hold_unanswered(connectorchild_t* cc);
/* Increments the connector's retry counter and returns it; 0 for NULL. */
int64_t connector_get_retry_offset(connector_t* connector);
/* Makes qe the instance's current entry, so that a connection failure
 * the framework reports goes to it. */
void connector_setcurrent(connectorchild_t* cc, QE* qe);
/* qe when it is still cc's current entry (it is current no more), else
 * NULL: the framework took it. */
QE* connector_takecurrent(connectorchild_t* cc, QE* qe);
/* With an entry: forgets it as cc's current entry if it is. With NULL:
 * the current entry, if any, goes to the retry scheme as a failed send. */
void connector_clearcurrent(connectorchild_t* cc, QE* qe);
/* The current entry, if any, goes to the retry scheme as a failed send
 * with CONNECTOR_DOMAIN_MISSING_STATUS and its text. */
void connector_failcurrent(connectorchild_t* cc);
/* Gives up every waiting and every sent unanswered operation of the
 * instance: entries with a refused or sent PDU are retried, entries that
 * were only waiting go back unchanged; in a proxy state the entries are
 * dropped. NULL is ignored. */
void connector_ccops_flush(connectorchild_t* cc);
/* As connector_ccops_flush, but the replies waiting to be written stay:
 * a session that still logs out owes them to its peer and writes them
 * before its logout. */
void connector_ccops_flush_requests(connectorchild_t* cc);
/* The expiry pass of the main loop over every connector not removed. */
void connector_checkexpire(void);
/* One connector's part of the pass at now: 0 when its expire_at was not
 * reached, else the number of entries expired. */
int connector_checkexpire_one(connector_t* connector, time_t now);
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
/* The clock of holds, expiry and the reroute guard; NULL restores the
 * server clock (xgettime2). For tests. */
void connector_requeue_set_clock(time_t (*clock)(void));

ZEK_END_DECLS

#endif
