/* CIMD2 and SMSCI sessions: how the driver installs itself in a connector,
 * how requests are built from queue entries, numbered and handed to the
 * instance's sender, and how every received operation is dispatched and
 * answered. An outgoing connector is the application: it logs in,
 * submits, polls with DELIVERY_REQUEST, keeps alive with ALIVE, enquires
 * and cancels. An incoming connector is the message centre: it accepts
 * logins, submissions, enquiries, cancels and delivery requests, and
 * sends its clients messages and status reports.
 *
 * Conventions of this module:
 * - The builders of sent operations are in cimd2build.cpp, the handlers of
 *   received ones, rows of the driver's table, in cimd2handle.cpp.
 * - cimd2_process runs on the instance's reader thread; its answers go to
 *   the instance's sender (ct_add_pending), a view without state writes
 *   at once. Nothing is kept between operations.
 * - Transaction numbers come from the framework (cc_trninc): CIMD2 steps
 *   by 2 modulo 256, SMSCI by 2 and starts again at FIRST_TRN before the
 *   int would overflow; even on an incoming connector (the message
 *   centre's side), odd on an outgoing one; a response carries its
 *   request's number.
 * - Every request but LOGIN, LOGOUT and ALIVE needs a bound session;
 *   before that it is answered with error 1.
 * - Enquiries and cancels reach only the session user's messages (every
 *   user's for ADMIN); another user's message is not found.
 * - Integer results: 0 success, -1 failure, -2 the connection is gone.
 */
#ifndef ZEK_SMSC_CIMD2_CIMD2SESSION_H
#define ZEK_SMSC_CIMD2_CIMD2SESSION_H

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

/* What a build function fills: the record to send and the part it is
 * made of (NULL for login, logout, alive and poll). */
typedef struct cimd2_build_arg_t {
    cimd2_op_t op;
    qepdu_t* qepdu;
} cimd2_build_arg_t;

/* Fills arg->op (operation included); 0, else the request is not sent
 * and the result is returned. */
typedef int (*cimd2_build_t)(connectorthread_t* ct, cimd2_build_arg_t* arg);

/* Set-up. */
/* Gives the connector the CIMD2 operation table; 0, -1 for NULL. */
int cimd2_func_setup(connector_t* connector);

/* The slots. */
/* Sends LOGIN with the connector's USERNAME and PASSWORD. */
int cimd2_op_login(connectorthread_t* ct, QE* qe);
/* Sends LOGOUT and logs the LOGOUT event. */
int cimd2_op_logout(connectorthread_t* ct);
/* Sends ALIVE. */
int cimd2_op_keepalive(connectorthread_t* ct);
/* Sends DELIVERY_REQUEST for one waiting message. */
void cimd2_op_pollreceive(connectorthread_t* ct, void* arg);
/* Sends one part as its entry asks (cimd2_select_send_op): 0 handed to
 * the sender, CIMD2_SEND_EMPTY refused as empty, -1 a part this driver
 * cannot send, else the hand-over's failure. */
int cimd2_send(connectorthread_t* ct, qepdu_t* qepdu);
/* Reads one operation within the deadline and processes it; the read's
 * result. */
int cimd2_readop(connectorthread_t* ct, deadline_t* deadline);

/* Sending. */
/* The request operation for a part: ENQUIRE_MESSAGE_STATUS for a query,
 * CANCEL_MESSAGE for a delete, DELIVER_STATUS_REPORT for a report,
 * DELIVER_MESSAGE on an incoming connector, SUBMIT_MESSAGE on an
 * outgoing one; 0 for a modify, which CIMD2 cannot carry. */
int cimd2_select_send_op(connectorthread_t* ct, const qepdu_t* qepdu);
/* Builds with build, numbers, logs and hands the request over. */
int cimd2_push_op(connectorthread_t* ct, cimd2_build_t build, cimd2_build_arg_t* arg);
/* Logs, encodes and hands over a record whose header is set. */
int cimd2_push_record(connectorthread_t* ct, const cimd2_op_t* op, qepdu_t* qepdu);

/* The builds (cimd2_build_t). */
int cimd2_build_login(connectorthread_t* ct, cimd2_build_arg_t* arg);
int cimd2_build_logout(connectorthread_t* ct, cimd2_build_arg_t* arg);
int cimd2_build_alive(connectorthread_t* ct, cimd2_build_arg_t* arg);
int cimd2_build_delivery_request(connectorthread_t* ct, cimd2_build_arg_t* arg);
/* 0, or CIMD2_SEND_EMPTY. */
int cimd2_build_submit(connectorthread_t* ct, cimd2_build_arg_t* arg);
int cimd2_build_deliver(connectorthread_t* ct, cimd2_build_arg_t* arg);
int cimd2_build_deliver_dlr(connectorthread_t* ct, cimd2_build_arg_t* arg);
int cimd2_build_enquire(connectorthread_t* ct, cimd2_build_arg_t* arg);
/* 060 = MESSAGEIDIN, else MESSAGEID (the centre's id a forwarded cancel
 * carries). */
int cimd2_build_cancel_message(connectorthread_t* ct, cimd2_build_arg_t* arg);

/* Receiving. */
/* Dispatches one received operation, answers a request and hands a
 * response to the framework. */
void cimd2_process(connectorthread_t* ct, cimd2_op_t* op);

/* Status maps. */
/* The CIMD2 status (061) of a system status. */
int cimd2_statusfromxlp(int status);
/* The system status of a CIMD2 status. */
int cimd2_statustoxlp(int status);

ZEK_END_DECLS

#ifdef __cplusplus

#include <ctime>

#include "smsc/smscsession.h"

/* What the session, the builders and the handlers share. */

/* 056 asking for every outcome, temporary ones included, and for every
 * final one. */
#define CIMD2_REPORT_ALL 63
#define CIMD2_REPORT_FINAL 62

/* One received record on its way through the handlers: the answer they
 * fill, the entry a received message became, the event the instance's
 * machine hears afterwards, and settled set by a handler after which
 * the record gets no answer and goes no further. */
typedef struct cimd2_exchange_t {
    cimd2_op_t* op;
    cimd2_op_t* resp;
    QE* qe;
    csm_event_t event;
    int settled;
} cimd2_exchange_t;

/* The driver's frame reader and table of received operations, over
 * cimd2_exchange_t records. */
extern const smsc_session_t cimd2_session;

template <int Size>
using cimd2_local_op = smsc_local_op<cimd2_op_t, Size, cimd2_op_init, cimd2_op_clear>;
using cimd2_exchange = smsc_exchange<cimd2_exchange_t, cimd2_local_op<CIMD2_RESPONSE_SIZE>>;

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

#endif

#endif
