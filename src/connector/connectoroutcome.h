/* What befell an entry or an instance, told by the framework to the road.
 *
 * The framework sees a send refused, a connection broken, an entry
 * deleted, expired or no longer wanted, a connector failed or removed;
 * what follows (the retry scheme, the entry back to its queue or ended
 * with its report, the instance paused, the queue moved to the failover)
 * is the road's (road/roadretry.h, road/roadrequeue.h). The framework says what happened in one record
 * through connector_hooks_t.outcome; the layers above call the road
 * directly.
 *
 * Conventions of this module:
 * - An entry in an outcome is consumed in every case, also when no road
 *   is installed (it is then dropped with an ERROR in the log).
 * - An outcome runs on the caller's thread, under no lock of the
 *   framework.
 */
#ifndef ZEK_CONNECTOR_CONNECTOROUTCOME_H
#define ZEK_CONNECTOR_CONNECTOROUTCOME_H

#include "base/zekdefs.h"
#include "connector/cctype.h"
#include "connector/connectorlog.h"
#include "connector/connectorregistry.h"
#include "connector/connectortype.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* RETRYTIME when the connector has none, seconds. */
#define CONNECTOR_DEFAULT_RETRYTIME 30

/* After-send flags. */
#define AFTERSEND_FLAG_OK 0x1000000        /* the send succeeded */
#define AFTERSEND_FLAG_NOCONNFAIL 0x2000000 /* a failure that must not count as a failed connection */
#define AFTERSEND_FLAG_SILENT 0x4000000    /* no connector log, no report, no extra charge */

typedef enum connector_outcome_kind_t {
    /* A failure at level (0 connection, 1 message) of command with error:
     * the instance's retry state is set for it. */
    CONNECTOR_OUTCOME_RETRIES = 1,
    /* A send of qe (may be NULL) failed with status and errtext: the entry
     * is retried or failed, the connection handled as the retry state
     * says. */
    CONNECTOR_OUTCOME_REFUSED,
    /* A connection attempt or session failed at level while qe (may be
     * NULL) was current: the retry state, the entry back to its queue,
     * the failure handled. */
    CONNECTOR_OUTCOME_BROKEN,
    /* A failed connection or send with error: counted, the instance
     * closed, paused or put to sleep as the retry state says. */
    CONNECTOR_OUTCOME_FAILED,
    /* qe ends with status, error and errtext. */
    CONNECTOR_OUTCOME_ENDED,
    /* qe goes back to a queue with the instance's hold, or fails once it
     * may not be tried again. */
    CONNECTOR_OUTCOME_RETRY,
    /* The queue of connector moves to its failover target or is routed
     * again; flags 1 when the connector left the configuration. */
    CONNECTOR_OUTCOME_REROUTE
} connector_outcome_kind_t;

typedef struct connector_outcome_t {
    connector_outcome_kind_t kind;
    connectorchild_t* cc;
    connector_t* connector; /* of REROUTE only */
    QE* qe;
    int level;
    int command;
    connector_event_t event;
    int flags; /* AFTERSEND_FLAG_* */
    int status;
    int error;
    const char* errtext; /* may be NULL */
} connector_outcome_t;

/* Hands the outcome to the road (connector_hooks_t.outcome). */
void connector_outcome(const connector_outcome_t* outcome);
/* One outcome of each kind, its fields as named. */
void connector_outcome_retries(connectorchild_t* cc, int level, int command, int error);
void connector_outcome_refused(connectorchild_t* cc, QE* qe, int command, connector_event_t event, int flags,
                               int status, const char* errtext);
void connector_outcome_broken(connectorchild_t* cc, QE* qe, int level, connector_event_t event, int flags,
                              int status);
void connector_outcome_failed(connectorchild_t* cc, connector_event_t event, int flags, int error);
void connector_outcome_ended(connectorchild_t* cc, QE* qe, connector_event_t event, int flags, int status, int error,
                             const char* errtext);
void connector_outcome_retry(connectorchild_t* cc, QE* qe);
void connector_outcome_reroute(connector_t* connector, int orphan_unknown);

/* Sets the instance's holddelay to the connector's RETRYTIME (default
 * CONNECTOR_DEFAULT_RETRYTIME): the wait of an entry whose request the
 * peer never answered, before the road retries it. */
void connector_hold_unanswered(connectorchild_t* cc);

ZEK_END_DECLS

#endif
