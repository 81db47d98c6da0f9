/* UCP/EMI message fields the builders and the receiving side share: the
 * failure codes of a part, the extra-services (XSer) element types, the
 * time stamp texts and text members.
 *
 * Conventions of this module:
 * - XSer elements are type, length and value, each byte as two hex
 *   digits.
 * - A received message is answered with an ACK "AdC:SCTS" whose SCTS is
 *   a unique time stamp for the recipient, kept as MESSAGEIDIN: it is the
 *   id a later notification quotes.
 */
#ifndef ZEK_SMSC_UCP_UCPMSG_H
#define ZEK_SMSC_UCP_UCPMSG_H

#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "smsc/ucp/ucp.h"

ZEK_BEGIN_DECLS

/* Failure codes of a part. */
#define UCP_SEND_EMPTY 11    /* empty message with REJECT_EMPTY */
#define UCP_SEND_HANDOVER 13 /* the frame could not be handed over */

/* XSer element types. */
#define UCP_XSER_UDH 0x01
#define UCP_XSER_DCS 0x02
#define UCP_XSER_BILLING 0x0C
#define UCP_XSER_SINGLE_SHOT 0x0D
#define UCP_XSER_FIRST_EXTRA 0x0E

/* The text of t in local time in the strftime format into out (emptied
 * first). */
void ucp_time_text(time_t t, const char* format, vbuf_t* out);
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
