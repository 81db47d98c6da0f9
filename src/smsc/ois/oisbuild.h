/* The OIS builders: one part of a queue entry into a SUBMITSM,
 * EXTSUBMITSM or DELIVERSM record, and the LOGIN of an outgoing session.
 * They sit above the driver's output (oispush.h) and below its handlers
 * and session.
 *
 * - A text whose count or length byte would exceed 255 is never sent:
 *   a one-byte field cannot tell it, and a wrapped count garbles it.
 */
#ifndef ZEK_SMSC_OIS_OISBUILD_H
#define ZEK_SMSC_OIS_OISBUILD_H

#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "smsc/ois/ois.h"

ZEK_BEGIN_DECLS

/* Sends LOGIN with the user name (at most 16 bytes go out) and the
 * connector's PASSWORD cut to 6 characters or padded with blanks to 6. */
int ois_op_login(connectorthread_t* ct, const char* username, int len);
/* Builders of a part into an initialised record: 0, 11 empty, -1 too
 * long. */
int ois_op_submit_sm(connectorthread_t* ct, qepdu_t* qepdu, ois_op_t* op);
int ois_op_extsubmit_sm(connectorthread_t* ct, qepdu_t* qepdu, ois_op_t* op);
int ois_op_deliver_sm(connectorthread_t* ct, qepdu_t* qepdu, ois_op_t* op);
/* The user data header and the text of the part, unescaped; 0, 11 when
 * both are empty, -1 beyond 255 bytes. */
int ois_set_message(connectorthread_t* ct, qepdu_t* qepdu, ois_op_t* op);
/* MSISDN and ORIGADDR with the connector's sending TON and NPI, each cut
 * to 18 characters; an empty source goes as "0". */
void ois_set_address(connectorthread_t* ct, qepdu_t* qepdu, ois_op_t* op);
/* VPTYPE 2 with the relative octet of the entry's validity, else 0. */
void ois_set_vp(connectorthread_t* ct, QE* qe, ois_op_t* op);
/* Bit 0 reply path, bit 1 user data header, then 0x10 with a CHARCODE
 * option, else 0x08. */
int ois_calc_submissionoptions(const QE* qe, int has_udh);

ZEK_END_DECLS

#ifdef __cplusplus

/* A member set to len octets (none for NULL or len 0). */
void ois_set_text(vbuf_t* member, const char* octets, int len);

#endif

#endif
