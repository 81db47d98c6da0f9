#include "smsc/ucp/ucpmsg.h"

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
#include "connector/connectoraccept.h"
#include "connector/connectoraddress.h"
#include "connector/connectordlr.h"
#include "connector/connectorflags.h"
#include "connector/connectorlimits.h"
#include "connector/connectorreceive.h"
#include "connector/connectortext.h"
#include "model/qeutil.h"
#include "model/udh.h"
#include "model/xlpkeys.h"
#include "road/road.h"
#include "routing/ipaccess.h"
#include "smsc/gsm.h"
#include "smsc/ucp/ucpdlr.h"
#include "smsc/ucp/ucpsession.h"
#include "store/sctsdb.h"

namespace {

constexpr int kOpBufSize = 4096;
/* The NACK of every refused message, and its text for a bad XSer or
 * text. */
constexpr int kRefused = UCP_EC_NOT_ALLOWED;
constexpr const char* kInvalidMessage = "Invalid message rejected";
/* BILLINGID is sent with at most this many bytes (16 with MTBILLING,
 * which adds the part counts). */
constexpr int kBillingMax = 20;
constexpr int kMtBillingMax = 16;
/* The NPID that asks for a notification by IP address and port. */
constexpr const char* kIpNpid = "0539";
constexpr int kTonAlphanumeric = 5;

bool has_flag(const connectorthread_t* ct, int word, int bit) { return (ct->connector_flags[word] & bit) != 0; }

bool cc_flag(const connectorchild_t* cc, int word, int bit)
{
    return (connector_getflags(cc->connector, word) & bit) != 0;
}

void set_text(vbuf_t* member, std::string_view text)
{
    vbuf_init(member);
    vbuf_append2(member, text.data(), static_cast<int>(text.size()));
}

/* Even-length hex only; decoded into out. */
bool decode_hex(std::string_view hex, std::string* out)
{
    out->clear();
    if (hex.size() % 2 != 0)
        return false;
    for (char c : hex)
        if (hex_digit(static_cast<unsigned char>(c)) < 0)
            return false;
    out->resize(hex.size() / 2 + 1);
    int n = hex_decode2(hex.data(), out->data(), static_cast<int>(hex.size()));
    out->resize(static_cast<size_t>(n));
    return true;
}

/* The elements of a received XSer. */
struct XserIn {
    int dcs = -1;
    std::string udh;
    std::string billing;
    bool billing_seen = false;
    bool single_shot = false;
    std::vector<std::string> extras; /* whole elements */
};

/* Reads the elements; false when one runs past the end, the text is not
 * even-length hex or a DCS element has no value. */
bool read_xser(connectorchild_t* cc, std::string_view hex, XserIn* x)
{
    CCLOG(cc, LOG_DEBUG2, "Parsing %d bytes: %.*s\n", static_cast<int>(hex.size()), static_cast<int>(hex.size()),
           hex.data());
    std::string bytes;
    if (!decode_hex(hex, &bytes)) {
        CCLOG(cc, LOG_INFO, "XSer is not even-length hexadecimal\n");
        return false;
    }
    size_t pos = 0;
    while (bytes.size() - pos >= 3) {
        auto type = static_cast<unsigned char>(bytes[pos]);
        auto len = static_cast<unsigned char>(bytes[pos + 1]);
        CCLOG(cc, LOG_DEBUG2, "type=%d len=%d\n", type, len);
        if (len > bytes.size() - pos - 2) {
            CCLOG(cc, LOG_INFO, "XSer element %d of %d bytes runs past the %d left\n", type, len,
                   static_cast<int>(bytes.size() - pos - 2));
            return false;
        }
        std::string_view value(bytes.data() + pos + 2, len);
        switch (type) {
        case UCP_XSER_UDH:
            x->udh.assign(value);
            break;
        case UCP_XSER_DCS:
            if (len < 1)
                return false;
            x->dcs = static_cast<unsigned char>(value[0]);
            CCLOG(cc, LOG_DEBUG, "dcs=%d\n", x->dcs);
            break;
        case UCP_XSER_BILLING:
            CCLOG(cc, LOG_DEBUG, "billingid `%.*s'\n", static_cast<int>(len), value.data());
            if (len > 0) {
                x->billing.assign(value.substr(0, kBillingMax));
                x->billing_seen = true;
            }
            break;
        case UCP_XSER_SINGLE_SHOT:
            if (len > 0 && value[0] != 0)
                x->single_shot = true;
            break;
        default:
            if (type >= UCP_XSER_FIRST_EXTRA) {
                CCLOG(cc, LOG_DEBUG, "adding xser with type %d, len %d\n", type, len);
                x->extras.emplace_back(bytes.data() + pos, len + 2u);
            }
            break;
        }
        pos += 2u + len;
    }
    return true;
}

/* The options an XSer sets beyond the data coding and header. */
void apply_xser_options(const XserIn& x, QE* qe)
{
    if (x.billing_seen)
        qe_option_replace2(qe, QE_KEY_BILLINGID, x.billing.data(), static_cast<int>(x.billing.size()));
    if (x.single_shot)
        qe_option_replaceint(qe, QE_KEY_MESSAGEMODE, 2);
    for (const std::string& e : x.extras)
        qe_option_add2(qe, QE_KEY_XSER_EXTRA, e.data(), static_cast<int>(e.size()));
}

/* The text of a received record as the front half reads it: XSer's DCS
 * and header, the message bytes (MT 2 as they are, else hex-decoded).
 * False when the XSer or the hex is malformed. */
struct TextIn {
    XserIn xser;
    std::string bytes;
};

bool read_text(connectorchild_t* cc, const ucp_op_t* op, TextIn* t, accept_fields_t* f)
{
    if (vbuf_length(&op->field_xser) > 0 && !read_xser(cc, vbuf_view(&op->field_xser), &t->xser))
        return false;
    std::string_view msg = vbuf_view(&op->field_msg);
    if (!msg.empty()) {
        CCLOG(cc, LOG_DEBUG2, "mt %d xser dcs %d mcls %d\n", op->field_mt, t->xser.dcs,
               op->field_mcls < 0 ? 1 : op->field_mcls);
        if (op->field_mt == 2) {
            t->bytes.assign(msg);
        } else if (!decode_hex(msg, &t->bytes)) {
            CCLOG(cc, LOG_INFO, "Msg is not even-length hexadecimal\n");
            return false;
        }
    }
    f->dcs = t->xser.dcs;
    if (t->xser.dcs < 0 && op->field_mt == 4)
        f->charcode = CHARCODE_8BIT;
    f->message = t->bytes.data();
    f->message_len = static_cast<int>(t->bytes.size());
    f->udh = t->xser.udh.data();
    f->udh_len = static_cast<int>(t->xser.udh.size());
    return true;
}

/* A message class from MCLs where the data coding gave none. */
void apply_mcls(const ucp_op_t* op, QE* qe)
{
    int mcls = op->field_mcls < 0 ? 1 : op->field_mcls;
    if (vbuf_length(&op->field_msg) > 0 && op->field_mt == 4 && mcls != 1 &&
        qe_option_get(qe, QE_KEY_MSGCLASS) == nullptr)
        qe_option_replaceint(qe, QE_KEY_MSGCLASS, mcls);
}

/* The source text: an alphanumeric OAdC (OTOA 5039) is unpacked from its
 * GSM septets; anything else as received. */
std::string source_text(connectorchild_t* cc, const ucp_op_t* op, int ton)
{
    std::string_view oadc = vbuf_view(&op->field_oadc);
    if (oadc.empty() || ton != kTonAlphanumeric)
        return std::string(oadc);
    CCLOG(cc, LOG_DEBUG2, "oadc=%.*s, len=%d\n", static_cast<int>(oadc.size()), oadc.data(),
           static_cast<int>(oadc.size()));
    std::string hex(oadc);
    int semioctets = 0;
    bool hexonly = hex.size() >= 2;
    for (char c : hex)
        hexonly = hexonly && hex_digit(static_cast<unsigned char>(c)) >= 0;
    if (!hexonly)
        return hex;
    get_octet_val(hex.c_str(), &semioctets);
    int septets = (4 * semioctets) / 7;
    /* The packed septets must be there in full. */
    int available = static_cast<int>((hex.size() - 2) / 2) * 8 / 7;
    if (septets > available)
        septets = available;
    std::string gsm(static_cast<size_t>(septets) + 1, '\0');
    gsm_decode(hex.c_str() + 2, gsm.data(), septets, 0);
    vbuf_t latin;
    vbuf_init0(&latin);
    conv_gsm_to_iso88591(gsm.data(), septets, &latin, ' ');
    std::string decoded(vbuf_view(&latin));
    vbuf_freeptr(&latin);
    CCLOG(cc, LOG_DEBUG2, "decoded=%s\n", decoded.c_str());
    return decoded;
}

/* The report request of NT: 8 failures, 1 every final report, 16
 * successes, plus 2 for buffered reports. */
int dlr_of_nt(int nt)
{
    int value = 0;
    switch (nt & 3) {
    case 1:
        value = 16;
        break;
    case 2:
        value = 8;
        break;
    case 3:
        value = 1;
        break;
    default:
        break;
    }
    return (nt & 4) != 0 ? value + 2 : value;
}

/* Whether the session may have reports sent to ip: its own peer, or an
 * address the connector's ACCESS list admits. */
bool dlr_host_allowed(connectorchild_t* cc, const int bytes[4])
{
    zek_ipaddr_t addr{};
    addr.addr.sin.sin_family = AF_INET;
    uint32_t host = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                    (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
    addr.addr.sin.sin_addr.s_addr = htonl(host);
    addr.addrlen = sizeof(struct sockaddr_in);
    const zek_ipaddr_t& peer = cc->remoteaddr;
    if (peer.addr.sa.sa_family == AF_INET && peer.addr.sin.sin_addr.s_addr == addr.addr.sin.sin_addr.s_addr)
        return true;
    return cc->connector->aah != nullptr && ipaccess_isok(cc->connector->aah, &addr) != 0;
}

/* NAdC "AAABBBCCCDDDPPPP" of a dynamic report route: true with the
 * address "A.B.C.D:P" in out. */
bool read_ip_nadc(std::string_view nadc, std::string* out, int bytes[4])
{
    if (nadc.size() != 16)
        return false;
    for (char c : nadc)
        if (c < '0' || c > '9')
            return false;
    int port = 0;
    for (int i = 0; i < 4; i++)
        bytes[i] = std::atoi(std::string(nadc.substr(static_cast<size_t>(i) * 3, 3)).c_str());
    port = std::atoi(std::string(nadc.substr(12, 4)).c_str());
    for (int i = 0; i < 4; i++)
        if (bytes[i] > 255)
            return false;
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d:%d", bytes[0], bytes[1], bytes[2], bytes[3], port);
    *out = text;
    return true;
}

/* The report request and where it goes; *routedlr receives the
 * connector's dynamic report route when the NAdC names an address. */
void read_notification(connectorchild_t* cc, const ucp_op_t* op, xlp_oh_t* options, int* dlr, const char** routedlr)
{
    int value = ucp_notification_request(cc, op);
    if (value < 0)
        return;
    *dlr = value;
    std::string_view npid = vbuf_view(&op->field_npid);
    std::string_view nadc = vbuf_view(&op->field_nadc);
    if (npid.empty())
        return;
    xlp_option_replace2(options, QE_KEY_DLRPID, npid.data(), static_cast<int>(npid.size()));
    if (nadc.empty())
        return;
    const char* route = cc->connector->dynamic_dlr_route;
    std::string address;
    int bytes[4] = {0, 0, 0, 0};
    if (route != nullptr && *route != '\0' && npid == kIpNpid && read_ip_nadc(nadc, &address, bytes)) {
        if (!dlr_host_allowed(cc, bytes)) {
            CCLOG(cc, LOG_INFO, "report address %s is neither the peer nor on the access list: not used\n",
                   address.c_str());
            return;
        }
        xlp_option_replace(options, QE_KEY_DLRADDRESS, address.c_str());
        *routedlr = route;
        return;
    }
    xlp_option_replace2(options, QE_KEY_DLRADDRESS, nadc.data(), static_cast<int>(nadc.size()));
}

/* The options of a received record beyond addresses, text and
 * validity. */
void read_options(connectorchild_t* cc, const ucp_op_t* op, time_t now, xlp_oh_t* options, int* dlr,
                  const char** routedlr)
{
    if (op->field_dd > 0 && vbuf_length(&op->field_ddt) > 0) {
        int r = ucp_parsevp(cc, vbuf_tostring(&op->field_ddt), now);
        if (r > 0 && r != UCP_VP_UNSET)
            xlp_option_replacetime(options, QE_KEY_DELTIME, now + r);
    }
    if (op->field_lrq > 0) {
        if (vbuf_length(&op->field_lrad) > 0)
            xlp_option_replace(options, QE_KEY_LRADDR, vbuf_tostring(&op->field_lrad));
        if (vbuf_length(&op->field_lpid) > 0)
            xlp_option_replace(options, QE_KEY_LRPID, vbuf_tostring(&op->field_lpid));
    }
    if (vbuf_length(&op->field_rpid) > 0)
        xlp_option_replace(options, QE_KEY_PROTOCOLID, vbuf_tostring(&op->field_rpid));
    if (vbuf_length(&op->field_hplmn) > 0)
        xlp_option_replace(options, QE_KEY_HPLMNADDR, vbuf_tostring(&op->field_hplmn));
    read_notification(cc, op, options, dlr, routedlr);
    if (op->field_pr > 1)
        xlp_option_replaceint(options, QE_KEY_PRIORITY, 1);
}

/* The validity: a parsed VP is kept as given behind a proxy partner. */
int validity_of(connectorchild_t* cc, const ucp_op_t* op, time_t now, bool proxied, int* as_given)
{
    *as_given = 0;
    if (vbuf_length(&op->field_vp) == 0)
        return INT_MIN;
    int vp = ucp_parsevp(cc, vbuf_tostring(&op->field_vp), now);
    if (vp == UCP_VP_UNSET)
        return INT_MIN;
    *as_given = proxied ? 1 : 0;
    return vp;
}

/* The front half's answer for a text it refuses (a bad header, an empty
 * text with REJECT_EMPTY): told apart from other refusals by its text. */
constexpr int kBadText = -UCP_EC_NOT_ALLOWED;
constexpr accept_refusals_t kRefusals = {kRefused, kRefused, kRefused, kRefused,
                                         kRefused, kBadText, kBadText, kRefused};

void nack(ucp_op_t* resp, int ec, const char* text)
{
    resp->a_or_n = 'N';
    resp->field_ec = ec;
    if (text != nullptr)
        set_text(&resp->field_sm, text);
}

/* Message builders share the record's start and the hand-over. */
using builder_t = int (*)(connectorthread_t*, qepdu_t*, ucp_op_t*);

int build_and_send(connectorthread_t* ct, qepdu_t* qepdu, int operation, int message, builder_t build)
{
    char storage[kOpBufSize];
    ucp_op_t op;
    ucp_op_init(&op, storage, sizeof storage);
    op.header = {0, 0, 'O', operation};
    int rc = build(ct, qepdu, &op);
    if (rc == 0 && ucp_push_record(ct, &op, qepdu, message) != 0)
        rc = UCP_SEND_HANDOVER;
    ucp_op_clear(&op);
    return rc;
}

/* The empty-message rule of every message builder. */
int message_part(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    if (ucp_addmessage(ct, qepdu, op) > 0 || !has_flag(ct, CONNECTOR_FLAG(REJECT_EMPTY)))
        return 0;
    CCLOG(ct->cc, LOG_INFO, "rejecting empty message %s on the way out\n", qe_id_s(qepdu->qe));
    return UCP_SEND_EMPTY;
}

int fail_part(connectorthread_t* ct, qepdu_t* qepdu, const char* what)
{
    CCLOG(ct->cc, LOG_WARNING, "qe %s: %s is not sent over UCP\n", qe_id_s(qepdu->qe), what);
    return -1;
}

void append_hex_element(vbuf_t* out, int type, const void* value, int len)
{
    char head[8];
    std::snprintf(head, sizeof head, "%02X%02X", type & 0xFF, len & 0xFF);
    vbuf_append(out, head);
    vbuf_appendhex2(out, value, len);
}

void time_text(time_t t, const char* format, vbuf_t* out)
{
    struct tm tm {};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, format, &tm);
    vbuf_init(out);
    vbuf_append(out, text);
}

}  // namespace

/* Sending. */

int ucp_send(connectorthread_t* ct, qepdu_t* qepdu)
{
    connectorchild_t* cc = ct->cc;
    QE* qe = qepdu->qe;
    int msgtype = qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
    int smscop = msgtype == XLP_MSGTYPE_DLR ? XLP_SMSCOP_SEND
                                            : qe_option_getint(qe, QE_KEY_SMSCOP, static_cast<int>(cc->connector->smscop));
    CCLOG(cc, LOG_DEBUG, "qe %s msgtype %d smscop %d\n", qe_id_s(qe), msgtype, smscop);
    switch (msgtype) {
    case XLP_MSGTYPE_QUERY:
        return fail_part(ct, qepdu, "a query");
    case XLP_MSGTYPE_MODIFY:
        return fail_part(ct, qepdu, "a modification");
    case XLP_MSGTYPE_DELETE:
        return build_and_send(ct, qepdu, UCP_OP_DELETE_MESSAGE, 0, ucp_op_delete_message);
    case XLP_MSGTYPE_QUERY_RESP:
        return build_and_send(ct, qepdu, UCP_OP_RESPONSE_INQUIRY_MESSAGE, 1, ucp_op_response_inquiry_message);
    case XLP_MSGTYPE_DELETE_RESP:
        return build_and_send(ct, qepdu, UCP_OP_RESPONSE_DELETE_MESSAGE, 1, ucp_op_response_delete_message);
    default:
        break;
    }
    switch (smscop) {
    case XLP_SMSCOP_SEND3:
        return build_and_send(ct, qepdu, UCP_OP_CALL_INPUT, 1, ucp_op_call_input);
    case XLP_SMSCOP_SEND4:
        return build_and_send(ct, qepdu, UCP_OP_CALL_INPUT_SUPP, 1, ucp_op_call_input_supp);
    case XLP_SMSCOP_SEND5:
        return build_and_send(ct, qepdu, UCP_OP_SMS_MSG_TRANSFER, 1, ucp_op_sms_msg_transfer);
    case XLP_SMSCOP_DELETE:
        return build_and_send(ct, qepdu, UCP_OP_DELETE_MESSAGE, 0, ucp_op_delete_message);
    case XLP_SMSCOP_QUERY_RESP:
        return build_and_send(ct, qepdu, UCP_OP_RESPONSE_INQUIRY_MESSAGE, 1, ucp_op_response_inquiry_message);
    case XLP_SMSCOP_DELETE_RESP:
        return build_and_send(ct, qepdu, UCP_OP_RESPONSE_DELETE_MESSAGE, 1, ucp_op_response_delete_message);
    case XLP_SMSCOP_SEND2:
        return build_and_send(ct, qepdu, UCP_OP_DELIVERY_SHORT_MESSAGE, 1, ucp_op_delivery_short_message);
    default:
        break;
    }
    if (msgtype == XLP_MSGTYPE_DLR)
        return build_and_send(ct, qepdu, UCP_OP_DELIVERY_NOTIFICATION, 0, ucp_op_delivery_notification);
    if (cc->connector->type == CONNECTOR_TYPE_OUTGOING)
        return build_and_send(ct, qepdu, UCP_OP_SUBMIT_SHORT_MESSAGE, 1, ucp_op_submit_short_message);
    return build_and_send(ct, qepdu, UCP_OP_DELIVERY_SHORT_MESSAGE, 1, ucp_op_delivery_short_message);
}

int ucp_addaddressinfo(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op, int bits)
{
    connectorchild_t* cc = ct->cc;
    QE* qe = qepdu->qe;
    vbuf_init(&op->field_adc);
    vbuf_appendbuf(&op->field_adc, &qepdu->destaddr);
    vbuf_t source;
    vbuf_init0(&source);
    vbuf_appendbuf(&source, &qepdu->sourceaddr);
    if (vbuf_length(&source) == 0)
        vbuf_append(&source, "00");
    int ton = -1;
    vbuf_init(&op->field_oadc);
    if ((bits & UCP_ADDR_EXAMINE_TON) != 0) {
        ton = connector_getaddrton(cc->connector, qe, ADDR_SOURCE, ADDR_SENT, vbuf_tostring(&source));
        CCLOG(cc, LOG_DEBUG2, "sourceaddrton=%d\n", ton);
    }
    if (ton == kTonAlphanumeric) {
        CCLOG(cc, LOG_DEBUG2, "sourceaddr=%s\n", vbuf_tostring(&source));
        vbuf_t gsm;
        vbuf_init0(&gsm);
        conv_iso88591_to_gsm(vbuf_notnull(&source), vbuf_length(&source), &gsm, ' ');
        encode_alphanumeric_address(&gsm, &op->field_oadc);
        vbuf_freeptr(&gsm);
    } else {
        vbuf_appendbuf(&op->field_oadc, &source);
    }
    vbuf_freeptr(&source);
    if ((bits & UCP_ADDR_AC) != 0) {
        const char* ac = qe_option_get(qe, QE_KEY_AUTHCODE);
        if (ac == nullptr || *ac == '\0')
            ac = connector_option_get(cc->connector, XLP_KEY_AUTHCODE);
        set_text(&op->field_ac, ac != nullptr ? ac : "");
    }
    return ton;
}

int ucp_addmessage(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    (void)ct;
    int operation = op->header.operation;
    bool op5x = operation >= 50 && operation <= 59;
    int len = vbuf_length(&qepdu->msg);
    if (operation != UCP_OP_SMS_MSG_TRANSFER) {
        if ((qepdu->charcode == CHARCODE_8BIT || qepdu->charcode == CHARCODE_UCS2) && op5x)
            op->field_mt = 4;
        else if (qepdu->charcode == CHARCODE_NUMERIC)
            op->field_mt = 2;
        else
            op->field_mt = 3;
    }
    if (op->field_mt == 4)
        op->field_nb = len * 8;
    vbuf_init(&op->field_msg);
    if (op->field_mt == 2)
        vbuf_appendbuf(&op->field_msg, &qepdu->msg);
    else
        vbuf_appendhex2(&op->field_msg, vbuf_notnull(&qepdu->msg), len);
    return len;
}

void ucp_adddefdelivery(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    if (has_flag(ct, CONNECTOR_FLAG(USEDELTIME)))
        return;
    time_t deltime = qe_option_gettime(qepdu->qe, QE_KEY_DELTIME, -1);
    if (deltime < 0)
        return;
    op->field_dd = 1;
    time_text(deltime, "%d%m%y%H%M", &op->field_ddt);
}

void ucp_addvp(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    int vp = connector_get_vp(cc->connector, qepdu->qe);
    if (vp > 0 || (vp != INT_MIN && connector_getmyproxycc(cc) != nullptr)) {
        vbuf_init(&op->field_vp);
        ucp_calcvp(&op->field_vp, xgetsecs2(__func__), vp);
    }
}

void ucp_nadc_of(const char* dlraddress, vbuf_t* out)
{
    vbuf_init(out);
    url_t* url = url_create(dlraddress);
    if (url == nullptr)
        return;
    struct in_addr in {};
    const char* host = vbuf_tostring(&url->host);
    int port = vbuf_length(&url->port) > 0 ? std::atoi(vbuf_tostring(&url->port)) : -1;
    if (inet_pton(AF_INET, host, &in) == 1 && port >= 0) {
        if (port > 9999) {
            xlog(LOG_WARNING, "%s: the port of report address %s does not fit NAdC: NAdC left empty\n", __func__,
                 dlraddress);
        } else {
            auto* b = reinterpret_cast<const unsigned char*>(&in.s_addr);
            char text[32];
            std::snprintf(text, sizeof text, "%03d%03d%03d%03d%04d", b[0], b[1], b[2], b[3], port);
            vbuf_append(out, text);
        }
    }
    url_free(url);
}

void ucp_xser_append(connectorthread_t* ct, vbuf_t* out, qepdu_t* qepdu)
{
    QE* qe = qepdu->qe;
    if (qepdu->udh != nullptr) {
        vbuf_t udh;
        char storage[1024];
        vbuf_initbuf(&udh, storage, sizeof storage);
        udh_generate(qepdu->udh, &udh);
        if (vbuf_length(&udh) > 0)
            append_hex_element(out, UCP_XSER_UDH, vbuf_notnull(&udh), vbuf_length(&udh));
        vbuf_freeptr(&udh);
    }
    unsigned char dcs = static_cast<unsigned char>(qe_calculate_dcs(ct, qe, qepdu->charcode));
    append_hex_element(out, UCP_XSER_DCS, &dcs, 1);
    int billinglen = 0;
    const char* billing = qe_option_get2(qe, QE_KEY_BILLINGID, &billinglen);
    if (billing != nullptr && billinglen > 0) {
        std::string value;
        if (has_flag(ct, CONNECTOR_FLAG(MTBILLING))) {
            value.assign(billing, static_cast<size_t>(std::min(billinglen, kMtBillingMax)));
            int parts = std::clamp(qe_option_getint(qe, QE_KEY_PDUSEQMAX, 1), 0, 99);
            int seq = std::clamp(qepdu->seqno, 0, 99);
            char counts[24];
            std::snprintf(counts, sizeof counts, "%02d%02d", parts, seq);
            value += counts;
        } else {
            value.assign(billing, static_cast<size_t>(std::min(billinglen, kBillingMax)));
        }
        append_hex_element(out, UCP_XSER_BILLING, value.data(), static_cast<int>(value.size()));
    }
    if (qe_option_getint(qe, QE_KEY_MESSAGEMODE, 0) == 2) {
        unsigned char one = 1;
        append_hex_element(out, UCP_XSER_SINGLE_SHOT, &one, 1);
    }
    for (int i = 0; i < qe->oh.noptions; i++) {
        const xlp_option_t* o = qe->oh.options[i];
        if (o == nullptr || o->key != QE_KEY_XSER_EXTRA || xlp_option_isdeleted(o))
            continue;
        int len = 0;
        const char* value = xlp_option_get2(o, &len);
        vbuf_appendhex2(out, value, len);
    }
}

int ucp_op_call_input(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    ucp_addaddressinfo(ct, qepdu, op, UCP_ADDR_EXAMINE_TON | UCP_ADDR_AC);
    return message_part(ct, qepdu, op);
}

int ucp_op_call_input_supp(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    ucp_addaddressinfo(ct, qepdu, op, UCP_ADDR_AC);
    ucp_adddefdelivery(ct, qepdu, op);
    return message_part(ct, qepdu, op);
}

int ucp_op_sms_msg_transfer(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    ucp_addaddressinfo(ct, qepdu, op, UCP_ADDR_AC);
    ucp_adddefdelivery(ct, qepdu, op);
    ucp_addvp(ct, qepdu, op);
    return message_part(ct, qepdu, op);
}

int ucp_op_delete_message(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    CCLOG(ct->cc, LOG_DEBUG, "enter\n");
    ucp_addaddressinfo(ct, qepdu, op, UCP_ADDR_AC);
    return 0;
}

int ucp_op_response_inquiry_message(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    CCLOG(ct->cc, LOG_DEBUG, "enter\n");
    ucp_addaddressinfo(ct, qepdu, op, UCP_ADDR_AC);
    return message_part(ct, qepdu, op);
}

int ucp_op_response_delete_message(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    return ucp_op_response_inquiry_message(ct, qepdu, op);
}

int ucp_op_delivery_short_message(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    QE* qe = qepdu->qe;
    CCLOG(cc, LOG_DEBUG, "enter\n");
    ucp_addaddressinfo(ct, qepdu, op, 0);
    int pid = connector_getprotocolid(cc->connector, qe, -1);
    if (pid >= 0) {
        vbuf_init(&op->field_rpid);
        vbuf_appendint0(&op->field_rpid, pid, 4);
    }
    ucp_scts_text(xgetsecs2(__func__), &op->field_scts);
    if (int rc = message_part(ct, qepdu, op); rc != 0)
        return rc;
    op->field_mcls = qe_option_getint(qe, QE_KEY_MSGCLASS, -1);
    const char* rpi = qe_option_get(qe, QE_KEY_REPLYPATH);
    if (rpi != nullptr)
        set_text(&op->field_rpi, rpi);
    vbuf_init(&op->field_xser);
    ucp_xser_append(ct, &op->field_xser, qepdu);
    return 0;
}

int ucp_op_submit_short_message(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    QE* qe = qepdu->qe;
    int ton = ucp_addaddressinfo(ct, qepdu, op, UCP_ADDR_EXAMINE_TON | UCP_ADDR_AC);
    if (qepdu->dlr > 0)
        op->field_nrq = 1;
    const char* dlraddress = qe_option_get(qe, QE_KEY_DLRADDRESS);
    if (dlraddress != nullptr) {
        ucp_nadc_of(dlraddress, &op->field_nadc);
        CCLOG(cc, LOG_DEBUG2, "dlraddress `%s' gave NAdC `%s'\n", dlraddress, vbuf_tostring(&op->field_nadc));
    } else {
        set_text(&op->field_nadc, connector_option_getnonnull(c, XLP_KEY_DLRADDRESS));
    }
    if ((qepdu->dlr & 16) != 0)
        op->field_nt = 1;
    else if ((qepdu->dlr & 8) != 0)
        op->field_nt = 2;
    else if ((qepdu->dlr & 1) != 0)
        op->field_nt = 3;
    const char* npid = qe_option_get(qe, QE_KEY_DLRPID);
    if (npid != nullptr) {
        std::string padded(npid);
        if (padded.size() < 4)
            padded.insert(0, 4 - padded.size(), '0');
        set_text(&op->field_npid, padded);
    } else {
        set_text(&op->field_npid, connector_option_getnonnull(c, XLP_KEY_DLRPID));
    }
    if (qe_option_getint(qe, QE_KEY_UCP_LRQ, 1) >= 1) {
        op->field_lrq = 1;
        set_text(&op->field_lrad, qe_option_get(qe, QE_KEY_LRADDR) != nullptr ? qe_option_get(qe, QE_KEY_LRADDR) : "");
        set_text(&op->field_lpid, qe_option_get(qe, QE_KEY_LRPID) != nullptr ? qe_option_get(qe, QE_KEY_LRPID) : "");
    }
    ucp_adddefdelivery(ct, qepdu, op);
    ucp_addvp(ct, qepdu, op);
    int pidlen = 0;
    const char* pid = connector_getprotocolid_string(c, qe, &pidlen);
    if (pid != nullptr)
        set_text(&op->field_rpid, std::string_view(pid, static_cast<size_t>(pidlen)));
    if (int rc = message_part(ct, qepdu, op); rc != 0)
        return rc;
    if (connector_getpriovalue(cc, qe, 0, 2) > 0)
        op->field_pr = 2;
    op->field_mcls = qe_option_getint(qe, QE_KEY_MSGCLASS, -1);
    const char* rpi = qe_option_get(qe, QE_KEY_REPLYPATH);
    if (rpi != nullptr)
        set_text(&op->field_rpi, rpi);
    const char* otoa = ucp_ton2otoa(ton);
    if (otoa != nullptr)
        set_text(&op->field_otoa, otoa);
    vbuf_init(&op->field_xser);
    ucp_xser_append(ct, &op->field_xser, qepdu);
    return 0;
}

/* Receiving. */

int ucp_notification_request(connectorchild_t* cc, const ucp_op_t* op)
{
    int nt = op->field_nt;
    if (nt == 0)
        nt = cc->connector->ucp_default_nt;
    if (op->field_nrq != 1 || nt <= 0)
        return -1;
    int value = dlr_of_nt(nt);
    CCLOG(cc, LOG_DEBUG2, "nt %d => dlrval %d\n", nt, value);
    return value;
}

void ucp_scts_text(time_t t, vbuf_t* out) { time_text(t, "%d%m%y%H%M%S", out); }

void ucp_handle_submit(connectorthread_t* ct, const ucp_op_t* op, ucp_op_t* resp, connectorresp_t* out)
{
    connectorchild_t* cc = ct->cc;
    CCLOG(cc, LOG_DEBUG, "%s\n", ucp_opname(op->header.operation));
    time_t now = xgetsecs2(__func__);
    connectorchild_t* partner = connector_getmyproxycc(cc);
    int ton = -1;
    int npi = 0;
    if (vbuf_length(&op->field_otoa) > 0) {
        CCLOG(cc, LOG_DEBUG2, "otoa=%s\n", vbuf_tostring(&op->field_otoa));
        ucp_otoa2ton(vbuf_tostring(&op->field_otoa), &ton, &npi);
    }
    std::string source = source_text(cc, op, ton);
    xlp_oh_t options;
    xlp_oh_init(&options, 8);
    int dlr = -1;
    const char* routedlr = nullptr;
    read_options(cc, op, now, &options, &dlr, &routedlr);
    TextIn text;
    accept_fields_t f;
    accept_fields_init(&f);
    f.ct = ct;
    f.sourceaddr = source.c_str();
    f.destaddr = vbuf_tostring(&op->field_adc);
    f.sourceaddr_ton = ton;
    f.sourceaddr_npi = ton >= 0 ? npi : -1;
    f.vp = validity_of(cc, op, now, partner != nullptr, &f.vp_as_given);
    f.dlr = dlr;
    f.options = &options;
    f.before_receive = 1;
    f.refusals = &kRefusals;
    if (!read_text(cc, op, &text, &f)) {
        xlp_oh_destroy(&options);
        nack(resp, kRefused, kInvalidMessage);
        return;
    }
    QE* qe = nullptr;
    int status = connector_accept(cc, &f, &qe);
    xlp_oh_destroy(&options);
    if (status != 0) {
        CCLOG(cc, LOG_INFO, "message refused with %d\n", status);
        if (status == kBadText)
            nack(resp, kRefused, kInvalidMessage);
        else
            nack(resp, status > 0 && status < 100 ? status : kRefused, nullptr);
        return;
    }
    apply_mcls(op, qe);
    apply_xser_options(text.xser, qe);
    if (routedlr != nullptr)
        qe_option_replace(qe, QE_KEY_ROUTEDLR, routedlr);
    vbuf_t scts;
    vbuf_init0(&scts);
    ucp_scts_text(scts_db_for(&op->field_adc, now), &scts);
    qe_option_replace(qe, QE_KEY_MESSAGEIDIN, vbuf_tostring(&scts));
    if (partner != nullptr) {
        ucp_pd_t* pd = ucp_pd_create(op->header.trn, op->header.operation, vbuf_tostring(&op->field_adc), &scts);
        pd->cc = cc;
        qe->proxydata = pd;
        qe->proxydata_free = ucp_pd_free;
        qe->post_response = ucp_post_response;
        out->delayed = 1;
    } else {
        resp->a_or_n = 'A';
        vbuf_init(&resp->field_adc);
        vbuf_appendbuf(&resp->field_adc, &op->field_adc);
        vbuf_init(&resp->field_scts);
        vbuf_appendbuf(&resp->field_scts, &scts);
    }
    vbuf_freeptr(&scts);
    out->qe = qe;
}

int ucp_xser_parse(connectorchild_t* cc, QE* qe, const char* hex, int len, int* dcs_seen)
{
    XserIn x;
    if (dcs_seen != nullptr)
        *dcs_seen = 0;
    if (!read_xser(cc, std::string_view(hex, static_cast<size_t>(len)), &x))
        return -1;
    for (int key : {QE_KEY_MSGCLASS, QE_KEY_CHARCODE, QE_KEY_MESSAGEMODE, QE_KEY_XSER_EXTRA})
        qe_option_delete(qe, key);
    if (!x.udh.empty()) {
        int used = 0;
        if (qe_update_udh(qe, x.udh.data(), &used, static_cast<int>(x.udh.size()), 0) != 0 || qe->udh == nullptr) {
            CCLOG(cc, LOG_DEBUG, "invalid UDH values\n");
            return -1;
        }
        qe_option_replace2(qe, QE_KEY_ORIGINAL_UDH, x.udh.data(), static_cast<int>(x.udh.size()));
    }
    if (x.dcs >= 0) {
        qe_parsedcs(qe, x.dcs);
        if (dcs_seen != nullptr)
            *dcs_seen = 1;
    }
    apply_xser_options(x, qe);
    return 0;
}

int ucp_parse_xser_and_msg(connectorchild_t* cc, QE* qe, const ucp_op_t* op)
{
    TextIn text;
    accept_fields_t f;
    accept_fields_init(&f);
    f.refusals = &kRefusals;
    if (!read_text(cc, op, &text, &f))
        return -1;
    for (int key : {QE_KEY_MSGCLASS, QE_KEY_CHARCODE, QE_KEY_MESSAGEMODE, QE_KEY_XSER_EXTRA})
        qe_option_delete(qe, key);
    if (connector_accept_text(cc, &f, qe) != 0) {
        if (cc_flag(cc, CONNECTOR_FLAG(REJECT_EMPTY)))
            CCLOG(cc, LOG_INFO, "rejecting empty message to %s on the way in\n",
                   qe_option_get(qe, QE_KEY_DESTADDR) != nullptr ? qe_option_get(qe, QE_KEY_DESTADDR) : "");
        return -1;
    }
    apply_mcls(op, qe);
    apply_xser_options(text.xser, qe);
    return 0;
}
