/* SMPP binds and unbinds: the bind an outgoing session sends with its
 * connector's settings (bind_transmitter, bind_receiver,
 * bind_transceiver), its unbind, the state a bind leaves the session in,
 * and the answers to a proxied client's bind and unbind, which come back
 * from the message centre on another thread. */

#include "smsc/smpp/smppbind.h"

#include "base/log.h"
#include "base/mem.h"
#include "connector/cclog.h"
#include "connector/ccsession.h"
#include "connector/connectorlog.h"
#include "connector/csm.h"
#include "model/xlpkeys.h"
#include "road/roadproxytype.h"
#include "smsc/smpp/smpppush.h"
#include "smsc/smpp/smppreceipts.h"

namespace {

/* The first interface version with bind_transceiver. */
constexpr int kFirstVersionWithTransceiver = 34;

void set_text(vbuf_t* member, const char* text)
{
    vbuf_init(member);
    vbuf_append(member, text);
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

}  // namespace

void smpp_bind(connectorchild_t* cc, unsigned int command_id)
{
    bindtype_t type = smpp_bindtype_of(command_id);
    /* Bound and typed at once: a sender that saw the session bound with
     * the type of the one before would give a transmitter a receipt. */
    cc_setbound(cc, type);
    CCLOG(cc, LOG_DEBUG2, "in state %d\n", static_cast<int>(ZEKTHREADSTATE_BOUND));
    CCLOG(cc, LOG_DEBUG2, "now has bind type %d\n", static_cast<int>(type));
    if (type == BINDTYPE_RX || type == BINDTYPE_TRX)
        smsc_post(cc, CSM_EVENT_CAN_RECEIVE, nullptr);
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
    smpp_push_for_writer(cc, &resp.op);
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
    smpp_push_for_writer(cc, &resp.op);
    /* The session ends once the answer is written. */
    ZEK_RELAXED_STORE(cc->unbindreceived, trn);
}
