/* The SMPP handlers: each received PDU dispatched by the rows of the
 * driver's table and answered: binds, unbinds, enquire_link and the
 * responses to the gateway's own requests here, messages through the
 * receiving half (smppreceive.h) or the receipt worker (smppreceipts.h),
 * queries through smppquery.h, a raw-passing session's PDUs through
 * smppraw.h. The session (smppsession.h) reads the PDUs they get.
 *
 * - smpp_process runs on the instance's reader thread; PDUs built there
 *   are handed to the instance's sender (ct_add_pending), which writes
 *   them from the writer thread. The reader of an outgoing instance hands
 *   received receipts to the session's receipt worker, which answers
 *   them.
 */
#ifndef ZEK_SMSC_SMPP_SMPPHANDLE_H
#define ZEK_SMSC_SMPP_SMPPHANDLE_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "smsc/smpp/smpp.h"

ZEK_BEGIN_DECLS

/* Answers, hands on and reports one received PDU; for a request the
 * result of pushing its response, else 0 (-1 for a request dropped on a
 * proxy that is shutting down). */
int smpp_process(connectorthread_t* ct, smpp_op_t* op);

ZEK_END_DECLS

#ifdef __cplusplus

#include "smsc/smpp/smpppush.h"
#include "smsc/smscsession.h"

/* One received PDU on its way through the handlers: the answer they fill,
 * the PDU's header kept from before them (a receipt's record may go to
 * the receipt worker), whether the answer goes back (respond), whether
 * the session binds once it is handed over (bind), the event the
 * instance's machine hears afterwards, and settled with the read slot's
 * result rc for a PDU dropped or handed on before any handler. */
typedef struct smpp_exchange_t {
    smpp_op_t* op;
    smpp_op_t* resp;
    smpp_header_t header;
    int respond;
    int bind;
    csm_event_t event;
    int settled;
    int rc;
} smpp_exchange_t;

/* A received PDU's exchange keeps its header and answers by default. */
inline void smpp_exchange_begin(smpp_exchange_t* x)
{
    x->header = x->op->header;
    x->respond = 1;
}

/* The driver's table of received commands, over smpp_exchange_t
 * records. */
extern const smsc_session_t smpp_session;

using smpp_exchange = smsc_exchange<smpp_exchange_t, smpp_local_op<SMPP_SMALL_STORAGE>, smpp_exchange_begin>;

/* A response goes to the framework's window with status2. */
void smpp_hand_response(connectorthread_t* ct, const smpp_op_t* op, int status2);

#endif

#endif
