#include "smsc/smpp/smppsession.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/profiling.h"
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
#include "routing/accesstype.h"
#include "smsc/smpp/smppdlr.h"
#include "smsc/smpp/smppmsg.h"
#include "smsc/smpp/smppquery.h"
#include "smsc/smpp/smppraw.h"
#include "smsc/smpp/smppreceipts.h"
#include "smsc/smscio.h"
#include "store/seqno.h"

namespace {

/* Room of a record built for sending, and of one for binds and responses,
 * which are small. */
constexpr int kOpBufSize = 4096;
constexpr int kSmallOpSize = 1024;
/* The first interface version with bind_transceiver. */
constexpr int kFirstVersionWithTransceiver = 34;

/* A record over stack storage, cleared when it goes out of scope. */
template <int Size>
struct LocalOp {
    char buf[Size];
    smpp_op_t op;
    LocalOp() { smpp_op_init(&op, buf, Size); }
    ~LocalOp() { smpp_op_clear(&op); }
    LocalOp(const LocalOp&) = delete;
    LocalOp& operator=(const LocalOp&) = delete;
};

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

bool is_request(unsigned int command_id) { return (command_id & SMPP_RESPONSE_BIT) == 0; }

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

/* A response that carries the message centre's id of a message. */
bool answers_message(unsigned int command_id)
{
    return command_id == SMPP_SUBMIT_SM_RESP || command_id == SMPP_DELIVER_SM_RESP ||
           command_id == SMPP_DATA_SM_RESP;
}

/* The bind type a bind command states; invalid for any other. */
bindtype_t bindtype_of(unsigned int command_id)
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

const char* text_or_null(const vbuf_t* text) { return vbuf_nonempty_string(text); }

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

/* The instance's state machine hears of the event (with arg); an instance
 * without one ignores it. */
void post(connectorchild_t* cc, csm_event_t event, void* arg)
{
    if (event != CSM_EVENT_NONE)
        csm_handle_event(cc->csm, event, arg);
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
    else if (is_request(command_id) || command_status == SMPP_STATUS_OK)
        flags |= OP_FLAG_ACTIVITY;
    if (proxyflags & PROXY_FLAG_RAW)
        flags |= OP_FLAG_FINAL;
    else if (is_request(command_id))
        flags |= OP_FLAG_REQUEST;
    return flags;
}

void handle_response(connectorthread_t* ct, const smpp_op_t* op, int status2)
{
    connector_handle_response(ct, op->header.trn, op->header.command_id & ~SMPP_RESPONSE_BIT,
                              op->header.command_status, text_or_null(&op->messageid), status2, nullptr);
}

void connect_error(connectorchild_t* cc, int code)
{
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, code);
}

bool is_proxying(connectorchild_t* cc) { return cc_getproxystate(cc) != PROXY_FREE; }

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
    cc_setbindtype(cc, bindtype_of(op->header.command_id));
    QE* bind = connector_createqe(cc);
    qe_option_replaceint(bind, QE_KEY_MSGTYPE, XLP_MSGTYPE_LOGIN);
    if (const char* user = text_or_null(&op->system_id))
        qe_option_replace(bind, XLP_KEY_USERNAME, user);
    /* A raw-passing centre session binds with its own credentials: the
     * client's password goes no further. */
    const char* password = text_or_null(&op->password);
    if (password != nullptr && (cc_getproxyflags(cc) & PROXY_FLAG_RAW) == 0)
        qe_option_replace(bind, XLP_KEY_PASSWORD, password);
    CCLOG(cc, LOG_DEBUG, "passing bind trn %d to the message centre\n", op->header.trn);
    proxy_login(cc, bind, op->header.trn, smpp_post_login_response);
    post(cc, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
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

/* Queues a response built on a thread other than the instance's writer. */
void push_for_writer(connectorchild_t* cc, smpp_op_t* op)
{
    connectorthread_t* view = connectorthread_create(cc);
    view->flags &= ~CT_FLAG_WRITER;
    ct_update2(view, CT_UPDATE_STATE);
    smpp_push_record(view, op, nullptr);
    connectorthread_free(view);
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
        connector_set_username(cc, text_or_null(&op->system_id));
    else if (accessuser_login(cc, text_or_null(&op->system_id), text_or_null(&op->password)) != ACCESS_OK)
        return SMPP_STATUS_INVPASWD;
    if (proxied_client(cc))
        return pass_bind(cc, op);
    /* The session becomes bound in smpp_process, once this answer is
     * handed to the writer. */
    return SMPP_STATUS_OK;
}

void build_login_respop(connectorchild_t* cc, smpp_op_t* resp)
{
    if (resp->header.command_status != SMPP_STATUS_OK)
        return;
    const char* system_id = connector_option_get(cc->connector, XLP_KEY_USERNAME);
    if (system_id != nullptr)
        set_text(&resp->system_id, system_id);
    resp->sc_interface_version = cc->interfaceversion > 33 ? 0x34 : 0x33;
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

/* A bind response on the gateway's own bind. */
csm_event_t handle_bind_response(connectorchild_t* cc, const smpp_op_t* op)
{
    int status = op->header.command_status;
    if (cc->connector->type == CONNECTOR_TYPE_INCOMING) {
        CCLOG(cc, LOG_WARNING, "Invalid bind response from IP %s.\n", remote_ip(cc).c_str());
        connect_error(cc, ACCESS_BAD_LOGIN);
        return CSM_EVENT_NONE;
    }
    bool proxying = is_proxying(cc);
    if (status != SMPP_STATUS_OK) {
        if (proxying) {
            cc_setreaderstate(cc, ZEKTHREADSTATE_IDLE);
            cc_setidle(cc);
        } else {
            connect_error(cc, status);
        }
    } else {
        smpp_bind(cc, op->header.command_id);
        const char* system_id = text_or_null(&op->system_id);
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

void handle_unbind_response(connectorthread_t* ct, const smpp_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    cc_setreaderstate(cc, ZEKTHREADSTATE_IDLE);
    cc_setstate(cc, ZEKTHREADSTATE_CONNECTED);
    cc_setflags(cc, CC_FLAG_ABORT);
    handle_response(ct, op, op->header.command_status);
}

bool bound(connectorchild_t* cc) { return cc_getstate(cc) == ZEKTHREADSTATE_BOUND; }

struct Dispatch {
    bool respond = true;             /* a response goes back */
    bool bind = false;               /* the session binds once the response is handed over */
    csm_event_t event = CSM_EVENT_NONE;
};

/* Acts on one received PDU by command; fills the response's header
 * status (and command, for a generic_nack). */
Dispatch dispatch(connectorthread_t* ct, smpp_op_t* op, smpp_op_t* resp)
{
    connectorchild_t* cc = ct->cc;
    Dispatch d;
    int& status = resp->header.command_status;
    switch (op->header.command_id) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER:
        status = do_login(cc, op);
        if (status == kStatusDelayed) {
            status = SMPP_STATUS_OK;
            d.respond = false;
            break;
        }
        build_login_respop(cc, resp);
        if (status == SMPP_STATUS_OK) {
            d.bind = true;
            d.event = CSM_EVENT_BIND_RESPONSE_SENT;
        }
        break;
    case SMPP_QUERY_SM:
        status = bound(cc) ? smpp_handle_query(ct, op, resp) : SMPP_STATUS_INVBNDSTS;
        break;
    case SMPP_CANCEL_SM:
        status = bound(cc) ? smpp_handle_cancel(ct, op) : SMPP_STATUS_INVBNDSTS;
        break;
    case SMPP_REPLACE_SM:
        status = bound(cc) ? smpp_handle_replace(ct, op) : SMPP_STATUS_INVBNDSTS;
        break;
    case SMPP_SUBMIT_SM:
    case SMPP_DELIVER_SM:
    case SMPP_DATA_SM:
        if (smpp_can_receive(ct) == 0)
            status = SMPP_STATUS_INVBNDSTS;
        else if (smpp_receipts_take(ct, op) != 0 || smpp_receive_message(ct, op, resp, smpp_post_response) != 0)
            d.respond = false;
        break;
    case SMPP_ALERT_NOTIFICATION:
        d.respond = false;
        break;
    case SMPP_UNBIND:
        connector_log(LOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_FLAG_OK, 0));
        if (proxied_client(cc) && pass_unbind(cc, op))
            d.respond = false;
        d.event = CSM_EVENT_GOT_UNBIND_REQUEST;
        break;
    case SMPP_ENQUIRE_LINK:
        status = bound(cc) ? SMPP_STATUS_OK : SMPP_STATUS_INVBNDSTS;
        break;
    case SMPP_BIND_RECEIVER_RESP:
    case SMPP_BIND_TRANSMITTER_RESP:
    case SMPP_BIND_TRANSCEIVER_RESP:
        d.respond = false;
        d.event = handle_bind_response(cc, op);
        /* The bind is an outstanding request of the window like any
         * other: its answer ends it. */
        handle_response(ct, op, op->header.command_status);
        break;
    case SMPP_UNBIND_RESP:
        d.respond = false;
        handle_unbind_response(ct, op);
        d.event = CSM_EVENT_GOT_UNBIND_RESPONSE;
        break;
    default:
        if (is_request(op->header.command_id)) {
            resp->header.command_id = SMPP_GENERIC_NACK;
            status = SMPP_STATUS_INVCMDID;
            break;
        }
        d.respond = false;
        if (answers_message(op->header.command_id) &&
            (ct->connector_flags[CONNECTOR_FLAGWORD_HEXID] & CONNECTOR_FLAGBIT_HEXID) != 0)
            smpp_hex_to_decimal(cc->nameno, &op->messageid);
        handle_response(ct, op,
                        op->header.command_id == SMPP_QUERY_SM_RESP ? smpp_query_response_status(op)
                                                                    : op->header.command_status);
        break;
    }
    return d;
}

void init_response(const smpp_op_t* request, smpp_op_t* resp, int status)
{
    resp->header.command_id = request->header.command_id | SMPP_RESPONSE_BIT;
    resp->header.trn = request->header.trn;
    resp->header.command_status = status;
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
    if (!is_request(op->header.command_id))
        return SMPP_READ_TIMEOUT;
    LocalOp<kSmallOpSize> resp;
    init_response(op, &resp.op, op->parse_status);
    return smpp_push_record(ct, &resp.op, nullptr);
}

/* Processes a PDU; with profiling on, the time it took is recorded. */
int process_timed(connectorthread_t* ct, smpp_op_t* op)
{
    if (!ZEK_RELAXED_LOAD(profiling_enabled))
        return smpp_process(ct, op);
    profiling_t timer;
    profiling_init(&timer);
    profiling_start(&timer);
    /* A receipt's record goes to the receipt worker during the call. */
    unsigned int command_id = op->header.command_id;
    int rc = smpp_process(ct, op);
    char id[16];
    std::snprintf(id, sizeof id, "0x%08lx", static_cast<unsigned long>(command_id));
    vbuf_t what;
    vbuf_init3(&what, 128, 0);
    for (const char* part : {"incoming ", smpp_opname(command_id), " (", static_cast<const char*>(id),
                             ") on ", static_cast<const char*>(ct->cc->nameno)})
        vbuf_append(&what, part);
    profiling_complete(&timer, &what);
    vbuf_freeptr(&what);
    profiling_release(&timer);
    return rc;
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

int smpp_func_setup(connector_t* connector)
{
    if (connector == nullptr)
        return -1;
    /* A kept connector's instances read the pointer while a reload sets
     * its driver up again: it is written only the first time. */
    if (connector->protodriver != &smpp_driver)
        connector->protodriver = &smpp_driver;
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
    std::optional<LocalOp<kOpBufSize>> local;
    smpp_op_t* op = receipts != nullptr ? smpp_receipts_record(receipts) : &local.emplace().op;
    int rc = smpp_read_operation(cc->FD, cc->nameno, cc->interfaceversion, op, deadline);
    switch (rc) {
    case SMPP_READ_OK:
        return process_timed(ct, op);
    case SMPP_READ_BADLENGTH:
        return framing_lost(cc, op);
    case SMPP_READ_BADBODY:
        return bad_body(ct, op);
    default:
        return rc;
    }
}

int smpp_process(connectorthread_t* ct, smpp_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    ct_update2(ct, CT_UPDATE_STATE);
    int proxyflags = cc_getproxyflags(cc);
    CCLOG(cc, LOG_DEBUG, "%s cmd=0x%08lx trn=%d status=%d proxy state %d proxyinfo flags 0x%02x\n",
            smpp_opname(op->header.command_id), static_cast<unsigned long>(op->header.command_id), op->header.trn,
            op->header.command_status, ct->proxy_state, proxyflags);
    smpp_pdudump2(cc, &op->header, op, 1, 0);
    if (is_request(op->header.command_id) &&
        (proxyflags & (SMPP_PROXY_FLAG_LOGGEDOUT | SMPP_PROXY_FLAG_DISCONNECTING))) {
        CCLOG(cc, LOG_DEBUG, "proxy shutting down, skipping this\n");
        return -1;
    }
    if (proxyflags & PROXY_FLAG_RAW) {
        int rc = smpp_process_raw(ct, op);
        if (rc != SMPP_RAW_LOCAL)
            return rc;
    }
    LocalOp<kSmallOpSize> resp;
    init_response(op, &resp.op, SMPP_STATUS_OK);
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
     * after the dispatch is kept from before. */
    smpp_header_t header = op->header;
    Dispatch d = dispatch(ct, op, &resp.op);
    int rc = d.respond ? smpp_push_record(ct, &resp.op, nullptr) : 0;
    /* A bound session may be given messages at once by other threads: its
     * bind's answer is with the writer first, which writes answers before
     * requests, so the client reads it before any deliver_sm. */
    if (d.bind) {
        connector_flush_replies(ct);
        smpp_bind(cc, header.command_id);
        post(cc, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
    }
    /* A refused login's session is not bound, so its answer is with the
     * writer already, which writes it before the session ends. */
    if (is_bind_request(header.command_id) && resp.op.header.command_status == SMPP_STATUS_INVPASWD)
        cc_setidle(cc);
    int status = header.command_status;
    post(cc, d.event, &status);
    return rc;
}

int smpp_answer_receipt(connectorthread_t* ct, smpp_op_t* op)
{
    ct_update2(ct, CT_UPDATE_STATE);
    LocalOp<kSmallOpSize> resp;
    init_response(op, &resp.op, SMPP_STATUS_OK);
    if (smpp_receive_message(ct, op, &resp.op, smpp_post_response) != 0)
        return 0;
    return smpp_push_record(ct, &resp.op, nullptr);
}

int smpp_can_receive(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    int bindtype = cc_getbindtype(cc);
    int flags = cc_getflags(cc);
    bool ok = bound(cc) && (flags & CC_FLAG_CLOSING) == 0 &&
              (c->type == CONNECTOR_TYPE_INCOMING ? bindtype != BINDTYPE_RX : bindtype != BINDTYPE_TX);
    CCLOG(cc, LOG_DEBUG2, "mode %d bindtype %d flags 0x%x: %s\n", c->mode, bindtype, flags,
            ok ? "may receive" : "may not receive");
    return ok ? 1 : 0;
}

void smpp_bind(connectorchild_t* cc, unsigned int command_id)
{
    bindtype_t type = bindtype_of(command_id);
    cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    CCLOG(cc, LOG_DEBUG2, "in state %d\n", static_cast<int>(ZEKTHREADSTATE_BOUND));
    if (type != BINDTYPE_INVALID)
        cc_setbindtype(cc, type);
    CCLOG(cc, LOG_DEBUG2, "now has bind type %d\n", static_cast<int>(type));
    if (type == BINDTYPE_RX || type == BINDTYPE_TRX)
        post(cc, CSM_EVENT_CAN_RECEIVE, nullptr);
}

int smpp_push_op(connectorthread_t* ct, unsigned int command_id, smpp_build_t build, void* arg)
{
    return smpp_push_op_qepdu(ct, command_id, build, arg, nullptr);
}

int smpp_push_op_qepdu(connectorthread_t* ct, unsigned int command_id, smpp_build_t build, void* arg,
                       qepdu_t* qepdu)
{
    LocalOp<kOpBufSize> op;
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
    if (is_request(command_id) && command_id != SMPP_UNBIND && (proxyflags & SMPP_PROXY_FLAG_DISCONNECTING)) {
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
    bool proxying = is_proxying(cc);
    if (!proxying)
        qe = nullptr;
    CCLOG(cc, LOG_DEBUG, "qe %s proxy state %d\n", qe != nullptr ? qe_id_s(qe) : "none", cc_getproxystate(cc));
    BindArgs args{option_or_entry(c, qe, XLP_KEY_USERNAME), option_or_entry(c, qe, XLP_KEY_PASSWORD)};
    int mode = proxying ? cc_getbindtype(cc) : c->mode;
    unsigned int command_id = bind_command(mode, c->interfaceversion);
    CCLOG(cc, LOG_DEBUG, "connector mode %d ct->bindtype %d => bindmode %d\n", c->mode, cc_getbindtype(cc),
            static_cast<int>(bindtype_of(command_id)));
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
            LocalOp<kSmallOpSize> resp;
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
    LocalOp<kSmallOpSize> resp;
    resp.op.header.command_id = command;
    resp.op.header.trn = trn;
    resp.op.header.command_status = status;
    if (status == SMPP_STATUS_OK)
        smpp_bind(cc, command);
    build_login_respop(cc, &resp.op);
    push_for_writer(cc, &resp.op);
    if (status == SMPP_STATUS_OK)
        post(cc, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    else
        cc_setidle(cc);
}

void smpp_post_unbind_response(connectorchild_t* cc, QE* qe, int trn)
{
    if (qe != nullptr)
        qe_free2(qe, 0);
    CCLOG(cc, LOG_DEBUG, "send response with trn %d\n", trn);
    LocalOp<kSmallOpSize> resp;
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
