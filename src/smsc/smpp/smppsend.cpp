/* SMPP sending: the send slot picks the request a queued part goes out
 * as (submit_sm or deliver_sm, data_sm, query_sm, cancel_sm,
 * replace_sm), a proxied client's log-in entry starts the session's bind,
 * and the keep-alive sends enquire_link. A message centre that is full
 * or throttling holds the instance. */
#include "smsc/smpp/smppsend.h"

#include "base/log.h"
#include "connector/cclog.h"
#include "connector/ccsession.h"
#include "model/xlp.h"
#include "model/xlpkeys.h"
#include "road/roadproxytype.h"
#include "road/roadsplit.h"
#include "smsc/smpp/smppbind.h"
#include "smsc/smpp/smppmsg.h"
#include "smsc/smpp/smpppush.h"
#include "smsc/smpp/smppquery.h"
#include "smsc/smpp/smppraw.h"

namespace {

/* Operations of SMSCOP. */
constexpr int kOpSubmit = 1;
constexpr int kOpData = 2;
constexpr int kOpCancel = 6;
constexpr int kOpReplace = 7;
constexpr int kOpQuery = 8;

/* A client's bind the bind proxy passed to this message-centre session:
 * the session binds with the client's credentials (its connector's own
 * USERNAME and PASSWORD go first) unless it is bound or binding. */
void bind_for_client(connectorthread_t* ct, QE* qe)
{
    connectorchild_t* cc = ct->cc;
    if (cc->connector->type != CONNECTOR_TYPE_OUTGOING || cc_getproxystate(cc) == PROXY_FREE ||
        cc_getstate(cc) == ZEKTHREADSTATE_BOUND)
        return;
    if ((cc_getproxyflags(cc) & (PROXY_FLAG_WAIT_BIND | PROXY_FLAG_RAW)) != 0)
        return;
    cc_setproxyflag(cc, PROXY_FLAG_WAIT_BIND);
    smpp_login(ct, qe);
}

}  // namespace

int smpp_send(connectorthread_t* ct, qepdu_t* qepdu)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    QE* qe = qepdu->qe;
    int msgtype = qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
    CCLOG(cc, LOG_DEBUG, "enter for qe %s, msgtype %d state 0x%02x\n", qe_id_s(qe), msgtype,
            static_cast<unsigned>(ct->state));
    if (smpp_send_raw(ct, qepdu, 1))
        return 0;
    if (msgtype == XLP_MSGTYPE_LOGIN) {
        bind_for_client(ct, qe);
        qepdu_free(qepdu);
        qe->op_after_unlock = QE_OP_FREE;
        return 0;
    }
    int operation = qe_option_getint(qe, QE_KEY_SMSCOP, static_cast<int>(c->smscop));
    if (cc->interfaceversion <= 33 && operation == kOpData)
        operation = kOpSubmit;
    if (cc->interfaceversion > 33 && qe_option_getint(qe, QE_KEY_MESSAGEMODE, -1) == 2)
        operation = kOpData;
    if (msgtype == XLP_MSGTYPE_QUERY || operation == kOpQuery)
        return smpp_op_query_sm(ct, qepdu);
    if (msgtype == XLP_MSGTYPE_DELETE || operation == kOpCancel)
        return smpp_op_cancel_sm(ct, qepdu);
    if (msgtype == XLP_MSGTYPE_MODIFY || operation == kOpReplace)
        return smpp_op_replace_sm(ct, qepdu);
    switch (operation) {
    case kOpSubmit:
        return smpp_op_submit_and_deliver_sm(ct, qepdu,
                                             c->type == CONNECTOR_TYPE_INCOMING ? SMPP_DELIVER_SM : SMPP_SUBMIT_SM);
    case kOpData:
        return smpp_op_data_sm(ct, qepdu);
    default:
        CCLOG(cc, LOG_WARNING, "operation %d of qe %s is not sent over SMPP\n", operation, qe_id_s(qe));
        return -1;
    }
}

int smpp_op_submit_and_deliver_sm(connectorthread_t* ct, qepdu_t* qepdu, unsigned int command)
{
    smpp_build_arg_t arg = {qepdu, command};
    return smpp_push_op_qepdu(ct, command, smpp_build_submit, &arg, qepdu);
}

int smpp_op_data_sm(connectorthread_t* ct, qepdu_t* qepdu)
{
    smpp_build_arg_t arg = {qepdu, SMPP_DATA_SM};
    return smpp_push_op_qepdu(ct, SMPP_DATA_SM, smpp_build_data, &arg, qepdu);
}

int smpp_op_enquire_link(connectorthread_t* ct) { return smpp_push_op(ct, SMPP_ENQUIRE_LINK, nullptr, nullptr); }

void smpp_keepalive(connectorthread_t* ct, void*) { smpp_op_enquire_link(ct); }

void smpp_update_retries(connectorchild_t* cc, int level, int command, int status)
{
    CCLOG(cc, LOG_DEBUG, "level %d command %d status %d\n", level, command, status);
    if (level == 0 || (status != SMPP_STATUS_MSGQFUL && status != SMPP_STATUS_THROTTLED))
        return;
    cc->retryflags |= 1;
    cc->holddelay.tv_sec = 1;
    cc->holddelay.tv_usec = 0;
}
