/* The output of the SMPP driver: a record numbered for its session,
 * logged and handed to the instance's writer with the pending flags of its
 * command (a record built on another thread goes through a temporary
 * view), delayed answers, and what every part of the driver shares: the
 * command statuses sessions answer with, the requests' and responses'
 * helpers and the records' storage. The lowest of the driver's session
 * modules: builders of messages (smppmsg.h) and receipts (smppdlr.h) sit
 * below it, everything else above.
 *
 * - Integer results: 0 success, -1 failure, -2 the connection is gone.
 */
#ifndef ZEK_SMSC_SMPP_SMPPPUSH_H
#define ZEK_SMSC_SMPP_SMPPPUSH_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "smsc/smpp/smpp.h"
#include "smsc/smpp/smppmsg.h"

ZEK_BEGIN_DECLS

/* The command statuses sessions answer with (besides those of smpp.h). */
#define SMPP_STATUS_INVBNDSTS 0x04  /* incorrect bind status */
#define SMPP_STATUS_ALYBND 0x05     /* already bound */
#define SMPP_STATUS_BINDFAIL 0x0D   /* bind failed */
#define SMPP_STATUS_INVPASWD 0x0E   /* invalid password */
#define SMPP_STATUS_INVSYSID 0x0F   /* invalid system id */
#define SMPP_STATUS_INVSYSTYP 0x53  /* invalid system type */
#define SMPP_STATUS_THROTTLED 0x58  /* throttling error */
#define SMPP_STATUS_UNMAPPED 255    /* a partner's error without a mapping */

/* Proxy flags of an instance that sessions test. */
#define SMPP_PROXY_FLAG_LOGGEDOUT 0x80
#define SMPP_PROXY_FLAG_DISCONNECTING 0x100

/* Builds the body of a request into a fresh record; 0, else the request
 * is not sent and the result is returned. */
typedef int (*smpp_build_t)(connectorthread_t* ct, smpp_op_t* op, void* arg);

/* Sends request command_id: build (may be NULL for a header-only
 * request) fills the body, then the next sequence number is taken and the
 * PDU handed to the sender. The build's non-zero result, else the
 * push's. */
int smpp_push_op(connectorthread_t* ct, unsigned int command_id, smpp_build_t build, void* arg);
/* As smpp_push_op for one part of a queue entry (qepdu may be NULL). */
int smpp_push_op_qepdu(connectorthread_t* ct, unsigned int command_id, smpp_build_t build, void* arg,
                       qepdu_t* qepdu);
/* Encodes the record (header fields set by the caller) and hands it to
 * the sender with the pending flags of its command; a view in state
 * ZEKTHREADSTATE_NULL writes it at once. A request other than unbind for
 * a disconnecting proxy partner is dropped (0). */
int smpp_push_record(connectorthread_t* ct, smpp_op_t* op, qepdu_t* qepdu);
/* Writes the PDU log line and row of a PDU when the connector logs PDUs;
 * qepdu_flags bit 1 hides the message text. */
void smpp_pdudump2(connectorchild_t* cc, const smpp_header_t* header, const smpp_op_t* op, int incoming,
                   int qepdu_flags);
/* smpp_pdudump2 with the message text shown. */
void smpp_pdudump(connectorchild_t* cc, const smpp_header_t* header, const smpp_op_t* op, int incoming);

/* Delayed responses. */
/* The entry's response callback: answers the ticket's request with status
 * 0, or the partner's error told in SMPP when status is not 0, then frees
 * the ticket and clears the callback. */
void smpp_post_response(connectorchild_t* cc, QE* qe, int status);

ZEK_END_DECLS

#ifdef __cplusplus

#include "smsc/smscsession.h"

/* Room of a record for binds and responses, which are small. */
#define SMPP_SMALL_STORAGE 1024
/* Room of a record read or built for sending. */
#define SMPP_RECORD_STORAGE 4096

template <int Size>
using smpp_local_op = smsc_local_op<smpp_op_t, Size, smpp_op_init, smpp_op_clear>;

/* 1 for a request's command, 0 for a response's. */
int smpp_is_request(unsigned int command_id);
/* The bind type a bind command or its response states; invalid for any
 * other. */
bindtype_t smpp_bindtype_of(unsigned int command_id);
/* resp becomes the answer to request with status. */
void smpp_init_response(const smpp_op_t* request, smpp_op_t* resp, int status);
/* Queues a response built on a thread other than the instance's writer;
 * the push's result. */
int smpp_push_for_writer(connectorchild_t* cc, smpp_op_t* op);

#endif

#endif
