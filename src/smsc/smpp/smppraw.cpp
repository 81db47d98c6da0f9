#include "smsc/smpp/smppraw.h"

#include <string>

#include "base/log.h"
#include "base/mem.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"
#include "connector/csm.h"
#include "model/xlpkeys.h"
#include "road/roadaccept.h"
#include "road/roadproxy.h"
#include "road/roadqueue.h"
#include "road/roadreceive.h"
#include "smsc/smpp/smppbind.h"
#include "smsc/smpp/smpppush.h"
#include "smsc/smscio.h"

namespace {

bool is_request(unsigned int command_id) { return (command_id & SMPP_RESPONSE_BIT) == 0; }

/* esm_class: the message begins with a user data header. */
constexpr int kEsmUdhi = 0x40;

/* A client session the bind proxy linked to message-centre sessions. */
bool linked_client(connectorchild_t* cc)
{
    return cc->connector->type == CONNECTOR_TYPE_INCOMING && cc_getproxystate(cc) == PROXY_CONNECTED;
}

/* The PDUs a raw-passing session handles itself, as any session does. */
bool handled_locally(unsigned int command_id)
{
    switch (command_id) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER:
    case SMPP_BIND_RECEIVER_RESP:
    case SMPP_BIND_TRANSMITTER_RESP:
    case SMPP_BIND_TRANSCEIVER_RESP:
    case SMPP_UNBIND:
    case SMPP_UNBIND_RESP:
    case SMPP_ENQUIRE_LINK:
    case SMPP_ENQUIRE_LINK_RESP:
        return true;
    default:
        return false;
    }
}

/* Requests that name a message by the id its centre gave. */
bool names_message(unsigned int command_id)
{
    return command_id == SMPP_QUERY_SM || command_id == SMPP_CANCEL_SM || command_id == SMPP_REPLACE_SM;
}

const char* text_or_null(const vbuf_t* text) { return vbuf_nonempty_string(text); }

/* Writes header and body as they are, but for command_length, through
 * the instance's sender. A view without the writer flag queues the PDU
 * for the instance's writer. Raw PDUs wait for no response: their entry
 * is done once written. */
int write_raw(connectorthread_t* ct, smpp_header_t header, const char* body, int len, qepdu_t* qepdu)
{
    connectorchild_t* cc = ct->cc;
    header.datalen = len;
    vbuf_t out;
    vbuf_init3(&out, SMPP_HEADER_SIZE + len + 1, 0);
    smpp_build_header(&out, &header, SMPP_HEADER_SIZE + len);
    if (len > 0)
        vbuf_append2(&out, body, len);
    smpp_pdudump(cc, &header, nullptr, 0);
    smpp_pdu_hexdump(cc->nameno, out.ptr, static_cast<int>(out.len));
    int flags = OP_FLAG_FINAL | OP_FLAG_ACTIVITY;
    if (header.command_id == SMPP_UNBIND)
        flags |= OP_FLAG_LOGOUT;
    int rc = smsc_hand_over(ct, flags, header.trn, header.command_id, qepdu, out.ptr, static_cast<int>(out.len));
    vbuf_freeptr(&out);
    return rc;
}

/* The request's own response with status and no body, at once. */
int refuse(connectorthread_t* ct, const smpp_op_t* op, int status)
{
    smpp_header_t header = {0, op->header.command_id | SMPP_RESPONSE_BIT, status, op->header.trn};
    return write_raw(ct, header, nullptr, 0, nullptr);
}

/* Writes a PDU on another instance, from a thread that is not its
 * writer: the PDU waits there for that instance's writer. A session that
 * has gone takes nothing. */
void write_on(connectorchild_t* target, const smpp_header_t& header, const char* body, int len)
{
    if (cc_isidle(target)) {
        CCLOG(target, LOG_DEBUG, "is idle, dropping %s trn %d\n", smpp_opname(header.command_id), header.trn);
        return;
    }
    connectorthread_t* view = connectorthread_create(target);
    view->flags &= ~CT_FLAG_WRITER;
    ct_update2(view, CT_UPDATE_STATE);
    write_raw(view, header, body, len, nullptr);
    connectorthread_free(view);
}

/* A request goes to the partner, queued for its instance; the entry
 * remembers this instance as the origin of the response. */
int forward_request(connectorthread_t* ct, smpp_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    if (cc_getstate(cc) != ZEKTHREADSTATE_BOUND) {
        CCLOG(cc, LOG_DEBUG, "%s before the session is bound refused\n", smpp_opname(op->header.command_id));
        return refuse(ct, op, SMPP_STATUS_INVBNDSTS);
    }
    connector_t* preferred = nullptr;
    if (names_message(op->header.command_id)) {
        const char* id = text_or_null(&op->messageid);
        CCLOG(cc, LOG_DEBUG2, "cancel message id %s\n", id != nullptr ? id : "");
        preferred = proxy_get_for_messageid(cc, id);
    }
    CCLOG(cc, LOG_DEBUG2, "creating entryinfo\n");
    QE* qe = smpp_build_raw_qe(ct, op, proxyentryinfo_create(cc));
    int instance = -1;
    connector_t* target = proxy_nextroutingtarget(cc, qe, &instance, preferred);
    if (target == nullptr) {
        CCLOG(cc, LOG_INFO, "no proxy connector!\n");
        qe_free2(qe, 0);
        return refuse(ct, op, SMPP_STATUS_SYSERR);
    }
    qe_option_replaceint(qe, QE_KEY_INSTANCE, instance);
    qe->flags |= QE_FLAG_INSTANCE | QE_FLAG_NOSAVE;
    time_t now = xgetsecs2(__func__);
    qstats_inc(c->qstats, now);
    qstats_inc(cc->qstats, now);
    CCLOG(cc, LOG_DEBUG2, "created raw qe at %p with data size %d, routing to %s,%d\n", static_cast<void*>(qe),
           op->header.datalen, target->name, instance);
    if (connector_addqe_and_log(cc, target, qe, ADDQE_NOROUTELOG, nullptr) != ADDQE_OK)
        return refuse(ct, op, SMPP_STATUS_SYSERR);
    return 0;
}

/* A response goes back to the instance its request came from, with the
 * request's first sequence number; one the map does not know goes
 * unchanged to the partner a request would go to. */
int forward_response(connectorthread_t* ct, const smpp_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    smpp_header_t header = op->header;
    connectorchild_t* target = nullptr;
    if (proxytrninfo_t* t = proxy_trn_take(cc, header.trn)) {
        if (t->entryinfo != nullptr) {
            CCLOG(cc, LOG_DEBUG2, "found trn %d and target %s,%d in trninfo at %p\n", t->trn,
                   t->entryinfo->connector->name, t->entryinfo->instance, static_cast<void*>(t));
            target = connector_getchild(t->entryinfo->connector, t->entryinfo->instance);
        } else {
            CCLOG(cc, LOG_WARNING, "trninfo at %p has entryinfo NULL!\n", static_cast<void*>(t));
        }
        header.trn = t->trn;
        proxytrninfo_free(t);
    } else {
        QE* qe = smpp_build_raw_qe(ct, op, nullptr);
        int instance = -1;
        connector_t* partner = proxy_nextroutingtarget(cc, qe, &instance, nullptr);
        qe_free2(qe, 0);
        if (partner == nullptr) {
            CCLOG(cc, LOG_INFO, "no proxy connector!\n");
            return -1;
        }
        target = connector_getchild(partner, instance);
    }
    if (target != nullptr)
        write_on(target, header, op->data.ptr, static_cast<int>(op->data.len));
    return 0;
}

/* A client's unbind goes to its message-centre sessions as it came but
 * for the number; the client is answered once the last of them has
 * unbound (smpp_post_unbind_response). A client under a state machine is
 * answered at once, and its centre sessions unbind on their own. */
int forward_unbind(connectorthread_t* ct, const smpp_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    connector_log(LOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_FLAG_OK, 0));
    if (cc->csm != nullptr) {
        smpp_post_unbind_response(cc, nullptr, op->header.trn);
        csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_REQUEST, nullptr);
        proxy_logout(cc, nullptr, op->header.trn, nullptr);
        proxy_release_partners(cc);
        return 0;
    }
    CCLOG(cc, LOG_DEBUG, "passing unbind trn %d to the message centre\n", op->header.trn);
    proxy_logout(cc, smpp_build_raw_qe(ct, op, nullptr), op->header.trn, smpp_post_unbind_response);
    return 0;
}

/* The origin a request's response goes back to, for the transaction map:
 * a copy, since the entry's own may be shared with its copies. */
proxyentryinfo_t* origin_of(const QE* qe)
{
    auto* own = static_cast<const proxyentryinfo_t*>(qe_entryinfo(qe));
    if (own == nullptr)
        return nullptr;
    auto* copy = static_cast<proxyentryinfo_t*>(zek_calloc(1, sizeof(proxyentryinfo_t)));
    *copy = *own;
    return copy;
}

}  // namespace

QE* smpp_build_raw_qe(connectorthread_t* ct, const smpp_op_t* op, proxyentryinfo_t* entryinfo)
{
    QE* qe = connector_createqe(ct->cc);
    qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_RAW);
    vbuf_t header;
    vbuf_init3(&header, SMPP_HEADER_SIZE + 1, 0);
    smpp_build_header(&header, &op->header, static_cast<int>(op->data.len) + SMPP_HEADER_SIZE);
    qe_option_replace2(qe, QE_KEY_SMPP_PDU_HEADER, header.ptr, static_cast<int>(header.len));
    vbuf_freeptr(&header);
    qe_option_replace2(qe, QE_KEY_SMPP_PDU_BODY, op->data.ptr, static_cast<int>(op->data.len));
    qe_set_entryinfo(qe, entryinfo);
    qe_option_replaceint(qe, QE_KEY_SMSCOP, static_cast<int>(op->header.command_id & ~SMPP_RESPONSE_BIT));
    if (op->more_messages_to_send >= 0)
        qe_option_replaceint(qe, QE_KEY_MMS, op->more_messages_to_send);
    if (op->registered_delivery > 0)
        qe_option_replaceint(qe, QE_KEY_DLR, op->registered_delivery);
    if (op->data_coding > 0)
        qe_option_replaceint(qe, QE_KEY_DCS, op->data_coding);
    if (op->interface_version > 0)
        qe_option_replaceint(qe, QE_KEY_INTERFACEVERSION, op->interface_version);
    if (const char* user = text_or_null(&op->system_id))
        qe_option_replace(qe, XLP_KEY_USERNAME, user);
    if (const char* source = text_or_null(&op->sourceaddr))
        qe_option_replace(qe, QE_KEY_SOURCEADDR, source);
    if (const char* dest = text_or_null(&op->destaddr))
        qe_option_replace(qe, QE_KEY_DESTADDR, dest);
    /* The text as routing logs, plug-ins and keywords see it; one that
     * does not decode leaves the entry without it, and the PDU goes on
     * as it came all the same. */
    accept_fields_t text;
    accept_fields_init(&text);
    text.ct = ct;
    text.message = smpp_op_message(op, &text.message_len);
    if (text.message != nullptr && text.message_len > 0) {
        text.dcs = op->data_coding;
        text.udh_indicated = op->esm_class >= 0 && (op->esm_class & kEsmUdhi) != 0;
        road_accept_text(ct->cc, &text, qe);
    }
    return qe;
}

int smpp_process_raw(connectorthread_t* ct, smpp_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    CCLOG(cc, LOG_DEBUG2, "command %lx status %x\n", static_cast<unsigned long>(op->header.command_id),
           static_cast<unsigned>(op->header.command_status));
    if (op->header.command_id == SMPP_UNBIND && linked_client(cc))
        return forward_unbind(ct, op);
    /* The centre's answer to a client's unbind: the client is answered
     * once its last centre session has gone. */
    if (op->header.command_id == SMPP_UNBIND_RESP && cc_getproxystate(cc) == PROXY_SLAVE) {
        proxy_logout_reply(cc);
        return SMPP_RAW_LOCAL;
    }
    if (handled_locally(op->header.command_id))
        return SMPP_RAW_LOCAL;
    if (is_request(op->header.command_id))
        return forward_request(ct, op);
    return forward_response(ct, op);
}

int smpp_send_raw(connectorthread_t* ct, qepdu_t* qepdu, int maptrn)
{
    connectorchild_t* cc = ct->cc;
    int proxyflags = cc_getproxyflags(cc);
    if ((proxyflags & PROXY_FLAG_RAW) == 0 || cc_getproxystate(cc) == PROXY_FREE)
        return 0;
    QE* qe = qepdu->qe;
    thread_state_t state = cc_getstate(cc);
    CCLOG(cc, LOG_DEBUG2, "enter state %d proxy state %d flags 0%02x qe->op at %p\n", static_cast<int>(state),
           cc_getproxystate(cc), static_cast<unsigned>(proxyflags), qe_op(qe));
    /* The message-centre session binds with its own connector's
     * credentials when its client's first entry reaches it. */
    if (cc->connector->type == CONNECTOR_TYPE_OUTGOING && state != ZEKTHREADSTATE_BOUND &&
        (proxyflags & PROXY_FLAG_WAIT_BIND) == 0) {
        cc_setproxyflag(cc, PROXY_FLAG_WAIT_BIND);
        smpp_login(ct, nullptr);
    }
    int headerlen = 0;
    const char* stored = qe_option_get2(qe, QE_KEY_SMPP_PDU_HEADER, &headerlen);
    if (stored == nullptr || headerlen != SMPP_HEADER_SIZE)
        return 0;
    smpp_header_t header;
    smpp_parse_header(stored, &header);
    int bodylen = 0;
    const char* body = qe_option_get2(qe, QE_KEY_SMPP_PDU_BODY, &bodylen);
    CCLOG(cc, LOG_DEBUG2, "%s status %d\n", smpp_opname(header.command_id), header.command_status);
    connector_log(LOG_INFO, CONNECTOR_EVENT_SEND, cc,
                  logdata_create1(header.command_status == 0 ? LOGDATA_FLAG_OK : 0, header.command_status));
    if (header.command_id == SMPP_UNBIND) {
        connector_log(LOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_FLAG_OK, 0));
        /* The client's unbind ends this session: it sends none of its own. */
        cc_setproxyflag(cc, PROXY_FLAG_NO_LOGOUT);
    }
    if (is_request(header.command_id)) {
        int trn = cc_trninc(cc);
        /* An unbind's answer ends the link (proxy_logout_reply), not the map. */
        if (maptrn && header.command_id != SMPP_UNBIND) {
            proxyentryinfo_t* origin = origin_of(qe);
            CCLOG(cc, LOG_DEBUG2, "saving mapping from %d to %d and target %s,%d\n", trn, header.trn,
                   origin != nullptr ? origin->connector->name : "none", origin != nullptr ? origin->instance : -1);
            proxy_trn_put(cc, trn, proxytrninfo_create(header.trn, origin));
        }
        header.trn = trn;
    }
    write_raw(ct, header, body, body != nullptr ? bodylen : 0, qepdu);
    return 1;
}
