/* The OIS driver's output: a record numbered, encoded, logged and handed
 * to the instance's sender, and what every part of the driver shares (the
 * RESULT values of its answers, local record storage). The builders
 * (oisbuild.h), handlers (oishandle.h) and session (oissession.h) sit
 * above it, in that order.
 */
#ifndef ZEK_SMSC_OIS_OISPUSH_H
#define ZEK_SMSC_OIS_OISPUSH_H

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

/* Numbers a request, encodes, logs and hands the frame over; message
 * marks a frame that carries a part. The hand-over result. */
int ois_push_op(connectorthread_t* ct, ois_op_t* op, qepdu_t* qepdu, int message);
/* Writes the PDU log line and row of a record when the instance's
 * connector logs PDUs (incoming 1 for a received record). */
void ois_pdudump(connectorchild_t* cc, const ois_op_t* op, int incoming);

ZEK_END_DECLS

#ifdef __cplusplus

#include "smsc/smscsession.h"

/* SUBMISSIONOPTIONS and ADDITIONALINFO bits. */
#define OIS_OPTION_REPLY_PATH 0x1
#define OIS_OPTION_UDH 0x2
/* The times a gateway's answer and delivery carry. */
#define OIS_NO_TIME "00000000000000"

template <int Size>
using ois_local_op = smsc_local_op<ois_op_t, Size, ois_op_init, ois_op_clear>;

#endif

#endif
