/* The threads of connector instances: the start of a connector's
 * instances with their worker threads (and routing threads when a
 * plug-in hooks routing), the incoming worker that takes the connector's
 * listening lock, polls the listening sockets, accepts a client (IP access
 * test, server TLS) and serves the session, the outgoing worker that runs
 * the serve loop, the reader thread of an SMSC-protocol session, and the
 * routing thread.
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
 *   A reader never handles a failure itself: it marks it for the worker.
 * - A new connection starts on an instance only once its previous reader
 *   is DEAD, since the descriptor's buffer is replaced.
 * - A reader stops reading new operations while more replies wait to be
 *   written than connectorthreads_tunables.max_pending_replies, so a client
 *   that never reads its replies is slowed by TCP instead of growing the
 *   queue.
 * - Results: thread functions return 1 (the registry joins them); others
 *   as documented.
 */
#ifndef ZEK_CONNECTOR_CONNECTORTHREADS_H
#define ZEK_CONNECTOR_CONNECTORTHREADS_H

#include "base/mutex.h"
#include "base/threadtype.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "connector/connectorgate.h"

ZEK_BEGIN_DECLS

/* The settings of this module that tests shorten. */
typedef struct connectorthreads_tunables_t {
    int poll_ms;             /* base poll time-out of an incoming instance (1000) */
    int poll_stagger_ms;     /* added per instance number (10) */
    int start_sleep_ms;      /* outgoing worker's pause after start-up (1000) */
    int idle_sleep_ms;       /* force-closed listener, out of descriptors (1000) */
    int reader_deadline_ms;  /* deadline of one reader read (1000) */
    int reader_pause_ms;     /* reader waits for replies to be written (100) */
    int route_wait_ms;       /* routing thread's wait for work (100) */
    int reader_stop_ms;      /* wait for a reader asked to stop (5000) */
    int max_pending_replies; /* replies waiting before the reader holds (256) */
} connectorthreads_tunables_t;
extern connectorthreads_tunables_t connectorthreads_tunables;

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
int connector_reader(connectorchild_t* cc, zekthread_t* self);
int connector_routeworker(connectorchild_t* cc);

/* Steps of the incoming worker. */
/* Takes the connector's listening lock; 1 unless the instance must
 * terminate. */
int cc_lock_connector(connectorchild_t* cc);
/* One listening pass while holding the lock; 1 when an accept or an idle
 * wait already released the lock, 0 when the caller must release it. */
int connector_check(connectorchild_t* cc);
/* 0 when a client was accepted (*unlocked then 1), -1 on time-out, error
 * or no socket, else the number of ready sockets. */
int cc_poll(connectorchild_t* cc, int timeout_ms, int* unlocked);
/* Accepts on the listening socket fd; 1 when a session was started. Out
 * of descriptors it waits without the lock (*unlocked then 1). */
int connector_checknet(int fd, connectorchild_t* cc, int* unlocked);
/* Starts the session of a connection the gate handed over (or one
 * accepted here): peer, bytes already read, TLS, state; 1 when a session
 * was started. Called holding the connector's lock, which it releases
 * (*unlocked then 1). */
int connector_takeconn(connectorchild_t* cc, const gate_conn_t* conn, int* unlocked);
/* Hands the session's connection back to the connector's gate to wait
 * there, without the instance, for the client's next request (with what
 * was read beyond the last one); the session then ends as usual, its
 * connection staying open for the gate. 1 when the session must end
 * (given back, or the gate stopped meanwhile and the connection ends
 * with it); 0 when it cannot be (no gate, TLS, no connection) and the
 * session goes on. */
int cc_return_to_gate(connectorchild_t* cc);
/* Gives back the place at the gate that the instance's session held. */
void cc_release_gate(connectorchild_t* cc);
/* Starts a connection on the instance's descriptor (the reader must be
 * DEAD): new buffer, transaction number, unbind mark, driver state. */
void cc_new_connection(connectorchild_t* cc, int fd);
/* Serves an accepted session by protocol and closes it. */
void protocol_server(connectorchild_t* cc);

/* The reader of an SMSC-protocol session. */
/* Starts the reader when the session is up and none runs. */
void connector_start_reader(connectorthread_t* ct);
/* 1 when an unbind from the peer was pending (handled, or waiting for
 * the replies to be written). */
int ct_handle_unbind(connectorthread_t* ct);
/* Asks the reader to stop and waits (bounded) until it is DEAD; a
 * reader that does not stop in time has the descriptor aborted. */
void cc_stopreader(connectorchild_t* cc);
/* A new connection read its first operation: it counts as working. */
void connector_readok(connectorchild_t* cc);
/* Reads len bytes into buf (appended), waiting per piece at most a
 * second and restarting the deadline once bytes arrive; the bytes still
 * missing (0 when complete), or -2 when the connection closed. */
int cc_interruptable_read(connectorchild_t* cc, vbuf_t* buf, int len, deadline_t* deadline);

ZEK_END_DECLS

#endif
