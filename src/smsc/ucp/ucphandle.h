/* The handlers of received UCP/EMI frames: the driver's table of rows the
 * shared session reader dispatches to (smsc/smscsession.h). A handler
 * fills the answer, hands a received message to the road, or passes the
 * frame to the report side or the inquiries.
 */
#ifndef ZEK_SMSC_UCP_UCPHANDLE_H
#define ZEK_SMSC_UCP_UCPHANDLE_H

#ifdef __cplusplus

#include "smsc/smscresp.h"
#include "smsc/smscsession.h"
#include "smsc/ucp/ucppush.h"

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

using ucp_exchange = smsc_exchange<ucp_exchange_t, ucp_local_op<UCP_RECORD_STORAGE>, ucp_exchange_begin>;

#endif

#endif
