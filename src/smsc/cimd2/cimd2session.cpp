/*
 * Turns queue entries and session events into CIMD2 requests and gives the connector its driver
 * table. An entry goes through cimd2_select_send_op, which names the operation, to cimd2_send,
 * which picks the builder; login, logout, keepalive and polling start from push_plain without an
 * entry. Both ways meet in cimd2_push_op, where the record is built, numbered and handed over.
 * Reading takes the separate path of cimd2_readop.
 */
#include "smsc/cimd2/cimd2session.h"

#include "base/log.h"
#include "base/mem.h"
#include "connector/cclog.h"
#include "connector/connectorlog.h"
#include "connector/connectorwindow.h"
#include "model/qeutil.h"
#include "model/xlpkeys.h"
#include "smsc/smscio.h"

namespace {

/* Operations of SMSCOP. */
constexpr int kSmscopDelete = 6;
constexpr int kSmscopQuery = 8;

/* A build argument whose record is cleared when it goes out of scope. */
struct LocalArg {
    char buf[CIMD2_REQUEST_SIZE];
    cimd2_build_arg_t arg;
    explicit LocalArg(qepdu_t* qepdu)
    {
        // arg.op is set up over buf in the same object. This is why copying is deleted: a copy
        // would still refer to the first object's buffer, and the record would be cleared twice.
        cimd2_op_init(&arg.op, buf, sizeof buf);
        arg.qepdu = qepdu;
    }
    ~LocalArg() { cimd2_op_clear(&arg.op); }
    LocalArg(const LocalArg&) = delete;
    LocalArg& operator=(const LocalArg&) = delete;
};

}  // namespace

int cimd2_push_op(connectorthread_t* ct, cimd2_build_t build, cimd2_build_arg_t* arg)
{
    int rc = build(ct, arg);
    if (rc != 0)
        return rc;
    // The number is taken after the build has succeeded, so a refused message uses up none.
    arg->op.header.trn = cc_trninc(ct->cc);
    return cimd2_push_record(ct, &arg->op, arg->qepdu);
}

int cimd2_select_send_op(connectorthread_t* ct, const qepdu_t* qepdu)
{
    QE* qe = qepdu->qe;
    connectorchild_t* cc = ct->cc;
    // The entry's own option wins over the connector's smscop: on a connector set to 8, an entry
    // without the option becomes an enquiry.
    int smscop = qe_option_getint(qe, XLP_KEY_SMSCOP, static_cast<int>(cc->connector->smscop));
    int msgtype = qe_option_getint(qe, XLP_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
    // The order decides mixed cases: SMSCOP 6 with a query type enquires, while SMSCOP 6 with a
    // modify type cancels.
    if (smscop == kSmscopQuery || msgtype == XLP_MSGTYPE_QUERY)
        return CIMD2_OP_ENQUIRE_MESSAGE_STATUS;
    if (smscop == kSmscopDelete || msgtype == XLP_MSGTYPE_DELETE)
        return CIMD2_OP_CANCEL_MESSAGE;
    /* A new text cannot be put on a message a centre holds: resending it
     * would deliver it twice. */
    if (msgtype == XLP_MSGTYPE_MODIFY)
        return 0;
    if (msgtype == XLP_MSGTYPE_DLR)
        return CIMD2_OP_DELIVER_STATUS_REPORT;
    return cc->connector->type == CONNECTOR_TYPE_INCOMING ? CIMD2_OP_DELIVER_MESSAGE : CIMD2_OP_SUBMIT_MESSAGE;
}

int cimd2_send(connectorthread_t* ct, qepdu_t* qepdu)
{
    int operation = cimd2_select_send_op(ct, qepdu);
    cimd2_build_t build = nullptr;
    switch (operation) {
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS: build = cimd2_build_enquire; break;
    case CIMD2_OP_CANCEL_MESSAGE: build = cimd2_build_cancel_message; break;
    case CIMD2_OP_DELIVER_STATUS_REPORT: build = cimd2_build_deliver_dlr; break;
    case CIMD2_OP_DELIVER_MESSAGE: build = cimd2_build_deliver; break;
    case CIMD2_OP_SUBMIT_MESSAGE: build = cimd2_build_submit; break;
    // Reached with the 0 that a modify gives, before a record is set up or a number taken.
    default:
        CCLOG(ct->cc, LOG_WARNING, "qe %s asks for an operation CIMD2 cannot carry\n", qe_id_s(qepdu->qe));
        return -1;
    }
    LocalArg a(qepdu);
    return cimd2_push_op(ct, build, &a.arg);
}

namespace {

int push_plain(connectorthread_t* ct, cimd2_build_t build)
{
    LocalArg a(nullptr);
    return cimd2_push_op(ct, build, &a.arg);
}

}  // namespace

int cimd2_op_login(connectorthread_t* ct, QE*) { return push_plain(ct, cimd2_build_login); }

int cimd2_op_logout(connectorthread_t* ct)
{
    int rc = push_plain(ct, cimd2_build_logout);
    connector_log(LOG_INFO, CONNECTOR_EVENT_LOGOUT, ct->cc, logdata_create1(LOGDATA_FLAG_OK, rc));
    return rc;
}

int cimd2_op_keepalive(connectorthread_t* ct) { return push_plain(ct, cimd2_build_alive); }

void cimd2_op_pollreceive(connectorthread_t* ct, void*) { push_plain(ct, cimd2_build_delivery_request); }

int cimd2_readop(connectorthread_t* ct, deadline_t* deadline)
{
    // The record must outlive the exchange that points to it. Locals are destroyed in reverse
    // order, so op is declared first.
    cimd2_local_op<CIMD2_READ_SIZE> op;
    cimd2_exchange exchange(&op.op);
    smsc_begin_pass(ct);
    return smsc_readop(ct, &cimd2_session, &exchange.x, deadline);
}

namespace {

// Slots not assigned here stay null through the empty initialiser. The table has static storage,
// so the pointer passed to smsc_driver_setup stays valid.
constexpr protodriver_t cimd2_driver = [] {
    protodriver_t d = {};
    d.func_keepalive = cimd2_op_keepalive;
    d.func_login = cimd2_op_login;
    d.func_logout = cimd2_op_logout;
    d.func_pollreceive = cimd2_op_pollreceive;
    d.func_readoperation = cimd2_readop;
    d.func_send = cimd2_send;
    return d;
}();

}  // namespace

void cimd2_connector_defaults(connector_t* connector)
{
    connector->supported_output_encodings = 0x31;
    if (connector->type == CONNECTOR_TYPE_OUTGOING) {
        if (connector->subprotocol == SUBPROTOCOL_SMSCI) {
            // The earlier text is freed before its pointer is overwritten, and the new one is a
            // heap copy because a literal could not be freed this way.
            zek_free(connector->waitfor);
            connector->waitfor = xstrdup(">");
        }
    } else if (connector->type == CONNECTOR_TYPE_INCOMING) {
        if (connector->subprotocol == SUBPROTOCOL_SMSCI)
            vbuf_setvbuf(&connector->prompt, ">\n", 2);
    }
}

int cimd2_connector_settings(connector_t* connector)
{
    connector->flags2 |= CONNECTOR_FLAGBIT_RELATIVE_VP;
    return 0;
}

int cimd2_func_setup(connector_t* connector) { return smsc_driver_setup(connector, &cimd2_driver); }
