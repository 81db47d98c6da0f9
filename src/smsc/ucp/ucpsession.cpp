/*
 * Sets a connector's UCP defaults, checks its options before handing the constant driver table to
 * the common SMSC layer, and supplies the login and read functions of that table.
 */
#include "smsc/ucp/ucpsession.h"

#include <cstring>

#include "connector/connectorlog.h"
#include "connector/connectorparse.h"
#include "model/xlpkeys.h"
#include "smsc/smscio.h"

namespace {

/* The UCP driver's operations. */
constexpr protodriver_t ucp_driver = [] {
    // Zeroed first, so a slot not assigned below stays null.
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

void ucp_connector_defaults(connector_t* connector)
{
    connector->supported_output_encodings = 0x11;
    connector->ucp_default_nt = 0;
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
    if (connector->first_trn > UCP_MAX_TRN) {
        connector_conflog(connector, LOG_WARNING, "%s: %s FIRST_TRN %d is above %d: 1 is used\n", __func__,
                          connector->name, connector->first_trn, UCP_MAX_TRN);
        connector->first_trn = 1;
    }
    return smsc_driver_setup(connector, &ucp_driver);
}

int ucp_login(connectorthread_t* ct, QE*)
{
    connectorchild_t* cc = ct->cc;
    // Any failure of the operation 60 exchange becomes -1. Without a password there is no answer
    // to wait for, so the state is set to bound right here.
    if (ucp_option_or(cc->connector, XLP_KEY_PASSWORD, nullptr) != nullptr)
        return ucp_op_session_management(ct, 1) == 0 ? 0 : -1;
    cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    return 0;
}

int ucp_readop(connectorthread_t* ct, deadline_t* deadline)
{
    // The record and its exchange live in this stack frame, so no pointer to either may be kept
    // once smsc_readop has returned.
    ucp_local_op<UCP_RECORD_STORAGE> op;
    ucp_exchange exchange(&op.op);
    smsc_begin_pass(ct);
    return smsc_readop(ct, &ucp_session, &exchange.x, deadline);
}
