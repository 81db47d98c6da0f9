#include "smsc/smpp/smppmsg.h"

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
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectoraccept.h"
#include "connector/connectoraddress.h"
#include "connector/connectordlr.h"
#include "connector/connectorflags.h"
#include "connector/connectorlimits.h"
#include "connector/connectorlog.h"
#include "connector/connectorreceive.h"
#include "connector/connectorroute.h"
#include "connector/connectorsplit.h"
#include "connector/connectortext.h"
#include "connector/proxytype.h"
#include "model/qeutil.h"
#include "model/xlpkeys.h"
#include "road/road.h"
#include "smsc/gsm.h"
#include "smsc/mergein.h"
#include "smsc/smpp/smppdlr.h"

namespace {

/* esm_class bits. */
constexpr int kEsmMessagingMode = 0x03;
constexpr int kEsmReceiptSubmit = 0x08;
constexpr int kEsmReceiptDeliver = 0x04;
constexpr int kEsmReceiptBits = 0x3C;
constexpr int kEsmUdhi = 0x40;
constexpr int kEsmReplyPath = 0x80;

/* Tags of custom TLVs passed between entries and PDUs. */
constexpr long kCustomTagFirst = 0x1400;
constexpr long kCustomTagLast = 0xFFFF;
/* The longest tag text of a CUSTOM_OPTION that is read. */
constexpr int kCustomTagTextMax = 30;

/* The SMPP year and month of relative times: 372 and 31 days. */
constexpr int64_t kRelativeYear = 32140800;
constexpr int64_t kRelativeMonth = 2678400;

/* Type of number of an alphanumeric address. */
constexpr int kTonAlphanumeric = 5;



int flags_of(const connectorthread_t* ct, int word) { return ct->connector_flags[word]; }

bool has_flag(const connectorthread_t* ct, int word, int bit) { return (flags_of(ct, word) & bit) != 0; }

bool incoming(const connectorthread_t* ct) { return ct->cc->connector->type == CONNECTOR_TYPE_INCOMING; }

/* A local buffer released when it goes out of scope. */
struct LocalBuf {
    vbuf_t v;
    LocalBuf() { vbuf_init0(&v); }
    ~LocalBuf() { vbuf_freeptr(&v); }
    LocalBuf(const LocalBuf&) = delete;
    LocalBuf& operator=(const LocalBuf&) = delete;
};

void set_member(vbuf_t* member, const char* octets, int len)
{
    vbuf_init(member);
    if (octets != nullptr && len > 0)
        vbuf_append2(member, octets, len);
}

/* The whole text as a number (decimal, 0x hexadecimal, leading-0
 * octal); false when it is not one. */
bool read_number(std::string_view text, long* value)
{
    if (text.empty() || text.size() > 20)
        return false;
    std::string copy(text);
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(copy.c_str(), &end, 0);
    if (errno != 0 || end == copy.c_str() || *end != '\0')
        return false;
    *value = v;
    return true;
}

/* Hexadecimal text to octets; false for an odd count or a non-hex
 * character. */
bool decode_hex(std::string_view hex, std::string* out)
{
    std::string text(hex);
    if (text.find('\0') != std::string::npos || !valid_hexmessage(text.c_str()))
        return false;
    out->assign(text.size() / 2 + 1, '\0');
    out->resize(static_cast<size_t>(hex_decode2(text.c_str(), out->data(), static_cast<int>(text.size()))));
    return true;
}

/* The part's header goes into the message (not as TLVs) and is not
 * empty. */
bool part_has_udh(const qepdu_t* pdu) { return pdu->udh != nullptr && udh_length(pdu->udh) > 0; }

/* The header octets that precede the message. */
void build_udh(connectorthread_t* ct, qepdu_t* pdu, vbuf_t* out)
{
    vbuf_init(out);
    if (!part_has_udh(pdu))
        return;
    bool via_optional = has_flag(ct, CONNECTOR_FLAG(UDHVIAOPTIONAL));
    if (!has_flag(ct, CONNECTOR_FLAG(CDMA))) {
        if (!via_optional)
            udh_generate(pdu->udh, out);
        return;
    }
    if (!has_flag(ct, CONNECTOR_FLAG(CDMA_NO_PORTS)))
        udh_generate_cdma(pdu->udh, out);
    if (vbuf_length(out) > 0 && pdu->udh->concatref == -1)
        pdu->udh->concatref = static_cast<int32_t>(qe_id_i(pdu->qe) & 0xFFFF);
    if (vbuf_length(out) == 0 && !via_optional)
        udh_generate(pdu->udh, out);
}

/* The value of an integer option when it is present. */
bool option_int(const QE* qe, int key, int* value)
{
    const int absent = INT_MIN;
    int v = qe_option_getint(qe, key, absent);
    if (v == absent)
        return false;
    *value = v;
    return true;
}

/* One SMPPOPTION "tag:hexvalue" as a TLV when its tag is a custom one. */
void add_smppoption(connectorchild_t* cc, std::string_view text, smpp_op_t* op)
{
    size_t colon = text.find(':');
    long tag = 0;
    std::string value;
    if (colon == std::string_view::npos || !read_number(text.substr(0, colon), &tag) || tag < kCustomTagFirst ||
        tag > kCustomTagLast || !decode_hex(text.substr(colon + 1), &value))
        return;
    CCLOG(cc, LOG_DEBUG2, "Add custom field 0x%lx (%d bytes): %.*s\n", tag, static_cast<int>(value.size()),
           static_cast<int>(text.size() - colon - 1), text.data() + colon + 1);
    smpp_appendoptional(op, static_cast<int>(tag), value.data(), static_cast<int>(value.size()));
}

/* One CUSTOM_OPTION (length octet, tag text, value) as a TLV when its
 * tag is a custom one. */
void add_custom_option(connectorchild_t* cc, std::string_view raw, smpp_op_t* op)
{
    if (raw.empty())
        return;
    auto taglen = static_cast<unsigned char>(raw[0]);
    if (taglen > kCustomTagTextMax || raw.size() < 1u + taglen)
        return;
    long tag = 0;
    if (!read_number(raw.substr(1, taglen), &tag) || tag < kCustomTagFirst || tag > kCustomTagLast)
        return;
    std::string_view value = raw.substr(1 + taglen);
    CCLOG(cc, LOG_DEBUG2, "Add custom option 0x%lx (%d bytes)\n", tag, static_cast<int>(value.size()));
    smpp_appendoptional(op, static_cast<int>(tag), value.data(), static_cast<int>(value.size()));
}

/* The connector's time zone of written times. */
const char* zone_of(const connectorthread_t* ct) { return ct->cc->connector->tz; }

void write_time(connectorthread_t* ct, vbuf_t* out, time_t secs, bool relative)
{
    calc_prototime(out, secs, PROTOCOL_SMPP, zone_of(ct), relative ? PROTOTIME_RELATIVE : 0);
}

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
        if (op->esm_class & kEsmReplyPath)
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
        if (o == nullptr || o->key < kCustomTagFirst || o->key > 0x10000 || xlp_option_isdeleted(o))
            continue;
        int len = 0;
        const char* value = xlp_option_get2(o, &len);
        LocalBuf text;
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

/* Builders. */

int smpp_build_submit(connectorthread_t* ct, smpp_op_t* op, void* arg)
{
    auto* a = static_cast<smpp_build_arg_t*>(arg);
    qepdu_t* pdu = a->qepdu;
    QE* qe = pdu->qe;
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    bool submit = a->command_id == SMPP_SUBMIT_SM;
    int version = cc->interfaceversion;
    CCLOG(cc, LOG_DEBUG, "enter version=%d\n", version);
    bool dlr = smpp_is_dlr(qe) != 0;
    if (dlr && submit && version < 34) {
        CCLOG(cc, LOG_INFO, "receipt %s cannot go over submit_sm below version 3.4\n", qe_id_s(qe));
        return SMPP_SEND_NODLR;
    }
    op->header.command_id = a->command_id;
    int octets = smpp_build_message(ct, pdu, 0, op);
    if (octets == 0 && has_flag(ct, CONNECTOR_FLAG(REJECT_EMPTY)))
        return SMPP_SEND_EMPTY;
    /* Before version 3.4 there are no TLVs: a message too long for
     * short_message would go out empty. */
    if (version <= 33 && vbuf_length(&op->message_payload) > 0) {
        CCLOG(cc, LOG_WARNING, "qe %s: %d octets do not fit a version %d short_message\n", qe_id_s(qe), octets,
               version);
        return -1;
    }
    int len = 0;
    const char* service_type = connector_fqeoption_get2(c, qe, QE_KEY_SERVICETYPE, &len);
    set_member(&op->service_type, service_type, len);
    smpp_add_addresses(ct, pdu, op);
    op->esm_class = smpp_get_esm_class(ct, pdu, a->command_id);
    op->protocol_id = connector_getprotocolid(c, qe, 0);
    op->priority_flag = connector_getpriovalue(cc, qe, 0, 1);
    if (submit) {
        time_t now = xgetsecs2(__func__);
        smpp_print_delivery_time(ct, qe, now, &op->schedule_delivery_time);
        smpp_print_validity_period(ct, qe, now, &op->validity_period);
    }
    op->registered_delivery = smpp_dlrvalue(ct, pdu);
    if (submit) {
        int entry = qe_option_getint(qe, QE_KEY_REPLACEIFPRESENT, 0);
        op->replace_if_present = c->replace_if_present > 0 ? c->replace_if_present : entry > 0 ? entry : 0;
    }
    op->data_coding = qe_calculate_dcs(ct, qe, pdu->charcode);
    if (version <= 33)
        return 0;
    smpp_set_optionals(ct, pdu, op);
    if (dlr)
        smpp_add_dlr_optionals(ct, qe, a->command_id, op);
    if (has_flag(ct, CONNECTOR_FLAG(USESUBUNIT))) {
        int subunit = smpp_get_dest_addr_subunit(qe);
        if (subunit > 0)
            op->dest_addr_subunit = subunit;
    }
    if (submit) {
        int ussd = qe_option_getint(qe, QE_KEY_SMPP_USSD_SERVICE_OP, c->smpp_ussd_service_op);
        if (ussd >= 0)
            smpp_add_int(op, SMPP_TLV_USSD_SERVICE_OP, ussd & 0xFF);
    }
    smpp_add_optionals(ct, qe, op);
    return 0;
}

int smpp_build_data(connectorthread_t* ct, smpp_op_t* op, void* arg)
{
    auto* a = static_cast<smpp_build_arg_t*>(arg);
    qepdu_t* pdu = a->qepdu;
    QE* qe = pdu->qe;
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    CCLOG(cc, LOG_DEBUG, "enter version=%d\n", cc->interfaceversion);
    op->header.command_id = SMPP_DATA_SM;
    int octets = smpp_build_message(ct, pdu, 1, op);
    if (octets == 0 && has_flag(ct, CONNECTOR_FLAG(REJECT_EMPTY)))
        return SMPP_SEND_EMPTY;
    int len = 0;
    const char* service_type = connector_fqeoption_get2(c, qe, QE_KEY_SERVICETYPE, &len);
    set_member(&op->service_type, service_type, len);
    smpp_add_addresses(ct, pdu, op);
    op->esm_class = smpp_get_esm_class(ct, pdu, SMPP_DATA_SM);
    op->registered_delivery = smpp_dlrvalue(ct, pdu);
    op->data_coding = qe_calculate_dcs(ct, qe, pdu->charcode);
    smpp_set_optionals(ct, pdu, op);
    if (smpp_is_dlr(qe))
        smpp_add_dlr_optionals(ct, qe, SMPP_DATA_SM, op);
    int subunit = smpp_get_dest_addr_subunit(qe);
    if (subunit > 0)
        op->dest_addr_subunit = subunit;
    int network = qe_option_getint(qe, QE_KEY_SOURCENETWORKTYPE, -1);
    if (network >= 0 && network <= 255)
        op->source_network_type = network;
    int vp = connector_get_vp(c, qe);
    if (vp != INT_MIN)
        op->qos_time_to_live = vp < 0 ? 0 : vp;
    smpp_add_optionals(ct, qe, op);
    return 0;
}

/* Building steps. */

int smpp_is_dlr(const QE* qe)
{
    int msgtype = qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
    return msgtype == XLP_MSGTYPE_DLR || msgtype == XLP_MSGTYPE_TUNNEL_DLR ? 1 : 0;
}

int smpp_build_message(connectorthread_t* ct, qepdu_t* qepdu, int payload, smpp_op_t* op)
{
    LocalBuf octets;
    build_udh(ct, qepdu, &octets.v);
    if (smpp_is_dlr(qepdu->qe)) {
        LocalBuf text;
        smpp_build_dlr_text(ct, qepdu->qe, &text.v);
        vbuf_appendbuf(&octets.v, &text.v);
    } else {
        vbuf_appendbuf(&octets.v, &qepdu->msg);
    }
    int n = vbuf_length(&octets.v);
    bool in_payload = payload != 0 || n > SMPP_SHORTMESSAGE_MAX;
    vbuf_init(&op->shortmessage);
    vbuf_init(&op->message_payload);
    vbuf_appendbuf(in_payload ? &op->message_payload : &op->shortmessage, &octets.v);
    return n;
}

int smpp_get_esm_class(connectorthread_t* ct, const qepdu_t* qepdu, unsigned int command_id)
{
    const QE* qe = qepdu->qe;
    int esm = 0;
    if (!incoming(ct)) {
        int mode = qe_option_getint(qe, QE_KEY_MESSAGEMODE, -1);
        if (mode == 1 || mode == 3 || (mode == 2 && command_id == SMPP_DATA_SM))
            esm = mode;
    }
    if (part_has_udh(qepdu) && !has_flag(ct, CONNECTOR_FLAG(UDHVIAOPTIONAL)))
        esm |= kEsmUdhi;
    if (smpp_is_dlr(qe))
        esm |= command_id == SMPP_SUBMIT_SM ? kEsmReceiptSubmit : kEsmReceiptDeliver;
    if (qe_option_getint(qe, QE_KEY_REPLYPATH, 0) == 1)
        esm |= kEsmReplyPath;
    return esm;
}

int smpp_dlrvalue(connectorthread_t* ct, const qepdu_t* qepdu)
{
    if (smpp_is_dlr(qepdu->qe))
        return 0;
    int bits = qepdu->dlr;
    int value = 0;
    if (bits & 1)
        value = 1;
    else if (bits & 8)
        value = 2;
    else if (ct->cc->interfaceversion >= 50 && (bits & 16))
        value = 3;
    if (bits & 2)
        value |= 0x10;
    return value;
}

void smpp_add_addresses(connectorthread_t* ct, const qepdu_t* qepdu, smpp_op_t* op)
{
    connector_t* c = ct->cc->connector;
    QE* qe = qepdu->qe;
    bool swap = smpp_is_dlr(qe) && !has_flag(ct, CONNECTOR_FLAG(REVDLR));
    const vbuf_t* source = swap ? &qepdu->destaddr : &qepdu->sourceaddr;
    const vbuf_t* dest = swap ? &qepdu->sourceaddr : &qepdu->destaddr;
    int source_kind = swap ? ADDR_DEST : ADDR_SOURCE;
    int dest_kind = swap ? ADDR_SOURCE : ADDR_DEST;
    op->sourceaddrton = connector_getaddrton(c, qe, source_kind, ADDR_SENT, vbuf_notnull(source));
    op->sourceaddrnpi = connector_getaddrnpi(c, qe, source_kind, ADDR_SENT, vbuf_notnull(source));
    op->destaddrton = connector_getaddrton(c, qe, dest_kind, ADDR_SENT, vbuf_notnull(dest));
    op->destaddrnpi = connector_getaddrnpi(c, qe, dest_kind, ADDR_SENT, vbuf_notnull(dest));
    set_member(&op->destaddr, vbuf_notnull(dest), vbuf_length(dest));
    if (op->sourceaddrton == kTonAlphanumeric && has_flag(ct, CONNECTOR_FLAG(SOURCEADDR_GSM))) {
        /* Packed in GSM septets; the log shows the readable form. */
        set_member(&op->sourceaddr_readable, vbuf_notnull(source), vbuf_length(source));
        vbuf_init(&op->sourceaddr);
        encode_alphanumeric_address(source, &op->sourceaddr);
        return;
    }
    set_member(&op->sourceaddr, vbuf_notnull(source), vbuf_length(source));
}

void smpp_set_optionals(connectorthread_t* ct, const qepdu_t* qepdu, smpp_op_t* op)
{
    const QE* qe = qepdu->qe;
    if (!has_flag(ct, CONNECTOR_FLAG(NOUSERMESSAGEREFERENCE))) {
        auto reference = static_cast<int16_t>(qe_id_i(qe) & 0xFFFF);
        if (reference >= 0)
            op->user_message_reference = reference;
    }
    if (has_flag(ct, CONNECTOR_FLAG(UDHVIAOPTIONAL)) && qepdu->udh != nullptr)
        smpp_addudhviaoptional(qepdu->udh, op);
    int more = 0;
    if (option_int(qe, QE_KEY_MMS, &more))
        op->more_messages_to_send = more;
    int len = 0;
    const char* text = qe_option_get2(qe, QE_KEY_SOURCESUBADDRESS, &len);
    set_member(&op->source_sub_address, text, len);
    text = qe_option_get2(qe, QE_KEY_DESTSUBADDRESS, &len);
    set_member(&op->dest_sub_address, text, len);
    text = qe_option_get2(qe, QE_KEY_ITSSESSIONINFO, &len);
    set_member(&op->its_session_info, text, len);
    if (ct->cc->interfaceversion >= 50)
        smpp_add_billingid(ct, qe, op);
}

void smpp_addudhviaoptional(const udh_t* udh, smpp_op_t* op)
{
    if (udh == nullptr)
        return;
    if (udh->sourceport >= 0)
        op->sourceport = udh->sourceport;
    if (udh->destport >= 0)
        op->destport = udh->destport;
    if (udh->concatref >= 0)
        op->sar_msg_ref_num = udh->concatref & 0xFFFF;
    if (udh->concatmax >= 0)
        op->sar_total_segments = udh->concatmax;
    if (udh->concatseq >= 0)
        op->sar_segment_seqnum = udh->concatseq;
}

void smpp_add_billingid(connectorthread_t* ct, const QE* qe, smpp_op_t* op)
{
    int len = 0;
    const char* billing = qe_option_get2(qe, QE_KEY_BILLINGID, &len);
    if (billing == nullptr)
        return;
    vbuf_init(&op->billing_id);
    vbuf_appendbyte(&op->billing_id, static_cast<unsigned char>(ct->cc->connector->billing_prefix));
    vbuf_append2(&op->billing_id, billing, len);
}

void smpp_add_optionals(connectorthread_t* ct, const QE* qe, smpp_op_t* op)
{
    if (!has_flag(ct, CONNECTOR_FLAG(ALLOW_CUSTOM_OPTIONS_OUT)))
        return;
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    for (int i = 0; i < qe->oh.noptions; i++) {
        const xlp_option_t* o = qe->oh.options[i];
        if (o == nullptr || xlp_option_isdeleted(o))
            continue;
        int len = 0;
        const char* value = xlp_option_get2(o, &len);
        if (value == nullptr)
            continue;
        if (o->key == QE_KEY_SMPPOPTION)
            add_smppoption(cc, std::string_view(value, static_cast<size_t>(len)), op);
        else if (o->key == QE_KEY_CUSTOM_OPTION)
            add_custom_option(cc, std::string_view(value, static_cast<size_t>(len)), op);
    }
    smpp_add_hlr_optional(ct, qe, QE_KEY_MNC, c->smpp_key_for_mnc, op);
    smpp_add_hlr_optional(ct, qe, QE_KEY_MCC, c->smpp_key_for_mcc, op);
    int mnclen = 0;
    int mcclen = 0;
    const char* mnc = qe_option_get2(qe, QE_KEY_MNC, &mnclen);
    const char* mcc = qe_option_get2(qe, QE_KEY_MCC, &mcclen);
    if (c->smpp_key_for_mncmcc > 0 && mnclen > 0 && mcclen > 0) {
        std::string both(mnc, static_cast<size_t>(mnclen));
        both.append(mcc, static_cast<size_t>(mcclen));
        CCLOG(cc, LOG_DEBUG2, "MNCMCC (%d bytes) %s as 0x%x\n", static_cast<int>(both.size()), both.c_str(),
               c->smpp_key_for_mncmcc);
        smpp_appendoptional(op, c->smpp_key_for_mncmcc, both.data(), static_cast<int>(both.size()));
    }
    smpp_add_hlr_optional(ct, qe, QE_KEY_MSC, c->smpp_key_for_msc, op);
    smpp_add_hlr_optional(ct, qe, QE_KEY_IMSI, c->smpp_key_for_imsi, op);
}

int smpp_appendoptional(smpp_op_t* op, int tag, const char* octets, int len)
{
    if (tag <= 0 || tag > 0xFFFF || len < 0 || (octets == nullptr && len > 0))
        return -1;
    smpp_add_string(op, tag, octets, len);
    return 0;
}

void smpp_add_hlr_optional(connectorthread_t* ct, const QE* qe, int key, int tag, smpp_op_t* op)
{
    if (tag <= 0)
        return;
    int len = 0;
    const char* value = qe_option_get2(qe, key, &len);
    if (value == nullptr || len <= 0)
        return;
    CCLOG(ct->cc, LOG_DEBUG2, "%s (%d bytes) %.*s as 0x%x\n", xlp_getkeyword(key), len, len, value, tag);
    smpp_appendoptional(op, tag, value, len);
}

int smpp_get_dest_addr_subunit(const QE* qe)
{
    int msgclass = 0;
    if (!option_int(qe, QE_KEY_MSGCLASS, &msgclass) || msgclass == 1 || msgclass < 0)
        return -1;
    return msgclass + 1;
}

void smpp_print_delivery_time(connectorthread_t* ct, const QE* qe, time_t now, vbuf_t* out)
{
    vbuf_init(out);
    if (has_flag(ct, CONNECTOR_FLAG(USEDELTIME)))
        return;
    time_t deltime = qe_option_gettime(qe, QE_KEY_DELTIME, -1);
    if (deltime < 0)
        return;
    if (has_flag(ct, CONNECTOR_FLAG(RELATIVE_DELTIME))) {
        time_t start = qe_option_gettime(qe, QE_KEY_STARTSECS, now);
        if (deltime - start < 0)
            return;
        write_time(ct, out, deltime - start, true);
    } else {
        write_time(ct, out, deltime, false);
    }
    CCLOG(ct->cc, LOG_DEBUG, "deltime=%s\n", vbuf_tostring(out));
}

void smpp_print_validity_period(connectorthread_t* ct, QE* qe, time_t now, vbuf_t* out)
{
    vbuf_init(out);
    int vp = connector_get_vp(ct->cc->connector, qe);
    if (vp == INT_MIN)
        return;
    if (has_flag(ct, CONNECTOR_FLAG(RELATIVE_VP)))
        write_time(ct, out, vp < 0 ? 0 : vp, true);
    else
        write_time(ct, out, now + vp, false);
}

/* Receiving. */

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
    f.udh_indicated = op->esm_class >= 0 && (op->esm_class & kEsmUdhi) != 0;
    f.vp = validity_of(cc, op, now);
    f.vp_as_given = partner != nullptr;
    f.dlr = dlr_of(op->registered_delivery);
    f.options = &options;
    f.before_receive = 1;
    f.refusals = &kRefusals;
    int status = connector_accept(cc, &f, qe);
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
