/* The receiving half of the SMPP driver: a received submit_sm, deliver_sm
 * or data_sm becomes a queue entry for the road, a receipt goes to the
 * receipt module, and the answer is filled. Above the builders
 * (smppmsg.h) and the output (smpppush.h); the receipt worker
 * (smppreceipts.h) and the handlers (smpphandle.h) sit above it.
 *
 * - smpp_handle_submit answers with an SMPP command status; the new
 *   entry is handed back in *qe only with status 0, and is freed on every
 *   refusal.
 * - Times: absolute SMPP times are read with timegm and their stated
 *   quarter-hour offset, so the local zone and its daylight saving never
 *   shift them.
 */
#ifndef ZEK_SMSC_SMPP_SMPPRECEIVE_H
#define ZEK_SMSC_SMPP_SMPPRECEIVE_H

#include <time.h>

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "smsc/smpp/smpp.h"
#include "smsc/smpp/smppmsg.h"

ZEK_BEGIN_DECLS

/* A received submit_sm, deliver_sm or data_sm that is not a receipt
 * into a new entry, through the front half of receiving
 * (road/roadaccept.h): SMPP_STATUS_OK with the entry in *qe,
 * else the refusal's status (no credit, queues full, an address, a bad
 * header (SMPP_STATUS_BADUDH), an empty text with REJECT_EMPTY
 * (SMPP_STATUS_INVMSGLEN), a receive plug-in). partner is the proxy
 * partner or NULL: its validity is kept as given. */
int smpp_handle_submit(connectorthread_t* ct, const smpp_op_t* op, QE** qe, connectorchild_t* partner);
/* A received request carrying a message: a receipt goes to the receipt
 * module, anything else through smpp_handle_submit to the merge of parts
 * and the receive path. Sets resp's status and message_id; returns 1
 * when the response is delayed, else 0. With a proxy partner the entry
 * (or receipt) carries a ticket for its request and post_response (the
 * session's smpp_post_response) answers it later. */
int smpp_receive_message(connectorthread_t* ct, smpp_op_t* op, smpp_op_t* resp, post_response_t* post_response);
/* Handles a receipt the reader handed to its receipt worker (on the
 * worker's view) and answers it; the push's result, 0 when the answer is
 * delayed. */
int smpp_answer_receipt(connectorthread_t* ct, smpp_op_t* op);
/* Whether the instance may take messages now: bound, not closing, and not
 * bound receive-only by the client (incoming) or transmit-only by the
 * gateway (outgoing). */
int smpp_can_receive(connectorthread_t* ct);

/* Seconds from now of an SMPP time text: relative ("R") as a duration,
 * absolute ("+"/"-") as that instant minus now; 0 for any other text, -1
 * for NULL or an empty text. name names the session in the log line. */
int smpp_parsevp(const char* name, const char* text, time_t now);
/* The update-id slot: with SAVE_SMSCIDS_IN on the incoming connector or
 * SAVE_SMSCIDS_OUT on the target, the entry's id (decimal) as
 * MESSAGEIDIN. */
void smpp_update_id(const connectorchild_t* cc, const connector_t* target, QE* qe);

ZEK_END_DECLS

#endif
