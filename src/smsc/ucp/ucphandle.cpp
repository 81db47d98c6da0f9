#include "smsc/ucp/ucpsession.h"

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
#include "connector/connectoraddress.h"
#include "connector/connectorconnect.h"
#include "road/roaddlr.h"
#include "connector/connectorflags.h"
#include "connector/connectorlimits.h"
#include "connector/connectorlog.h"
#include "road/roadreceive.h"
#include "connector/connectorresp.h"
#include "connector/connectorsend.h"
#include "road/roadtext.h"
#include "connector/connectorwindow.h"
#include "connector/csm.h"
#include "connector/proxytype.h"
#include "model/qeutil.h"
#include "model/udh.h"
#include "model/xlpkeys.h"
#include "road/road.h"
#include "road/roadaccept.h"
#include "road/roadaftersend.h"
#include "routing/accesstype.h"
#include "routing/ipaccess.h"
#include "smsc/gsm.h"
#include "smsc/ucp/ucpdlr.h"
#include "smsc/ucp/ucpmsg.h"
#include "smsc/ucp/ucpquery.h"
#include "store/sctsdb.h"

namespace {

/* The NACK of every refused message, and its text for a bad XSer or
 * text. */
constexpr int kRefused = UCP_EC_NOT_ALLOWED;
constexpr const char* kInvalidMessage = "Invalid message rejected";
/* The NPID that asks for a notification by IP address and port. */
constexpr const char* kIpNpid = "0539";

bool cc_flag(const connectorchild_t* cc, int word, int bit)
{
    return (connector_getflags(cc->connector, word) & bit) != 0;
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
                x->billing.assign(value.substr(0, UCP_BILLING_MAX));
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
    if (oadc.empty() || ton != UCP_TON_ALPHANUMERIC)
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
        ucp_set_text(&resp->field_sm, text);
}

}  // namespace

/* Receiving messages. */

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
    int status = road_accept(cc, &f, &qe);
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
    if (road_accept_text(cc, &f, qe) != 0) {
        if (cc_flag(cc, CONNECTOR_FLAG(REJECT_EMPTY)))
            CCLOG(cc, LOG_INFO, "rejecting empty message to %s on the way in\n",
                   qe_option_get(qe, QE_KEY_DESTADDR) != nullptr ? qe_option_get(qe, QE_KEY_DESTADDR) : "");
        return -1;
    }
    apply_mcls(op, qe);
    apply_xser_options(text.xser, qe);
    return 0;
}

/* The session. */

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
    int rc = road_handle_received(cc, qe, nullptr);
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
    road_handle_response(ct, op->header.trn, static_cast<unsigned long>(op->header.operation), status,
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

void ucp_process(connectorthread_t* ct, ucp_op_t* op)
{
    ucp_exchange exchange(op);
    smsc_dispatch(ct, &ucp_session, &exchange.x);
}
