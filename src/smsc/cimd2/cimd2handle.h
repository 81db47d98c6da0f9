/* The handlers of received CIMD2 and SMSCI operations: the driver's table
 * of rows the shared session reader dispatches to (smsc/smscsession.h).
 * A handler fills the answer, hands a received message to the road and
 * says which event the instance's machine hears afterwards.
 */
#ifndef ZEK_SMSC_CIMD2_CIMD2HANDLE_H
#define ZEK_SMSC_CIMD2_CIMD2HANDLE_H

#ifdef __cplusplus

#include "smsc/cimd2/cimd2push.h"
#include "smsc/smscsession.h"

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

#endif

#endif
