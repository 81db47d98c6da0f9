/* Retries and failures of the send path.
 *
 * When a send fails, the connector's retry scheme (roadretryscheme.h)
 * decides whether the entry is tried again or fails, whether the
 * connection counts as failed (the instance pauses, and after too many
 * failures sleeps long while the queue moves to the failover), whether
 * the mail domain is paused and how long the connector holds back.
 * An entry that fails for good is ended by road/roadterminate.h.
 *
 * Conventions of this module:
 * - An entry handed to connector_retry_or_terminate or retryornotbusy is
 *   consumed in every case; it is ended exactly once.
 * - The instance's retry state (retryflags, retrytime, maxfailedconnects,
 *   maxfailedsleep, holddelay, lastlevel, lastcommand, lasterror) is
 *   written under the instance's threadlock; the connector's holduntil
 *   under its reroutelock.
 * - A failure seen on the instance's reader thread never closes the
 *   connection there: it is marked for the worker (connector_mark_fail).
 * - Queue retries, the current entry, closing, pausing, the failover,
 *   the proxy partner, the outstanding operations and the end of an
 *   entry are called directly.
 * - The framework reaches these steps through connector_hooks_t.outcome
 *   (connector/connectoroutcome.h), which road_outcome serves; the road
 *   and the layers above call them directly.
 */
#ifndef ZEK_ROAD_ROADRETRY_H
#define ZEK_ROAD_ROADRETRY_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"
#include "connector/connectoroutcome.h"
#include "model/message.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* Sets the instance's retry state for a failure at level (0 connection,
 * 1 message) of the operation with the error code: the first matching
 * row of the scheme, else the connector's defaults and the protocol's own
 * rule; pauses an MX connector's mail domain, or holds an outgoing
 * connector back after a connection-level failure. */
void connector_update_retries(connectorchild_t* cc, int level, int command, int error);
/* Retries or fails the entry after a failed send of the operation with
 * the protocol status and error text (may be NULL), then handles the
 * connection as the retry flags say. Consumes qe. */
void connector_retry_or_terminate(connectorchild_t* cc, QE* qe, int command, connector_event_t event, int flags,
                                  int status, const char* errtext);
/* A connection attempt or session failed while qe (may be NULL) was
 * current: the retry state for the level, the entry back to its queue,
 * the failure handled. Consumes qe. */
void connector_update_and_fail(connectorchild_t* cc, QE* qe, int level, connector_event_t event, int flags,
                               int status);
/* Puts the entry back: counted as a try for an MX connector pausing its
 * domain, a proxied entry or one with its own URL target, else uncounted.
 * NULL is ignored. Consumes qe. */
void retryornotbusy(QE* qe, connectorchild_t* cc);
/* retryornotbusy for the entry a message was unpacked from; the message
 * no longer refers to it. A message without entry is left alone. */
void message_retryornotbusy(message_t* message, connectorchild_t* cc);
/* A failed connection or send: closes the session (or detaches the proxy
 * partner) once the instance's error limit is reached, counts failed
 * connections, pauses the instance, and sleeps long after too many. On
 * the reader thread only marks the failure for the worker. */
void connector_handle_failed(connectorchild_t* cc, connector_event_t event, int flags, int error);
/* Too many failed connections: disconnect, ERROR, MAXFAIL logged, the
 * queue moves to the failover, the instance sleeps maxfailedsleep. */
void connector_handle_maxfailed(connectorchild_t* cc);

/* What the framework tells of an entry or an instance, done by the step
 * its kind names (the connector_hooks_t.outcome slot). */
void road_outcome(const connector_outcome_t* outcome);

ZEK_END_DECLS

#endif
