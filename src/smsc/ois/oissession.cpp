/*
 * Connects the OIS protocol to the connector framework through a table of three slots: login, read
 * and send. Sending maps one part of a queue entry to a builder, which fills a record on the
 * stack, and then pushes that record. Reading passes one frame through the shared smsc_readop with
 * the driver's own session table. Records live for one call only.
 */
#include "smsc/ois/oissession.h"

#include <cstring>
#include <string>

#include "base/log.h"
#include "connector/cclog.h"
#include "connector/connectorwindow.h"
#include "model/qeutil.h"
#include "model/xlpkeys.h"
#include "smsc/ois/oisbuild.h"
#include "smsc/ois/oishandle.h"
#include "smsc/ois/oispush.h"
#include "smsc/smscio.h"

namespace {

/* The SMSC operations of an entry. */
constexpr int kSmscopSubmit = 1;
constexpr int kSmscopExtSubmit = 2;

bool incoming(const connectorthread_t* ct) { return ct->cc->connector->type == CONNECTOR_TYPE_INCOMING; }

/* The OIS driver's operations: no keep-alive, logout or polling. */
constexpr protodriver_t ois_driver = [] {
    // Slots not named here stay null.
    protodriver_t d = {};
    d.func_login = ois_login;
    d.func_readoperation = ois_readop;
    d.func_send = ois_send;
    return d;
}();

}  // namespace

void ois_connector_defaults(connector_t* connector) { connector->supported_output_encodings = 0x11; }

int ois_func_setup(connector_t* connector) { return smsc_driver_setup(connector, &ois_driver); }

int ois_login(connectorthread_t* ct, QE*)
{
    connectorchild_t* cc = ct->cc;
    const char* user = connector_option_get(cc->connector, XLP_KEY_USERNAME);
    if (user != nullptr && *user != '\0')
        return ois_op_login(ct, user, static_cast<int>(std::strlen(user)));
    // Without a LOGIN there is no answer to wait for, so the state moves on here.
    cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    return 0;
}

int ois_send(connectorthread_t* ct, qepdu_t* qepdu)
{
    connectorchild_t* cc = ct->cc;
    QE* qe = qepdu->qe;
    // Checked before any record is built; an entry without the option counts as a normal message.
    int msgtype = qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
    if (msgtype == XLP_MSGTYPE_QUERY || msgtype == XLP_MSGTYPE_DELETE || msgtype == XLP_MSGTYPE_MODIFY) {
        CCLOG(cc, LOG_WARNING, "qe %s: message type %d is not sent over OIS\n", qe_id_s(qe), msgtype);
        return -1;
    }
    int operation = qe_option_getint(qe, QE_KEY_SMSCOP, static_cast<int>(cc->connector->smscop));
    ois_local_op<OIS_BUILD_STORAGE> op;
    // Stays -1 when no builder matches the operation.
    int rc = -1;
    if (operation == kSmscopSubmit)
        rc = incoming(ct) ? ois_op_deliver_sm(ct, qepdu, &op.op) : ois_op_submit_sm(ct, qepdu, &op.op);
    else if (operation == kSmscopExtSubmit)
        rc = ois_op_extsubmit_sm(ct, qepdu, &op.op);
    else
        CCLOG(cc, LOG_WARNING, "operation %d of qe %s is not sent over OIS\n", operation, qe_id_s(qe));
    // A builder's nonzero result goes back unchanged and nothing is pushed.
    if (rc != 0)
        return rc;
    return ois_push_op(ct, &op.op, qepdu, 1);
}

int ois_readop(connectorthread_t* ct, deadline_t* deadline)
{
    ois_local_op<OIS_RECEIVE_STORAGE> op;
    return smsc_readop(ct, &ois_session, &op.op, deadline);
}
