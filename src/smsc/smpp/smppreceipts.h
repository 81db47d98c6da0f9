/* The receipts a message centre sends on an outgoing SMPP session, handled
 * off the reader thread: the reader goes on with the answers to the
 * gateway's submissions while a worker matches each receipt, updates its
 * report record, queues the report for its client and answers the
 * receipt.
 *
 * Conventions of this module:
 * - SMPP_RECEIPTS_WORKERS worker threads per reader of an outgoing
 *   instance, started when the reader hands over its first receipt and
 *   ended with the reader's view (it lives in ct->protoinfo). A receipt
 *   goes to the worker its message's id (the receipted id, else the id of
 *   its text, else its addresses) chooses, so the receipts of one message are
 *   handled in the order they arrived while those of other messages go
 *   on beside them: one receipt waiting for the store no longer holds up
 *   the others. Each worker answers its receipts itself, handing the
 *   answers to the writer together as the reader does (CT_FLAG_GATHER).
 *   The answers quote none of the ids of the report entries it queued,
 *   so it does not wait for the id counter to cover them: whoever takes
 *   such an entry to send it does (connector_getqeorwait).
 * - Each worker's queue holds at most SMPP_RECEIPTS_QUEUE receipts; a
 *   reader that finds the chosen queue full waits for room, so a slow
 *   receipt path slows the reading of the connection and memory stays
 *   bounded.
 * - Before an unbind of the session goes out or is answered, every
 *   receipt queued is handled and its answer handed to the writer.
 * - When the reader ends (the connection closed or broke), receipts still
 *   queued are dropped unanswered: the message centre sends them again on
 *   a later session, so each is reported to its client once. The ones in
 *   hand are finished first.
 */
#ifndef ZEK_SMSC_SMPP_SMPPRECEIPTS_H
#define ZEK_SMSC_SMPP_SMPPRECEIPTS_H

#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "smsc/smpp/smpp.h"

ZEK_BEGIN_DECLS

#define SMPP_RECEIPTS_QUEUE 128
#define SMPP_RECEIPTS_WORKERS 4

typedef struct smpp_receipts_t smpp_receipts_t;

/* The receipt workers of a reader's view, made on the first call (their
 * threads start with the first receipt taken): only for the gathering
 * reader of an outgoing connector's instance; NULL for any other view. */
smpp_receipts_t* smpp_receipts_of(connectorthread_t* ct);
/* The record the reader reads its next PDU into: cleared, owned by the
 * worker record until smpp_receipts_take hands it over. */
smpp_op_t* smpp_receipts_record(smpp_receipts_t* r);
/* Hands op to one of the reader's workers when it is the record of
 * smpp_receipts_record, holds a receipt and the session proxies no
 * client; waits while that worker's queue is full. 1 taken (the worker
 * answers it and the caller no longer touches op), 0 not taken (also
 * when no worker could be started: the reader then handles it). */
int smpp_receipts_take(connectorthread_t* ct, smpp_op_t* op);
/* Returns once every receipt the instance's workers were handed is
 * handled and its answer handed to the writer; at once without workers.
 * Any thread of the instance but a worker. */
void smpp_receipts_drain(connectorchild_t* cc);

ZEK_END_DECLS

#endif
