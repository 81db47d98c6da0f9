/* OIS sessions: how the driver installs itself in a connector, how an
 * outgoing session logs in, how one part of a queue entry becomes a
 * SUBMITSM, EXTSUBMITSM or DELIVERSM (the builders, oisbuild.cpp), and
 * how every received frame is answered or handed on (the handlers of the
 * driver's table of operations, oishandle.cpp).
 *
 * Conventions of this module:
 * - ois_readop and what it calls run on the instance's reader thread,
 *   ois_login and ois_send on its worker; frames go to the instance's
 *   sender (ct_add_pending), or are written at once by a view without
 *   state. No state is kept between frames and no lock is taken here.
 * - A session hands the gateway messages (SUBMITSM, DELIVERSM) only when
 *   it is BOUND: after a LOGIN that was accepted, or at once on an
 *   incoming connector without users. Anything else gets RESULT 1.
 * - RESULT of an answer: 0 accepted; 1 refused login, no credit, the
 *   receive path refused the entry, a session not BOUND, or a request
 *   this driver does not serve (EXTSUBMITSM included); 2 a BEFORE_RECEIVE
 *   plug-in refused with a negative answer; 3 the queues are full, an
 *   address was refused, the user data header does not parse, or the
 *   septet count of a DELIVERSM runs past its text; any other value is a
 *   plug-in's positive answer.
 * - A text whose count or length byte would exceed 255 is never sent:
 *   a one-byte field cannot tell it, and a wrapped count garbles it.
 */
#ifndef ZEK_SMSC_OIS_OISSESSION_H
#define ZEK_SMSC_OIS_OISSESSION_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "smsc/ois/ois.h"

ZEK_BEGIN_DECLS

/* RESULT values of the driver's answers. */
#define OIS_RESULT_OK 0
#define OIS_RESULT_REFUSED 1
#define OIS_RESULT_PLUGIN 2
#define OIS_RESULT_INVALID 3

/* Milliseconds a refused LOGIN's answer has to leave before the session
 * ends. Tests shorten it; read and written relaxed. */
extern int ois_pause_ms;

/* Gives the connector the OIS operation table. 0, or -1 for NULL. */
int ois_func_setup(connector_t* connector);

/* The login slot: LOGIN with the connector's USERNAME, or BOUND at once
 * without one. The hand-over result, or 0. */
int ois_login(connectorthread_t* ct, QE* qe);
/* Sends LOGIN with the user name (at most 16 bytes go out) and the
 * connector's PASSWORD cut to 6 characters or padded with blanks to 6. */
int ois_op_login(connectorthread_t* ct, const char* username, int len);

/* The send slot: by the entry's SMSCOP (default the connector's), 1
 * SUBMITSM (DELIVERSM on an incoming connector) and 2 EXTSUBMITSM; any
 * other, or a query, delete or modify entry, -1. 0 when handed over, 11
 * for an empty part, -1 for a text too long for its fields. */
int ois_send(connectorthread_t* ct, qepdu_t* qepdu);
/* Numbers a request, encodes, logs and hands the frame over; message
 * marks a frame that carries a part. The hand-over result. */
int ois_push_op(connectorthread_t* ct, ois_op_t* op, qepdu_t* qepdu, int message);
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

/* The read slot: reads one frame and processes it; the read result. */
int ois_readop(connectorthread_t* ct, deadline_t* deadline);
/* Answers or hands on one received record. */
void ois_process(connectorthread_t* ct, ois_op_t* op);
/* A received SUBMITSM or DELIVERSM into a new entry: OIS_RESULT_OK with
 * the entry in *qe, else the RESULT of the refusal (*qe NULL). */
int ois_handle_submit(connectorthread_t* ct, ois_op_t* op, QE** qe);
/* Writes the PDU log line and row of a record when the instance's
 * connector logs PDUs (incoming 1 for a received record). */
void ois_pdudump(connectorchild_t* cc, const ois_op_t* op, int incoming);

ZEK_END_DECLS

#ifdef __cplusplus

#include "smsc/smscsession.h"

/* What the session, the builders and the handlers share. */

/* SUBMISSIONOPTIONS and ADDITIONALINFO bits. */
#define OIS_OPTION_REPLY_PATH 0x1
#define OIS_OPTION_UDH 0x2
/* The times a gateway's answer and delivery carry. */
#define OIS_NO_TIME "00000000000000"

/* The driver's frame reader and table of received operations. */
extern const smsc_session_t ois_session;

template <int Size>
using ois_local_op = smsc_local_op<ois_op_t, Size, ois_op_init, ois_op_clear>;

/* A member set to len octets (none for NULL or len 0). */
void ois_set_text(vbuf_t* member, const char* octets, int len);

#endif

#endif
