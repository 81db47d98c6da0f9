/* The receiving side of UCP/EMI: how a received message operation
 * becomes a queue entry through the front half of receiving, its report
 * request, and its extra-services list (XSer) and text read into the
 * entry.
 *
 * Conventions of this module:
 * - An element longer than the bytes left, or an XSer or Msg that is not
 *   even-length hex, refuses the message.
 */
#ifndef ZEK_SMSC_UCP_UCPRECEIVE_H
#define ZEK_SMSC_UCP_UCPRECEIVE_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "smsc/smscresp.h"
#include "smsc/ucp/ucp.h"
#include "smsc/ucp/ucpmsg.h"

ZEK_BEGIN_DECLS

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

ZEK_END_DECLS

#endif
