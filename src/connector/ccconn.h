/* The connection on an instance's descriptor: a client accepted on a
 * listening socket, answered on a modem line or handed over by the gate,
 * an outgoing connection started on the descriptor, and the close of the
 * descriptor's connection.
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

ZEK_END_DECLS

#endif
