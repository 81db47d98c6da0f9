/* The receiving half of the SMPP driver: a received submit_sm, deliver_sm
 * or data_sm becomes a queue entry for the road, or a receipt is matched
 * to its record, and the answer is filled. */
#include "smsc/smpp/smppreceive.h"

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
#include "road/roaddlr.h"
#include "road/roadproxytype.h"
#include "road/roadreceive.h"
#include "road/roadsplit.h"
#include "road/roadtext.h"
#include "routing/accesstype.h"
#include "smsc/gsm.h"
#include "smsc/mergein.h"
#include "smsc/smpp/smppdlr.h"
#include "smsc/smpp/smppmsg.h"
#include "smsc/smpp/smpppush.h"

namespace {

/* esm_class bits of the messaging mode. */
constexpr int kEsmMessagingMode = 0x03;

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
    int rc = connector_handle_received(ct->cc, qe, nullptr);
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
        qe_set_proxydata(qe, smpp_pd_create(cc, static_cast<int>(op->header.command_id), op->header.trn));
        qe_set_post_response(qe, post_response);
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
    bool ok = cc_getstate(cc) == ZEKTHREADSTATE_BOUND && (flags & CC_FLAG_CLOSING) == 0 &&
              (c->type == CONNECTOR_TYPE_INCOMING ? bindtype != BINDTYPE_RX : bindtype != BINDTYPE_TX);
    CCLOG(cc, LOG_DEBUG2, "mode %d bindtype %d flags 0x%x: %s\n", c->mode, bindtype, flags,
            ok ? "may receive" : "may not receive");
    return ok ? 1 : 0;
}
