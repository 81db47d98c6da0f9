/* The reader of an SMSC-protocol session: the thread that reads and
 * handles the peer's operations while the instance's worker writes.
 *
 * Conventions of this module:
 * - A reader never handles a failure itself: it marks it for the worker.
 * - A reader stops reading new operations while more replies wait to be
 *   written than connectorthreads_tunables.max_pending_replies, so a client
 *   that never reads its replies is slowed by TCP instead of growing the
 *   queue.
 */
#ifndef ZEK_CONNECTOR_CONNECTORREADER_H
#define ZEK_CONNECTOR_CONNECTORREADER_H

#include "base/mutex.h"
#include "base/threadtype.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"

ZEK_BEGIN_DECLS

/* Starts the reader when the session is up and none runs. */
void connector_start_reader(connectorthread_t* ct);
/* The reader thread's function (argument: the instance); 1. */
int connector_reader(connectorchild_t* cc, zekthread_t* self);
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
