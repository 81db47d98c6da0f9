/* UCP/EMI sessions: how the driver installs itself in a connector, how a
 * connection's transaction numbers (1 to 99) are handed out and released,
 * how an outgoing session logs in (operation 60) and keeps alive
 * (operation 31), how every received frame is dispatched and answered
 * (the handlers of the driver's table of operations, ucphandle.cpp), and
 * how replies decided on other threads reach the instance's writer.
 *
 * Conventions of this module:
 * - ucp_readop and what it calls run on the instance's reader thread;
 *   frames built there are handed to the instance's sender
 *   (ct_add_pending), or written at once by a view without state. Late
 *   replies use a temporary working view without the writer flag.
 * - `trnlock` is the only lock taken here; it guards the counter and the
 *   table of numbers in use, and is never held across a pause.
 * - A message operation goes through ucp_handle_submit (ucpmsg.h) to
 *   the road; a delivery notification to the report matching (ucpdlr.h);
 *   an inquiry, a delete or a modify to ucpquery.h; a session that may
 *   not ask them (not logged in, or a transmit-only connector) gets
 *   NACK 04 first.
 * - Integer results: 0 success, -1 failure, -2 the connection is gone.
 */
#ifndef ZEK_SMSC_UCP_UCPSESSION_H
#define ZEK_SMSC_UCP_UCPSESSION_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "smsc/ucp/ucp.h"

ZEK_BEGIN_DECLS

/* The numbers in use on one connection: index = transaction number;
 * index 0 is never handed out. Under the instance's trnlock. */
struct ucp_trninfo_t {
    char busy[100];
};

/* What a late reply needs, hung on the entry as its proxy data
 * (proxydata_free = ucp_pd_free). */
typedef struct ucp_pd_t {
    int trn;
    int operation;
    vbuf_t destaddr;
    vbuf_t scts;
    connectorchild_t* cc; /* the instance that answers, or NULL */
} ucp_pd_t;

/* Copies the texts (NULL: empty). */
ucp_pd_t* ucp_pd_create(int trn, int operation, const char* destaddr, const vbuf_t* scts);
/* Frees the texts and the record; NULL is ignored. */
void ucp_pd_free(void* pd);

/* Milliseconds of the pauses of a session: while no transaction number
 * is free, and after a refused log-in before the session ends. Tests
 * shorten it; read and written relaxed. */
extern int ucp_pause_ms;

/* Set-up. */
/* Gives the connector the UCP operation table; -1 for a USERNAME that
 * holds '/' (it could not be written in a field). A FIRST_TRN above 99
 * becomes 1 with a WARNING. */
int ucp_func_setup(connector_t* connector);

/* Transaction numbers. */
/* Creates the table when the instance has none and clears it; for every
 * new connection. */
void ucp_trninfo_init(connectorchild_t* cc);
/* Frees the table. */
void ucp_trninfo_free(connectorchild_t* cc);
/* The next free number from the instance's counter (99 wraps to 1),
 * marked in use; while none is free, an ERROR line and a pause, until one
 * is freed or the instance terminates (-1). */
int ucp_trninc(connectorthread_t* ct);
/* Frees a number; one already free gives a WARNING, one outside 0 to 99
 * is ignored. */
void ucp_clear_trn(connectorchild_t* cc, int trn);

/* Sending. */
/* Numbers an operation (a result keeps its operation's number), encodes,
 * logs and hands the frame over: to the instance's sender when the view
 * has a state, else written at once. message marks a frame that carries
 * a message. 0, or -1 (no number, or the hand-over failed). */
int ucp_push_record(connectorthread_t* ct, ucp_op_t* op, qepdu_t* qepdu, int message);

/* The protocol slots of an outgoing session. */
/* Logs in with operation 60 when the connector has a PASSWORD; without
 * one the session is bound at once. 0. */
int ucp_login(connectorthread_t* ct, QE* qe);
/* Sends operation 60 with session type styp and the connector's
 * credentials; the hand-over result. */
int ucp_op_session_management(connectorthread_t* ct, int styp);
/* Sends operation 31 (keep-alive); the hand-over result. */
int ucp_op_mt_alert(connectorthread_t* ct);

/* Reading. */
/* The read slot: reads one frame within the deadline and processes it;
 * the read result of ucp_read_operation. */
int ucp_readop(connectorthread_t* ct, deadline_t* deadline);
/* Answers or hands on one received record. */
void ucp_process(connectorthread_t* ct, ucp_op_t* op);

/* Late replies, from other threads. */
/* The entry's reply callback: answers the request its ucp_pd_t names on
 * the first proxy partner of cc, else on the ucp_pd_t's instance: status
 * 0 an ACK with recipient and time stamp, else a NACK with the partner's
 * error as this connector tells it (default 27). */
void ucp_post_response(connectorchild_t* cc, QE* qe, int status);
/* The reply callback of a log-in passed to a bind proxy: answers the
 * client's operation 60 (number trn) with the entry's STATUS (default 0),
 * then frees the entry (may be NULL: refused). */
void ucp_post_login_response(connectorchild_t* cc, QE* qe, int trn);
/* Sends an ACK of operation on cc with number trn. */
void push_reply(connectorchild_t* cc, int trn, int operation);

ZEK_END_DECLS

#ifdef __cplusplus

#include "connector/connectorresp.h"
#include "smsc/smscsession.h"

/* What the session and the handlers share. */

/* Room of a received record and of its answer. */
#define UCP_RECORD_STORAGE 4096

/* One received record on its way through the handlers: the answer they
 * fill (out.respop), whether it waits for a proxy partner (out.delayed),
 * and refused_login set when a refused log-in ends the session once its
 * answer is written. */
typedef struct ucp_exchange_t {
    ucp_op_t* op;
    ucp_op_t* resp;
    connectorresp_t out;
    int refused_login;
} ucp_exchange_t;

/* The handlers' answer is the one the response path fills. */
inline void ucp_exchange_begin(ucp_exchange_t* x) { x->out.respop = x->resp; }

/* The driver's frame reader and table of received operations, over
 * ucp_exchange_t records. */
extern const smsc_session_t ucp_session;

template <int Size>
using ucp_local_op = smsc_local_op<ucp_op_t, Size, ucp_op_init, ucp_op_clear>;
using ucp_exchange = smsc_exchange<ucp_exchange_t, ucp_local_op<UCP_RECORD_STORAGE>, ucp_exchange_begin>;

/* The connector's option text, else fallback (also for an empty one). */
const char* ucp_option_or(const connector_t* c, int key, const char* fallback);
/* Makes resp a NACK with error ec. */
void ucp_nack(ucp_op_t* resp, int ec);

#endif

#endif
