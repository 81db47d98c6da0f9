/* The SMPP push layer: a record becomes a PDU numbered for its session,
 * is logged and handed to the instance's writer with the pending flags
 * of its command; a record built on another thread (a delayed answer)
 * goes to the writer through a temporary view; and the helpers of
 * requests and responses every part of the driver shares. */
#include "smsc/smpp/smpppush.h"

#include "base/log.h"
#include "base/mem.h"
#include "connector/cclog.h"
#include "connector/ccsession.h"
#include "connector/connectorflags.h"
#include "connector/connectorlog.h"
#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"
#include "road/roadproxytype.h"
#include "smsc/smscio.h"
#include "store/seqno.h"

namespace {

bool is_bind_request(unsigned int command_id)
{
    return command_id == SMPP_BIND_RECEIVER || command_id == SMPP_BIND_TRANSMITTER ||
           command_id == SMPP_BIND_TRANSCEIVER;
}

bool carries_message(unsigned int command_id)
{
    switch (command_id) {
    case SMPP_SUBMIT_SM:
    case SMPP_DELIVER_SM:
    case SMPP_REPLACE_SM:
    case SMPP_SUBMIT_MULTI:
    case SMPP_DATA_SM:
        return true;
    default:
        return false;
    }
}

/* Every answer of a bound session is activity, a refusal too: a client
 * that keeps submitting while the queues are full is busy, not idle, and
 * is not closed with its requests unanswered. Before the bind a refusal
 * is no activity, so that a client that never logs in keeps nothing but
 * its log-in time. */
int pending_flags(unsigned int command_id, unsigned int command_status, int proxyflags, bool bound)
{
    int flags = 0;
    if (is_bind_request(command_id))
        flags |= OP_FLAG_LOGIN;
    if (carries_message(command_id))
        flags |= OP_FLAG_MESSAGE;
    if (command_id == SMPP_UNBIND)
        flags |= OP_FLAG_LOGOUT;
    else if (smpp_is_request(command_id) || command_status == SMPP_STATUS_OK || bound)
        flags |= OP_FLAG_ACTIVITY;
    if (proxyflags & PROXY_FLAG_RAW)
        flags |= OP_FLAG_FINAL;
    else if (smpp_is_request(command_id))
        flags |= OP_FLAG_REQUEST;
    return flags;
}

}  // namespace

int smpp_push_for_writer(connectorchild_t* cc, smpp_op_t* op)
{
    return smsc_push_for_writer(
        cc, [](connectorthread_t* view, void* record) {
            return smpp_push_record(view, static_cast<smpp_op_t*>(record), nullptr);
        },
        op);
}

int smpp_push_op(connectorthread_t* ct, unsigned int command_id, smpp_build_t build, void* arg)
{
    return smpp_push_op_qepdu(ct, command_id, build, arg, nullptr);
}

int smpp_push_op_qepdu(connectorthread_t* ct, unsigned int command_id, smpp_build_t build, void* arg,
                       qepdu_t* qepdu)
{
    smpp_local_op<SMPP_RECORD_STORAGE> op;
    if (build != nullptr) {
        int rc = build(ct, &op.op, arg);
        if (rc != 0)
            return rc;
    }
    op.op.header.command_id = command_id;
    op.op.header.command_status = SMPP_STATUS_OK;
    op.op.header.trn = cc_trninc(ct->cc);
    return smpp_push_record(ct, &op.op, qepdu);
}

int smpp_push_record(connectorthread_t* ct, smpp_op_t* op, qepdu_t* qepdu)
{
    connectorchild_t* cc = ct->cc;
    unsigned int command_id = op->header.command_id;
    int proxyflags = cc_getproxyflags(cc);
    if (smpp_is_request(command_id) && command_id != SMPP_UNBIND && (proxyflags & SMPP_PROXY_FLAG_DISCONNECTING)) {
        CCLOG(cc, LOG_DEBUG2, "not pushing to a disconnecting proxy\n");
        return 0;
    }
    char storage[SMPP_RECORD_STORAGE];
    vbuf_t out;
    vbuf_initbuf(&out, storage, sizeof storage);
    if (smpp_op_encode(op, &out, cc->interfaceversion) != 0) {
        CCLOG(cc, LOG_ERROR, "%s trn %d cannot be encoded\n", smpp_opname(command_id), op->header.trn);
        vbuf_freeptr(&out);
        return -1;
    }
    smpp_pdudump(cc, &op->header, op, 0);
    smpp_pdu_hexdump(cc->nameno, out.ptr, static_cast<int>(out.len));
    CCLOG(cc, LOG_DEBUG, "%s cmdid=0x%02x len=%d\n", smpp_opname(command_id), command_id,
            static_cast<int>(out.len));
    bool bound = cc_getstate(cc) == ZEKTHREADSTATE_BOUND;
    int rc = smsc_hand_over(ct, pending_flags(command_id, op->header.command_status, proxyflags, bound), op->header.trn,
                            command_id, qepdu, out.ptr, static_cast<int>(out.len));
    vbuf_freeptr(&out);
    return rc;
}

void smpp_pdudump(connectorchild_t* cc, const smpp_header_t* header, const smpp_op_t* op, int incoming)
{
    smpp_pdudump2(cc, header, op, incoming, 0);
}

void smpp_pdudump2(connectorchild_t* cc, const smpp_header_t* header, const smpp_op_t* op, int incoming,
                   int qepdu_flags)
{
    int mask = connector_logpdu(cc);
    if (mask == 0)
        return;
    connector_t* c = cc->connector;
    if (mask & LOGPDU_FILE)
        smpp_pdulog_write(c->name, c->rotate_params, cc->nameno, header, op, incoming, qepdu_flags);
    if ((mask & LOGPDU_DB) == 0)
        return;
    vbuf_t optext, fieldstext;
    vbuf_init3(&optext, 48, 0);
    vbuf_init3(&fieldstext, 256, 0);
    smpp_pdulog_text(header, op, qepdu_flags, &optext, nullptr, &fieldstext);
    connector_logpdu_db(cc, incoming, header->trn, header->command_status, vbuf_tostring(&optext),
                        vbuf_tostring(&fieldstext));
    vbuf_freeptr(&optext);
    vbuf_freeptr(&fieldstext);
}

void smpp_post_response(connectorchild_t* cc, QE* qe, int status)
{
    auto* pd = static_cast<smpp_pd_t*>(qe_proxydata(qe));
    qe_set_post_response(qe, nullptr);
    if (pd == nullptr)
        return;
    qe_set_proxydata(qe, nullptr);
    connectorchild_t* target = pd->cc != nullptr ? pd->cc : connector_getmyproxycc(cc);
    if (target != nullptr) {
        CCLOG(target, LOG_DEBUG2, "qe %s\n", qe_id_s(qe));
        if (cc_isidle(target)) {
            CCLOG(target, LOG_DEBUG, "is idle, ignoring reply for qe %s\n", qe_id_s(qe));
        } else {
            smpp_local_op<SMPP_SMALL_STORAGE> resp;
            resp.op.header.command_id = static_cast<unsigned int>(pd->operation) | SMPP_RESPONSE_BIT;
            resp.op.header.trn = pd->trn;
            resp.op.header.command_status =
                status != 0 ? connector_proxied_error(target, status, SMPP_STATUS_UNMAPPED, nullptr) : 0;
            /* Answered from another thread than the one that drew the id:
             * the writer waits for it, not this thread, whose caller may
             * hold a lock. */
            seqno_owe(qe_id_i(qe));
            connectorthread_t* view = connectorthread_create(target);
            smpp_add_message_id(view, qe_id_i(qe), qe_id_s(qe), &resp.op);
            connectorthread_free(view);
            smpp_push_for_writer(target, &resp.op);
        }
    }
    zek_free(pd);
}

int smpp_is_request(unsigned int command_id) { return (command_id & SMPP_RESPONSE_BIT) == 0 ? 1 : 0; }

bindtype_t smpp_bindtype_of(unsigned int command_id)
{
    switch (command_id & ~SMPP_RESPONSE_BIT) {
    case SMPP_BIND_TRANSMITTER:
        return BINDTYPE_TX;
    case SMPP_BIND_RECEIVER:
        return BINDTYPE_RX;
    case SMPP_BIND_TRANSCEIVER:
        return BINDTYPE_TRX;
    default:
        return BINDTYPE_INVALID;
    }
}

void smpp_init_response(const smpp_op_t* request, smpp_op_t* resp, int status)
{
    resp->header.command_id = request->header.command_id | SMPP_RESPONSE_BIT;
    resp->header.trn = request->header.trn;
    resp->header.command_status = status;
}
