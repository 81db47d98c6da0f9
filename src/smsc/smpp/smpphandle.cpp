#include "smsc/smpp/smpphandle.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/encode.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/ccsession.h"
#include "connector/connectorconnect.h"
#include "connector/connectorentry.h"
#include "connector/connectorflags.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"
#include "connector/csm.h"
#include "model/qeutil.h"
#include "model/xlpkeys.h"
#include "road/road.h"
#include "road/roadaccept.h"
#include "road/roadaddressrules.h"
#include "road/roadaftersend.h"
#include "road/roaddlr.h"
#include "road/roadproxytype.h"
#include "road/roadreceive.h"
#include "road/roadsplit.h"
#include "road/roadtext.h"
#include "routing/accesstype.h"
#include "smsc/gsm.h"
#include "smsc/mergein.h"
#include "smsc/smpp/smppbind.h"
#include "smsc/smpp/smppdlr.h"
#include "smsc/smpp/smppmsg.h"
#include "smsc/smpp/smpppush.h"
#include "smsc/smpp/smppquery.h"
#include "smsc/smpp/smppraw.h"
#include "smsc/smpp/smppreceipts.h"
#include "smsc/smpp/smppreceive.h"

/* The session. */

namespace {

/* A response that carries the message centre's id of a message. */
bool answers_message(unsigned int command_id)
{
    return command_id == SMPP_SUBMIT_SM_RESP || command_id == SMPP_DELIVER_SM_RESP ||
           command_id == SMPP_DATA_SM_RESP;
}

void connect_error(connectorchild_t* cc, int code)
{
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, code);
}

/* The status do_login gives when the answer comes later. */
constexpr int kStatusDelayed = -1;

/* A client session the bind proxy linked to message-centre sessions,
 * passing messages or raw PDUs: its bind and unbind go through them. */
bool proxied_client(connectorchild_t* cc)
{
    return cc->connector->type == CONNECTOR_TYPE_INCOMING && cc_getproxystate(cc) == PROXY_CONNECTED;
}

/* Whether the client's bind was passed on already in this session. */
bool bind_passed(connectorchild_t* cc)
{
    mutex_guard guard(cc->proxyinfo->lock);
    return cc->proxyinfo->login_qe != nullptr;
}

/* A proxied client's bind goes on to the message centre with the
 * client's credentials; its answer comes back through
 * smpp_post_login_response. The entry carries the password, so it is
 * never stored or logged (the bind proxy queues it so). */
int pass_bind(connectorchild_t* cc, const smpp_op_t* op)
{
    if (bind_passed(cc)) {
        CCLOG(cc, LOG_WARNING, "bind on a session whose bind went on already refused\n");
        return SMPP_STATUS_ALYBND;
    }
    /* The local login counted the session bound; it is bound only once
     * the message centre accepted. */
    cc_setstate(cc, ZEKTHREADSTATE_CONNECTED);
    cc_setbindtype(cc, smpp_bindtype_of(op->header.command_id));
    QE* bind = connector_createqe(cc);
    qe_option_replaceint(bind, QE_KEY_MSGTYPE, XLP_MSGTYPE_LOGIN);
    if (const char* user = vbuf_nonempty_string(&op->system_id))
        qe_option_replace(bind, XLP_KEY_USERNAME, user);
    /* A raw-passing centre session binds with its own credentials: the
     * client's password goes no further. */
    const char* password = vbuf_nonempty_string(&op->password);
    if (password != nullptr && (cc_getproxyflags(cc) & PROXY_FLAG_RAW) == 0)
        qe_option_replace(bind, XLP_KEY_PASSWORD, password);
    CCLOG(cc, LOG_DEBUG, "passing bind trn %d to the message centre\n", op->header.trn);
    proxy_login(cc, bind, op->header.trn, smpp_post_login_response);
    smsc_post(cc, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
    return kStatusDelayed;
}

/* A proxied client's unbind: its message-centre sessions unbind, and the
 * client is answered when the last has gone (smpp_post_unbind_response).
 * False when none is left to wait for: the client is answered now. */
bool pass_unbind(connectorchild_t* cc, const smpp_op_t* op)
{
    proxy_logout(cc, nullptr, op->header.trn, smpp_post_unbind_response);
    if (proxy_release_partners(cc) > 0)
        return true;
    return proxy_take_logout_response(cc) == 0;
}

/* Incoming bind: the status of the answer. */
int do_login(connectorchild_t* cc, const smpp_op_t* op)
{
    connector_t* c = cc->connector;
    if (cc_getstate(cc) == ZEKTHREADSTATE_BOUND) {
        CCLOG(cc, LOG_WARNING, "bind on a bound session refused\n");
        return SMPP_STATUS_ALYBND;
    }
    cc->interfaceversion = smpp_interfaceversion_from_wire(op->interface_version);
    CCLOG(cc, LOG_DEBUG, "bind version %d\n", cc->interfaceversion);
    bool capped = (connector_getflags(c, CONNECTOR_FLAGWORD_INTERFACEVERSION_SET) &
                   CONNECTOR_FLAGBIT_INTERFACEVERSION_SET) != 0;
    if (capped && c->interfaceversion > 0 && c->interfaceversion < cc->interfaceversion) {
        CCLOG(cc, LOG_INFO, "client connected with interfaceversion %d, maximum %d is allowed\n",
                cc->interfaceversion, c->interfaceversion);
        return SMPP_STATUS_BINDFAIL;
    }
    /* A raw-passing connector without users leaves the decision to the
     * message centre, which its own session binds to. */
    if ((cc_getproxyflags(cc) & PROXY_FLAG_RAW) != 0 && cc->connector->auh == nullptr)
        connector_set_username(cc, vbuf_nonempty_string(&op->system_id));
    else if (accessuser_login2(cc, vbuf_nonempty_string(&op->system_id), vbuf_nonempty_string(&op->password), nullptr,
                               ACCESS_LOGIN_FLAG_UNBOUND, nullptr) != ACCESS_OK)
        return SMPP_STATUS_INVPASWD;
    if (proxied_client(cc))
        return pass_bind(cc, op);
    /* The session becomes bound, with the bind's type, in one step once
     * this answer is handed to the writer (finish): until then the
     * writer takes nothing for it. */
    return SMPP_STATUS_OK;
}

/* Takes the entry a proxying instance holds as current and tells the
 * bind proxy the message centre's answer. */
void proxy_bind_result(connectorchild_t* cc, int status)
{
    QE* current;
    {
        mutex_guard guard(cc->queuelock);
        CCLOG(cc, LOG_DEBUG, "logged in, cc->qe at %p proxy_state %d\n", static_cast<void*>(cc->qe),
                cc_getproxystate(cc));
        current = cc->qe;
        cc->qe = nullptr;
    }
    if (current != nullptr) {
        connector_queue_delete(cc, current);
        qe_free(current);
    }
    QE* reply = qe_create();
    qe_option_addint(reply, XLP_KEY_STATUS, status);
    cc_clearproxyflag(cc, PROXY_FLAG_WAIT_BIND);
    proxy_login_reply(cc, reply, smpp_bind_status_fatal(status));
}

/* A bind response on the gateway's own bind: the event the machine
 * hears. */
csm_event_t bind_response(connectorchild_t* cc, const smpp_op_t* op)
{
    int status = op->header.command_status;
    if (cc->connector->type == CONNECTOR_TYPE_INCOMING) {
        smsc_refuse_login_answer(cc, ACCESS_BAD_LOGIN);
        return CSM_EVENT_NONE;
    }
    bool proxying = cc_getproxystate(cc) != PROXY_FREE;
    if (status != SMPP_STATUS_OK) {
        if (proxying) {
            cc_setreaderstate(cc, ZEKTHREADSTATE_IDLE);
            cc_setidle(cc);
        } else {
            connect_error(cc, status);
        }
    } else {
        smpp_bind(cc, op->header.command_id);
        const char* system_id = vbuf_nonempty_string(&op->system_id);
        if (system_id != nullptr) {
            mutex_guard guard(cc->userlock);
            zek_free(cc->systemid);
            cc->systemid = xstrdup(system_id);
        }
        connector_log(LOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create2(LOGDATA_FLAG_OK, 0, system_id));
        ZEK_RELAXED_STORE(cc->failedconnects, 0);
    }
    if (proxying)
        proxy_bind_result(cc, status);
    cc->reason = status;
    return CSM_EVENT_GOT_BIND_RESPONSE;
}

bool bound(connectorchild_t* cc) { return cc_getstate(cc) == ZEKTHREADSTATE_BOUND; }

int handle_bind(connectorthread_t* ct, smpp_exchange_t* x)
{
    connectorchild_t* cc = ct->cc;
    int& status = x->resp->header.command_status;
    status = do_login(cc, x->op);
    if (status == kStatusDelayed) {
        status = SMPP_STATUS_OK;
        x->respond = 0;
        return 0;
    }
    smpp_build_login_resp(cc, x->resp);
    if (status == SMPP_STATUS_OK) {
        x->bind = 1;
        x->event = CSM_EVENT_BIND_RESPONSE_SENT;
    }
    return 0;
}

int handle_query_sm(connectorthread_t* ct, smpp_exchange_t* x)
{
    x->resp->header.command_status = bound(ct->cc) ? smpp_handle_query(ct, x->op, x->resp) : SMPP_STATUS_INVBNDSTS;
    return 0;
}

int handle_cancel_sm(connectorthread_t* ct, smpp_exchange_t* x)
{
    x->resp->header.command_status = bound(ct->cc) ? smpp_handle_cancel(ct, x->op) : SMPP_STATUS_INVBNDSTS;
    return 0;
}

int handle_replace_sm(connectorthread_t* ct, smpp_exchange_t* x)
{
    x->resp->header.command_status = bound(ct->cc) ? smpp_handle_replace(ct, x->op) : SMPP_STATUS_INVBNDSTS;
    return 0;
}

/* submit_sm, deliver_sm and data_sm; a receipt may go to the receipt
 * worker, and a message behind a proxy partner is answered later. */
int handle_message(connectorthread_t* ct, smpp_exchange_t* x)
{
    if (smpp_can_receive(ct) == 0)
        x->resp->header.command_status = SMPP_STATUS_INVBNDSTS;
    else if (smpp_receipts_take(ct, x->op) != 0 || smpp_receive_message(ct, x->op, x->resp, smpp_post_response) != 0)
        x->respond = 0;
    return 0;
}

int handle_alert_notification(connectorthread_t*, smpp_exchange_t* x)
{
    x->respond = 0;
    return 0;
}

int handle_unbind(connectorthread_t* ct, smpp_exchange_t* x)
{
    connectorchild_t* cc = ct->cc;
    connector_log(LOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_FLAG_OK, 0));
    if (proxied_client(cc) && pass_unbind(cc, x->op))
        x->respond = 0;
    x->event = CSM_EVENT_GOT_UNBIND_REQUEST;
    return 0;
}

int handle_enquire_link(connectorthread_t* ct, smpp_exchange_t* x)
{
    x->resp->header.command_status = bound(ct->cc) ? SMPP_STATUS_OK : SMPP_STATUS_INVBNDSTS;
    return 0;
}

/* The bind is an outstanding request of the window like any other: its
 * answer ends it. */
int handle_bind_resp(connectorthread_t* ct, smpp_exchange_t* x)
{
    x->respond = 0;
    x->event = bind_response(ct->cc, x->op);
    smpp_hand_response(ct, x->op, x->op->header.command_status);
    return 0;
}

int handle_unbind_resp(connectorthread_t* ct, smpp_exchange_t* x)
{
    const smpp_op_t* op = x->op;
    x->respond = 0;
    x->event = CSM_EVENT_GOT_UNBIND_RESPONSE;
    connectorchild_t* cc = ct->cc;
    cc_setreaderstate(cc, ZEKTHREADSTATE_IDLE);
    cc_setstate(cc, ZEKTHREADSTATE_CONNECTED);
    cc_setflags(cc, CC_FLAG_ABORT);
    smpp_hand_response(ct, op, op->header.command_status);
    return 0;
}

/* Another request is not served (generic_nack); another response goes
 * to the framework, a message's id in decimal where the connector wants
 * it so. */
int handle_other(connectorthread_t* ct, smpp_exchange_t* x)
{
    smpp_op_t* op = x->op;
    if (smpp_is_request(op->header.command_id)) {
        x->resp->header.command_id = SMPP_GENERIC_NACK;
        x->resp->header.command_status = SMPP_STATUS_INVCMDID;
        return 0;
    }
    x->respond = 0;
    if (answers_message(op->header.command_id) &&
        (ct->connector_flags[CONNECTOR_FLAGWORD_HEXID] & CONNECTOR_FLAGBIT_HEXID) != 0)
        smpp_hex_to_decimal(ct->cc->nameno, &op->messageid);
    smpp_hand_response(ct, op,
                       op->header.command_id == SMPP_QUERY_SM_RESP ? smpp_query_response_status(op)
                                                                   : op->header.command_status);
    return 0;
}

long operation_of(const void* exchange)
{
    return static_cast<long>(static_cast<const smpp_exchange_t*>(exchange)->op->header.command_id);
}

/* A request while a proxy session shuts down is dropped; a raw-passing
 * session hands on what it does not handle itself; the rest gets an
 * answer of its own command and number. */
int received(connectorthread_t* ct, void* exchange)
{
    auto* x = static_cast<smpp_exchange_t*>(exchange);
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    smpp_op_t* op = x->op;
    ct_update2(ct, CT_UPDATE_STATE);
    int proxyflags = cc_getproxyflags(cc);
    CCLOG(cc, LOG_DEBUG, "%s cmd=0x%08lx trn=%d status=%d proxy state %d proxyinfo flags 0x%02x\n",
          smpp_opname(op->header.command_id), static_cast<unsigned long>(op->header.command_id), op->header.trn,
          op->header.command_status, ct->proxy_state, proxyflags);
    smpp_pdudump(cc, &op->header, op, 1);
    if (smpp_is_request(op->header.command_id) &&
        (proxyflags & (SMPP_PROXY_FLAG_LOGGEDOUT | SMPP_PROXY_FLAG_DISCONNECTING))) {
        CCLOG(cc, LOG_DEBUG, "proxy shutting down, skipping this\n");
        x->settled = 1;
        x->rc = -1;
        return 1;
    }
    if (proxyflags & PROXY_FLAG_RAW) {
        int rc = smpp_process_raw(ct, op);
        if (rc != SMPP_RAW_LOCAL) {
            x->settled = 1;
            x->rc = rc;
            return 1;
        }
    }
    smpp_init_response(op, x->resp, SMPP_STATUS_OK);
    if (c->esmclass_clearmask != 0 && op->esm_class >= 0)
        op->esm_class &= ~c->esmclass_clearmask;
    /* Marked before the answer goes out, so no new request follows it. */
    if (op->header.command_id == SMPP_UNBIND)
        ZEK_RELAXED_STORE(cc->unbindreceived, op->header.trn);
    /* The answers to the receipts read before an unbind go out before
     * the session ends. */
    if (op->header.command_id == SMPP_UNBIND || op->header.command_id == SMPP_UNBIND_RESP)
        smpp_receipts_drain(cc);
    /* A receipt's record may go to the receipt worker: what is needed
     * after the handler is kept from before. */
    x->header = op->header;
    return 0;
}

int finish(connectorthread_t* ct, void* exchange, int)
{
    auto* x = static_cast<smpp_exchange_t*>(exchange);
    connectorchild_t* cc = ct->cc;
    if (x->settled)
        return x->rc;
    int rc = x->respond ? smpp_push_record(ct, x->resp, nullptr) : 0;
    /* A bound session may be given messages at once by other threads: its
     * bind's answer is with the writer first, which writes answers before
     * requests, so the client reads it before any deliver_sm. */
    if (x->bind) {
        connector_flush_replies(ct);
        smpp_bind(cc, x->header.command_id);
        smsc_post(cc, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
    }
    /* A refused login's session is not bound, so its answer is with the
     * writer already, which writes it before the session ends. */
    if (smpp_bindtype_of(x->header.command_id) != BINDTYPE_INVALID && smpp_is_request(x->header.command_id) &&
        x->resp->header.command_status == SMPP_STATUS_INVPASWD)
        cc_setidle(cc);
    int status = x->header.command_status;
    smsc_post(cc, x->event, &status);
    return rc;
}

void profile_text(const void* exchange, vbuf_t* what)
{
    unsigned int command_id = static_cast<const smpp_exchange_t*>(exchange)->op->header.command_id;
    char id[16];
    std::snprintf(id, sizeof id, "0x%08lx", static_cast<unsigned long>(command_id));
    for (const char* part : {"incoming ", smpp_opname(command_id), " (", static_cast<const char*>(id), ")"})
        vbuf_append(what, part);
}

constexpr smsc_row_t kRows[] = {
    {SMPP_BIND_RECEIVER, smsc_on<handle_bind>, "bind_receiver"},
    {SMPP_BIND_TRANSMITTER, smsc_on<handle_bind>, "bind_transmitter"},
    {SMPP_BIND_TRANSCEIVER, smsc_on<handle_bind>, "bind_transceiver"},
    {SMPP_QUERY_SM, smsc_on<handle_query_sm>, "query_sm"},
    {SMPP_CANCEL_SM, smsc_on<handle_cancel_sm>, "cancel_sm"},
    {SMPP_REPLACE_SM, smsc_on<handle_replace_sm>, "replace_sm"},
    {SMPP_SUBMIT_SM, smsc_on<handle_message>, "submit_sm"},
    {SMPP_DELIVER_SM, smsc_on<handle_message>, "deliver_sm"},
    {SMPP_DATA_SM, smsc_on<handle_message>, "data_sm"},
    {SMPP_ALERT_NOTIFICATION, smsc_on<handle_alert_notification>, "alert_notification"},
    {SMPP_UNBIND, smsc_on<handle_unbind>, "unbind"},
    {SMPP_ENQUIRE_LINK, smsc_on<handle_enquire_link>, "enquire_link"},
    {SMPP_BIND_RECEIVER_RESP, smsc_on<handle_bind_resp>, "bind_receiver_resp"},
    {SMPP_BIND_TRANSMITTER_RESP, smsc_on<handle_bind_resp>, "bind_transmitter_resp"},
    {SMPP_BIND_TRANSCEIVER_RESP, smsc_on<handle_bind_resp>, "bind_transceiver_resp"},
    {SMPP_UNBIND_RESP, smsc_on<handle_unbind_resp>, "unbind_resp"},
};
constexpr smsc_row_t kOther = {-1, smsc_on<handle_other>, "other"};

}  // namespace

/* The read slot reads itself (smpp_readop), as it answers a frame that
 * does not parse before any dispatch. */
const smsc_session_t smpp_session = {
    nullptr, operation_of, received, finish, profile_text, kRows, &kOther,
};

int smpp_process(connectorthread_t* ct, smpp_op_t* op)
{
    smpp_exchange exchange(op);
    return smsc_dispatch(ct, &smpp_session, &exchange.x);
}

void smpp_hand_response(connectorthread_t* ct, const smpp_op_t* op, int status2)
{
    connector_handle_response(ct, op->header.trn, op->header.command_id & ~SMPP_RESPONSE_BIT,
                         op->header.command_status, vbuf_nonempty_string(&op->messageid), status2, nullptr);
}
