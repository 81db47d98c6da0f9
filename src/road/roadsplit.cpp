/*
 * Turns one queue entry into the PDUs that carry it, and for a PRE_SPLIT connector turns a
 * received entry into several entries. connector_split resolves the addresses, recodes the body,
 * plans the part length, cuts the text and numbers the parts. That order matters: the charcode
 * left by recoding decides how much a part holds and where it may be cut, and the count is known
 * only after the last cut. connector_pre_split runs the same split, then moves the text and header
 * of each PDU into an entry of its own. The state shared between calls is the concatenation
 * counter, which is read and advanced under refno_lock.
 */
#include "road/roadsplit.h"

#include <limits.h>
#include <string.h>

#include <string_view>

#include "base/charset.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/str.h"
#include "connector/cclog.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"
#include "model/qeutil.h"
#include "road/roadaddress.h"
#include "road/roadaddressrules.h"
#include "road/roaddlr.h"
#include "road/roadrecode.h"
#include "road/roadtext.h"
#include "routing/credit.h"
#include "routing/satpool.h"

namespace {

/* The concatenation reference shared by every connector; under
 * refno_lock. */
int refno = 0;

/* A working buffer released at the end of its scope. */
struct LocalBuf {
    vbuf_t b;
    LocalBuf() { vbuf_init0(&b); }
    ~LocalBuf() { vbuf_freeptr(&b); }
    // Copying is ruled out because two copies would release the same buffer.
    LocalBuf(const LocalBuf&) = delete;
    LocalBuf& operator=(const LocalBuf&) = delete;
};

/* The reference of an entry that needs several parts: the next value of
 * the shared counter; the current value for one that does not. */
int next_reference(bool split)
{
    mutex_guard guard(refno_lock);
    // The reference is kept to one octet: after 255 comes 0.
    if (split)
        refno = (refno + 1) & 0xFF;
    return refno;
}

/* The allowed output encodings of the connector for qe's body. */
uint32_t allowed_encodings(connector_t* c, QE* qe, int charcode)
{
    uint32_t allowed = c->supported_output_encodings;
    // The downgrade bits go first, because the upgrade check below looks at what is left of the
    // mask. The upgrade check also takes the charcode the entry had originally, so a body recoded
    // earlier is still judged by its first form.
    if (connector_disabled_downgrade(c, charcode, qe->udh))
        allowed &= ~static_cast<uint32_t>(SPLIT_DOWNGRADE_BITS);
    int original = qe_option_getint(qe, QE_KEY_ORIGINAL_CHARCODE, charcode);
    if (connector_disabled_upgrade(c, original, allowed))
        allowed &= ~static_cast<uint32_t>(SPLIT_UPGRADE_BITS);
    return allowed;
}

/* A WAP push goes as it is, in 8-bit data between the push ports. */
void prepare_wappush(QE* qe, const char* text, int len, vbuf_t* body, int* charcode)
{
    *charcode = CHARCODE_8BIT;
    qe_option_replaceint(qe, QE_KEY_CHARCODE, CHARCODE_8BIT);
    // Ports the entry brings itself are kept; a missing, zero or negative one gets the push
    // default.
    if (qe_option_getint(qe, QE_KEY_SOURCEPORT, 0) <= 0)
        qe_option_replaceint(qe, QE_KEY_SOURCEPORT, SPLIT_WAPPUSH_SOURCEPORT);
    if (qe_option_getint(qe, QE_KEY_DESTPORT, 0) <= 0)
        qe_option_replaceint(qe, QE_KEY_DESTPORT, SPLIT_WAPPUSH_DESTPORT);
    vbuf_append2(body, text, len);
}

/* What each part of qe may hold. */
struct Layout {
    // The most parts that are cut; what lies beyond them is truncated or rejected by cut_parts.
    int maxnpdus;
    // Octets each part gives up to its header; 0 means the parts carry none.
    int udhlen;
    // Body bytes per part; a 7-bit character takes one byte here, so this may exceed the octets on
    // the wire.
    int partlen;
};

/* The part length for the space left after the header: bytes for 8-bit
 * and UCS2 bodies, septets (every other charcode) otherwise. */
int part_length(int maxoctets, int udhlen, int charcode)
{
    // The result is negative when the header alone is larger than the part; connector_split
    // refuses that. 64 bits keep the multiplication by 8 from overflowing.
    long long room = static_cast<long long>(maxoctets) - udhlen;
    if (charcode != CHARCODE_8BIT && charcode != CHARCODE_UCS2)
        room = room * 8 / 7;
    return room > INT_MAX ? INT_MAX : static_cast<int>(room);
}

/* The header of qe already holds a concatenation element of its own. */
bool counts_concat(const udh_t* udh)
{
    return udh != nullptr && udh->concatref >= 0 && (udh->concatmax > 1 || (udh->flags & UDH_FLAG_ALWAYS_CONCAT));
}

// Decides from the unsplit length whether the text fits one part, and only if it does not, makes
// room for a concatenation header and computes the length again. The second length is never larger
// than the first, so partlen < msglen still tells the caller that a split is needed.
Layout plan_layout(connector_t* c, QE* qe, int msglen, int charcode)
{
    Layout layout{};
    layout.maxnpdus = c->longmessage > SPLIT_MAX_PDUS ? SPLIT_MAX_PDUS : c->longmessage;
    if (layout.maxnpdus < 1)
        layout.maxnpdus = 1;
    // The length counts septets and is turned into octets below: 160 * 7 / 8 = 140.
    int maxoctets = c->messagelength > 0 ? c->messagelength : SPLIT_DEFAULT_MESSAGELENGTH;
    /* In 64 bits: MESSAGELENGTH may be as large as an int holds. */
    maxoctets = static_cast<int>(static_cast<long long>(maxoctets) * 7 / 8);
    layout.udhlen = udh_length(qe->udh);
    layout.partlen = part_length(maxoctets, layout.udhlen, charcode);
    /* A part of a message split elsewhere is never split again. */
    if (layout.partlen < msglen && qe->udh != nullptr && qe->udh->concatref >= 0)
        layout.partlen = msglen;
    // With a single part allowed no concatenation header is reserved; cut_parts then truncates or
    // rejects the text at the full part length.
    if (layout.partlen < msglen && layout.maxnpdus > 1) {
        // A new header costs one length octet plus five for the concatenation element, so 140
        // octets leave 134: 153 septets, or 67 two-byte UCS2 characters. An existing header
        // already counts its length octet and grows by five only.
        if (layout.udhlen == 0)
            layout.udhlen = 1;
        if (!counts_concat(qe->udh))
            layout.udhlen += 5;
        layout.partlen = part_length(maxoctets, layout.udhlen, charcode);
    }
    return layout;
}

/* The length of the next part at the start of rest, partlen at most,
 * moved back so that no character is cut. */
int cut_length(std::string_view rest, int partlen, int charcode, bool cimd2)
{
    int left = static_cast<int>(rest.size());
    if (partlen >= left)
        return left;
    auto byte = [&](int i) { return static_cast<unsigned char>(rest[static_cast<size_t>(i)]); };
    int h = partlen;
    if (charcode == CHARCODE_GSM7) {
        // An escape and the character after it must stay in one part: with partlen 153 and 0x1B as
        // the 153rd byte, the part ends at 152.
        while (h > 0 && byte(h - 1) == 0x1B)
            h--;
    } else if (charcode == CHARCODE_UCS2) {
        // Walks forward by whole characters, since a surrogate pair takes four bytes: with partlen
        // 134 and a pair starting at 132, the part ends at 132. An odd partlen is rounded down the
        // same way.
        h = 0;
        while (h < left) {
            int step = byte(h) >= 0xD8 && byte(h) <= 0xDF ? 4 : 2;
            if (h + step > partlen)
                break;
            h += step;
        }
    } else if (charcode == CHARCODE_UTF8) {
        // byte(h) would open the next part; while it is a continuation byte the cut moves back to
        // the character's lead byte. The index is valid because partlen < left here.
        while (h > 0 && (byte(h) & 0xC0) == 0x80)
            h--;
    }
    // An underscore and the two bytes after it are kept together, so the cut moves back before an
    // underscore that is last or last but one.
    if (cimd2) {
        if (h > 1 && byte(h - 1) == '_')
            h -= 1;
        else if (h > 2 && byte(h - 2) == '_')
            h -= 2;
    }
    return h;
}

/* Numbers the parts when there are several: a header without its own
 * concatenation values gets the reference, its position and the count. */
void number_parts(pbuf_t* pdus, int reference)
{
    int n = pbuf_size(pdus);
    if (n < 2)
        return;
    for (int i = 0; i < n; i++) {
        auto* pdu = static_cast<qepdu_t*>(pbuf_getat(pdus, i));
        if (pdu->udh == nullptr)
            return;
        // A value other than -1 came with the entry's own header and is left alone.
        if (pdu->udh->concatmax != -1)
            continue;
        pdu->udh->concatref = reference;
        pdu->udh->concatseq = i + 1;
        // This is the number of parts really made, so a truncated message still announces a
        // complete set.
        pdu->udh->concatmax = n;
    }
}

/* What every part of one entry shares. */
struct PartTemplate {
    // The pointers are borrowed: the entry and both address buffers must outlive the cutting.
    QE* qe;
    const vbuf_t* source;
    const vbuf_t* dest;
    int dlr;
    int charcode;
    int flags;
    // Set when the layout reserved header octets; each part then gets a header.
    bool header;
};

// Builds one PDU with its own copy of the header, so that number_parts can give each part a
// different position.
qepdu_t* make_part(const PartTemplate& t, int seqno, std::string_view bytes)
{
    qepdu_t* pdu = qepdu_create(t.qe);
    pdu->flags = t.flags & QEPDU_FLAG_NOT_PERSISTED;
    vbuf_appendbuf(&pdu->sourceaddr, t.source);
    vbuf_appendbuf(&pdu->destaddr, t.dest);
    // Only the first part asks for a report; the others carry 0.
    pdu->dlr = seqno == 1 ? t.dlr : 0;
    pdu->seqno = seqno;
    pdu->charcode = t.charcode;
    vbuf_append2(&pdu->msg, bytes.data(), static_cast<int>(bytes.size()));
    if (t.header)
        pdu->udh = t.qe->udh != nullptr ? udh_duplicate(t.qe->udh) : udh_create(UDH_FLAG_ALWAYS_CONCAT);
    return pdu;
}

/* Step 11 of the split: appends the parts; 0, 15 or 18. */
int cut_parts(connectorchild_t* cc, pbuf_t* pdus, const PartTemplate& t, const Layout& layout, std::string_view body,
              int* event)
{
    connector_t* c = cc->connector;
    bool cimd2 = c->protocol == PROTOCOL_CIMD2;
    size_t offset = 0;
    int made = 0;
    // The body runs at least once, so an empty text still yields one empty part.
    do {
        // Reached only while text is left over, so a message that fills exactly maxnpdus parts is
        // neither truncated nor rejected.
        if (made >= layout.maxnpdus) {
            if (c->longmode == XLP_LONGMODE_REJECT) {
                if (event != nullptr)
                    *event = CONNECTOR_EVENT_REJECT;
                // The parts made so far stay in pdus, and the caller has to release them.
                return SPLIT_TOO_MANY_PARTS;
            }
            connector_log_qe(cc, CONNECTOR_EVENT_TRUNCATE, t.qe, logdata_create2(0, 0, "Truncated"));
            return 0;
        }
        std::string_view rest = body.substr(offset);
        int h = cut_length(rest, layout.partlen, t.charcode, cimd2);
        /* A cut that cannot place a single character would repeat forever. */
        if (h <= 0 && !rest.empty())
            return SPLIT_NO_ROOM;
        made++;
        pbuf_append(pdus, make_part(t, made, rest.substr(0, static_cast<size_t>(h))));
        offset += static_cast<size_t>(h);
    } while (offset < body.size());
    return 0;
}

}  // namespace

// Returns 1 when a UCS2 or UTF-8 body must not be recoded to a smaller set. A part of a longer
// message gives 0 whatever the flag says.
int connector_disabled_downgrade(connector_t* connector, int charcode, const udh_t* udh)
{
    if (connector == nullptr || (charcode != CHARCODE_UCS2 && charcode != CHARCODE_UTF8))
        return 0;
    if (udh != nullptr && udh->concatmax > 1)
        return 0;
    return (connector_getflags(connector, 1) & CONNECTOR_FLAGBIT_DISABLE_UCS2_DOWNGRADE) != 0;
}

// Returns 1 when a GSM7 or Latin-1 body must not grow into a larger encoding. The flag works the
// other way round from the downgrade one: without it the upgrade is disabled. If allowed holds no
// small set, the answer is 0, as forbidding the upgrade too would leave no encoding to use.
int connector_disabled_upgrade(connector_t* connector, int charcode, uint32_t allowed)
{
    if (connector == nullptr || (charcode != CHARCODE_GSM7 && charcode != CHARCODE_LATIN1))
        return 0;
    if ((allowed & SPLIT_SMALL_SET_BITS) == 0)
        return 0;
    return (connector_getflags(connector, 2) & CONNECTOR_FLAGBIT_ENABLE_UCS2_UPGRADE) == 0;
}

// Rebuilds the mail from the HEADER option, a newline and the text, and lets the installed
// mail_body hook extract the body. Returns -1 when no hook is installed, else the hook's result.
int connector_mail_body(QE* qe, const char* text, int len, vbuf_t* body, int* charcode)
{
    auto mail_body = connector_internet()->mail_body;
    if (mail_body == nullptr)
        return -1;
    vbuf_t mail;
    vbuf_init0(&mail);
    vbuf_append(&mail, xgetnotnull(qe_option_get(qe, QE_KEY_HEADER)));
    vbuf_appendbyte(&mail, '\n');
    vbuf_append2(&mail, text != nullptr ? text : "", len);
    int rc = mail_body(vbuf_tostring(&mail), vbuf_length(&mail), body, charcode);
    vbuf_freeptr(&mail);
    return rc;
}

// Fills body with the text to send and charcode with the encoding it ended up in, which may differ
// from the entry's. Mails and WAP pushes leave early, so the connector's allowed encodings do not
// apply to them.
int cc_get_message_body_to_send(connectorchild_t* cc, QE* qe, int msgtype, vbuf_t* body, int* charcode, int* flags)
{
    vbuf_init(body);
    *flags = 0;
    connector_t* c = cc->connector;
    int source = connector_getcharcode(c, qe);
    *charcode = source;
    int len = 0;
    const char* text = qe_get_message(qe, &len, flags);
    if (msgtype == XLP_MSGTYPE_EMAIL) {
        /* The mail's body is sent; the charset of its text, when it has
         * one, replaces the charcode. */
        if (connector_mail_body(qe, text, len, body, charcode) != 0) {
            CCLOG(cc, LOG_WARNING, "qe `%s' is a mail whose body cannot be read\n", qe_id_s(qe));
            return SPLIT_BODY_REFUSED;
        }
        return 0;
    }
    if (msgtype == XLP_MSGTYPE_WAPPUSH) {
        prepare_wappush(qe, text, len, body, charcode);
        return 0;
    }
    // At most one byte of a report's text is sent.
    if (msgtype == XLP_MSGTYPE_DLR && len > 1)
        len = 1;
    uint32_t allowed = allowed_encodings(c, qe, source);
    int target = charcode_other(source, c->default_charcode_text_out);
    *charcode = connector_formatmessage2(c, qe, source, target, static_cast<int>(allowed), RECODE_OUT, text, len, body);
    CCLOG(cc, LOG_DEBUG2, "qe `%s' with charcode %d (%s) will be sent with charcode %d (%s)\n", qe_id_s(qe), source,
          charset_name(source), *charcode, charset_name(*charcode));
    return 0;
}

// Appends the parts of qe to pdus and returns 0 or a refusal code. On a refusal pdus may already
// hold parts, which remain the caller's to release. event is written only for an unreadable body
// or too many parts; otherwise it keeps the caller's value.
int connector_split(connectorchild_t* cc, pbuf_t* pdus, QE* qe, int* event)
{
    if (cc == nullptr || cc->connector == nullptr || pdus == nullptr || qe == nullptr)
        return SPLIT_NO_ROOM;
    connector_t* c = cc->connector;
    int msgtype = qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
    /* A request an outgoing HTTP connector makes carries the whole entry,
     * whatever its length: one PDU, which the driver formats itself. An
     * incoming HTTP connector's entries are cut like any other (a
     * PRE_SPLIT connector cuts what it receives). */
    if (msgtype == XLP_MSGTYPE_RAW || (c->protocol == PROTOCOL_HTTP && c->type == CONNECTOR_TYPE_OUTGOING)) {
        pbuf_append(pdus, qepdu_create(qe));
        return 0;
    }
    LocalBuf source, dest, body;
    int rc = connector_getaddresses(cc, qe, &source.b, &dest.b);
    if (rc != 0)
        return rc;
    int dlr = connector_dlrvalue(cc, qe, &source.b, &dest.b);
    int charcode = 0, flags = 0;
    rc = cc_get_message_body_to_send(cc, qe, msgtype, &body.b, &charcode, &flags);
    if (rc != 0) {
        if (event != nullptr)
            *event = CONNECTOR_EVENT_REJECT;
        return rc;
    }
    // The view points into body, which must stay unchanged until the last part is cut.
    std::string_view text(vbuf_notnull(&body.b), static_cast<size_t>(vbuf_length(&body.b)));
    int msglen = static_cast<int>(text.size());
    Layout layout = plan_layout(c, qe, msglen, charcode);
    // Zero is let through because an empty text still fits; cut_parts refuses it once there is
    // something to place.
    if (layout.partlen < 0)
        return SPLIT_NO_ROOM;
    int reference = next_reference(layout.partlen < msglen);
    PartTemplate part{qe, &source.b, &dest.b, dlr, charcode, flags, layout.udhlen > 0};
    rc = cut_parts(cc, pdus, part, layout, text, event);
    // Written before the result is checked, so after a refusal it holds the number of parts made
    // until then.
    qe_option_replaceint(qe, QE_KEY_PDUSEQMAX, pbuf_size(pdus));
    if (rc != 0)
        return rc;
    number_parts(pdus, reference);
    CCLOG(cc, LOG_DEBUG, "qe `%s' cut into %d pdu(s) of at most %d, header %d, reference %d\n", qe_id_s(qe),
          pbuf_size(pdus), layout.partlen, layout.udhlen, reference);
    return 0;
}

// On a failed split nothing is added to qes and qe stays as the caller's entry. On success qe
// itself becomes the last part, after n - 1 duplicates: three PDUs give two duplicates and qe.
int connector_pre_split(connectorchild_t* cc, QE* qe, vbuf_t* sourceaddr, vbuf_t* destaddr, pbuf_t* qes,
                        connector_event_t* event)
{
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr || qes == nullptr)
        return 11;
    bool presplit = (connector_getflags(cc->connector, 1) & CONNECTOR_FLAGBIT_PRE_SPLIT) != 0;
    if (!presplit) {
        pbuf_append(qes, qe);
        return 0;
    }
    // The list does not own its PDUs: qepdu_to_part frees each one, and pbuf_free then releases
    // only the list.
    pbuf_t* pdus = pbuf_create(4, 4, PBUF_NOTOWNED);
    int splitevent = CONNECTOR_EVENT_SEND;
    int rc = connector_split(cc, pdus, qe, &splitevent);
    int n = pbuf_size(pdus);
    if (rc != 0) {
        for (int i = 0; i < n; i++)
            qepdu_to_part(static_cast<qepdu_t*>(pbuf_getat(pdus, i)), nullptr);
        pbuf_free(pdus);
        if (event != nullptr)
            *event = static_cast<connector_event_t>(splitevent);
        return rc;
    }
    CCLOG(cc, LOG_DEBUG2, "qe needs %d pdus\n", n);
    if (n == 0) {
        pbuf_free(pdus);
        pbuf_append(qes, qe);
        return 0;
    }
    for (int i = 0; i < n; i++) {
        QE* part = qe;
        // qe must come last: the duplicates are taken from it, and filling it earlier would hand
        // them its shortened text and part header.
        if (i < n - 1) {
            part = qe_duplicate(qe);
            connector_setformattedaddresses(cc, part, sourceaddr, destaddr);
        }
        // The reused entry loses its id too, so no two parts share one.
        qe_option_delete(part, QE_KEY_ID);
        qe_clear_id(part);
        int bytes = qepdu_to_part(static_cast<qepdu_t*>(pbuf_getat(pdus, i)), part);
        CCLOG(cc, LOG_DEBUG2, "qe part %d gets %d bytes\n", i + 1, bytes);
        pbuf_append(qes, part);
    }
    pbuf_free(pdus);
    CCLOG(cc, LOG_DEBUG2, "request became %d qe's\n", n);
    // The parts are in qes by now, so a caller that gets a credit refusal here still has them to
    // deal with.
    return access_checkcredit_for_pdus(cc, n, nullptr);
}

// Consumes the PDU: its text, charcode and header move into part, and it is freed in either case.
// A NULL part just frees it, which is how connector_pre_split cleans up after a refusal.
int qepdu_to_part(qepdu_t* qepdu, QE* part)
{
    if (qepdu == nullptr)
        return 0;
    int bytes = 0;
    if (part != nullptr) {
        bytes = vbuf_length(&qepdu->msg);
        qe_option_replace2(part, QE_KEY_MESSAGE, vbuf_tostring(&qepdu->msg), bytes);
        qe_option_replaceint(part, QE_KEY_CHARCODE, qepdu->charcode);
        // Must be read before the old header is freed; it decides whether the new one is marked as
        // a change to an existing header or as new.
        bool stored = part->udh != nullptr && part->udh_state != XLP_STATE_NEW;
        udh_free(part->udh);
        part->udh = qepdu->udh;
        // The header now belongs to part; clearing the pointer keeps qepdu_free from releasing it.
        qepdu->udh = nullptr;
        part->udh_state = stored ? XLP_STATE_UPDATED : XLP_STATE_NEW;
    }
    qepdu_free(qepdu);
    return bytes;
}
