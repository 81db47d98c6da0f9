/*
 * Fills an SMPP record from one part of a queue entry, and holds the small helpers that recognise
 * receipts, give out message ids and make tickets for delayed responses. The two builders run in
 * the same order: message octets first, then addresses, esm_class, receipt request and coding,
 * then TLVs. The message step comes first because its octet count can refuse the part, and because
 * it may store a concatenation reference in the part's header that the TLV step reads later.
 * Connector flags decide at several steps whether something is sent inline, as a TLV or not at
 * all, so steps that test the same flag must stay in agreement.
 */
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
#include "connector/connectorentry.h"
#include "connector/connectorflags.h"
#include "connector/connectorlog.h"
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
#include "smsc/gsm.h"
#include "smsc/mergein.h"
#include "smsc/smpp/smppdlr.h"

namespace {

/* esm_class bits of a receipt: those sent, and every one read as such. */
constexpr int kEsmReceiptSubmit = 0x08;
constexpr int kEsmReceiptDeliver = 0x04;
// Bits 2 to 5, which include both values sent above. SMPP_ESM_UDHI (0x40) and SMPP_ESM_REPLY_PATH
// (0x80) lie outside the mask, so a message with a header or reply path is not taken for a
// receipt.
constexpr int kEsmReceiptBits = 0x3C;

/* The last tag of custom TLVs passed between entries and PDUs. */
constexpr long kCustomTagLast = 0xFFFF;
/* The longest tag text of a CUSTOM_OPTION that is read. */
constexpr int kCustomTagTextMax = 30;

/* Type of number of an alphanumeric address. */
constexpr int kTonAlphanumeric = 5;

int flags_of(const connectorthread_t* ct, int word) { return ct->connector_flags[word]; }

// CONNECTOR_FLAG(...) expands to both the word and the bit argument, which is why callers seem to
// pass one argument too few.
bool has_flag(const connectorthread_t* ct, int word, int bit) { return (flags_of(ct, word) & bit) != 0; }

bool incoming(const connectorthread_t* ct) { return ct->cc->connector->type == CONNECTOR_TYPE_INCOMING; }

/* A local buffer released when it goes out of scope. */
struct LocalBuf {
    vbuf_t v;
    LocalBuf() { vbuf_init0(&v); }
    ~LocalBuf() { vbuf_freeptr(&v); }
    // A copy would share the buffer's storage and both destructors would release it.
    LocalBuf(const LocalBuf&) = delete;
    LocalBuf& operator=(const LocalBuf&) = delete;
};

void set_member(vbuf_t* member, const char* octets, int len)
{
    // The member is emptied even when there is nothing to append, so an absent option gives an
    // empty field.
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
    // strtol needs a terminated string, which a string_view does not promise.
    std::string copy(text);
    char* end = nullptr;
    // strtol reports overflow only through errno and leaves it alone on success, so an old value
    // must be cleared first.
    errno = 0;
    // Base 0 picks the base from the prefix: "5121", "0x1401" and "012001" all give the tag
    // 0x1401.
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
    // The hex check takes a C string and would stop at an embedded NUL, leaving the octets after
    // it unchecked.
    if (text.find('\0') != std::string::npos || !valid_hexmessage(text.c_str()))
        return false;
    // Room for half the digits plus one octet is made first, then cut to the count the decoder
    // returns: "4142" gets 3 octets of room and ends as the 2 octets "AB".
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
    // Without CDMA the header is either inline here or, with UDHVIAOPTIONAL, left to
    // smpp_addudhviaoptional.
    if (!has_flag(ct, CONNECTOR_FLAG(CDMA))) {
        if (!via_optional)
            udh_generate(pdu->udh, out);
        return;
    }
    if (!has_flag(ct, CONNECTOR_FLAG(CDMA_NO_PORTS)))
        udh_generate_cdma(pdu->udh, out);
    // A header without a reference takes the low 16 bits of the entry's id, so id 70000 gives
    // 4464. This changes the part itself, and smpp_addudhviaoptional later sends the stored value
    // as sar_msg_ref_num.
    if (vbuf_length(out) > 0 && pdu->udh->concatref == -1)
        pdu->udh->concatref = static_cast<int32_t>(qe_id_i(pdu->qe) & 0xFFFF);
    // When the CDMA form is switched off or produced nothing, the ordinary header is used, unless
    // it is to travel as TLVs.
    if (vbuf_length(out) == 0 && !via_optional)
        udh_generate(pdu->udh, out);
}

/* The value of an integer option when it is present. */
bool option_int(const QE* qe, int key, int* value)
{
    // INT_MIN marks absence so that 0 and -1 can still be told apart from a missing option.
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
    // The tests run left to right, each relying on the one before: "0x1401:4142" passes with tag
    // 0x1401 and a two-octet value, while a text without a colon, or with a tag below 0x1400, is
    // dropped without an error.
    if (colon == std::string_view::npos || !read_number(text.substr(0, colon), &tag) || tag < SMPP_CUSTOM_TAG_FIRST ||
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
    // Read as unsigned, so an octet above 127 becomes a large length that the next test refuses,
    // not a negative one.
    auto taglen = static_cast<unsigned char>(raw[0]);
    // The size test also keeps the later substr calls within the text, as they throw when they
    // start past its end.
    if (taglen > kCustomTagTextMax || raw.size() < 1u + taglen)
        return;
    long tag = 0;
    if (!read_number(raw.substr(1, taglen), &tag) || tag < SMPP_CUSTOM_TAG_FIRST || tag > kCustomTagLast)
        return;
    // With a length octet of 6 and the tag text "0x1401", the value starts at offset 7. An option
    // that ends there gives a TLV of zero length.
    std::string_view value = raw.substr(1 + taglen);
    CCLOG(cc, LOG_DEBUG2, "Add custom option 0x%lx (%d bytes)\n", tag, static_cast<int>(value.size()));
    smpp_appendoptional(op, static_cast<int>(tag), value.data(), static_cast<int>(value.size()));
}

/* The connector's time zone of written times. */
const char* zone_of(const connectorthread_t* ct) { return ct->cc->connector->tz; }

// With relative set, secs is a span in seconds; otherwise it is a point in time.
void write_time(connectorthread_t* ct, vbuf_t* out, time_t secs, bool relative)
{
    calc_prototime(out, secs, PROTOCOL_SMPP, zone_of(ct), relative ? PROTOTIME_RELATIVE : 0);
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
    // Only submit_sm is barred; the same receipt may still go out as deliver_sm on an older
    // session. Versions are written as two digits, 34 for 3.4.
    if (dlr && submit && version < 34) {
        CCLOG(cc, LOG_INFO, "receipt %s cannot go over submit_sm below version 3.4\n", qe_id_s(qe));
        return SMPP_SEND_NODLR;
    }
    op->header.command_id = a->command_id;
    // The count includes an inline header, so a part with a header but no text does not count as
    // empty below.
    int octets = smpp_build_message(ct, pdu, 0, op);
    if (octets == 0 && has_flag(ct, CONNECTOR_FLAG(REJECT_EMPTY)))
        return SMPP_SEND_EMPTY;
    /* Before version 3.4 there are no TLVs: a message too long for
     * short_message would go out empty. */
    if (version <= 33 && vbuf_length(&op->message_payload) > 0) {
        // With payload 0, message_payload is filled only above SMPP_SHORTMESSAGE_MAX, so on
        // version 3.3 a message of 254 octets passes and one of 255 ends here.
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
        // One clock reading serves both times, so schedule and validity are counted from the same
        // moment.
        time_t now = xgetsecs2(__func__);
        smpp_print_delivery_time(ct, qe, now, &op->schedule_delivery_time);
        smpp_print_validity_period(ct, qe, now, &op->validity_period);
    }
    op->registered_delivery = smpp_dlrvalue(ct, pdu);
    if (submit) {
        int entry = qe_option_getint(qe, QE_KEY_REPLACEIFPRESENT, 0);
        // A positive connector setting overrides the entry; otherwise a positive entry value
        // counts, and anything else becomes 0. Connector 0 with entry 1 gives 1.
        op->replace_if_present = c->replace_if_present > 0 ? c->replace_if_present : entry > 0 ? entry : 0;
    }
    op->data_coding = qe_calculate_dcs(ct, qe, pdu->charcode);
    if (version <= 33)
        return 0;
    // From here on only TLVs are added, which is why sessions up to version 3.3 have already
    // returned.
    smpp_set_optionals(ct, pdu, op);
    if (dlr)
        smpp_add_dlr_optionals(ct, qe, a->command_id, op);
    if (has_flag(ct, CONNECTOR_FLAG(USESUBUNIT))) {
        int subunit = smpp_get_dest_addr_subunit(qe);
        if (subunit > 0)
            op->dest_addr_subunit = subunit;
    }
    if (submit) {
        // The entry's value takes precedence over the connector's. A negative result means no TLV,
        // while 0 is a real value and is sent; the mask keeps it to one octet.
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
    // Payload 1 forces message_payload at any length, as data_sm has no short_message field.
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
    // Unlike in smpp_build_submit, this does not depend on USESUBUNIT.
    int subunit = smpp_get_dest_addr_subunit(qe);
    if (subunit > 0)
        op->dest_addr_subunit = subunit;
    int network = qe_option_getint(qe, QE_KEY_SOURCENETWORKTYPE, -1);
    // The TLV holds one octet, so an absent (-1) or larger value leaves the field untouched.
    if (network >= 0 && network <= 255)
        op->source_network_type = network;
    int vp = connector_get_vp(c, qe);
    // INT_MIN means no validity is set. A negative one has already run out and is sent as 0, since
    // the field cannot hold a negative time.
    if (vp != INT_MIN)
        op->qos_time_to_live = vp < 0 ? 0 : vp;
    smpp_add_optionals(ct, qe, op);
    return 0;
}

/* Building steps. */

int smpp_is_dlr(const QE* qe)
{
    // An entry without MSGTYPE counts as a normal message.
    int msgtype = qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
    return msgtype == XLP_MSGTYPE_DLR || msgtype == XLP_MSGTYPE_TUNNEL_DLR ? 1 : 0;
}

int smpp_build_message(connectorthread_t* ct, qepdu_t* qepdu, int payload, smpp_op_t* op)
{
    LocalBuf octets;
    build_udh(ct, qepdu, &octets.v);
    // A receipt's text is generated from the entry, so the part's own msg is not used for it.
    if (smpp_is_dlr(qepdu->qe)) {
        LocalBuf text;
        smpp_build_dlr_text(ct, qepdu->qe, &text.v);
        vbuf_appendbuf(&octets.v, &text.v);
    } else {
        vbuf_appendbuf(&octets.v, &qepdu->msg);
    }
    int n = vbuf_length(&octets.v);
    // The header counts towards the limit: 6 header octets and 249 of text make 255 and go to
    // message_payload.
    bool in_payload = payload != 0 || n > SMPP_SHORTMESSAGE_MAX;
    // Both fields are emptied and just one is filled; smpp_build_submit relies on this when it
    // tests the length of message_payload.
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
        // Mode 2 is accepted for data_sm only, and other values leave the default mode 0. The mode
        // fills the low two bits, so mode 3 with an inline header gives 0x43.
        if (mode == 1 || mode == 3 || (mode == 2 && command_id == SMPP_DATA_SM))
            esm = mode;
    }
    // UDHI tells the receiver that the message starts with a header, so this must test the same
    // flag as build_udh.
    if (part_has_udh(qepdu) && !has_flag(ct, CONNECTOR_FLAG(UDHVIAOPTIONAL)))
        esm |= SMPP_ESM_UDHI;
    if (smpp_is_dlr(qe))
        esm |= command_id == SMPP_SUBMIT_SM ? kEsmReceiptSubmit : kEsmReceiptDeliver;
    if (qe_option_getint(qe, QE_KEY_REPLYPATH, 0) == 1)
        esm |= SMPP_ESM_REPLY_PATH;
    return esm;
}

int smpp_dlrvalue(connectorthread_t* ct, const qepdu_t* qepdu)
{
    // A receipt must not ask for a receipt of its own.
    if (smpp_is_dlr(qepdu->qe))
        return 0;
    // The low two bits of the result hold a single choice, so bit 1 wins over 8, and 8 over 16,
    // which needs version 5.0. Bit 2 is independent and adds 0x10: dlr 11 (1 + 2 + 8) gives 0x11.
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
    // A receipt travels back along the message's path: for a message from 100 to 200 it goes from
    // 200 to 100.
    bool swap = smpp_is_dlr(qe) && !has_flag(ct, CONNECTOR_FLAG(REVDLR));
    const vbuf_t* source = swap ? &qepdu->destaddr : &qepdu->sourceaddr;
    const vbuf_t* dest = swap ? &qepdu->sourceaddr : &qepdu->destaddr;
    // The kind is swapped together with the address, so TON and NPI are looked up for the role the
    // address had in the original message.
    int source_kind = swap ? ADDR_DEST : ADDR_SOURCE;
    int dest_kind = swap ? ADDR_SOURCE : ADDR_DEST;
    op->sourceaddrton = connector_getaddrton(c, qe, source_kind, ADDR_SENT, vbuf_notnull(source));
    op->sourceaddrnpi = connector_getaddrnpi(c, qe, source_kind, ADDR_SENT, vbuf_notnull(source));
    op->destaddrton = connector_getaddrton(c, qe, dest_kind, ADDR_SENT, vbuf_notnull(dest));
    op->destaddrnpi = connector_getaddrnpi(c, qe, dest_kind, ADDR_SENT, vbuf_notnull(dest));
    set_member(&op->destaddr, vbuf_notnull(dest), vbuf_length(dest));
    // This can be decided only after the TON lookup above, as the connector may determine the
    // type.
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
        // The cast to 16 signed bits limits references to 0..32767: id 70000 gives 4464, while id
        // 40000 turns negative and gets no TLV.
        auto reference = static_cast<int16_t>(qe_id_i(qe) & 0xFFFF);
        if (reference >= 0)
            op->user_message_reference = reference;
    }
    // With this flag build_udh does not call udh_generate, so the ordinary header is not sent a
    // second time inside the message.
    if (has_flag(ct, CONNECTOR_FLAG(UDHVIAOPTIONAL)) && qepdu->udh != nullptr)
        smpp_addudhviaoptional(qepdu->udh, op);
    int more = 0;
    // The field is set only when the option exists, so an explicit 0 is sent and an absent option
    // leaves the caller's initial value.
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
    // Negative header fields mean absent and are skipped; 0 is passed on. The reference is cut to
    // 16 bits to fit its TLV.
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
    // The prefix is narrowed to one octet, so a BILLINGID of n octets gives a field of n + 1.
    vbuf_appendbyte(&op->billing_id, static_cast<unsigned char>(ct->cc->connector->billing_prefix));
    vbuf_append2(&op->billing_id, billing, len);
}

void smpp_add_optionals(connectorthread_t* ct, const QE* qe, smpp_op_t* op)
{
    // The flag governs the network data below as well as the entry's custom options.
    if (!has_flag(ct, CONNECTOR_FLAG(ALLOW_CUSTOM_OPTIONS_OUT)))
        return;
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    // The callback is a plain function pointer and cannot capture, so the instance and the record
    // reach it through this struct.
    struct Optionals {
        connectorchild_t* cc;
        smpp_op_t* op;
    } optionals{cc, op};
    // The const_cast only satisfies the iterator's signature; the callback reads the options and
    // changes nothing in the entry.
    qe_foreach_oh_option(
        const_cast<QE*>(qe),
        [](xlp_option_t* o, void* arg) {
            auto* to = static_cast<Optionals*>(arg);
            int len = 0;
            const char* value = xlp_option_get2(o, &len);
            if (value == nullptr)
                return;
            if (o->key == QE_KEY_SMPPOPTION)
                add_smppoption(to->cc, std::string_view(value, static_cast<size_t>(len)), to->op);
            else if (o->key == QE_KEY_CUSTOM_OPTION)
                add_custom_option(to->cc, std::string_view(value, static_cast<size_t>(len)), to->op);
        },
        &optionals);
    smpp_add_hlr_optional(ct, qe, QE_KEY_MNC, c->smpp_key_for_mnc, op);
    smpp_add_hlr_optional(ct, qe, QE_KEY_MCC, c->smpp_key_for_mcc, op);
    int mnclen = 0;
    int mcclen = 0;
    const char* mnc = qe_option_get2(qe, QE_KEY_MNC, &mnclen);
    const char* mcc = qe_option_get2(qe, QE_KEY_MCC, &mcclen);
    // The joined form is sent in addition to the separate TLVs when its own tag is configured.
    // Both values must be non-empty, which also keeps null pointers out of the string calls.
    if (c->smpp_key_for_mncmcc > 0 && mnclen > 0 && mcclen > 0) {
        // MNC comes first: MNC "01" and MCC "262" give "01262".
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
    // A null pointer is accepted with length 0 only. The callers in this module ignore the result,
    // so a refused TLV is left out and the message still goes.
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
    // The TLV numbers its values one above the message classes: class 0 gives 1 and class 2 gives
    // 3.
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
        // Without STARTSECS the span counts from now. DELTIME 1000600 with a start of 1000000 is
        // written as 600 seconds.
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
    // A relative span cannot be negative and is held at 0, while the absolute form keeps the past
    // time: a validity of -60 gives one minute ago.
    if (has_flag(ct, CONNECTOR_FLAG(RELATIVE_VP)))
        write_time(ct, out, vp < 0 ? 0 : vp, true);
    else
        write_time(ct, out, now + vp, false);
}

// The sign test is needed because a negative esm_class, such as -1, has the receipt bits set and
// would otherwise match the mask.
int smpp_op_is_receipt(const smpp_op_t* op) { return op->esm_class >= 0 && (op->esm_class & kEsmReceiptBits) != 0; }

void smpp_add_message_id(connectorthread_t* ct, int64_t id, const char* idtext, smpp_op_t* resp)
{
    if (resp->header.command_id == SMPP_DELIVER_SM_RESP)
        return;
    vbuf_init(&resp->messageid);
    // Id 255 is shown as "FF". A negative id falls through to the text, and without a text the
    // message_id stays empty.
    if (has_flag(ct, CONNECTOR_FLAG(HEXID)) && id >= 0) {
        // A 64-bit value needs at most 16 hexadecimal digits and the terminator, so it fits.
        char hex[24];
        std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(id));
        vbuf_append(&resp->messageid, hex);
    } else if (idtext != nullptr) {
        vbuf_append(&resp->messageid, idtext);
    }
}

smpp_pd_t* smpp_pd_create(connectorchild_t* cc, int operation, int trn)
{
    // The ticket copies the two numbers a response must repeat, so it does not depend on the
    // request record. cc is only borrowed, so the instance has to outlive the ticket.
    auto* pd = static_cast<smpp_pd_t*>(zek_calloc(1, sizeof(smpp_pd_t)));
    pd->operation = operation;
    pd->trn = trn;
    pd->cc = cc;
    return pd;
}
