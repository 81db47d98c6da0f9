/*
 * Turns a queued message into an outgoing UCP operation and hands it to the connection's sending
 * side. ucp_send chooses the operation from the message type, then the configured operation, then
 * the connector type, and build_and_send runs the matching builder on a fresh record before
 * passing it to ucp_push_record. The builders share helpers that fill addresses, text, deferral,
 * validity and extra services. The header's operation must be set before they run, because the
 * message encoding depends on it. The log-in and the alert belong to the session, so they fill a
 * record and push it without a queue entry.
 */
#include "smsc/ucp/ucpbuild.h"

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
#include "connector/connectorflags.h"
#include "model/qeutil.h"
#include "model/udh.h"
#include "model/xlpkeys.h"
#include "road/road.h"
#include "road/roadaccept.h"
#include "road/roadaddressrules.h"
#include "road/roaddlr.h"
#include "road/roadreceive.h"
#include "road/roadtext.h"
#include "routing/ipaccess.h"
#include "smsc/gsm.h"
#include "smsc/ucp/ucpdlr.h"
#include "smsc/ucp/ucppush.h"
#include "store/sctsdb.h"

namespace {

// Stack storage for a record's data. Longer data grows onto the heap, so this does not limit the
// message size.
constexpr int kOpBufSize = 4096;
/* BILLINGID is sent with at most 16 bytes with MTBILLING, which adds the
 * part counts. */
constexpr int kMtBillingMax = 16;

// CONNECTOR_FLAG(X) supplies both word and bit, which is why the calls seem to pass one argument
// too few.
bool has_flag(const connectorthread_t* ct, int word, int bit) { return (ct->connector_flags[word] & bit) != 0; }

/* Message builders share the record's start and the hand-over. */
using builder_t = int (*)(connectorthread_t*, qepdu_t*, ucp_op_t*);

// Runs one builder on a new record and pushes the result. A nonzero builder result skips the push
// and is returned unchanged, while a failed push becomes UCP_SEND_HANDOVER, so the caller can tell
// the two apart. message goes straight to ucp_push_record: ucp_send passes 0 for deletions and
// delivery notifications and 1 for the rest.
int build_and_send(connectorthread_t* ct, qepdu_t* qepdu, int operation, int message, builder_t build)
{
    char storage[kOpBufSize];
    ucp_op_t op;
    ucp_op_init(&op, storage, sizeof storage);
    // Has to come after ucp_op_init, which resets the record, and before build, because
    // ucp_addmessage reads the operation to choose MT.
    op.header = {0, 0, 'O', operation};
    int rc = build(ct, qepdu, &op);
    if (rc == 0 && ucp_push_record(ct, &op, qepdu, message) != 0)
        rc = UCP_SEND_HANDOVER;
    // Reached on success and on failure alike, so builders can return early without freeing what
    // they have filled in.
    ucp_op_clear(&op);
    return rc;
}

/* The empty-message rule of every message builder. */
int message_part(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    // ucp_addmessage has to stay first in the condition: it fills the record even when the flag is
    // off. Only the bytes of qepdu->msg count, so a message with nothing but a user data header is
    // still empty here.
    if (ucp_addmessage(ct, qepdu, op) > 0 || !has_flag(ct, CONNECTOR_FLAG(REJECT_EMPTY)))
        return 0;
    CCLOG(ct->cc, LOG_INFO, "rejecting empty message %s on the way out\n", qe_id_s(qepdu->qe));
    return UCP_SEND_EMPTY;
}

// Refuses a message type that has no builder here; nothing is built or pushed.
int fail_part(connectorthread_t* ct, qepdu_t* qepdu, const char* what)
{
    CCLOG(ct->cc, LOG_WARNING, "qe %s: %s is not sent over UCP\n", qe_id_s(qepdu->qe), what);
    return -1;
}

// Appends one XSER element as hex: two digits of type, two of length, then the value. Type 2 with
// the single byte 0x11 gives "020111". The value may have at most 255 bytes, since the length has
// only two digits.
void append_hex_element(vbuf_t* out, int type, const void* value, int len)
{
    char head[8];
    std::snprintf(head, sizeof head, "%02X%02X", type & 0xFF, len & 0xFF);
    vbuf_append(out, head);
    vbuf_appendhex2(out, value, len);
}


}  // namespace



/* Sending. */

int ucp_send(connectorthread_t* ct, qepdu_t* qepdu)
{
    connectorchild_t* cc = ct->cc;
    QE* qe = qepdu->qe;
    int msgtype = qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
    // A report ignores both the message's and the connector's operation setting. Otherwise a
    // connector set to SEND3, for example, would send its reports as call input instead of
    // reaching the delivery notification below.
    int smscop = msgtype == XLP_MSGTYPE_DLR ? XLP_SMSCOP_SEND
                                            : qe_option_getint(qe, QE_KEY_SMSCOP, static_cast<int>(cc->connector->smscop));
    CCLOG(cc, LOG_DEBUG, "qe %s msgtype %d smscop %d\n", qe_id_s(qe), msgtype, smscop);
    // These types are settled before smscop is looked at, so a deletion stays a deletion whatever
    // the connector is configured to send.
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
    // An explicit operation overrides the connector type. Values without a case, such as
    // XLP_SMSCOP_SEND, fall through to the choice below.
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
    // Tested before the connector type, so reports take the same operation on outgoing and other
    // connectors.
    if (msgtype == XLP_MSGTYPE_DLR)
        return build_and_send(ct, qepdu, UCP_OP_DELIVERY_NOTIFICATION, 0, ucp_op_delivery_notification);
    if (cc->connector->type == CONNECTOR_TYPE_OUTGOING)
        return build_and_send(ct, qepdu, UCP_OP_SUBMIT_SHORT_MESSAGE, 1, ucp_op_submit_short_message);
    return build_and_send(ct, qepdu, UCP_OP_DELIVERY_SHORT_MESSAGE, 1, ucp_op_delivery_short_message);
}

// Fills AdC, OAdC and, with UCP_ADDR_AC, AC. Returns the sender's type of number, or -1 when
// UCP_ADDR_EXAMINE_TON is not set; the submit builder later derives OTOA from it.
int ucp_addaddressinfo(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op, int bits)
{
    connectorchild_t* cc = ct->cc;
    QE* qe = qepdu->qe;
    vbuf_init(&op->field_adc);
    vbuf_appendbuf(&op->field_adc, &qepdu->destaddr);
    vbuf_t source;
    vbuf_init0(&source);
    vbuf_appendbuf(&source, &qepdu->sourceaddr);
    // Done on the local buffer and before the type lookup, so the lookup sees "00" rather than an
    // empty address and qepdu keeps its own value.
    if (vbuf_length(&source) == 0)
        vbuf_append(&source, "00");
    int ton = -1;
    vbuf_init(&op->field_oadc);
    if ((bits & UCP_ADDR_EXAMINE_TON) != 0) {
        ton = connector_getaddrton(cc->connector, qe, ADDR_SOURCE, ADDR_SENT, vbuf_tostring(&source));
        CCLOG(cc, LOG_DEBUG2, "sourceaddrton=%d\n", ton);
    }
    // Without UCP_ADDR_EXAMINE_TON ton is still -1, so even a sender made of letters is written as
    // it stands.
    if (ton == UCP_TON_ALPHANUMERIC) {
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
        // An empty code on the message counts as missing and gives way to the connector's. If
        // neither has one, AC is set to an empty text.
        if (ac == nullptr || *ac == '\0')
            ac = connector_option_get(cc->connector, XLP_KEY_AUTHCODE);
        ucp_set_text(&op->field_ac, ac != nullptr ? ac : "");
    }
    return ton;
}

// Sets MT, NB and the message field from the text and its character code. Returns the message
// length in bytes, not the length of the encoded field, so that message_part can detect an empty
// message.
int ucp_addmessage(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    (void)ct;
    int operation = op->header.operation;
    bool op5x = operation >= 50 && operation <= 59;
    int len = vbuf_length(&qepdu->msg);
    // Operation 30 leaves MT at its absent value, which also sends its text through the hex branch
    // below. Elsewhere, 8-bit and UCS2 text gets MT 4 only in the 50 to 59 range and MT 3 outside
    // it.
    if (operation != UCP_OP_SMS_MSG_TRANSFER) {
        if ((qepdu->charcode == CHARCODE_8BIT || qepdu->charcode == CHARCODE_UCS2) && op5x)
            op->field_mt = 4;
        else if (qepdu->charcode == CHARCODE_NUMERIC)
            op->field_mt = 2;
        else
            op->field_mt = 3;
    }
    // NB counts bits, so 140 bytes give 1120.
    if (op->field_mt == 4)
        op->field_nb = len * 8;
    vbuf_init(&op->field_msg);
    // Numeric messages go out as their own digits. Everything else becomes two hex digits per
    // byte, so 160 bytes fill 320 characters.
    if (op->field_mt == 2)
        vbuf_appendbuf(&op->field_msg, &qepdu->msg);
    else
        vbuf_appendhex2(&op->field_msg, vbuf_notnull(&qepdu->msg), len);
    return len;
}

// Sets DD and DDT together, or neither: nothing is written when the connector has USEDELTIME or
// the message has no delivery time. 14:07 on 5 March 2024 becomes "0503241407".
void ucp_adddefdelivery(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    if (has_flag(ct, CONNECTOR_FLAG(USEDELTIME)))
        return;
    time_t deltime = qe_option_gettime(qepdu->qe, QE_KEY_DELTIME, -1);
    if (deltime < 0)
        return;
    op->field_dd = 1;
    ucp_time_text(deltime, "%d%m%y%H%M", &op->field_ddt);
}

void ucp_addvp(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    int vp = connector_get_vp(cc->connector, qepdu->qe);
    // A positive period is always sent. Zero or a negative one goes out only when the session has
    // a proxy connection, and INT_MIN is never sent. ucp_calcvp rounds up to whole minutes: 90
    // seconds from 12:00:00 gives 12:02.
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
    // -1 marks a missing port and fails the port >= 0 test below; no default port is assumed.
    int port = vbuf_length(&url->port) > 0 ? std::atoi(vbuf_tostring(&url->port)) : -1;
    if (inet_pton(AF_INET, host, &in) == 1 && port >= 0) {
        // A fifth port digit would make the field 17 digits long and break its fixed layout.
        if (port > 9999) {
            xlog(LOG_WARNING, "%s: the port of report address %s does not fit NAdC: NAdC left empty\n", __func__,
                 dlraddress);
        } else {
            // s_addr is in network byte order, so reading it byte by byte gives the dotted order
            // on any host.
            auto* b = reinterpret_cast<const unsigned char*>(&in.s_addr);
            char text[32];
            std::snprintf(text, sizeof text, "%03d%03d%03d%03d%04d", b[0], b[1], b[2], b[3], port);
            vbuf_append(out, text);
        }
    }
    url_free(url);
}

// Appends the elements back to back with no separator; each one's length tells where the next
// begins. The DCS element is always written, the others only when the message has something for
// them.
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
            // The value is cut first and the counts are added after it, so the counts are never
            // lost. "ABC" with PDUSEQMAX 3 and seqno 2 becomes "ABC0302". Clamping to 99 keeps
            // each count at two digits, and a message without PDUSEQMAX counts as one part.
            value.assign(billing, static_cast<size_t>(std::min(billinglen, kMtBillingMax)));
            int parts = std::clamp(qe_option_getint(qe, QE_KEY_PDUSEQMAX, 1), 0, 99);
            int seq = std::clamp(qepdu->seqno, 0, 99);
            char counts[24];
            std::snprintf(counts, sizeof counts, "%02d%02d", parts, seq);
            value += counts;
        } else {
            value.assign(billing, static_cast<size_t>(std::min(billinglen, UCP_BILLING_MAX)));
        }
        append_hex_element(out, UCP_XSER_BILLING, value.data(), static_cast<int>(value.size()));
    }
    if (qe_option_getint(qe, QE_KEY_MESSAGEMODE, 0) == 2) {
        unsigned char one = 1;
        append_hex_element(out, UCP_XSER_SINGLE_SHOT, &one, 1);
    }
    // Extra values are only turned into hex, with no head added, so each stored value must already
    // begin with its own type and length bytes. The callback captures nothing, so out reaches it
    // through arg.
    qe_foreach_keyed_option(
        const_cast<QE*>(qe), QE_KEY_XSER_EXTRA,
        [](xlp_option_t* o, void* arg) {
            int len = 0;
            const char* value = xlp_option_get2(o, &len);
            vbuf_appendhex2(static_cast<vbuf_t*>(arg), value, len);
        },
        out);
}

// The returned type of number is not used; it is examined only so that an alphanumeric sender gets
// encoded. Deferral and validity are not filled in for this operation.
int ucp_op_call_input(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    ucp_addaddressinfo(ct, qepdu, op, UCP_ADDR_EXAMINE_TON | UCP_ADDR_AC);
    return message_part(ct, qepdu, op);
}

// Unlike plain call input, this one sends the sender unexamined and can carry a deferred delivery
// time.
int ucp_op_call_input_supp(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    ucp_addaddressinfo(ct, qepdu, op, UCP_ADDR_AC);
    ucp_adddefdelivery(ct, qepdu, op);
    return message_part(ct, qepdu, op);
}

// The only one of the two-digit 3x builders to carry a message; it adds both deferral and
// validity.
int ucp_op_sms_msg_transfer(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    ucp_addaddressinfo(ct, qepdu, op, UCP_ADDR_AC);
    ucp_adddefdelivery(ct, qepdu, op);
    ucp_addvp(ct, qepdu, op);
    return message_part(ct, qepdu, op);
}

// Addresses alone identify what to delete. No message is added, so REJECT_EMPTY does not apply.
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

// Shares the inquiry's fields; the operation already in the header is what tells the two apart.
int ucp_op_response_delete_message(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    return ucp_op_response_inquiry_message(ct, qepdu, op);
}

int ucp_op_delivery_short_message(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    QE* qe = qepdu->qe;
    CCLOG(cc, LOG_DEBUG, "enter\n");
    // No bits are set: this operation gets no AC, and its sender is written unexamined.
    ucp_addaddressinfo(ct, qepdu, op, 0);
    // -1 stands for no protocol id, so an id of 0 is still sent.
    int pid = connector_getprotocolid(cc->connector, qe, -1);
    if (pid >= 0) {
        vbuf_init(&op->field_rpid);
        vbuf_appendint0(&op->field_rpid, pid, 4);
    }
    // The time stamp is the moment this record is built, not a time taken from the message.
    ucp_scts_text(xgetsecs2(__func__), &op->field_scts);
    if (int rc = message_part(ct, qepdu, op); rc != 0)
        return rc;
    op->field_mcls = qe_option_getint(qe, QE_KEY_MSGCLASS, -1);
    const char* rpi = qe_option_get(qe, QE_KEY_REPLYPATH);
    if (rpi != nullptr)
        ucp_set_text(&op->field_rpi, rpi);
    vbuf_init(&op->field_xser);
    ucp_xser_append(ct, &op->field_xser, qepdu);
    return 0;
}

int ucp_op_submit_short_message(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    QE* qe = qepdu->qe;
    // ton is kept for OTOA further down.
    int ton = ucp_addaddressinfo(ct, qepdu, op, UCP_ADDR_EXAMINE_TON | UCP_ADDR_AC);
    if (qepdu->dlr > 0)
        op->field_nrq = 1;
    const char* dlraddress = qe_option_get(qe, QE_KEY_DLRADDRESS);
    // A report address on the message wins even when it cannot be converted: NAdC is then empty
    // and the connector's setting is not consulted.
    if (dlraddress != nullptr) {
        ucp_nadc_of(dlraddress, &op->field_nadc);
        CCLOG(cc, LOG_DEBUG2, "dlraddress `%s' gave NAdC `%s'\n", dlraddress, vbuf_tostring(&op->field_nadc));
    } else {
        ucp_set_text(&op->field_nadc, connector_option_getnonnull(c, XLP_KEY_DLRADDRESS));
    }
    // The first matching bit wins: dlr 17 gives NT 1, 9 gives 2 and 3 gives 3.
    if ((qepdu->dlr & 16) != 0)
        op->field_nt = 1;
    else if ((qepdu->dlr & 8) != 0)
        op->field_nt = 2;
    else if ((qepdu->dlr & 1) != 0)
        op->field_nt = 3;
    const char* npid = qe_option_get(qe, QE_KEY_DLRPID);
    if (npid != nullptr) {
        // The message's value is zero-padded on the left to four digits, "39" to "0039"; a longer
        // one is unchanged. The connector's value is taken as configured.
        std::string padded(npid);
        if (padded.size() < 4)
            padded.insert(0, 4 - padded.size(), '0');
        ucp_set_text(&op->field_npid, padded);
    } else {
        ucp_set_text(&op->field_npid, connector_option_getnonnull(c, XLP_KEY_DLRPID));
    }
    // The default is 1, so a message without the option does ask for this; only a value below 1
    // leaves LRQ, LRAD and LPID absent.
    if (qe_option_getint(qe, QE_KEY_UCP_LRQ, 1) >= 1) {
        op->field_lrq = 1;
        ucp_set_text(&op->field_lrad, qe_option_get(qe, QE_KEY_LRADDR) != nullptr ? qe_option_get(qe, QE_KEY_LRADDR) : "");
        ucp_set_text(&op->field_lpid, qe_option_get(qe, QE_KEY_LRPID) != nullptr ? qe_option_get(qe, QE_KEY_LRPID) : "");
    }
    ucp_adddefdelivery(ct, qepdu, op);
    ucp_addvp(ct, qepdu, op);
    int pidlen = 0;
    const char* pid = connector_getprotocolid_string(c, qe, &pidlen);
    if (pid != nullptr)
        ucp_set_text(&op->field_rpid, std::string_view(pid, static_cast<size_t>(pidlen)));
    if (int rc = message_part(ct, qepdu, op); rc != 0)
        return rc;
    // Priority is not graded: any value above zero gives PR 2, and zero leaves the field at its
    // absent value.
    if (connector_getpriovalue(cc, qe, 0, 2) > 0)
        op->field_pr = 2;
    op->field_mcls = qe_option_getint(qe, QE_KEY_MSGCLASS, -1);
    const char* rpi = qe_option_get(qe, QE_KEY_REPLYPATH);
    if (rpi != nullptr)
        ucp_set_text(&op->field_rpi, rpi);
    // Uses the same type that decided the form of OAdC above, so the two fields agree. Types other
    // than 1 and 5 have no OTOA text and leave it absent.
    const char* otoa = ucp_ton2otoa(ton);
    if (otoa != nullptr)
        ucp_set_text(&op->field_otoa, otoa);
    vbuf_init(&op->field_xser);
    ucp_xser_append(ct, &op->field_xser, qepdu);
    return 0;
}

/* The session's own operations. */

int ucp_op_session_management(connectorthread_t* ct, int styp)
{
    // Builds an operation 60 from the connector's settings, with styp choosing the kind of session
    // request. There is no queue entry, hence the null qepdu in the push.
    connector_t* c = ct->cc->connector;
    ucp_local_op<UCP_RECORD_STORAGE> op;
    op.op.header = {0, 0, 'O', UCP_OP_SESSION_MANAGEMENT};
    ucp_set_text(&op.op.field_oadc, ucp_option_or(c, XLP_KEY_USERNAME, "0"));
    ucp_set_text(&op.op.field_oton, ucp_option_or(c, XLP_KEY_AUTHTON, ""));
    ucp_set_text(&op.op.field_onpi, ucp_option_or(c, XLP_KEY_AUTHNPI, ""));
    op.op.field_styp = styp;
    const char* password = ucp_option_or(c, XLP_KEY_PASSWORD, "");
    // The password travels as hex of its bytes, "abc" as "616263". This appends, relying on the
    // field being empty in a new record.
    vbuf_appendhex2(&op.op.field_pwd, password, static_cast<int>(std::strlen(password)));
    ucp_set_text(&op.op.field_vers, ucp_option_or(c, XLP_KEY_INTERFACEVERSION, "0100"));
    // No message exists to take a protocol id from, so the lookup gets a null entry; its default
    // of -1 leaves OPID absent.
    op.op.field_opid = connector_getprotocolid(c, nullptr, -1);
    return ucp_push_record(ct, &op.op, nullptr, 0);
}

// Pushes an alert naming the connector's own user name, or "0" when none is set, with a fixed
// NPID. Like the log-in, it has no queue entry.
int ucp_op_mt_alert(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    CCLOG(cc, LOG_DEBUG, "enter\n");
    ucp_local_op<1024> op;
    op.op.header = {0, 0, 'O', UCP_OP_MT_ALERT};
    ucp_set_text(&op.op.field_adc, ucp_option_or(cc->connector, XLP_KEY_USERNAME, "0"));
    ucp_set_text(&op.op.field_npid, "0539");
    return ucp_push_record(ct, &op.op, nullptr, 0);
}
