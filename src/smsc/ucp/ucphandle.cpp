#include "smsc/ucp/ucphandle.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/charset.h"
#include "base/encode.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "base/url.h"
#include "connector/cclog.h"
#include "connector/connectorconnect.h"
#include "connector/connectorflags.h"
#include "connector/connectorlog.h"
#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"
#include "connector/csm.h"
#include "model/qeutil.h"
#include "model/udh.h"
#include "model/xlpkeys.h"
#include "road/road.h"
#include "road/roadaccept.h"
#include "road/roadaddressrules.h"
#include "road/roadaftersend.h"
#include "road/roaddlr.h"
#include "road/roadproxytype.h"
#include "road/roadreceive.h"
#include "road/roadtext.h"
#include "routing/accesstype.h"
#include "routing/ipaccess.h"
#include "smsc/gsm.h"
#include "smsc/smscresp.h"
#include "smsc/ucp/ucpdlr.h"
#include "smsc/ucp/ucpmsg.h"
#include "smsc/ucp/ucpquery.h"
#include "smsc/ucp/ucpreceive.h"
#include "store/sctsdb.h"

namespace {

/* The error a NACK without one stands for: a syntax error. */
constexpr int kNackWithoutCode = UCP_EC_SYNTAX;
/* The connect error of a log-in answer on a connector that never sends
 * log-ins. */
constexpr int kUnexpectedLoginAnswer = 4;
/* Results are looked up in the table apart from the operations they
 * answer. */
constexpr int kResult = 1000;

/* The status a result stands for: 0 for an ACK; a NACK is always a
 * failure, its EC when above 0, else a syntax error. */
int result_status(const ucp_op_t* op)
{
    if (op->a_or_n == 'A')
        return 0;
    return op->field_ec > 0 ? op->field_ec : kNackWithoutCode;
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
        ucp_nack(resp, UCP_EC_NOT_SUPPORTED);
        return false;
    }
    int hexlen = vbuf_length(&op->field_pwd);
    std::string password(static_cast<size_t>(hexlen / 2 + 1), '\0');
    int n = hexlen % 2 == 0 ? hex_decode2(vbuf_notnull(&op->field_pwd), password.data(), hexlen) : -1;
    const char* user = vbuf_notnull(&op->field_oadc);
    CCLOG(cc, LOG_DEBUG, "login proxy state %d\n", cc_getproxystate(cc));
    /* A password that is no hexadecimal text cannot be anybody's. */
    if (n < 0 || accessuser_login(cc, user, password.c_str()) != ACCESS_OK) {
        ucp_nack(resp, UCP_EC_AUTHENTICATION);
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
    smsc_post(cc, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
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
    ucp_nack(resp, UCP_EC_NOT_ALLOWED);
}


/* Operations 1, 3, 30, 51, 52 and 57. */
int handle_message(connectorthread_t* ct, ucp_exchange_t* x)
{
    receive_message(ct, x->op, x->resp, &x->out);
    return 0;
}

/* A report the queues cannot take now is refused, so the peer sends it
 * again later. */
int handle_delivery_notification(connectorthread_t* ct, ucp_exchange_t* x)
{
    if (ucp_handle_dlr(ct->cc, x->op) == 0)
        x->resp->a_or_n = 'A';
    else
        ucp_nack(x->resp, UCP_EC_NOT_ALLOWED);
    return 0;
}

int handle_modify_short_message(connectorthread_t* ct, ucp_exchange_t* x)
{
    ucp_handle_modify(ct, x->op, &x->out, x->op->header.trn);
    return 0;
}

int handle_inquiry_message(connectorthread_t* ct, ucp_exchange_t* x)
{
    ucp_handle_inquiry(ct->cc, x->op, &x->out, x->op->header.trn);
    return 0;
}

int handle_delete_message(connectorthread_t* ct, ucp_exchange_t* x)
{
    ucp_handle_delete(ct->cc, x->op, &x->out, x->op->header.trn);
    return 0;
}

int handle_mt_alert(connectorthread_t*, ucp_exchange_t* x)
{
    x->resp->a_or_n = 'A';
    return 0;
}

int handle_session_management(connectorthread_t* ct, ucp_exchange_t* x)
{
    x->refused_login = session_management(ct, x->op, &x->out) ? 1 : 0;
    return 0;
}

/* A result goes to the framework with the status it stands for. */
void hand_result(connectorthread_t* ct, const ucp_op_t* op, int status)
{
    connector_handle_response(ct, op->header.trn, static_cast<unsigned long>(op->header.operation), status,
                         vbuf_nonempty_string(&op->field_scts), status, vbuf_nonempty_string(&op->field_sm));
}

/* The answer to the gateway's own log-in binds it or fails the session;
 * on an incoming connector, which never logs in, it fails the session
 * at once. */
int handle_session_management_result(connectorthread_t* ct, ucp_exchange_t* x)
{
    connectorchild_t* cc = ct->cc;
    const ucp_op_t* op = x->op;
    int status = result_status(op);
    if (cc->connector->type == CONNECTOR_TYPE_INCOMING) {
        smsc_refuse_login_answer(cc, kUnexpectedLoginAnswer);
        return 0;
    }
    if (status != 0) {
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
    } else {
        cc_setstate(cc, ZEKTHREADSTATE_BOUND);
        ZEK_RELAXED_STORE(cc->failedconnects, 0);
        connector_log(LOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create2(LOGDATA_FLAG_OK, 0, nullptr));
    }
    hand_result(ct, op, status);
    int ec = op->field_ec;
    smsc_post(cc, CSM_EVENT_GOT_BIND_RESPONSE, &ec);
    return 0;
}

/* Any other result goes to the framework; any other operation is not
 * served (NACK 03). */
int handle_other(connectorthread_t* ct, ucp_exchange_t* x)
{
    if (x->op->header.o_r == 'R')
        hand_result(ct, x->op, result_status(x->op));
    return 0;
}

int read_frame(connectorthread_t* ct, void* exchange, deadline_t* deadline)
{
    return ucp_read_operation(ct->cc, static_cast<ucp_exchange_t*>(exchange)->op, deadline);
}

long operation_of(const void* exchange)
{
    const ucp_op_t* op = static_cast<const ucp_exchange_t*>(exchange)->op;
    return op->header.operation + (op->header.o_r == 'R' ? kResult : 0);
}

/* A request's answer starts as a result of its operation and number; an
 * operation the session may not ask yet is refused with NACK 04. */
int received(connectorthread_t* ct, void* exchange)
{
    auto* x = static_cast<ucp_exchange_t*>(exchange);
    connectorchild_t* cc = ct->cc;
    const ucp_op_t* op = x->op;
    ct_update2(ct, CT_UPDATE_STATE);
    CCLOG(cc, LOG_DEBUG, "operation=%d\n", op->header.operation);
    ucp_pdudump(cc, op, 1);
    if (op->header.o_r != 'O')
        return 0;
    x->resp->header = {op->header.trn, 0, 'R', op->header.operation};
    if (allowed(cc, op->header.operation))
        return 0;
    ucp_nack(x->resp, UCP_EC_NOT_ALLOWED);
    return 1;
}

/* A request is answered now unless its answer waits for a proxy partner;
 * an operation nobody answered is not supported (NACK 03). */
int finish(connectorthread_t* ct, void* exchange, int)
{
    auto* x = static_cast<ucp_exchange_t*>(exchange);
    connectorchild_t* cc = ct->cc;
    if (x->op->header.o_r != 'O' || x->out.delayed)
        return 0;
    if (x->resp->a_or_n == 0)
        ucp_nack(x->resp, UCP_EC_NOT_SUPPORTED);
    ucp_push_record(ct, x->resp, nullptr, 0);
    if (x->refused_login) {
        /* The refusal is with the writer, which writes it before the
         * session ends. */
        connector_flush_replies(ct);
        cc_setidle(cc);
    } else if (x->op->header.operation == UCP_OP_SESSION_MANAGEMENT && x->resp->a_or_n == 'A') {
        smsc_post(cc, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    }
    return 0;
}

void profile_text(const void* exchange, vbuf_t* what)
{
    const ucp_op_t* op = static_cast<const ucp_exchange_t*>(exchange)->op;
    vbuf_append(what, "incoming ");
    vbuf_append(what, ucp_opname(op->header.operation));
    if (op->header.o_r == 'R')
        vbuf_append(what, "_RESP");
}

constexpr smsc_row_t kRows[] = {
    {UCP_OP_CALL_INPUT, smsc_on<handle_message>, "CALL_INPUT"},
    {UCP_OP_CALL_INPUT_SUPP, smsc_on<handle_message>, "CALL_INPUT_SUPP"},
    {UCP_OP_SMS_MSG_TRANSFER, smsc_on<handle_message>, "SMS_MSG_TRANSFER"},
    {UCP_OP_SUBMIT_SHORT_MESSAGE, smsc_on<handle_message>, "SUBMIT_SHORT_MESSAGE"},
    {UCP_OP_DELIVERY_SHORT_MESSAGE, smsc_on<handle_message>, "DELIVERY_SHORT_MESSAGE"},
    {UCP_OP_RESPONSE_INQUIRY_MESSAGE, smsc_on<handle_message>, "RESPONSE_INQUIRY_MESSAGE"},
    {UCP_OP_DELIVERY_NOTIFICATION, smsc_on<handle_delivery_notification>, "DELIVERY_NOTIFICATION"},
    {UCP_OP_MODIFY_SHORT_MESSAGE, smsc_on<handle_modify_short_message>, "MODIFY_SHORT_MESSAGE"},
    {UCP_OP_INQUIRY_MESSAGE, smsc_on<handle_inquiry_message>, "INQUIRY_MESSAGE"},
    {UCP_OP_DELETE_MESSAGE, smsc_on<handle_delete_message>, "DELETE_MESSAGE"},
    {UCP_OP_MT_ALERT, smsc_on<handle_mt_alert>, "MT_ALERT"},
    {UCP_OP_SESSION_MANAGEMENT, smsc_on<handle_session_management>, "SESSION_MANAGEMENT"},
    {kResult + UCP_OP_SESSION_MANAGEMENT, smsc_on<handle_session_management_result>, "SESSION_MANAGEMENT_RESP"},
};
constexpr smsc_row_t kOther = {-1, smsc_on<handle_other>, "other"};

}  // namespace

const smsc_session_t ucp_session = {
    read_frame, operation_of, received, finish, profile_text, kRows, &kOther,
};
