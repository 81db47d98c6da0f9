/* What every part of a UCP/EMI session shares: a connection's
 * transaction numbers (1 to 99), handed out and released; the hand-over
 * of a finished frame to the instance's writer; and the replies decided
 * on other threads (a proxy partner's answer, a log-in passed on), which
 * reach the writer through a temporary view. Below the builders, the
 * report side, the receiving side and the handlers; the session
 * (ucpsession.h) sits on top of them all.
 *
 * Conventions of this module:
 * - Frames built on the instance's reader thread are handed to the
 *   instance's sender (ct_add_pending), or written at once by a view
 *   without state. Late replies use a temporary working view without the
 *   writer flag.
 * - `trnlock` is the only lock taken here; it guards the counter and the
 *   table of numbers in use, and is never held across a pause.
 * - Integer results: 0 success, -1 failure, -2 the connection is gone.
 */
#ifndef ZEK_SMSC_UCP_UCPPUSH_H
#define ZEK_SMSC_UCP_UCPPUSH_H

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

#include "smsc/smscresp.h"
#include "smsc/smscsession.h"

/* What the session, the builders and the handlers share. */

/* Transaction numbers handed out: 1 to 99. */
#define UCP_MAX_TRN 99

/* Room of a received record and of its answer. */
#define UCP_RECORD_STORAGE 4096

template <int Size>
using ucp_local_op = smsc_local_op<ucp_op_t, Size, ucp_op_init, ucp_op_clear>;

/* The connector's option text, else fallback (also for an empty one). */
const char* ucp_option_or(const connector_t* c, int key, const char* fallback);
/* Makes resp a NACK with error ec. */
void ucp_nack(ucp_op_t* resp, int ec);

#endif

#endif
