#include "smsc/ucp/ucpsession.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "base/encode.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/profiling.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorconnect.h"
#include "connector/connectordlr.h"
#include "connector/connectorlimits.h"
#include "connector/connectorlog.h"
#include "connector/connectorparse.h"
#include "connector/connectorreceive.h"
#include "connector/connectorresp.h"
#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"
#include "connector/csm.h"
#include "connector/proxytype.h"
#include "model/xlpkeys.h"
#include "routing/accesstype.h"
#include "road/road.h"
#include "smsc/smscio.h"
#include "smsc/ucp/ucpdlr.h"
#include "smsc/ucp/ucpmsg.h"
#include "smsc/ucp/ucpquery.h"

int ucp_pause_ms = 1000;

namespace {

/* Room of a received record and of a reply, and of a late ACK. */
constexpr int kOpBufSize = 4096;
constexpr int kSmallOpSize = 256;
/* Transaction numbers handed out: 1 to 99. */
constexpr int kMaxTrn = 99;
/* The error a NACK without one stands for: a syntax error. */
constexpr int kNackWithoutCode = UCP_EC_SYNTAX;
/* The error a proxied failure without a mapping gives. */
constexpr int kProxiedDefault = 27;
/* The connect error of a log-in answer on a connector that never sends
 * log-ins. */
constexpr int kUnexpectedLoginAnswer = 4;

/* A record over stack storage, cleared when it goes out of scope. */
template <int Size>
struct LocalOp {
    char buf[Size];
    ucp_op_t op;
    LocalOp() { ucp_op_init(&op, buf, Size); }
    ~LocalOp() { ucp_op_clear(&op); }
    LocalOp(const LocalOp&) = delete;
    LocalOp& operator=(const LocalOp&) = delete;
};

void set_text(vbuf_t* member, const char* text)
{
    vbuf_init(member);
    vbuf_append(member, text);
}

void post(connectorchild_t* cc, csm_event_t event, void* arg)
{
    if (cc->csm != nullptr)
        csm_handle_event(cc->csm, event, arg);
}

/* The status a result stands for: 0 for an ACK; a NACK is always a
 * failure, its EC when above 0, else a syntax error. */
int result_status(const ucp_op_t* op)
{
    if (op->a_or_n == 'A')
        return 0;
    return op->field_ec > 0 ? op->field_ec : kNackWithoutCode;
}

void nack(ucp_op_t* resp, int ec)
{
    resp->a_or_n = 'N';
    resp->field_ec = ec;
}

/* The first free number from *counter, marked in use; 0 when none. The
 * caller holds trnlock. */
int find_free_trn(ucp_trninfo_t* info, int* counter)
{
    int start = *counter;
    if (start < 1 || start > kMaxTrn) {
        /* Number 0 is never handed out: the search starts again at 1. */
        *counter = 1;
        return 0;
    }
    int i = start;
    do {
        if (!info->busy[i]) {
            info->busy[i] = 1;
            *counter = i == kMaxTrn ? 1 : i + 1;
            return i;
        }
        i = i == kMaxTrn ? 1 : i + 1;
    } while (i != start);
    return 0;
}

/* The instance's table of numbers in use, made when missing; the caller
 * holds trnlock. */
ucp_trninfo_t* table_of(connectorchild_t* cc)
{
    if (cc->trndata == nullptr)
        cc->trndata = static_cast<ucp_trninfo_t*>(zek_calloc(1, sizeof(ucp_trninfo_t)));
    return cc->trndata;
}

int pending_flags(const ucp_op_t* op, int message)
{
    int flags = 0;
    if (op->header.operation == UCP_OP_SESSION_MANAGEMENT && op->header.o_r != 'R')
        flags |= OP_FLAG_LOGIN;
    if (message)
        flags |= OP_FLAG_MESSAGE;
    if (op->header.o_r != 'R')
        flags |= OP_FLAG_REQUEST;
    if (op->header.operation != UCP_OP_SESSION_MANAGEMENT)
        flags |= OP_FLAG_ACTIVITY;
    return flags;
}

/* A record built on a thread other than the instance's writer goes to
 * the writer through a temporary view. */
void push_for_writer(connectorchild_t* cc, ucp_op_t* op)
{
    connectorthread_t* view = connectorthread_create(cc);
    view->flags &= ~CT_FLAG_WRITER;
    ct_update2(view, CT_UPDATE_STATE);
    ucp_push_record(view, op, nullptr, 0);
    connectorthread_free(view);
}

/* The connector's option text, else fallback. */
const char* option_or(const connector_t* c, int key, const char* fallback)
{
    const char* value = connector_option_get(c, key);
    return value != nullptr && *value != '\0' ? value : fallback;
}

/* Whether the session may hand the gateway messages: logged in, and the
 * connector not transmit-only. */
bool accept_incoming(connectorchild_t* cc)
{
    return cc_getstate(cc) == ZEKTHREADSTATE_BOUND && cc->connector->mode != BINDTYPE_TX;
}

bool message_operation(int operation)
{
    switch (operation) {
    case UCP_OP_CALL_INPUT:
    case UCP_OP_CALL_INPUT_SUPP:
    case UCP_OP_SMS_MSG_TRANSFER:
    case UCP_OP_SUBMIT_SHORT_MESSAGE:
    case UCP_OP_DELIVERY_SHORT_MESSAGE:
    case UCP_OP_RESPONSE_INQUIRY_MESSAGE:
        return true;
    default:
        return false;
    }
}

/* Which operations a session must be allowed before they are served:
 * messages, modify, inquiry and delete need a logged-in session on a
 * connector that takes messages; a delivery notification only the
 * log-in. */
bool allowed(connectorchild_t* cc, int operation)
{
    switch (operation) {
    case UCP_OP_DELIVERY_NOTIFICATION:
        return cc_getstate(cc) == ZEKTHREADSTATE_BOUND;
    case UCP_OP_MODIFY_SHORT_MESSAGE:
    case UCP_OP_INQUIRY_MESSAGE:
    case UCP_OP_DELETE_MESSAGE:
        return accept_incoming(cc);
    default:
        return !message_operation(operation) || accept_incoming(cc);
    }
}

/* Operation 60 from a client: log-in with OAdC and the hex-decoded PWD.
 * True when the log-in was refused. */
bool session_management(connectorthread_t* ct, const ucp_op_t* op, connectorresp_t* out)
{
    connectorchild_t* cc = ct->cc;
    auto* resp = static_cast<ucp_op_t*>(out->respop);
    if (op->field_styp != 1) {
        CCLOG(cc, LOG_WARNING, "unsupported STYP %d\n", op->field_styp);
        nack(resp, UCP_EC_NOT_SUPPORTED);
        return false;
    }
    int hexlen = vbuf_length(&op->field_pwd);
    std::string password(static_cast<size_t>(hexlen / 2 + 1), '\0');
    int n = hexlen % 2 == 0 ? hex_decode2(vbuf_notnull(&op->field_pwd), password.data(), hexlen) : -1;
    const char* user = vbuf_notnull(&op->field_oadc);
    CCLOG(cc, LOG_DEBUG, "login proxy state %d\n", cc_getproxystate(cc));
    /* A password that is no hexadecimal text cannot be anybody's. */
    if (n < 0 || accessuser_login(cc, user, password.c_str()) != ACCESS_OK) {
        nack(resp, UCP_EC_AUTHENTICATION);
        return true;
    }
    if (cc_getproxystate(cc) == PROXY_CONNECTED) {
        QE* bind = connector_createqe(cc);
        qe_option_replaceint(bind, QE_KEY_MSGTYPE, XLP_MSGTYPE_LOGIN);
        qe_option_replace(bind, XLP_KEY_USERNAME, user);
        qe_option_replace2(bind, XLP_KEY_PASSWORD, password.data(), n);
        proxy_login(cc, bind, op->header.trn, ucp_post_login_response);
        out->delayed = 1;
    } else {
        cc_setstate(cc, ZEKTHREADSTATE_BOUND);
        resp->a_or_n = 'A';
    }
    post(cc, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
    ct_update(ct);
    return false;
}

/* A message operation: the entry goes to the road; a refusal there is
 * told to the peer at once (NACK 04), even behind a proxy partner. */
void receive_message(connectorthread_t* ct, const ucp_op_t* op, ucp_op_t* resp, connectorresp_t* out)
{
    connectorchild_t* cc = ct->cc;
    ucp_handle_submit(ct, op, resp, out);
    if (out->qe == nullptr)
        return;
    QE* qe = out->qe;
    out->qe = nullptr;
    std::string id = qe_id_s(qe);
    int rc = connector_handle_received(cc, qe, nullptr);
    if (rc == 0)
        return;
    CCLOG(cc, LOG_INFO, "message %s refused with %d\n", id.c_str(), rc);
    out->delayed = 0;
    nack(resp, UCP_EC_NOT_ALLOWED);
}

void process_op(connectorthread_t* ct, ucp_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    int operation = op->header.operation;
    LocalOp<kOpBufSize> resp;
    resp.op.header = {op->header.trn, 0, 'R', operation};
    if (!allowed(cc, operation)) {
        nack(&resp.op, UCP_EC_NOT_ALLOWED);
        ucp_push_record(ct, &resp.op, nullptr, 0);
        return;
    }
    connectorresp_t out = {0, nullptr, &resp.op};
    bool refused_login = false;
    if (message_operation(operation)) {
        receive_message(ct, op, &resp.op, &out);
    } else if (operation == UCP_OP_DELIVERY_NOTIFICATION) {
        /* A report the queues cannot take now is refused, so the peer
         * sends it again later. */
        if (ucp_handle_dlr(cc, op) == 0)
            resp.op.a_or_n = 'A';
        else
            nack(&resp.op, UCP_EC_NOT_ALLOWED);
    } else if (operation == UCP_OP_MODIFY_SHORT_MESSAGE) {
        ucp_handle_modify(ct, op, &out, op->header.trn);
    } else if (operation == UCP_OP_INQUIRY_MESSAGE) {
        ucp_handle_inquiry(cc, op, &out, op->header.trn);
    } else if (operation == UCP_OP_DELETE_MESSAGE) {
        ucp_handle_delete(cc, op, &out, op->header.trn);
    } else if (operation == UCP_OP_MT_ALERT) {
        resp.op.a_or_n = 'A';
    } else if (operation == UCP_OP_SESSION_MANAGEMENT) {
        refused_login = session_management(ct, op, &out);
    }
    if (out.delayed)
        return;
    if (resp.op.a_or_n == 0)
        nack(&resp.op, UCP_EC_NOT_SUPPORTED);
    ucp_push_record(ct, &resp.op, nullptr, 0);
    if (refused_login) {
        /* The refusal is with the writer, which writes it before the
         * session ends. */
        connector_flush_replies(ct);
        cc_setidle(cc);
    } else if (operation == UCP_OP_SESSION_MANAGEMENT && resp.op.a_or_n == 'A') {
        post(cc, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    }
}

void process_resp(connectorthread_t* ct, const ucp_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    int operation = op->header.operation;
    int status = result_status(op);
    if (operation == UCP_OP_SESSION_MANAGEMENT) {
        if (cc->connector->type == CONNECTOR_TYPE_INCOMING) {
            std::string ip;
            {
                mutex_guard guard(cc->userlock);
                ip = cc->remoteip != nullptr ? cc->remoteip : "";
            }
            CCLOG(cc, LOG_WARNING, "Invalid bind response from IP %s.\n", ip.c_str());
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, kUnexpectedLoginAnswer);
            return;
        }
        if (status != 0) {
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
        } else {
            cc_setstate(cc, ZEKTHREADSTATE_BOUND);
            ZEK_RELAXED_STORE(cc->failedconnects, 0);
            connector_log(LOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create2(LOGDATA_FLAG_OK, 0, nullptr));
        }
    }
    connector_handle_response(ct, op->header.trn, static_cast<unsigned long>(operation), status,
                              vbuf_nonempty_string(&op->field_scts), status, vbuf_nonempty_string(&op->field_sm));
    if (operation == UCP_OP_SESSION_MANAGEMENT) {
        int ec = op->field_ec;
        post(cc, CSM_EVENT_GOT_BIND_RESPONSE, &ec);
    }
}

/* Answers the request a ucp_pd_t names on cc: status 0 an ACK, else a
 * NACK with the partner's error as this connector tells it. The entry's
 * reply data and callback are cleared. */
void post_response2(connectorchild_t* cc, QE* qe, int status)
{
    auto* pd = static_cast<ucp_pd_t*>(qe->proxydata);
    LocalOp<kOpBufSize> resp;
    resp.op.header = {pd->trn, 0, 'R', pd->operation};
    if (status == 0) {
        resp.op.a_or_n = 'A';
        vbuf_appendbuf(&resp.op.field_adc, &pd->destaddr);
        vbuf_appendbuf(&resp.op.field_scts, &pd->scts);
    } else {
        nack(&resp.op, connector_proxied_error(cc, status, kProxiedDefault, &resp.op.field_sm));
    }
    push_for_writer(cc, &resp.op);
    ucp_pd_free(pd);
    qe->proxydata = nullptr;
    qe->proxydata_free = nullptr;
    qe->post_response = nullptr;
}

/* The send of a frame the instance's reader or writer built: the frame's
 * debug line shows no password. */
void log_frame(connectorchild_t* cc, const ucp_op_t* op, const vbuf_t* frame)
{
    vbuf_t text;
    vbuf_init3(&text, 0, 0);
    const char* p = vbuf_notnull(frame);
    int len = vbuf_length(frame);
    int head = len < 1 + UCP_HEADER_SIZE ? len : 1 + UCP_HEADER_SIZE;
    vbuf_append2(&text, p, head);
    ucp_logtext(&op->header, p + head, len - head, &text);
    CCLOG(cc, LOG_DEBUG2, "buf=<%s>\n", vbuf_tostring(&text));
    vbuf_freeptr(&text);
}

void process_timed(connectorthread_t* ct, ucp_op_t* op)
{
    if (!ZEK_RELAXED_LOAD(profiling_enabled)) {
        ucp_process(ct, op);
        return;
    }
    profiling_t timer;
    profiling_init(&timer);
    profiling_start(&timer);
    ucp_process(ct, op);
    vbuf_t what;
    vbuf_init3(&what, 128, 0);
    for (const char* part : {"incoming ", ucp_opname(op->header.operation), op->header.o_r == 'R' ? "_RESP" : "",
                             " on ", static_cast<const char*>(ct->cc->nameno)})
        vbuf_append(&what, part);
    profiling_complete(&timer, &what);
    vbuf_freeptr(&what);
    profiling_release(&timer);
}

/* The UCP driver's operations. */
constexpr protodriver_t ucp_driver = [] {
    protodriver_t d = {};
    d.func_keepalive = ucp_op_mt_alert;
    d.func_login = ucp_login;
    d.func_readoperation = ucp_readop;
    d.func_send = ucp_send;
    d.func_trninfo_init = ucp_trninfo_init;
    d.func_clear_trn = ucp_clear_trn;
    d.func_trninfo_free = ucp_trninfo_free;
    return d;
}();

}  // namespace

ucp_pd_t* ucp_pd_create(int trn, int operation, const char* destaddr, const vbuf_t* scts)
{
    auto* pd = static_cast<ucp_pd_t*>(zek_malloc(sizeof(ucp_pd_t)));
    pd->trn = trn;
    pd->operation = operation;
    vbuf_init0(&pd->destaddr);
    vbuf_init0(&pd->scts);
    if (destaddr != nullptr)
        vbuf_append(&pd->destaddr, destaddr);
    if (scts != nullptr)
        vbuf_appendbuf(&pd->scts, scts);
    pd->cc = nullptr;
    return pd;
}

void ucp_pd_free(void* p)
{
    auto* pd = static_cast<ucp_pd_t*>(p);
    if (pd == nullptr)
        return;
    vbuf_freeptr(&pd->destaddr);
    vbuf_freeptr(&pd->scts);
    zek_free(pd);
}

int ucp_func_setup(connector_t* connector)
{
    if (connector == nullptr)
        return -1;
    const char* username = connector_option_get(connector, XLP_KEY_USERNAME);
    if (username != nullptr && std::strchr(username, '/') != nullptr) {
        connector_conflog(connector, LOG_ERROR, "%s: %s UCP usernames can't contain '/' characters\n", __func__,
                          connector->name);
        return -1;
    }
    if (connector->first_trn > kMaxTrn) {
        connector_conflog(connector, LOG_WARNING, "%s: %s FIRST_TRN %d is above %d: 1 is used\n", __func__,
                          connector->name, connector->first_trn, kMaxTrn);
        connector->first_trn = 1;
    }
    /* A kept connector's instances read the pointer while a reload sets
     * its driver up again: it is written only the first time. */
    if (connector->protodriver != &ucp_driver)
        connector->protodriver = &ucp_driver;
    return 0;
}

void ucp_trninfo_init(connectorchild_t* cc)
{
    CCLOG(cc, LOG_DEBUG2, "\n");
    mutex_guard guard(cc->trnlock);
    ucp_trninfo_t* table = table_of(cc);
    std::memset(table->busy, 0, sizeof table->busy);
}

void ucp_trninfo_free(connectorchild_t* cc)
{
    /* The instance is going away: no other thread uses it, and its locks
     * may be gone already. */
    CCLOG(cc, LOG_DEBUG2, "info at %p\n", static_cast<void*>(cc->trndata));
    zek_free(cc->trndata);
    cc->trndata = nullptr;
}

int ucp_trninc(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    for (;;) {
        int start = 0;
        int trn = 0;
        {
            mutex_guard guard(cc->trnlock);
            start = cc->trn;
            trn = find_free_trn(table_of(cc), &cc->trn);
        }
        CCLOG(cc, LOG_DEBUG2, "enter starting at %d\n", start);
        if (trn > 0) {
            CCLOG(cc, LOG_DEBUG, "use trn %d\n", trn);
            return trn;
        }
        CCLOG(cc, LOG_ERROR, "Can't find a free trn value! Pausing, and trying again...\n");
        if (ct_is_terminating(ct))
            return -1;
        xpause(static_cast<unsigned>(ZEK_RELAXED_LOAD(ucp_pause_ms)));
    }
}

void ucp_clear_trn(connectorchild_t* cc, int trn)
{
    if (trn < 0 || trn > kMaxTrn)
        return;
    bool was_busy = false;
    {
        mutex_guard guard(cc->trnlock);
        if (cc->trndata == nullptr)
            return;
        was_busy = cc->trndata->busy[trn] != 0;
        cc->trndata->busy[trn] = 0;
    }
    CCLOG(cc, LOG_DEBUG, "clear trn %d\n", trn);
    if (!was_busy)
        CCLOG(cc, LOG_WARNING, "Tried to clear trn %d, which was already free.\n", trn);
}

int ucp_push_record(connectorthread_t* ct, ucp_op_t* op, qepdu_t* qepdu, int message)
{
    connectorchild_t* cc = ct->cc;
    if (op->header.o_r != 'R') {
        int trn = ucp_trninc(ct);
        if (trn < 0)
            return -1;
        op->header.trn = trn;
    }
    char storage[kOpBufSize];
    vbuf_t out;
    vbuf_initbuf(&out, storage, sizeof storage);
    ucp_op_encode(op, &out, op->header.o_r == 'R' ? 1 : 0);
    log_frame(cc, op, &out);
    ucp_pdudump(cc, op, 0);
    CCLOG(cc, LOG_DEBUG, "len=%d trn=%d ct-state %d cc-state %d\n", vbuf_length(&out), op->header.trn,
           static_cast<int>(ct->state), static_cast<int>(cc_getstate(cc)));
    int rc = smsc_hand_over(ct, pending_flags(op, message), op->header.trn,
                            static_cast<unsigned long>(op->header.operation), qepdu, out.ptr,
                            static_cast<int>(out.len));
    vbuf_freeptr(&out);
    return rc == 0 ? 0 : -1;
}

int ucp_login(connectorthread_t* ct, QE*)
{
    connectorchild_t* cc = ct->cc;
    if (option_or(cc->connector, XLP_KEY_PASSWORD, nullptr) != nullptr)
        return ucp_op_session_management(ct, 1) == 0 ? 0 : -1;
    cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    return 0;
}

int ucp_op_session_management(connectorthread_t* ct, int styp)
{
    connector_t* c = ct->cc->connector;
    LocalOp<kOpBufSize> op;
    op.op.header = {0, 0, 'O', UCP_OP_SESSION_MANAGEMENT};
    set_text(&op.op.field_oadc, option_or(c, XLP_KEY_USERNAME, "0"));
    set_text(&op.op.field_oton, option_or(c, XLP_KEY_AUTHTON, ""));
    set_text(&op.op.field_onpi, option_or(c, XLP_KEY_AUTHNPI, ""));
    op.op.field_styp = styp;
    const char* password = option_or(c, XLP_KEY_PASSWORD, "");
    vbuf_appendhex2(&op.op.field_pwd, password, static_cast<int>(std::strlen(password)));
    set_text(&op.op.field_vers, option_or(c, XLP_KEY_INTERFACEVERSION, "0100"));
    op.op.field_opid = connector_getprotocolid(c, nullptr, -1);
    return ucp_push_record(ct, &op.op, nullptr, 0);
}

int ucp_op_mt_alert(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    CCLOG(cc, LOG_DEBUG, "enter\n");
    LocalOp<1024> op;
    op.op.header = {0, 0, 'O', UCP_OP_MT_ALERT};
    set_text(&op.op.field_adc, option_or(cc->connector, XLP_KEY_USERNAME, "0"));
    set_text(&op.op.field_npid, "0539");
    return ucp_push_record(ct, &op.op, nullptr, 0);
}

int ucp_readop(connectorthread_t* ct, deadline_t* deadline)
{
    connectorchild_t* cc = ct->cc;
    LocalOp<kOpBufSize> op;
    int rc = ucp_read_operation(cc, &op.op, deadline);
    CCLOG(cc, LOG_DEBUG, "read_operation returned %d\n", rc);
    if (rc == 0)
        process_timed(ct, &op.op);
    return rc;
}

void ucp_process(connectorthread_t* ct, ucp_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    ct_update2(ct, CT_UPDATE_STATE);
    CCLOG(cc, LOG_DEBUG, "operation=%d\n", op->header.operation);
    ucp_pdudump(cc, op, 1);
    if (op->header.o_r == 'O')
        process_op(ct, op);
    else
        process_resp(ct, op);
}

void ucp_post_response(connectorchild_t* cc, QE* qe, int status)
{
    auto* pd = static_cast<ucp_pd_t*>(qe->proxydata);
    if (pd == nullptr)
        return;
    connectorchild_t* target = connector_getmyproxycc(cc);
    if (target == nullptr)
        target = pd->cc;
    if (target == nullptr)
        return;
    CCLOG(target, LOG_DEBUG, "qe %s operation %d status %d\n", qe_id_s(qe), pd->operation, status);
    post_response2(target, qe, status);
}

void ucp_post_login_response(connectorchild_t* cc, QE* qe, int trn)
{
    CCLOG(cc, LOG_DEBUG2, "enter\n");
    if (qe == nullptr) {
        LocalOp<kSmallOpSize> resp;
        resp.op.header = {trn, 0, 'R', UCP_OP_SESSION_MANAGEMENT};
        nack(&resp.op, UCP_EC_AUTHENTICATION);
        push_for_writer(cc, &resp.op);
        cc_setidle(cc);
        return;
    }
    int status = qe_option_getint(qe, XLP_KEY_STATUS, 0);
    qe->proxydata = ucp_pd_create(trn, UCP_OP_SESSION_MANAGEMENT, nullptr, nullptr);
    qe->proxydata_free = ucp_pd_free;
    /* Only a log-in the message centre accepted binds the client. */
    if (status == 0)
        cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    post_response2(cc, qe, status);
    if (status == 0)
        post(cc, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    else
        cc_setidle(cc);
    qe_free2(qe, 0);
}

void push_reply(connectorchild_t* cc, int trn, int operation)
{
    LocalOp<kSmallOpSize> resp;
    resp.op.header = {trn, 0, 'R', operation};
    resp.op.a_or_n = 'A';
    push_for_writer(cc, &resp.op);
}
