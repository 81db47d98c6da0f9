/*
 * Turns a received UCP message operation into a queue entry and prepares its answer.
 * ucp_handle_submit gathers source, options, validity and text into one accept_fields_t, lets
 * road_accept make the entry from it, then adds the message class, XSer options, report route and
 * timestamp. ucp_parse_xser_and_msg and ucp_xser_parse apply the same XSer reading to an entry
 * that already exists. The fields hold pointers into local strings, which therefore have to
 * outlive the road call. XSer and hex text are read before an entry is made or changed, so a
 * malformed one is refused with no entry to undo.
 */
#include "smsc/ucp/ucpreceive.h"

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
#include "connector/connectorconnect.h"
#include "connector/connectorflags.h"
#include "connector/connectorlog.h"
#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"
#include "connector/csm.h"
#include "model/qeutil.h"
#include "model/udh.h"
#include "model/xlpkeys.h"
#include "road/road.h"
#include "road/roadaccept.h"
#include "road/roadaddressrules.h"
#include "road/roadaftersend.h"
#include "road/roaddlr.h"
#include "road/roadproxytype.h"
#include "road/roadreceive.h"
#include "road/roadtext.h"
#include "routing/accesstype.h"
#include "routing/ipaccess.h"
#include "smsc/gsm.h"
#include "smsc/smscresp.h"
#include "smsc/ucp/ucpdlr.h"
#include "smsc/ucp/ucppush.h"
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
    // The digits are all checked before decoding, so "4G" is refused whole and not decoded up to
    // the G.
    for (char c : hex)
        if (hex_digit(static_cast<unsigned char>(c)) < 0)
            return false;
    // One byte of room beyond the data; the count the decoder returns then sets the final length,
    // so "414243" ends as three bytes.
    out->resize(hex.size() / 2 + 1);
    int n = hex_decode2(hex.data(), out->data(), static_cast<int>(hex.size()));
    out->resize(static_cast<size_t>(n));
    return true;
}

/* The elements of a received XSer. */
struct XserIn {
    // -1 tells a list without a DCS element from one with DCS 0, which is a real data coding.
    int dcs = -1;
    std::string udh;
    std::string billing;
    // Set only by an element with a value, so an empty one leaves the entry's billing id alone.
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
    // An element is a type byte, a length byte and its value; one or two bytes left over at the
    // end are ignored. The subtraction cannot wrap, because the check below keeps pos from passing
    // the end.
    while (bytes.size() - pos >= 3) {
        auto type = static_cast<unsigned char>(bytes[pos]);
        auto len = static_cast<unsigned char>(bytes[pos + 1]);
        CCLOG(cc, LOG_DEBUG2, "type=%d len=%d\n", type, len);
        // len counts the value alone, hence the 2 header bytes taken off: with 7 bytes left, a
        // length of 5 fits exactly and 6 is refused.
        if (len > bytes.size() - pos - 2) {
            CCLOG(cc, LOG_INFO, "XSer element %d of %d bytes runs past the %d left\n", type, len,
                   static_cast<int>(bytes.size() - pos - 2));
            return false;
        }
        std::string_view value(bytes.data() + pos + 2, len);
        switch (type) {
        case UCP_XSER_UDH:
            // A repeated header, data coding or billing element replaces the earlier one, while
            // extras pile up in order.
            x->udh.assign(value);
            break;
        case UCP_XSER_DCS:
            if (len < 1)
                return false;
            // Read through unsigned char, so that 0xF5 gives 245; as a negative number it would
            // pass for no DCS at all.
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
            // Once set it stays: a later element with value 0 does not take the request back.
            if (len > 0 && value[0] != 0)
                x->single_shot = true;
            break;
        default:
            if (type >= UCP_XSER_FIRST_EXTRA) {
                CCLOG(cc, LOG_DEBUG, "adding xser with type %d, len %d\n", type, len);
                // The type and length bytes are kept with the value, so the stored option still
                // tells which element it was.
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
    // Added, not replaced, so that several extra elements of one list can stay side by side on the
    // entry.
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

// On success f points into t and owns nothing: t must stay alive and unchanged until the road call
// that reads f is over. On failure f is left as it was, though t may be partly filled.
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
    // MT 4 sets the character code only where no DCS came; with a DCS element, even DCS 0, the
    // coding is left to that element.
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
    // An absent MCLs counts as 1, and 1 sets nothing, so only another class given explicitly gets
    // through: MCLs 0 is stored as class 0. A class already on the entry, such as one from the
    // DCS, wins.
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
    // ton is -1 when the record has no OTOA, so the address then passes as received.
    if (oadc.empty() || ton != UCP_TON_ALPHANUMERIC)
        return std::string(oadc);
    CCLOG(cc, LOG_DEBUG2, "oadc=%.*s, len=%d\n", static_cast<int>(oadc.size()), oadc.data(),
           static_cast<int>(oadc.size()));
    std::string hex(oadc);
    int semioctets = 0;
    // The first two digits are the length, so a shorter text cannot be packed. One with any
    // character that is not a hex digit is kept unchanged, even under OTOA 5039.
    bool hexonly = hex.size() >= 2;
    for (char c : hex)
        hexonly = hexonly && hex_digit(static_cast<unsigned char>(c)) >= 0;
    if (!hexonly)
        return hex;
    get_octet_val(hex.c_str(), &semioctets);
    // The length counts semi-octets of 4 bits while a character takes 7: 0E is 14 semi-octets, 56
    // bits, 8 characters.
    int septets = (4 * semioctets) / 7;
    /* The packed septets must be there in full. */
    int available = static_cast<int>((hex.size() - 2) / 2) * 8 / 7;
    // If 0E is announced but only 10 digits follow, those 5 octets hold 5 whole characters and 5
    // are decoded; without the cap the decoder would be asked for more than the string holds.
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
    // The low two bits pick the kind and the bit of value 4 adds buffered reports: NT 5 gives 16 +
    // 2 = 18, NT 7 gives 1 + 2 = 3, and NT 4 alone gives 2.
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
    // The first group lands in the top byte; htonl then gives network order, the form of the
    // peer's address, so the two compare directly.
    uint32_t host = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                    (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
    addr.addr.sin.sin_addr.s_addr = htonl(host);
    addr.addrlen = sizeof(struct sockaddr_in);
    const zek_ipaddr_t& peer = cc->remoteaddr;
    // A peer that is not IPv4 cannot match, and the access list alone decides; with no list
    // either, the answer is no.
    if (peer.addr.sa.sa_family == AF_INET && peer.addr.sin.sin_addr.s_addr == addr.addr.sin.sin_addr.s_addr)
        return true;
    return cc->connector->aah != nullptr && ipaccess_isok(cc->connector->aah, &addr) != 0;
}

/* NAdC "AAABBBCCCDDDPPPP" of a dynamic report route: true with the
 * address "A.B.C.D:P" in out. */
bool read_ip_nadc(std::string_view nadc, std::string* out, int bytes[4])
{
    // Exactly four groups of three digits and a port of four. Leading zeros fall away, 010
    // becoming 10, and a group such as 256 is refused. bytes may already be filled when the answer
    // is false.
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
    // Without a request, *dlr, the options and *routedlr stay untouched, so the caller's start
    // values stand for none.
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
    // All of it must fit: a route configured, NPID 0539, and a NAdC that reads as address and
    // port. Otherwise the NAdC is stored as received, at the end.
    if (route != nullptr && *route != '\0' && npid == kIpNpid && read_ip_nadc(nadc, &address, bytes)) {
        // A host that is not allowed loses just the address and the route: the report request and
        // the PID set above stay.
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
    // DDT is parsed into seconds from now and stored as an absolute time, so a result of 3600
    // means now plus one hour. Zero, a negative result or an unset one defers nothing.
    if (op->field_dd > 0 && vbuf_length(&op->field_ddt) > 0) {
        int r = ucp_parsevp(cc, vbuf_tostring(&op->field_ddt), now);
        if (r > 0 && r != UCP_VP_UNSET)
            xlp_option_replacetime(options, QE_KEY_DELTIME, now + r);
    }
    // LRAd and LPID count only when LRq asks for them; without it they are passed over.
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
    // PR 0 and 1 set no priority; 2 and above all become 1.
    if (op->field_pr > 1)
        xlp_option_replaceint(options, QE_KEY_PRIORITY, 1);
}

/* The validity: a parsed VP is kept as given behind a proxy partner. */
int validity_of(connectorchild_t* cc, const ucp_op_t* op, time_t now, bool proxied, int* as_given)
{
    *as_given = 0;
    // INT_MIN marks that no validity was given, both for a missing VP and for one that parses to
    // unset; *as_given stays 0 in both cases.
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
// kBadText is the negated code, so it differs from kRefused and lies outside the 1 to 99 that
// ucp_handle_submit passes on as an error code.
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
    // The connector's default replaces only an NT of 0, and NRq must still be 1. With a default of
    // 3, NRq 1 and NT 0 give 1; with a default of 0 the same record asks for nothing.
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
    // One clock reading serves the deferred time, the validity and the timestamp, so all three
    // count from the same moment.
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
    // Has to live to the end of the function: f points into it, and its XSer part is read again
    // after the road call.
    TextIn text;
    accept_fields_t f;
    accept_fields_init(&f);
    f.ct = ct;
    f.sourceaddr = source.c_str();
    f.destaddr = vbuf_tostring(&op->field_adc);
    f.sourceaddr_ton = ton;
    // Without a type of number the start value 0 of npi says nothing, so -1 is handed on instead.
    f.sourceaddr_npi = ton >= 0 ? npi : -1;
    f.vp = validity_of(cc, op, now, partner != nullptr, &f.vp_as_given);
    f.dlr = dlr;
    f.options = &options;
    f.before_receive = 1;
    f.refusals = &kRefusals;
    // Comes before road_accept, so a malformed text is refused with no entry made and only the
    // options to release.
    if (!read_text(cc, op, &text, &f)) {
        xlp_oh_destroy(&options);
        nack(resp, kRefused, kInvalidMessage);
        return;
    }
    QE* qe = nullptr;
    int status = road_accept(cc, &f, &qe);
    // Released here for success and refusal alike. routedlr remains usable, since it points to the
    // connector's own string and not into the options.
    xlp_oh_destroy(&options);
    if (status != 0) {
        CCLOG(cc, LOG_INFO, "message refused with %d\n", status);
        // A bad text gets the fixed wording. Of the rest, a status from 1 to 99 goes out as it is,
        // while 250 or -3 would become kRefused.
        if (status == kBadText)
            nack(resp, kRefused, kInvalidMessage);
        else
            nack(resp, status > 0 && status < 100 ? status : kRefused, nullptr);
        return;
    }
    // Has to follow road_accept: a class given by the DCS must already be on the entry, or MCLs
    // would take its place.
    apply_mcls(op, qe);
    apply_xser_options(text.xser, qe);
    if (routedlr != nullptr)
        qe_option_replace(qe, QE_KEY_ROUTEDLR, routedlr);
    vbuf_t scts;
    vbuf_init0(&scts);
    // The same text is stored as the entry's incoming message id and given to the answer, so
    // sender and entry name the message alike.
    ucp_scts_text(scts_db_for(&op->field_adc, now), &scts);
    qe_option_replace(qe, QE_KEY_MESSAGEIDIN, vbuf_tostring(&scts));
    // With a proxy partner resp is left alone: transaction number, operation, address and
    // timestamp are put aside on the entry for ucp_post_response, and delayed tells the caller
    // that the answer comes later.
    if (partner != nullptr) {
        ucp_pd_t* pd = ucp_pd_create(op->header.trn, op->header.operation, vbuf_tostring(&op->field_adc), &scts);
        pd->cc = cc;
        qe_set_proxydata(qe, pd);
        qe_set_proxydata_free(qe, ucp_pd_free);
        qe_set_post_response(qe, ucp_post_response);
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
    // Cleared so that nothing of an earlier reading survives when the new list lacks the element.
    // The billing id is not among them and stays unless the list brings another.
    for (int key : {QE_KEY_MSGCLASS, QE_KEY_CHARCODE, QE_KEY_MESSAGEMODE, QE_KEY_XSER_EXTRA})
        qe_option_delete(qe, key);
    if (!x.udh.empty()) {
        int used = 0;
        // The header must both parse and leave a udh on the entry. This -1 comes after the options
        // above were cleared, whereas a malformed list leaves the entry untouched.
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
    // f carries only the text with its coding and header, and the refusal codes. Any nonzero
    // result becomes -1, so the caller does not learn which refusal it was.
    if (road_accept_text(cc, &f, qe) != 0) {
        if (cc_flag(cc, CONNECTOR_FLAG(REJECT_EMPTY)))
            CCLOG(cc, LOG_INFO, "rejecting empty message to %s on the way in\n",
                   qe_option_get(qe, QE_KEY_DESTADDR) != nullptr ? qe_option_get(qe, QE_KEY_DESTADDR) : "");
        return -1;
    }
    // The same order as after road_accept, so that MCLs again fills in a class only where there is
    // none.
    apply_mcls(op, qe);
    apply_xser_options(text.xser, qe);
    return 0;
}
