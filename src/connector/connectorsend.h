/* The outgoing path of the message-centre drivers (SMPP, UCP/EMI, CIMD2,
 * OIS), of HTTP connectors run by the state machine (CSM) and of the GSM
 * modem: an entry cut into PDUs and handed to the driver's send slot PDU
 * by PDU, and the writing of encoded PDUs within the send window. The
 * answers to them and the end of a send are the road's
 * (road/roadaftersend.h).
 *
 * The drivers that end an entry with connector_after_send themselves:
 * HTTP, SMTP, the MMS family, loadable drivers (DLL) and EBE, which do
 * not come here but send an entry their own way in the step they give
 * the one outgoing loop (connector_serve_outgoing, connectorserve.h); the
 * GSM modem, whose step hands its entry to connector_send and then ends
 * it; and HTTP under CSM, whose read step ends the entry its reply
 * answers. The message-centre drivers never do: their entries end with
 * the centre's answers (connector_handle_response) or, once unlocked,
 * through QE_OP_AFTER_SEND.
 *
 * Conventions of this module:
 * - An entry is locked (qe_lock) from its first to its last PDU handed to
 *   the driver; a response that arrives meanwhile waits for the lock. The
 *   entry's PDU counters are reset at each send; the road compares them
 *   with PDUSEQMAX on every response, so the response that completes the
 *   count, and only that one, finishes the entry.
 * - Writing holds no lock but a pending array's own.
 * - A driver that refuses a later PDU leaves the entry with no
 *   outstanding request or pending PDU on the instance, so the caller may
 *   retry it at once.
 * - An entry that ends when its sender unlocks it (QE_OP_AFTER_SEND)
 *   goes to the road's after-send through connector_hooks_t.after_send.
 *   A driver that
 *   brings its own transport (PROTODRIVER_FLAG_TRANSPORT with a write
 *   function) is written through it, any other through the instance's
 *   descriptor.
 * - Results: 0 success; connector_send gives XLP codes (13 for a driver
 *   failure); writing gives -1 (not connected) or -2 (any write error:
 *   the connection is broken).
 */
#ifndef ZEK_CONNECTOR_CONNECTORSEND_H
#define ZEK_CONNECTOR_CONNECTORSEND_H

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "connector/connectoroutcome.h" /* the after-send flags */
#include "connector/connectorregistry.h"
#include "connector/connectortype.h"
#include "connector/connectorwindow.h"
#include "model/queuetype.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* connector_send's result when the driver failed. */
#define SEND_DRIVER_FAILED 13
/* connector_send's result when the connection broke while the driver
 * wrote: the entry is not at fault and goes back for a later try. */
#define SEND_CONNECTION_LOST (-2)
/* connector_send's result when the session ended while the entry waited
 * for the answers its report may name: nothing of it was sent or
 * changed, and it goes back to its queue as it was. */
#define SEND_SESSION_ENDED (-3)

/* Hands qe to the driver PDU by PDU. 0 when every PDU went; else the
 * error, with *event naming the connector-log event (12 PLUGIN for a
 * plug-in refusal, 7 REJECT for a refused split) and errtext (may be
 * NULL) a plug-in's text. */
int connector_send(connectorthread_t* ct, QE* qe, int* event, vbuf_t* errtext);
/* A driver's encoded PDU: op and its PDU are owned by the window from
 * now, whatever the result (a driver may pass a failure on to
 * connector_send, which then leaves the PDU alone). A writer thread
 * writes the waiting replies and then op within the window; any other
 * thread queues it for the writer (DATA_TO_SEND), except that a bound
 * gathering reader (CT_FLAG_GATHER) keeps a reply for
 * connector_flush_replies. The write's result, else 0. */
int ct_add_pending(connectorthread_t* ct, oppending_t* op);
/* Releases the entry's lock, then carries out its op_after_unlock. */
void qe_unlock(connectorthread_t* ct, QE* qe);

/* Writes op (always consumed); check asks for the window rule, which may
 * queue a request instead. 0 written or queued, -1 not connected, -2 the
 * write failed: the connection is broken, and a request's outstanding
 * record stays for the session's close to hand its entry back. */
int connector_send_pending(connectorthread_t* ct, oppending_t* op, int check);
/* Writes PDUs from the front of array without window check, at most max
 * of them (0 still writes one; negative: no limit), as many as fit in
 * one call of the socket's write. A broken connection sets *close and
 * posts READ_FATAL; the PDUs of the failed write are consumed as failed
 * (each whose bytes all went out before the failure counts as written).
 * *activity is set by a success. Returns the number left in the array. */
int connector_send_pendings(connectorthread_t* ct, pbuf_t* array, int* close, int* activity, int max);
/* Writes every pending reply; 1 when something was written. */
int connector_send_replies(connectorthread_t* ct);
/* As connector_send_replies, for a session that ends without a fault:
 * its state is no longer connected, but its socket is still open, and
 * the answers already handed to it (a refused login's) go out before it
 * closes. */
int connector_send_last_replies(connectorthread_t* ct);
/* on 1: the calling thread answers requests a pass at a time (a
 * gathering reader, a receipt worker): the ids it draws and the report
 * records it saves are waited for once, before the answers of the pass
 * leave, and the entries it queues wake their senders once per queue at
 * the end of the pass (connector_flush_replies). on 0: waits for what the
 * thread still owes, wakes what it queued and ends the deferral. */
void connector_defer_pass(int on);
/* Returns once the ids the calling thread drew and the report records it
 * saved while deferring are on disk: before bytes that may name them
 * leave the process. */
void connector_await_deferred(void);
/* Hands the answers a gathering reader kept (CT_FLAG_GATHER) to the
 * writer, in their order, with one wake-up, once the ids they name and
 * the report records they announce are on disk; first wakes the senders
 * of the entries the pass queued (connector_flush_wakes). */
void connector_flush_replies(connectorthread_t* ct);
/* Releases a working view (connectorchild's connectorthread_create);
 * answers a gathering reader still keeps go to the writer first
 * (connector_flush_replies). NULL is ignored. */
void connectorthread_free(connectorthread_t* ct);
/* The calling thread took a message from cc's peer (the road's first
 * step): when it is cc's gathering reader, the answer that gives the
 * message its id is owed until the reader's next hand-over. */
void connector_answer_owed(connectorchild_t* cc);
/* On cc's writer, before it writes a message to the peer: waits until
 * the answers owed when it was called are with the writer, which writes
 * answers before requests, so that a report never reaches the peer
 * before the answer that gave the peer its id. It writes the answers
 * already handed over meanwhile. 0 once they are; -1 when the session
 * ends first (the message must wait for the next session). */
int connector_await_answers(connectorthread_t* ct);

/* Pause tests: the instance's WAITLOCK and WRITER_PAUSED bits; its
 * READER_PAUSED bit with bit 0 set when the reader is DEAD. */
int cc_testandclear(connectorchild_t* cc);
int cc_testandclear_reader(connectorchild_t* cc);

/* Calls func for every instance of every connector not being removed,
 * under each connector's childlock (the registry's connector_foreach
 * walks the connectors themselves). */
void connector_foreach_instance(void (*func)(connectorchild_t* cc, void* arg), void* arg);

ZEK_END_DECLS

#ifdef __cplusplus
/* The writer's pass over a pending list that other threads add to under
 * lock: at most max PDUs (negative: all) are taken from the front under
 * the lock, handed to send without it, and those send left go back to the
 * front in their order. Returns how many send took; *left is the size of
 * the list afterwards. */
int connector_write_pending_list(connectorthread_t* ct, mutex_t* lock, pbuf_t* list,
                                 int (*send)(connectorthread_t*, pbuf_t*, int*, int*, int), int* close,
                                 int* activity, int max, int* left);
#endif

#endif
