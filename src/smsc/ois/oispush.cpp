/*
 * Takes a filled record to the wire: it settles the operation and transaction numbers, encodes the
 * record, logs it and passes the octets with their pending flags to smsc_hand_over. The PDU log
 * routine works from the record rather than the octets, and its incoming argument picks the
 * direction it writes. Nothing is kept here between calls; the numbers chosen stay in the record's
 * header.
 */
#include "smsc/ois/oispush.h"

#include "base/log.h"
#include "connector/cclog.h"
#include "connector/connectorlog.h"
#include "connector/connectorwindow.h"
#include "smsc/smscio.h"

namespace {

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

}  // namespace

int ois_push_op(connectorthread_t* ct, ois_op_t* op, qepdu_t* qepdu, int message)
{
    connectorchild_t* cc = ct->cc;
    // A zek_op of -1 means not yet set. It is settled first because pending_flags, the log and the
    // hand-over all read it; a header result of 1 gives operation + OIS_RESPONSE.
    if (op->header.zek_op == -1)
        op->header.zek_op = static_cast<int8_t>(op->header.operation + OIS_RESPONSE * op->header.result);
    // Only a request draws a new number. A reply goes out with the trn its record already holds,
    // and both must be in place before encoding.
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
