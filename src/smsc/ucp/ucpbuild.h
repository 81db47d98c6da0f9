/* UCP/EMI builders: how one part of a queue entry becomes an operation 1,
 * 3, 30, 51, 52, 53, 56, 57 or 58 (the send slot), and the operations an
 * outgoing session sends of its own (log-in 60, keep-alive 31).
 *
 * Conventions of this module:
 * - Builders fill a record the caller initialised (ucp_op_init); the
 *   send slot numbers and hands it over (ucp_push_record). Their results
 *   are the framework's failure codes of a part: 0 built, 11 an empty
 *   message refused by REJECT_EMPTY, -1 a part this driver cannot write
 *   (a query or a modify: UCP has no operation that asks a centre about
 *   them).
 */
#ifndef ZEK_SMSC_UCP_UCPBUILD_H
#define ZEK_SMSC_UCP_UCPBUILD_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "smsc/ucp/ucp.h"
#include "smsc/ucp/ucpmsg.h"

ZEK_BEGIN_DECLS

/* Bits of ucp_addaddressinfo. */
#define UCP_ADDR_EXAMINE_TON 1
#define UCP_ADDR_AC 2

/* The send slot: chooses the operation of the part, builds it and hands
 * it over. 0, UCP_SEND_EMPTY, UCP_SEND_HANDOVER or a builder's -1. */
int ucp_send(connectorthread_t* ct, qepdu_t* qepdu);

/* Builders. */
int ucp_op_call_input(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op);
int ucp_op_call_input_supp(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op);
int ucp_op_sms_msg_transfer(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op);
int ucp_op_submit_short_message(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op);
int ucp_op_delivery_short_message(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op);
/* 56 names the message by AdC, OAdC and AC; 57 and 58 carry the answer
 * text to the client that asked. */
int ucp_op_delete_message(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op);
int ucp_op_response_inquiry_message(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op);
int ucp_op_response_delete_message(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op);

/* Building steps. */
/* AdC, OAdC (bits: UCP_ADDR_EXAMINE_TON writes an alphanumeric source in
 * its packed form) and AC (UCP_ADDR_AC); the source's type of number
 * with UCP_ADDR_EXAMINE_TON, else -1. */
int ucp_addaddressinfo(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op, int bits);
/* MT, NB and Msg (hex) of the part; the byte count. */
int ucp_addmessage(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op);
/* DD and DDT of the entry's DELTIME, unless USEDELTIME holds it back. */
void ucp_adddefdelivery(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op);
/* VP of the entry's validity as the connector caps it. */
void ucp_addvp(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op);
/* Appends the part's XSer elements (UDH, DCS, billing, single shot, the
 * extra elements received) as hex to out. */
void ucp_xser_append(connectorthread_t* ct, vbuf_t* out, qepdu_t* qepdu);
/* NAdC of a DLRADDRESS "host:port" with a dotted IPv4 host: the four
 * bytes as three digits each and the port as four; empty for any other
 * host or a port above 9999. */
void ucp_nadc_of(const char* dlraddress, vbuf_t* out);

/* Sends operation 60 with session type styp and the connector's
 * credentials; the hand-over result. */
int ucp_op_session_management(connectorthread_t* ct, int styp);
/* Sends operation 31 (keep-alive); the hand-over result. */
int ucp_op_mt_alert(connectorthread_t* ct);

ZEK_END_DECLS

#endif
