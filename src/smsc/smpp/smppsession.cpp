#include "smsc/smpp/smppsession.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "connector/cclog.h"
#include "connector/ccsession.h"
#include "connector/connectorconnect.h"
#include "connector/connectorflags.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreceive.h"
#include "connector/connectorsend.h"
#include "connector/connectorsplit.h"
#include "connector/connectorwindow.h"
#include "connector/csm.h"
#include "connector/proxytype.h"
#include "model/map.h"
#include "model/xlpkeys.h"
#include "road/roadaftersend.h"
#include "routing/accesstype.h"
#include "smsc/smpp/smppdlr.h"
#include "smsc/smpp/smppmsg.h"
#include "smsc/smpp/smppquery.h"
#include "smsc/smpp/smppraw.h"
#include "smsc/smpp/smppreceipts.h"
#include "smsc/smscio.h"
#include "store/seqno.h"

namespace {

/* Room of a record built for sending. */
constexpr int kOpBufSize = 4096;
/* The first interface version with bind_transceiver. */
constexpr int kFirstVersionWithTransceiver = 34;

/* Built-in rows of the UCP-to-SMPP map: UCP codes first..last give the
 * SMPP status. */
struct UcpRange {
    int first;
    int last;
    int smpp;
};
constexpr UcpRange kUcpToSmpp[] = {
    {1, 1, 8},     {2, 2, 255},   {3, 4, 3},     {5, 5, 100},   {6, 6, 11},    {7, 7, 13},
    {8, 11, 255},  {12, 13, 6},   {14, 21, 255}, {22, 22, 98},  {23, 23, 21},  {24, 24, 194},
    {25, 25, 255}, {26, 26, 21},  {27, 27, 12},  {28, 30, 255}, {31, 32, 21},  {33, 38, 255},
    {103, 103, 21}, {104, 104, 20},
};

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

void set_text(vbuf_t* member, const char* text)
{
    vbuf_init(member);
    vbuf_append(member, text);
}

std::string remote_ip(connectorchild_t* cc)
{
    mutex_guard guard(cc->userlock);
    return cc->remoteip != nullptr ? cc->remoteip : "";
}

/* A refused request's answer is no activity: a client that is refused
 * everything (one that never logged in, above all) must not keep its
 * session from its idle time-out. */
int pending_flags(unsigned int command_id, unsigned int command_status, int proxyflags)
{
    int flags = 0;
    if (is_bind_request(command_id))
        flags |= OP_FLAG_LOGIN;
    if (carries_message(command_id))
        flags |= OP_FLAG_MESSAGE;
    if (command_id == SMPP_UNBIND)
        flags |= OP_FLAG_LOGOUT;
    else if (smpp_is_request(command_id) || command_status == SMPP_STATUS_OK)
        flags |= OP_FLAG_ACTIVITY;
    if (proxyflags & PROXY_FLAG_RAW)
        flags |= OP_FLAG_FINAL;
    else if (smpp_is_request(command_id))
        flags |= OP_FLAG_REQUEST;
    return flags;
}

/* Queues a response built on a thread other than the instance's writer. */
void push_for_writer(connectorchild_t* cc, smpp_op_t* op)
{
    smsc_push_for_writer(
        cc, [](connectorthread_t* view, void* record) {
            return smpp_push_record(view, static_cast<smpp_op_t*>(record), nullptr);
        },
        op);
}

/* command_length out of range: the body was not read, so nothing after
 * it can be framed. The generic_nack is written before the connection is
 * given up, so the peer learns why. */
int framing_lost(connectorchild_t* cc, const smpp_op_t* op)
{
    CCLOG(cc, LOG_ERROR, "framing lost: command_length %u from %s\n",
            static_cast<unsigned int>(op->header.datalen + SMPP_HEADER_SIZE), remote_ip(cc).c_str());
    smpp_header_t nack = {0, SMPP_GENERIC_NACK, SMPP_STATUS_INVCMDLEN, op->header.trn};
    smpp_pdudump2(cc, &nack, nullptr, 0, 0);
    vbuf_t out;
    vbuf_init3(&out, SMPP_HEADER_SIZE + 1, 0);
    smpp_build_generic_nack(&out, op->header.trn, SMPP_STATUS_INVCMDLEN);
    smsc_write_now(cc, out.ptr, static_cast<int>(out.len));
    vbuf_freeptr(&out);
    return SMPP_READ_CLOSED;
}

/* A body that does not parse: a request gets its own response with the
 * parser's status, nothing is taken; a response is dropped. */
int bad_body(connectorthread_t* ct, const smpp_op_t* op)
{
    if (!smpp_is_request(op->header.command_id))
        return SMPP_READ_TIMEOUT;
    smpp_local_op<SMPP_SMALL_STORAGE> resp;
    smpp_init_response(op, &resp.op, op->parse_status);
    return smpp_push_record(ct, &resp.op, nullptr);
}

struct BindArgs {
    const char* system_id;
    const char* password;
};

int build_bind(connectorthread_t* ct, smpp_op_t* op, void* arg)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    auto* args = static_cast<BindArgs*>(arg);
    if (args->system_id != nullptr)
        set_text(&op->system_id, args->system_id);
    if (args->password != nullptr)
        set_text(&op->password, args->password);
    const char* system_type = connector_option_get(c, XLP_KEY_SYSTEMTYPE);
    if (system_type != nullptr)
        set_text(&op->system_type, system_type);
    cc->interfaceversion = c->interfaceversion;
    op->interface_version = smpp_interfaceversion_to_wire(c->interfaceversion);
    op->addr_ton = connector_option_getint(c, XLP_KEY_AUTHTON, 0);
    op->addr_npi = connector_option_getint(c, XLP_KEY_AUTHNPI, 0);
    if (c->addressrange != nullptr)
        set_text(&op->address_range, c->addressrange);
    return 0;
}

/* The bind command of a bind mode; below version 3.4 there is no
 * bind_transceiver. */
unsigned int bind_command(int mode, int interfaceversion)
{
    switch (mode) {
    case BINDTYPE_TX:
        return SMPP_BIND_TRANSMITTER;
    case BINDTYPE_RX:
        return SMPP_BIND_RECEIVER;
    default:
        return interfaceversion < kFirstVersionWithTransceiver ? SMPP_BIND_TRANSMITTER : SMPP_BIND_TRANSCEIVER;
    }
}

/* The connector's option, else (empty, with an entry) the entry's. */
const char* option_or_entry(const connector_t* c, const QE* qe, int key)
{
    const char* value = connector_option_get(c, key);
    if ((value == nullptr || *value == '\0') && qe != nullptr)
        value = qe_option_get(qe, key);
    return value;
}

/* The SMPP driver's operations; transactions are not numbered per
 * instance, so the transaction slots stay empty. */
constexpr protodriver_t smpp_driver = [] {
    protodriver_t d = {};
    d.func_keepalive = smpp_op_enquire_link;
    d.func_login = smpp_login;
    d.func_logout = smpp_logout;
    d.func_pollreceive = smpp_keepalive;
    d.func_readoperation = smpp_readop;
    d.func_send = smpp_send;
    d.func_update_id = smpp_update_id;
    d.func_update_retries = smpp_update_retries;
    return d;
}();

}  // namespace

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

void smpp_hand_response(connectorthread_t* ct, const smpp_op_t* op, int status2)
{
    road_handle_response(ct, op->header.trn, op->header.command_id & ~SMPP_RESPONSE_BIT,
                         op->header.command_status, vbuf_nonempty_string(&op->messageid), status2, nullptr);
}

void smpp_build_login_resp(connectorchild_t* cc, smpp_op_t* resp)
{
    if (resp->header.command_status != SMPP_STATUS_OK)
        return;
    const char* system_id = connector_option_get(cc->connector, XLP_KEY_USERNAME);
    if (system_id != nullptr)
        set_text(&resp->system_id, system_id);
    resp->sc_interface_version = cc->interfaceversion > 33 ? 0x34 : 0x33;
}

int smpp_func_setup(connector_t* connector)
{
    if (smsc_driver_setup(connector, &smpp_driver) != 0)
        return -1;
    smpp_initialize_regexps();
    populate_ucp_to_smpp_map(connector);
    return 0;
}

void populate_ucp_to_smpp_map(connector_t* connector)
{
    if (connector == nullptr || connector->ucp_to_smpp_map != nullptr)
        return;
    connector->ucp_to_smpp_map = map_create(MAP_INT);
    for (const UcpRange& row : kUcpToSmpp)
        for (int code = row.first; code <= row.last; code++)
            map_add(connector->ucp_to_smpp_map, code, row.smpp);
}

int smpp_read_ucp_to_smpp_map(connector_t* connector, const char* filename)
{
    if (connector == nullptr || filename == nullptr)
        return -1;
    populate_ucp_to_smpp_map(connector);
    return map_read(connector->ucp_to_smpp_map, filename);
}

void smpp_cleanup_connector(connector_t* connector)
{
    if (connector == nullptr)
        return;
    map_free(connector->ucp_to_smpp_map);
    connector->ucp_to_smpp_map = nullptr;
}

int smpp_readop(connectorthread_t* ct, deadline_t* deadline)
{
    connectorchild_t* cc = ct->cc;
    /* A gathering reader answers a pass of requests together, so the ids
     * it draws for them wait once for the counter, at the hand-over. */
    if (ct->flags & CT_FLAG_GATHER)
        connector_defer_pass(1);
    /* The reader of an outgoing instance reads into a record it can hand
     * to its receipt worker. */
    smpp_receipts_t* receipts = smpp_receipts_of(ct);
    std::optional<smpp_local_op<kOpBufSize>> local;
    smpp_op_t* op = receipts != nullptr ? smpp_receipts_record(receipts) : &local.emplace().op;
    int rc = smpp_read_operation(cc->FD, cc->nameno, cc->interfaceversion, op, deadline);
    switch (rc) {
    case SMPP_READ_OK:
        return smpp_process(ct, op);
    case SMPP_READ_BADLENGTH:
        return framing_lost(cc, op);
    case SMPP_READ_BADBODY:
        return bad_body(ct, op);
    default:
        return rc;
    }
}

void smpp_bind(connectorchild_t* cc, unsigned int command_id)
{
    bindtype_t type = smpp_bindtype_of(command_id);
    cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    CCLOG(cc, LOG_DEBUG2, "in state %d\n", static_cast<int>(ZEKTHREADSTATE_BOUND));
    if (type != BINDTYPE_INVALID)
        cc_setbindtype(cc, type);
    CCLOG(cc, LOG_DEBUG2, "now has bind type %d\n", static_cast<int>(type));
    if (type == BINDTYPE_RX || type == BINDTYPE_TRX)
        smsc_post(cc, CSM_EVENT_CAN_RECEIVE, nullptr);
}

int smpp_push_op(connectorthread_t* ct, unsigned int command_id, smpp_build_t build, void* arg)
{
    return smpp_push_op_qepdu(ct, command_id, build, arg, nullptr);
}

int smpp_push_op_qepdu(connectorthread_t* ct, unsigned int command_id, smpp_build_t build, void* arg,
                       qepdu_t* qepdu)
{
    smpp_local_op<kOpBufSize> op;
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
    char storage[kOpBufSize];
    vbuf_t out;
    vbuf_initbuf(&out, storage, sizeof storage);
    if (smpp_op_encode(op, &out, cc->interfaceversion) != 0) {
        CCLOG(cc, LOG_ERROR, "%s trn %d cannot be encoded\n", smpp_opname(command_id), op->header.trn);
        vbuf_freeptr(&out);
        return -1;
    }
    smpp_pdudump2(cc, &op->header, op, 0, 0);
    smpp_pdu_hexdump(cc->nameno, out.ptr, static_cast<int>(out.len));
    CCLOG(cc, LOG_DEBUG, "%s cmdid=0x%02x len=%d\n", smpp_opname(command_id), command_id,
            static_cast<int>(out.len));
    int rc = smsc_hand_over(ct, pending_flags(command_id, op->header.command_status, proxyflags), op->header.trn,
                            command_id, qepdu, out.ptr, static_cast<int>(out.len));
    vbuf_freeptr(&out);
    return rc;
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

int smpp_login(connectorthread_t* ct, QE* qe)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    bool proxying = cc_getproxystate(cc) != PROXY_FREE;
    if (!proxying)
        qe = nullptr;
    CCLOG(cc, LOG_DEBUG, "qe %s proxy state %d\n", qe != nullptr ? qe_id_s(qe) : "none", cc_getproxystate(cc));
    BindArgs args{option_or_entry(c, qe, XLP_KEY_USERNAME), option_or_entry(c, qe, XLP_KEY_PASSWORD)};
    int mode = proxying ? cc_getbindtype(cc) : c->mode;
    unsigned int command_id = bind_command(mode, c->interfaceversion);
    CCLOG(cc, LOG_DEBUG, "connector mode %d ct->bindtype %d => bindmode %d\n", c->mode, cc_getbindtype(cc),
            static_cast<int>(smpp_bindtype_of(command_id)));
    return smpp_push_op(ct, command_id, build_bind, &args);
}

int smpp_op_bind(connectorthread_t* ct, unsigned int command_id, const char* system_id, const char* password)
{
    BindArgs args{system_id, password};
    return smpp_push_op(ct, command_id, build_bind, &args);
}

int smpp_op_unbind(connectorthread_t* ct) { return smpp_push_op(ct, SMPP_UNBIND, nullptr, nullptr); }

int smpp_logout(connectorthread_t* ct)
{
    /* Receipts read before the unbind are answered before it. */
    smpp_receipts_drain(ct->cc);
    int rc = smpp_push_op(ct, SMPP_UNBIND, nullptr, nullptr);
    connector_log(LOG_INFO, CONNECTOR_EVENT_LOGOUT, ct->cc, logdata_create1(rc == 0 ? LOGDATA_FLAG_OK : 0, rc));
    return rc;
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

void smpp_post_response(connectorchild_t* cc, QE* qe, int status)
{
    auto* pd = static_cast<smpp_pd_t*>(qe->proxydata);
    qe->post_response = nullptr;
    if (pd == nullptr)
        return;
    qe->proxydata = nullptr;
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
            push_for_writer(target, &resp.op);
        }
    }
    zek_free(pd);
}

int smpp_bind_status_fatal(int status)
{
    return status == SMPP_STATUS_INVPASWD || status == SMPP_STATUS_INVSYSID || status == SMPP_STATUS_INVSYSTYP ? 1
                                                                                                             : 0;
}

void smpp_post_login_response(connectorchild_t* cc, QE* qe, int trn)
{
    int status = qe != nullptr ? qe_option_getint(qe, XLP_KEY_STATUS, SMPP_STATUS_OK) : SMPP_STATUS_BINDFAIL;
    /* The bind proxy's copy was never stored. */
    if (qe != nullptr)
        qe_free2(qe, 0);
    int bindtype = cc_getbindtype(cc);
    CCLOG(cc, LOG_DEBUG, "trn %d for mode %d status %d\n", trn, bindtype, status);
    /* The answer names the command the client sent, whatever its version. */
    unsigned int command = bind_command(bindtype, kFirstVersionWithTransceiver) | SMPP_RESPONSE_BIT;
    smpp_local_op<SMPP_SMALL_STORAGE> resp;
    resp.op.header.command_id = command;
    resp.op.header.trn = trn;
    resp.op.header.command_status = status;
    if (status == SMPP_STATUS_OK)
        smpp_bind(cc, command);
    smpp_build_login_resp(cc, &resp.op);
    push_for_writer(cc, &resp.op);
    if (status == SMPP_STATUS_OK)
        smsc_post(cc, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    else
        cc_setidle(cc);
}

void smpp_post_unbind_response(connectorchild_t* cc, QE* qe, int trn)
{
    if (qe != nullptr)
        qe_free2(qe, 0);
    CCLOG(cc, LOG_DEBUG, "send response with trn %d\n", trn);
    smpp_local_op<SMPP_SMALL_STORAGE> resp;
    resp.op.header.command_id = SMPP_UNBIND_RESP;
    resp.op.header.trn = trn;
    resp.op.header.command_status = SMPP_STATUS_OK;
    push_for_writer(cc, &resp.op);
    /* The session ends once the answer is written. */
    ZEK_RELAXED_STORE(cc->unbindreceived, trn);
}

/* Sending of parts. */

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
