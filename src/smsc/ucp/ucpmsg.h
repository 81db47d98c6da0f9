/* UCP/EMI messages: how one part of a queue entry becomes an operation 1,
 * 3, 30, 51, 52, 53, 56, 57 or 58 (the send slot and its builders, in
 * ucpbuild.cpp), how a received message operation becomes a queue entry
 * through the front half of receiving (with the other received
 * operations, in ucphandle.cpp), and the extra-services element list
 * (XSer) both ways.
 *
 * Conventions of this module:
 * - Builders fill a record the caller initialised (ucp_op_init); the
 *   send slot numbers and hands it over (ucpsession.h). Their results are
 *   the framework's failure codes of a part: 0 built, 11 an empty message
 *   refused by REJECT_EMPTY, -1 a part this driver cannot write (a query
 *   or a modify: UCP has no operation that asks a centre about them).
 * - XSer elements are type, length and value, each byte as two hex
 *   digits. An element longer than the bytes left, or an XSer or Msg that
 *   is not even-length hex, refuses the message.
 * - A received message is answered with an ACK "AdC:SCTS" whose SCTS is
 *   a unique time stamp for the recipient, kept as MESSAGEIDIN: it is the
 *   id a later notification quotes.
 */
#ifndef ZEK_SMSC_UCP_UCPMSG_H
#define ZEK_SMSC_UCP_UCPMSG_H

#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorresp.h"
#include "model/queuetype.h"
#include "smsc/ucp/ucp.h"

ZEK_BEGIN_DECLS

/* Failure codes of a part. */
#define UCP_SEND_EMPTY 11    /* empty message with REJECT_EMPTY */
#define UCP_SEND_HANDOVER 13 /* the frame could not be handed over */

/* Bits of ucp_addaddressinfo. */
#define UCP_ADDR_EXAMINE_TON 1
#define UCP_ADDR_AC 2

/* XSer element types. */
#define UCP_XSER_UDH 0x01
#define UCP_XSER_DCS 0x02
#define UCP_XSER_BILLING 0x0C
#define UCP_XSER_SINGLE_SHOT 0x0D
#define UCP_XSER_FIRST_EXTRA 0x0E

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

/* Receiving. */
/* A received operation 1, 3, 30, 51, 52 or 57 into a new entry (in
 * out->qe) with resp filled: an ACK, a NACK (the entry freed), or
 * nothing yet when out->delayed (an instance with a proxy partner is
 * answered when the partner answers). */
void ucp_handle_submit(connectorthread_t* ct, const ucp_op_t* op, ucp_op_t* resp, connectorresp_t* out);
/* The report request of a received record's NRq and NT (DEFAULT_NT
 * standing in for NT 0); -1 when none is asked. */
int ucp_notification_request(connectorchild_t* cc, const ucp_op_t* op);
/* XSer and Msg of a received record into the entry (as message text in
 * the connector's character code); 0, or -1 when the message must be
 * refused. */
int ucp_parse_xser_and_msg(connectorchild_t* cc, QE* qe, const ucp_op_t* op);
/* Reads len hex digits of XSer into the entry; *dcs_seen becomes 1 when
 * a DCS element was applied. 0, or -1 for a malformed list. */
int ucp_xser_parse(connectorchild_t* cc, QE* qe, const char* hex, int len, int* dcs_seen);
/* The time stamp text DDMMYYhhmmss of t in local time into out (emptied
 * first). */
void ucp_scts_text(time_t t, vbuf_t* out);

ZEK_END_DECLS

#ifdef __cplusplus

#include <string_view>

/* What the builders and the receiving side share. */

/* BILLINGID is sent and taken with at most this many bytes. */
#define UCP_BILLING_MAX 20
/* The type of number of an alphanumeric address. */
#define UCP_TON_ALPHANUMERIC 5

/* A member set to text. */
void ucp_set_text(vbuf_t* member, std::string_view text);

#endif

#endif
