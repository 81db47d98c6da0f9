/* What the CIMD2 and SMSCI session, its builders and its handlers share:
 * the error codes of answers, the report request values, the status maps,
 * the PDU log and the hand-over of a finished record to the instance's
 * sender. Below the builders (cimd2build.h) and the handlers
 * (cimd2handle.h); the session (cimd2session.h) sits on top of them.
 */
#ifndef ZEK_SMSC_CIMD2_CIMD2PUSH_H
#define ZEK_SMSC_CIMD2_CIMD2PUSH_H

#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "smsc/cimd2/cimd2.h"

ZEK_BEGIN_DECLS

/* Error codes of responses (900); the texts go with them in 901. */
#define CIMD2_ERR_NOT_BOUND 1
#define CIMD2_ERR_NOT_FOUND 7
#define CIMD2_ERR_MESSAGE 8
#define CIMD2_ERR_REFUSED 9
#define CIMD2_ERR_LOGIN 100
#define CIMD2_ERR_DESTINATION 300
#define CIMD2_ERR_ORIGINATOR 306
#define CIMD2_ERR_ENQUIRE_DEST 400
#define CIMD2_ERR_ENQUIRE_ID 401
#define CIMD2_ERR_DELIVERY_MODE 501
#define CIMD2_ERR_CANCEL_ID 600
#define CIMD2_ERR_CANCEL_DEST 601
#define CIMD2_ERR_CANCEL_MODE 602

/* The most requests a CIMD2 session can have outstanding: its numbers
 * step by 2 modulo 256. */
#define CIMD2_MAX_WINDOW 128

/* The failure code of a part refused as empty (REJECT_EMPTY). */
#define CIMD2_SEND_EMPTY 11

/* 056 asking for every outcome, temporary ones included, and for every
 * final one. */
#define CIMD2_REPORT_ALL 63
#define CIMD2_REPORT_FINAL 62

/* Status maps. */
/* The CIMD2 status (061) of a system status. */
int cimd2_statusfromxlp(int status);
/* The system status of a CIMD2 status. */
int cimd2_statustoxlp(int status);

/* SUBPROTOCOL_SMSCI when the instance's connector speaks SMSCI, else
 * SUBPROTOCOL_DEFAULT. */
int cimd2_subprotocol_of(const connectorchild_t* cc);
/* A member set to text (empty for NULL). */
void cimd2_set_text(vbuf_t* member, const char* text);
/* A member set to the CIMD2 time of secs. */
void cimd2_set_time(vbuf_t* member, time_t secs);
/* Writes the PDU log line and row of a record when the instance's
 * connector logs PDUs (incoming 1 for a received record). */
void cimd2_pdudump(connectorchild_t* cc, const cimd2_op_t* op, int incoming);

/* Logs, encodes and hands over a record whose header is set. */
int cimd2_push_record(connectorthread_t* ct, const cimd2_op_t* op, qepdu_t* qepdu);

ZEK_END_DECLS

#endif
