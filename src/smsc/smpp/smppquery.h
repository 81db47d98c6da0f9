/* SMPP query_sm, cancel_sm and replace_sm, both ways. Outbound, a query,
 * delete or modify entry of the gateway becomes the request towards the
 * message centre (the builders, chosen by smpp_send). Inbound, a bound
 * client asks the state of a message it submitted, withdraws messages
 * (queued ones end as deleted, sent ones get a cancel at their centre) or
 * changes the text and report request of a message still queued.
 *
 * Conventions of this module:
 * - Builders fill a record initialised by the caller and return 0, or the
 *   part's failure code (-1: a part that cannot be written); the session
 *   layer numbers and sends it (smppsession.h).
 * - Ids the gateway gave its clients are decimal inside the gateway; on a
 *   HEXID connector the wire shows them in upper-case hexadecimal (at
 *   least 8 digits outbound), and ids received are read as hexadecimal.
 * - A client reaches only its own user's messages (an ADMIN user every
 *   user's); a message of another user is answered as an unknown one.
 * - Inbound handlers answer with an SMPP command status.
 */
#ifndef ZEK_SMSC_SMPP_SMPPQUERY_H
#define ZEK_SMSC_SMPP_SMPPQUERY_H

#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "smsc/smpp/smpp.h"

ZEK_BEGIN_DECLS

/* The command status of a cancel without any criterion (besides those of
 * the other SMPP headers). */
#define SMPP_STATUS_CANCELFAIL 0x11

/* Sending: each sends the part of a query (MSGTYPE 13), delete (14) or
 * modify (17) entry; the result as smpp_send's. */
int smpp_op_query_sm(connectorthread_t* ct, qepdu_t* qepdu);
int smpp_op_cancel_sm(connectorthread_t* ct, qepdu_t* qepdu);
int smpp_op_replace_sm(connectorthread_t* ct, qepdu_t* qepdu);
/* The builders (smpp_build_t; arg is a smpp_build_arg_t*). replace_sm
 * fails the part when the message does not fit short_message. */
int smpp_build_query(connectorthread_t* ct, smpp_op_t* op, void* arg);
int smpp_build_cancel(connectorthread_t* ct, smpp_op_t* op, void* arg);
int smpp_build_replace(connectorthread_t* ct, smpp_op_t* op, void* arg);
/* The status a query_sm_resp hands the framework besides its command
 * status: its message_state as an XLP status. */
int smpp_query_response_status(const smpp_op_t* op);

/* Receiving, on a bound instance. */
/* query_sm: fills resp (message_id as received, message_state, error
 * code); SMPP_STATUS_INVMSGID for an id that is no number above 0. */
int smpp_handle_query(connectorthread_t* ct, const smpp_op_t* op, smpp_op_t* resp);
/* cancel_sm: the queued matches end as deleted, the sent ones get a
 * cancel at their centre; 0 also when nothing matched. */
int smpp_handle_cancel(connectorthread_t* ct, const smpp_op_t* op);
/* replace_sm: the session user's queued entry with that MESSAGEIDIN and
 * source gets the new text and report request and is queued again. A
 * text that cannot be taken leaves the entry as it was and answers the
 * refusal (empty text: 1, bad header: 0xC0). */
int smpp_handle_replace(connectorthread_t* ct, const smpp_op_t* op);

ZEK_END_DECLS

#endif
