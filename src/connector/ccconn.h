/* The connection on an instance's descriptor: a client accepted on a
 * listening socket, answered on a modem line or handed over by the gate,
 * an outgoing connection started on the descriptor, the close of the
 * descriptor's connection, and the hand-back of a session's connection
 * to the gate (a request served, a log-in refused).
 *
 * Conventions of this module:
 * - A new connection starts on an instance only once its previous reader
 *   is DEAD, since the descriptor's buffer is replaced.
 * - The accepting calls are made holding the connector's listening lock
 *   and release it (*unlocked then 1) before the session starts.
 */
#ifndef ZEK_CONNECTOR_CCCONN_H
#define ZEK_CONNECTOR_CCCONN_H

#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "connector/connectorgate.h"

ZEK_BEGIN_DECLS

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
/* Starts a connection on the instance's descriptor (the reader must be
 * DEAD): new buffer, transaction number, unbind mark, driver state. */
void cc_new_connection(connectorchild_t* cc, int fd);
/* Closes the descriptor's current connection (the reference taken and
 * the descriptor's own); the socket number closed, -1 for none. */
int cc_close_descriptor(connectorchild_t* cc);

/* Hands the session's connection back to the connector's gate to wait
 * there, without the instance, for the client's next request (with what
 * was read beyond the last one); the session then ends as usual, its
 * connection staying open for the gate. 1 when the session must end
 * (given back, or the gate stopped meanwhile and the connection ends
 * with it); 0 when it cannot be (no gate, a session over TLS, no
 * connection) and the session goes on. */
int cc_return_to_gate(connectorchild_t* cc);
/* A log-in the session's server refused, its answer written or with the
 * writer: the session ends at once (CC_FLAG_REFUSED, state IDLE), and
 * when it closes its connection goes back to the gate as a new client's
 * (cc_return_refused_to_gate), so that the client's next try holds no
 * instance until it is whole. */
void cc_refuse_login(connectorchild_t* cc);
/* At the close of a session whose log-in was refused (CC_FLAG_REFUSED,
 * which it clears), with its reader stopped: the connection goes back to
 * the gate as cc_return_to_gate gives it, held there within the log-in
 * time-out (gate_conn_t.stranger); where it cannot go back (a session over
 * TLS, no gate) it closes with the session. Nothing for another session. */
void cc_return_refused_to_gate(connectorchild_t* cc);

ZEK_END_DECLS

#endif
