/* The threads of connector instances: the start of a connector's
 * instances with their worker threads (and routing threads when a
 * plug-in hooks routing), the incoming worker that takes the connector's
 * listening lock, polls the listening sockets, accepts a client (ccconn:
 * IP access test, server TLS) and serves the session, the outgoing worker
 * that runs the serve loop, and the routing thread. The reader thread of
 * an SMSC-protocol session is connectorreader's.
 *
 * Conventions of this module:
 * - Every thread comes from the thread registry, creates its own working
 *   view, and (workers and routing threads) takes and releases startlock
 *   once before its first pass, so nothing works before start-up is
 *   complete.
 * - Only the instance that holds the connector's `lock` polls the
 *   listening sockets; the accept releases it, so the next idle instance
 *   listens while the first serves its client.
 * - The reader reads and handles the peer's operations; the worker writes.
 * - Results: thread functions return 1 (the registry joins them); others
 *   as documented.
 */
#ifndef ZEK_CONNECTOR_CONNECTORTHREADS_H
#define ZEK_CONNECTOR_CONNECTORTHREADS_H

#include "base/mutex.h"
#include "base/threadtype.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/ccconn.h"
#include "connector/connectorchild.h"
#include "connector/connectorgate.h"
#include "connector/connectorreader.h"

ZEK_BEGIN_DECLS

/* Thread start, by connector type. */
/* Opens the listening sockets and starts the missing instances of an
 * incoming connector: 0, the listener's failure code, or -1. With no
 * instances the listening sockets are closed and dropped. */
int connector_register_incoming(connector_t* connector);
/* Tries again, once their pause is over, the incoming connectors whose
 * address could not be listened on; the main loop calls it every pass. */
void connector_retry_listeners(void);
/* Starts the missing instances of an outgoing connector: 0 or -1. */
int connector_register_outgoing(connector_t* connector);

/* Thread functions (argument: the instance); 1. */
int connector_work_incoming(connectorchild_t* cc);
int connector_work_outgoing(connectorchild_t* cc);
int connector_routeworker(connectorchild_t* cc);

/* Steps of the incoming worker. */
/* One listening pass while holding the lock; 1 when an accept or an idle
 * wait already released the lock, 0 when the caller must release it. */
int connector_check(connectorchild_t* cc);
/* Serves an accepted session by protocol and closes it. */
void protocol_server(connectorchild_t* cc);

ZEK_END_DECLS

#endif
