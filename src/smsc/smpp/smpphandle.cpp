#include "smsc/smpp/smppsession.h"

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
#include "connector/connectoraddress.h"
#include "connector/connectorconnect.h"
#include "connector/connectordlr.h"
#include "connector/connectorflags.h"
#include "connector/connectorlimits.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "road/roadreceive.h"
#include "connector/connectorroute.h"
#include "connector/connectorsend.h"
#include "road/roadsplit.h"
#include "road/roadtext.h"
#include "connector/connectorwindow.h"
#include "connector/csm.h"
#include "connector/proxytype.h"
#include "model/qeutil.h"
#include "model/xlpkeys.h"
#include "road/road.h"
#include "road/roadaccept.h"
#include "routing/accesstype.h"
#include "smsc/gsm.h"
#include "smsc/mergein.h"
#include "smsc/smpp/smppdlr.h"
#include "smsc/smpp/smppmsg.h"
#include "smsc/smpp/smppquery.h"
#include "smsc/smpp/smppraw.h"
#include "smsc/smpp/smppreceipts.h"

namespace {

/* esm_class bits of the messaging mode and of a receipt. */
constexpr int kEsmMessagingMode = 0x03;
constexpr int kEsmReceiptBits = 0x3C;

/* The SMPP year and month of relative times: 372 and 31 days. */
constexpr int64_t kRelativeYear = 32140800;
constexpr int64_t kRelativeMonth = 2678400;

bool has_flag(const connectorthread_t* ct, int word, int bit) { return (ct->connector_flags[word] & bit) != 0; }

int clamp_seconds(int64_t secs)
{
    if (secs > INT_MAX)
        return INT_MAX;
    if (secs < INT_MIN + 1)
        return INT_MIN + 1;
    return static_cast<int>(secs);
}

/* The fifteen digit fields of an SMPP time: year, month, day, hour,
 * minute, second, tenths, quarter hours. */
struct TimeFields {
    int f[8];
    char kind;
};

bool read_time_fields(const char* text, TimeFields* t)
{
    static const int widths[8] = {2, 2, 2, 2, 2, 2, 1, 2};
    const char* p = text;
    for (int i = 0; i < 8; i++) {
        int v = 0;
        for (int w = 0; w < widths[i]; w++, p++) {
            if (*p < '0' || *p > '9')
                return false;
            v = v * 10 + (*p - '0');
        }
        t->f[i] = v;
    }
    t->kind = *p;
    return true;
}

/* Seconds from now of an absolute time in the stated zone. */
int64_t absolute_from_now(const TimeFields& t, time_t now, int* tzdiff)
{
    struct tm tm {};
    tm.tm_year = (t.f[0] < 50 ? 2000 + t.f[0] : 1900 + t.f[0]) - 1900;
    tm.tm_mon = t.f[1] - 1;
    tm.tm_mday = t.f[2];
    tm.tm_hour = t.f[3];
    tm.tm_min = t.f[4];
    tm.tm_sec = t.f[5];
    *tzdiff = t.f[7] * 900 * (t.kind == '+' ? 1 : -1);
    time_t utc = timegm(&tm);
    return static_cast<int64_t>(utc) - *tzdiff - static_cast<int64_t>(now);
}

int64_t relative_seconds(const TimeFields& t)
{
    return t.f[0] * kRelativeYear + t.f[1] * kRelativeMonth + t.f[2] * 86400LL + t.f[3] * 3600LL + t.f[4] * 60LL +
           t.f[5];
}

/* What the framework's refusal of a received entry tells the client. */
int received_status(int rc)
{
    switch (rc) {
    case 0:
        return SMPP_STATUS_OK;
    case RECEIVE_REFUSED_EXPIRED:
        return SMPP_STATUS_INVEXPIRY;
    case RECEIVE_REFUSED_EMPTY:
    case RECEIVE_REFUSED_NOROUTE:
        return SMPP_STATUS_SUBMITFAIL;
    default:
        return SMPP_STATUS_MSGQFUL;
    }
}

/* What each refusal of the front half of receiving tells the client. */
constexpr accept_refusals_t kRefusals = {
    SMPP_STATUS_SYSERR,    /* credit */
    SMPP_STATUS_MSGQFUL,   /* queues */
    SMPP_STATUS_INVSRCADR, /* source */
    SMPP_STATUS_INVDSTADR, /* destination */
    SMPP_STATUS_SYSERR,    /* address */
    SMPP_STATUS_BADUDH,    /* udh */
    SMPP_STATUS_INVMSGLEN, /* empty */
    SMPP_STATUS_SYSERR,    /* plugin_negative */
};

/* How a received number becomes an option: taken from `least` on, as it
 * is, as 1, or less one. */
enum class NumberRule { kAsIs, kOne, kLessOne };

/* The members of a received PDU that become plain options, in the order
 * the entry gets them. */
struct NumberField {
    int key;
    int smpp_op_t::*member;
    int least;
    NumberRule rule;
};

struct TextField {
    int key;
    vbuf_t smpp_op_t::*member;
    int skip; /* leading octets that are no part of the value */
};

constexpr NumberField kNumberFields[] = {
    {QE_KEY_SOURCEPORT, &smpp_op_t::sourceport, 0, NumberRule::kAsIs},
    {QE_KEY_DESTPORT, &smpp_op_t::destport, 0, NumberRule::kAsIs},
    {QE_KEY_PRIORITY, &smpp_op_t::priority_flag, 1, NumberRule::kOne},
    {QE_KEY_PROTOCOLID, &smpp_op_t::protocol_id, 1, NumberRule::kAsIs},
    {QE_KEY_CONCATSMSMAX, &smpp_op_t::sar_total_segments, 0, NumberRule::kAsIs},
    {QE_KEY_CONCATSMSSEQ, &smpp_op_t::sar_segment_seqnum, 0, NumberRule::kAsIs},
    {QE_KEY_CONCATSMSREF, &smpp_op_t::sar_msg_ref_num, 0, NumberRule::kAsIs},
    {QE_KEY_MSGCLASS, &smpp_op_t::dest_addr_subunit, 1, NumberRule::kLessOne},
    {QE_KEY_MMS, &smpp_op_t::more_messages_to_send, 0, NumberRule::kAsIs},
};

constexpr TextField kTextFields[] = {
    {QE_KEY_SOURCESUBADDRESS, &smpp_op_t::source_sub_address, 0},
    {QE_KEY_DESTSUBADDRESS, &smpp_op_t::dest_sub_address, 0},
    {QE_KEY_ITSSESSIONINFO, &smpp_op_t::its_session_info, 0},
    /* The first octet of billing_identification is its format. */
    {QE_KEY_BILLINGID, &smpp_op_t::billing_id, 1},
};

/* registered_delivery as report request bits: the receipt kind of the
 * low two bits, and 2 for an intermediate notification; -1 for none. */
int dlr_of(int registered_delivery)
{
    if (registered_delivery <= 0)
        return -1;
    static const int kDlrOfLowBits[4] = {0, 1, 8, 16};
    int dlr = kDlrOfLowBits[registered_delivery & 0x3];
    if (registered_delivery & 0x10)
        dlr |= 2;
    return dlr;
}

void add_text(xlp_oh_t* oh, int key, const vbuf_t* value, int skip)
{
    if (vbuf_length(value) > skip)
        xlp_option_add2(oh, key, vbuf_notnull(value) + skip, vbuf_length(value) - skip);
}

/* The options without a field of their own in accept_fields_t. */
void read_options(connectorthread_t* ct, const smpp_op_t* op, time_t now, xlp_oh_t* oh)
{
    connectorchild_t* cc = ct->cc;
    const char* service_type = connector_foption_get(cc->connector, QE_KEY_SERVICETYPEIN);
    if (service_type == nullptr || *service_type == '\0')
        service_type = vbuf_nonempty_string(&op->service_type);
    if (service_type != nullptr && *service_type != '\0')
        xlp_option_add(oh, QE_KEY_SERVICETYPE, service_type);
    if (op->esm_class >= 0) {
        if (op->esm_class & SMPP_ESM_REPLY_PATH)
            xlp_option_addint(oh, QE_KEY_REPLYPATH, 1);
        int mode = op->esm_class & kEsmMessagingMode;
        if (op->header.command_id != SMPP_DELIVER_SM && mode != 0)
            xlp_option_addint(oh, QE_KEY_MESSAGEMODE, mode);
    }
    for (const NumberField& f : kNumberFields) {
        int value = op->*f.member;
        if (value < f.least)
            continue;
        if (f.rule == NumberRule::kOne)
            value = 1;
        else if (f.rule == NumberRule::kLessOne)
            value -= 1;
        xlp_option_addint(oh, f.key, value);
    }
    for (const TextField& f : kTextFields)
        add_text(oh, f.key, &(op->*f.member), f.skip);
    if (const char* schedule = vbuf_nonempty_string(&op->schedule_delivery_time)) {
        CCLOG(cc, LOG_DEBUG2, "got delivery time %s\n", schedule);
        int secs = smpp_parsevp(cc->nameno, schedule, now);
        if (secs > 0)
            xlp_option_addtime(oh, QE_KEY_DELTIME, now + secs);
    }
    if (const char* ussd = xlp_oh_get(&op->oh, SMPP_TLV_USSD_SERVICE_OP))
        xlp_option_add(oh, QE_KEY_SMPP_USSD_SERVICE_OP, ussd);
    if (!has_flag(ct, CONNECTOR_FLAG(ALLOW_CUSTOM_OPTIONS_IN)))
        return;
    /* Every TLV without a member of its own with a custom tag as
     * SMPPOPTION "tag:hexvalue". */
    for (int i = 0; i < op->oh.noptions; i++) {
        const xlp_option_t* o = op->oh.options[i];
        if (o == nullptr || o->key < SMPP_CUSTOM_TAG_FIRST || o->key > 0x10000 || xlp_option_isdeleted(o))
            continue;
        int len = 0;
        const char* value = xlp_option_get2(o, &len);
        smsc_local_buf text;
        char tag[16];
        std::snprintf(tag, sizeof tag, "%d:", o->key);
        vbuf_append(&text.v, tag);
        vbuf_appendhex2(&text.v, value, len);
        xlp_option_add(oh, QE_KEY_SMPPOPTION, vbuf_tostring(&text.v));
    }
}

/* The validity asked for: a 16-character validity_period, else
 * qos_time_to_live (INT_MIN when neither). */
int validity_of(connectorchild_t* cc, const smpp_op_t* op, time_t now)
{
    if (vbuf_length(&op->validity_period) == 16)
        return smpp_parsevp(cc->nameno, vbuf_tostring(&op->validity_period), now);
    return op->qos_time_to_live;
}

/* Hands an accepted entry on: the merge of parts first, then the
 * receive path; the status, and the id to answer with. */
int hand_on(connectorthread_t* ct, QE* qe, int64_t* numeric, std::string* idtext)
{
    char merged[64] = "";
    if (merge_in_add(ct, qe, merged) != 0) {
        merged[sizeof merged - 1] = '\0';
        *numeric = -1;
        *idtext = merged;
        return SMPP_STATUS_OK;
    }
    *numeric = qe_id_i(qe);
    *idtext = qe_id_s(qe);
    int rc = road_handle_received(ct->cc, qe, nullptr);
    if (rc != 0)
        CCLOG(ct->cc, LOG_INFO, "message %s refused with %d\n", idtext->c_str(), rc);
    return received_status(rc);
}

int handle_receipt(connectorthread_t* ct, smpp_op_t* op, smpp_op_t* resp, connectorchild_t* partner,
                   post_response_t* post_response)
{
    if (partner == nullptr)
        return smpp_handle_dlr(ct, op, resp, nullptr, nullptr);
    void* pd = smpp_pd_create(ct->cc, static_cast<int>(op->header.command_id), op->header.trn);
    return smpp_handle_dlr(ct, op, resp, post_response, pd);
}

}  // namespace

/* Receiving messages. */

int smpp_handle_submit(connectorthread_t* ct, const smpp_op_t* op, QE** qe, connectorchild_t* partner)
{
    connectorchild_t* cc = ct->cc;
    CCLOG(cc, LOG_DEBUG, "enter op 0x%02lx\n", static_cast<unsigned long>(op->header.command_id));
    time_t now = xgetsecs2(__func__);
    xlp_oh_t options;
    xlp_oh_init(&options, 8);
    read_options(ct, op, now, &options);
    accept_fields_t f;
    accept_fields_init(&f);
    f.ct = ct;
    f.sourceaddr = vbuf_nonempty_string(&op->sourceaddr);
    f.destaddr = vbuf_nonempty_string(&op->destaddr);
    f.sourceaddr_ton = op->sourceaddrton;
    f.sourceaddr_npi = op->sourceaddrnpi;
    f.destaddr_ton = op->destaddrton;
    f.destaddr_npi = op->destaddrnpi;
    f.dcs = op->data_coding;
    f.message = smpp_op_message(op, &f.message_len);
    f.udh_form = has_flag(ct, CONNECTOR_FLAG(CDMA)) ? ACCEPT_UDH_CDMA : ACCEPT_UDH_GSM;
    f.udh_indicated = op->esm_class >= 0 && (op->esm_class & SMPP_ESM_UDHI) != 0;
    f.vp = validity_of(cc, op, now);
    f.vp_as_given = partner != nullptr;
    f.dlr = dlr_of(op->registered_delivery);
    f.options = &options;
    f.before_receive = 1;
    f.refusals = &kRefusals;
    int status = road_accept(cc, &f, qe);
    xlp_oh_destroy(&options);
    return status;
}

int smpp_receive_message(connectorthread_t* ct, smpp_op_t* op, smpp_op_t* resp, post_response_t* post_response)
{
    connectorchild_t* cc = ct->cc;
    connectorchild_t* partner = connector_getmyproxycc(cc);
    int& status = resp->header.command_status;
    if (smpp_op_is_receipt(op))
        return handle_receipt(ct, op, resp, partner, post_response);
    QE* qe = nullptr;
    status = smpp_handle_submit(ct, op, &qe, partner);
    if (status != SMPP_STATUS_OK)
        return 0;
    if (partner != nullptr) {
        qe->proxydata = smpp_pd_create(cc, static_cast<int>(op->header.command_id), op->header.trn);
        qe->post_response = post_response;
    }
    int64_t numeric = 0;
    std::string idtext;
    status = hand_on(ct, qe, &numeric, &idtext);
    if (status != SMPP_STATUS_OK)
        return 0;
    if (partner != nullptr)
        return 1;
    smpp_add_message_id(ct, numeric, idtext.c_str(), resp);
    return 0;
}

int smpp_op_is_receipt(const smpp_op_t* op) { return op->esm_class >= 0 && (op->esm_class & kEsmReceiptBits) != 0; }

/* Times and ids. */

int smpp_parsevp(const char* name, const char* text, time_t now)
{
    if (text == nullptr || *text == '\0')
        return -1;
    TimeFields t{};
    if (!read_time_fields(text, &t))
        return 0;
    int64_t secs = 0;
    int tzdiff = 0;
    switch (t.kind) {
    case 'R':
        secs = relative_seconds(t);
        break;
    case '+':
    case '-':
        secs = absolute_from_now(t, now, &tzdiff);
        break;
    default:
        return 0;
    }
    int vp = clamp_seconds(secs);
    xlog(LOG_DEBUG2, "%s: %s timebuf=%s now=%ld type=%c tzdiff=%d => vp=%d\n", __func__, name != nullptr ? name : "",
         text, static_cast<long>(now), t.kind, tzdiff, vp);
    return vp;
}

void smpp_add_message_id(connectorthread_t* ct, int64_t id, const char* idtext, smpp_op_t* resp)
{
    if (resp->header.command_id == SMPP_DELIVER_SM_RESP)
        return;
    vbuf_init(&resp->messageid);
    if (has_flag(ct, CONNECTOR_FLAG(HEXID)) && id >= 0) {
        char hex[24];
        std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(id));
        vbuf_append(&resp->messageid, hex);
    } else if (idtext != nullptr) {
        vbuf_append(&resp->messageid, idtext);
    }
}

void smpp_update_id(const connectorchild_t* cc, const connector_t* target, QE* qe)
{
    if (cc == nullptr || qe == nullptr)
        return;
    auto* own = const_cast<connector_t*>(cc->connector);
    bool save_in = own != nullptr && (connector_getflags(own, CONNECTOR_FLAGWORD_SAVE_SMSCIDS_IN) &
                                      CONNECTOR_FLAGBIT_SAVE_SMSCIDS_IN) != 0;
    bool save_out = target != nullptr &&
                    (connector_getflags(const_cast<connector_t*>(target), CONNECTOR_FLAGWORD_SAVE_SMSCIDS_OUT) &
                     CONNECTOR_FLAGBIT_SAVE_SMSCIDS_OUT) != 0;
    if (!save_in && !save_out)
        return;
    /* The id stays decimal inside the gateway; a HEXID connector writes
     * it in hexadecimal only on the wire, so every receipt quotes the id
     * its client was given. */
    qe_option_replace(qe, QE_KEY_MESSAGEIDIN, qe_id_s(qe));
}

smpp_pd_t* smpp_pd_create(connectorchild_t* cc, int operation, int trn)
{
    auto* pd = static_cast<smpp_pd_t*>(zek_calloc(1, sizeof(smpp_pd_t)));
    pd->operation = operation;
    pd->trn = trn;
    pd->cc = cc;
    return pd;
}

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
    smpp_pdudump2(cc, &op->header, op, 1, 0);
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

int smpp_answer_receipt(connectorthread_t* ct, smpp_op_t* op)
{
    ct_update2(ct, CT_UPDATE_STATE);
    smpp_local_op<SMPP_SMALL_STORAGE> resp;
    smpp_init_response(op, &resp.op, SMPP_STATUS_OK);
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
