#include "smsc/ois/oissession.h"

#include <cstring>
#include <string>

#include "base/log.h"
#include "connector/cclog.h"
#include "connector/connectorlog.h"
#include "connector/connectorwindow.h"
#include "model/qeutil.h"
#include "model/xlpkeys.h"
#include "smsc/smscio.h"

namespace {

/* The SMSC operations of an entry. */
constexpr int kSmscopSubmit = 1;
constexpr int kSmscopExtSubmit = 2;

bool incoming(const connectorthread_t* ct) { return ct->cc->connector->type == CONNECTOR_TYPE_INCOMING; }

int pending_flags(const ois_op_t* op, int message)
{
    int flags = OP_FLAG_ACTIVITY;
    if (message)
        flags |= OP_FLAG_MESSAGE;
    if (op->header.zek_op == OIS_OP_LOGIN)
        flags |= OP_FLAG_LOGIN;
    if (op->header.result == 0)
        flags |= OP_FLAG_REQUEST;
    return flags;
}

/* The OIS driver's operations: no keep-alive, logout or polling. */
constexpr protodriver_t ois_driver = [] {
    protodriver_t d = {};
    d.func_login = ois_login;
    d.func_readoperation = ois_readop;
    d.func_send = ois_send;
    return d;
}();

}  // namespace

int ois_func_setup(connector_t* connector) { return smsc_driver_setup(connector, &ois_driver); }

int ois_login(connectorthread_t* ct, QE*)
{
    connectorchild_t* cc = ct->cc;
    const char* user = connector_option_get(cc->connector, XLP_KEY_USERNAME);
    if (user != nullptr && *user != '\0')
        return ois_op_login(ct, user, static_cast<int>(std::strlen(user)));
    cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    return 0;
}

int ois_send(connectorthread_t* ct, qepdu_t* qepdu)
{
    connectorchild_t* cc = ct->cc;
    QE* qe = qepdu->qe;
    int msgtype = qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
    if (msgtype == XLP_MSGTYPE_QUERY || msgtype == XLP_MSGTYPE_DELETE || msgtype == XLP_MSGTYPE_MODIFY) {
        CCLOG(cc, LOG_WARNING, "qe %s: message type %d is not sent over OIS\n", qe_id_s(qe), msgtype);
        return -1;
    }
    int operation = qe_option_getint(qe, QE_KEY_SMSCOP, static_cast<int>(cc->connector->smscop));
    ois_local_op<OIS_BUILD_STORAGE> op;
    int rc = -1;
    if (operation == kSmscopSubmit)
        rc = incoming(ct) ? ois_op_deliver_sm(ct, qepdu, &op.op) : ois_op_submit_sm(ct, qepdu, &op.op);
    else if (operation == kSmscopExtSubmit)
        rc = ois_op_extsubmit_sm(ct, qepdu, &op.op);
    else
        CCLOG(cc, LOG_WARNING, "operation %d of qe %s is not sent over OIS\n", operation, qe_id_s(qe));
    if (rc != 0)
        return rc;
    return ois_push_op(ct, &op.op, qepdu, 1);
}

int ois_push_op(connectorthread_t* ct, ois_op_t* op, qepdu_t* qepdu, int message)
{
    connectorchild_t* cc = ct->cc;
    if (op->header.zek_op == -1)
        op->header.zek_op = static_cast<int8_t>(op->header.operation + OIS_RESPONSE * op->header.result);
    if (op->header.result == 0) {
        op->header.trn = static_cast<uint32_t>(cc_trninc(cc));
        CCLOG(cc, LOG_DEBUG, "op %d (%s) gets new trn %u\n", op->header.zek_op, ois_opname(op->header.zek_op),
               op->header.trn);
    }
    smsc_local_buf out;
    ois_encode_pdu(op, &out.v);
    ois_pdudump(cc, op, 0);
    ois_frame_hexdump(cc->nameno, out.v.ptr, vbuf_length(&out.v));
    CCLOG(cc, LOG_DEBUG, "operation=%d is_reply=%d length=%d\n", op->header.operation, op->header.result,
           vbuf_length(&out.v));
    return smsc_hand_over(ct, pending_flags(op, message), static_cast<int>(op->header.trn),
                          static_cast<unsigned long>(op->header.zek_op), qepdu, out.v.ptr, vbuf_length(&out.v));
}

int ois_readop(connectorthread_t* ct, deadline_t* deadline)
{
    ois_local_op<OIS_RECEIVE_STORAGE> op;
    return smsc_readop(ct, &ois_session, &op.op, deadline);
}

void ois_pdudump(connectorchild_t* cc, const ois_op_t* op, int incoming)
{
    int mask = connector_logpdu(cc);
    if (mask == 0)
        return;
    connector_t* c = cc->connector;
    smsc_local_buf optext, trntext, fieldstext;
    ois_pdulog_text(op, &optext.v, &trntext.v, &fieldstext.v);
    if (mask & LOGPDU_FILE)
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, LOG_INFO | LOGFACILITY_PDU, "%s %s op:%s %s %s\n",
                 cc->nameno, incoming ? " Read" : " Write", vbuf_tostring(&optext.v), vbuf_tostring(&trntext.v),
                 vbuf_tostring(&fieldstext.v));
    if (mask & LOGPDU_DB)
        connector_logpdu_db(cc, incoming, static_cast<int>(op->header.trn), op->result, vbuf_tostring(&optext.v),
                            vbuf_tostring(&fieldstext.v));
}
