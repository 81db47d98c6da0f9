/* Entries that could not be delivered: the instance's current entry and
 * its outstanding operations when its connection ends, the taking of
 * entries out of a connector's lists, and the clock of holds. The retry
 * of a failed entry and the moving of a whole queue to the failover are
 * the road's (road/roadrequeue.h), reached through
 * connector_hooks_t.outcome; the expiry of queued entries is the road's
 * too (road/roadexpire.h), reached through connector_road_hooks_t.queues.
 *
 * Conventions of this module:
 * - Hold-until times, expiry and the reroute guard use the server clock
 *   with its offset (xgettime2, xgetsecs2).
 * - Entries are retried and requeued only after every queue lock is
 *   released.
 * - The send window is called directly; retries and the finishing of
 *   entries go to the road as outcomes.
 */
#ifndef ZEK_CONNECTOR_CONNECTORREQUEUE_H
#define ZEK_CONNECTOR_CONNECTORREQUEUE_H

#include <stdint.h>
#include <time.h>

#include "base/listtype.h"
#include "base/pbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "connector/connectorregistry.h"
#include "connector/connectortype.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* The status and text with which a domain-mode instance gives up its
 * current entry when it has no domain to connect to. */
#define CONNECTOR_DOMAIN_MISSING_STATUS 501
#define CONNECTOR_DOMAIN_MISSING_TEXT "Domain Missing"

/* What a flush of an instance's operations sorts its entries into; both
 * arrays hold entries without owning them, each entry once. */
typedef struct cc_delete_pending_t {
    connectorchild_t* cc;
    pbuf_t* busyones; /* only waiting: requeued unchanged */
    pbuf_t* failed;   /* refused or sent unanswered: retried */
} cc_delete_pending_t;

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
/* Takes every entry of the connector's lists that test accepts out, in
 * list order, under `queuelock` with each list's lock, and appends it to
 * out (which does not own them). */
void connector_queue_extractall(connector_t* connector, list_func_match_rw_t test, void* arg, pbuf_t* out);
/* Takes every entry of the connector's lists out, in list order, and
 * appends it to out (which does not own them). They count in the total
 * of all queues as moving (connector_queue_moving) until the caller
 * takes each off that count once it is queued again. */
void connector_queue_takeall(connector_t* connector, pbuf_t* out);
/* The clock of holds, expiry and the reroute guard; NULL restores the
 * server clock (xgettime2). For tests. */
void connector_requeue_set_clock(time_t (*clock)(void));
/* The time on that clock. */
void connector_requeue_time(time_t* secs, int* usecs);

ZEK_END_DECLS

#endif
