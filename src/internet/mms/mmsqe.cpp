/*
 * Converts between an MMS queue entry and the MM1 binary form. mms_encode writes a PDU in passes:
 * type, transaction and version first, then stored HEADER options where they stand, then fields
 * built from other options or defaults, and the body last. What a pass finds is kept in a
 * Remembered record so that later steps neither repeat nor misplace a field. mms_createfromqe goes
 * the other way and fills the decoded record from the same options. Both walk a copy of the
 * options, which must outlive the pointers taken from it.
 */
#include "internet/mms/mmsqe.h"

#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorflags.h"
#include "internet/mms/mmsbody.h"
#include "internet/wap/wap.h"
#include "road/roaddlr.h"

namespace {

/* Seven days: the expiry of a notification without validity. */
constexpr int kNotificationExpiry = 604800;
/* The size a notification announces without MESSAGELEN. */
constexpr int kNotificationSize = 255;

// The option loops below ask this before they read a value, so a deleted option reaches neither a
// PDU nor a log line.
bool present(const xlp_option_t* o) { return o != nullptr && o->key > 0 && !xlp_option_isdeleted(o); }

/* The bytes of a HEADER option and their number; 0 for an empty one. */
const unsigned char* header_bytes(const xlp_option_t* o, int* len)
{
    *len = 0;
    const char* v = xlp_option_get2(o, len);
    return reinterpret_cast<const unsigned char*>(v);
}

// Gives the field code without bit 7, so a first byte of 0x98 yields 0x18. An empty option yields
// -1, which cannot equal a code, as those lie between 0 and 0x7F.
int header_code(const xlp_option_t* o)
{
    int len = 0;
    const unsigned char* b = header_bytes(o, &len);
    return len > 0 ? b[0] & 0x7F : -1;
}

/* The value of a long integer stored after its code byte (length byte n
 * and n bytes), false when the option does not hold all of it. */
bool stored_long(const unsigned char* b, int len, int64_t* value)
{
    // The length is tested before b[1] is read. A length byte of 4 needs 6 bytes in all: code,
    // length and four value bytes. More than 8 would not fit the 64-bit result, whose sign bit is
    // cleared below so that no stored date can pass for the -1 that means none.
    if (len < 2 || b[1] < 1 || b[1] > 8 || len < b[1] + 2)
        return false;
    *value = static_cast<int64_t>(mms_decode_multibyte(b + 2, b[1]) & 0x7FFFFFFFFFFFFFFF);
    return true;
}

bool is_one_of(int t, std::initializer_list<int> types)
{
    for (int type : types)
        if (t == type)
            return true;
    return false;
}

/* A copy of the entry's holder entries, which the encoder keeps while it
 * writes the fields it remembered. */
struct Holder {
    // Remembered and the loops of the callers point into this list, so the Holder has to stay
    // alive until the last field is written.
    xlp_oh_t oh;
    explicit Holder(QE* qe)
    {
        xlp_oh_init(&oh, 8);
        qe_copy_holder(qe, &oh);
    }
    ~Holder() { xlp_oh_destroy(&oh); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
};

// What the first loop of mms_encode and visit_options leave for later. The pointers borrow options
// from the Holder and are not freed here; null or -1 means that no such field was found.
struct Remembered {
    const xlp_option_t* transaction = nullptr;
    const xlp_option_t* version = nullptr;
    const xlp_option_t* contenttype = nullptr;
    const xlp_option_t* from = nullptr; /* a relayed notification's own */
    int readreply = -1;
    int64_t date = -1;
    /* Fields written as stored, which the defaults must not repeat. */
    bool messageid = false;
    bool messagesize = false;
    bool messageclass = false;
    std::vector<const xlp_option_t*> extra;
};

void write_stored(vbuf_t* out, const xlp_option_t* o)
{
    int len = 0;
    const unsigned char* b = header_bytes(o, &len);
    vbuf_append2(out, b, len);
}

/* Step through the options in order, writing the fields that are
 * written where they stand and remembering the rest. */
void visit_options(vbuf_t* out, connectorchild_t* cc, const xlp_oh_t* holder, Remembered* r)
{
    // Codes without a case of their own are dropped. Transaction and version have already been
    // written by mms_encode, and expiry and priority are built there from the VP and PRIORITY
    // options, so passing stored copies through could put them in the PDU twice.
    for (int i = 0; i < holder->noptions; i++) {
        const xlp_option_t* o = holder->options[i];
        if (!present(o))
            continue;
        int len = 0;
        const unsigned char* b = header_bytes(o, &len);
        CCLOG(cc, LOG_DEBUG, "Found option %d (0x%02x) (len=%d)\n", o->key, o->key, len);
        switch (o->key) {
        case QE_KEY_SUBJECT:
            mms_encode_tag(out, MMS_FN_SUBJECT, reinterpret_cast<const char*>(b), len);
            break;
        case QE_KEY_SENDERTS:
            // SENDERTS and a stored Date header set the same member, so the one that comes later
            // in the option list decides the date.
            r->date = xlp_option_getint64(o, -1);
            break;
        case QE_KEY_EXTRA_DESTADDR:
            r->extra.push_back(o);
            break;
        case QE_KEY_HEADER: {
            if (len == 0) {
                CCLOG(cc, LOG_DEBUG, "Found zero length option!\n");
                break;
            }
            int code = b[0] & 0x7F;
            CCLOG(cc, LOG_DEBUG, "Saving header option 0x%02x (olen=%d) at %d\n", b[0], len, vbuf_length(out));
            int64_t date = 0;
            switch (code) {
            case MMS_FN_CONTENT_LOCATION:
            case MMS_FN_MESSAGE_ID:
            case MMS_FN_MESSAGE_SIZE:
            case MMS_FN_REPORT_ALLOWED:
            case MMS_FN_RESPONSE_STATUS:
            case MMS_FN_RESPONSE_TEXT:
            case MMS_FN_SENDER_VISIBILITY:
                vbuf_append2(out, b, len);
                r->messageid |= code == MMS_FN_MESSAGE_ID;
                r->messagesize |= code == MMS_FN_MESSAGE_SIZE;
                break;
            case MMS_FN_MESSAGE_CLASS:
                if (len >= 2) {
                    vbuf_append2(out, b, len);
                    r->messageclass = true;
                }
                break;
            case MMS_FN_CONTENT_TYPE:
                // Held back because the content type has to be the last header, directly in front
                // of the body.
                r->contenttype = o;
                break;
            case MMS_FN_FROM:
                r->from = o;
                break;
            case MMS_FN_DATE:
                if (stored_long(b, len, &date))
                    r->date = date;
                break;
            case MMS_FN_READ_REPLY:
                if (len >= 2)
                    r->readreply = b[1];
                break;
            default:
                break;
            }
            break;
        }
        default:
            break;
        }
    }
}

}  // namespace

void mms_encode(vbuf_t* out, connectorchild_t* cc, QE* qe, xlp_option_t** transaction, const vbuf_t* source,
                const vbuf_t* dest)
{
    if (transaction != nullptr)
        *transaction = nullptr;
    if (qe == nullptr)
        return;
    int t = qe_option_getint(qe, QE_KEY_MSGSUBTYPE, MMS_M_SEND_REQ);
    if (t <= 0)
        t = MMS_M_SEND_REQ;
    time_t now = xgetsecs2(__func__);
    vbuf_appendbyte(out, 0x80 | MMS_FN_MESSAGE_TYPE);
    vbuf_appendbyte(out, 0x80 | t);
    Holder holder(qe);
    CCLOG(cc, LOG_DEBUG, "Found %d options for type %d\n", holder.oh.noptions, t);
    Remembered r;
    // The MMS encapsulation wants type, transaction and version at the start in this order,
    // wherever the options stand in the entry; hence this pass before visit_options. With
    // duplicates the last one wins.
    for (int i = 0; i < holder.oh.noptions; i++) {
        const xlp_option_t* o = holder.oh.options[i];
        if (!present(o) || o->key != QE_KEY_HEADER)
            continue;
        int code = header_code(o);
        if (code == MMS_FN_TRANSACTION_ID)
            r.transaction = o;
        else if (code == MMS_FN_MMS_VERSION)
            r.version = o;
    }
    if (r.transaction != nullptr) {
        int len = 0;
        const unsigned char* b = header_bytes(r.transaction, &len);
        CCLOG(cc, LOG_DEBUG, "Appending transaction `%.*s' (len=%d)\n", len, reinterpret_cast<const char*>(b), len);
        write_stored(out, r.transaction);
        // The holder's options go away on return, so the caller gets a copy of its own.
        if (transaction != nullptr)
            *transaction = xlp_option_dup(r.transaction);
    } else {
        mms_encode_tag(out, MMS_FN_TRANSACTION_ID, qe_id_s(qe), -1);
    }
    if (r.version != nullptr)
        write_stored(out, r.version);
    else
        mms_encode_tag(out, MMS_FN_MMS_VERSION, nullptr, 0);
    if (is_one_of(t, {MMS_M_NOTIFYRESP_IND, MMS_M_DELIVERY_IND}))
        mms_encode_tag(out, MMS_FN_STATUS, nullptr, qe_option_getint(qe, QE_KEY_STATUS, -1));
    // Must come after the three leading fields, which it does not write, and before everything
    // below, which depends on what it records in r.
    visit_options(out, cc, &holder.oh, &r);
    int priority = qe_option_getint(qe, QE_KEY_PRIORITY, 0);
    if (priority != 0)
        mms_encode_tag(out, MMS_FN_PRIORITY, nullptr, priority);
    if (is_one_of(t, {MMS_M_SEND_REQ, MMS_M_RETRIEVE_CONF})) {
        if (connector_dlrvalue(cc, qe, source, dest) > 0)
            mms_encode_tag(out, MMS_FN_DELIVERY_REPORT, nullptr, 1);
        if (r.readreply == 0x80)
            mms_encode_tag(out, MMS_FN_READ_REPLY, nullptr, 1);
    }
    // A stored date of 0 counts as a date; only a negative one, meaning that none was found, is
    // replaced by the current time.
    if (is_one_of(t, {MMS_M_SEND_REQ, MMS_M_RETRIEVE_CONF, MMS_M_DELIVERY_IND}))
        mms_encode_tag(out, MMS_FN_DATE, nullptr, r.date >= 0 ? r.date : static_cast<int64_t>(now));
    // The caller's formatted address wins over a stored From. The stored one is used for a
    // notification only; other types without a source carry no From field.
    if (source != nullptr && vbuf_length(source) > 0)
        mms_encode_address(out, MMS_FN_FROM, vbuf_tostring(source));
    else if (t == MMS_M_NOTIFICATION_IND && r.from != nullptr)
        write_stored(out, r.from);
    // VP is a number of seconds from now. A notification with none, or with 0 or less, gets the
    // seven-day default, whereas other types then go without an expiry.
    int vp = qe_option_getint(qe, QE_KEY_VP, -1);
    if (t == MMS_M_NOTIFICATION_IND && vp <= 0)
        mms_encode_tag(out, MMS_FN_EXPIRY, nullptr, kNotificationExpiry);
    else if (vp > 0)
        mms_encode_tag(out, MMS_FN_EXPIRY, nullptr, vp);
    bool usedeltime = (connector_getflags(cc != nullptr ? cc->connector : nullptr, CONNECTOR_FLAGWORD_USEDELTIME) &
                       CONNECTOR_FLAGBIT_USEDELTIME) != 0;
    // DELTIME is a point in time, but the field is written as the distance from now: a message due
    // in an hour carries 3600. A connector with the USEDELTIME flag gets no delivery time at all.
    time_t deltime = qe_option_gettime(qe, QE_KEY_DELTIME, -1);
    /* A delivery time already past asks for nothing: the message goes now. */
    if (t == MMS_M_SEND_REQ && !usedeltime && deltime >= 0 && deltime > now)
        mms_encode_tag(out, MMS_FN_DELIVERY_TIME, nullptr, deltime - now);
    if (is_one_of(t, {MMS_M_SEND_REQ, MMS_M_RETRIEVE_CONF, MMS_M_DELIVERY_IND})) {
        if (dest != nullptr && vbuf_length(dest) > 0)
            mms_encode_address(out, MMS_FN_TO, vbuf_tostring(dest));
        for (const xlp_option_t* o : r.extra) {
            int len = 0;
            const char* extra = xlp_option_get2(o, &len);
            CCLOG(cc, LOG_DEBUG2, "extra destination `%.*s'\n", len, extra);
            mms_encode_address(out, MMS_FN_TO, extra);
        }
    }
    /* A refused submission has no message: its M-Send.conf names none. */
    bool refused_conf = t == MMS_M_SEND_CONF && qe_id_s(qe)[0] == '\0';
    /* A relayed message keeps the Message-ID it came with. */
    if (is_one_of(t, {MMS_M_RETRIEVE_CONF, MMS_M_SEND_CONF, MMS_M_DELIVERY_IND}) && !refused_conf && !r.messageid)
        mms_encode_tag(out, MMS_FN_MESSAGE_ID, qe_id_s(qe), -1);
    // Size and class are added only where visit_options has not passed stored ones through.
    // Without a MESSAGE the MESSAGELEN option is disregarded and the default size is announced.
    if (t == MMS_M_NOTIFICATION_IND) {
        /* An entry's MESSAGELEN is the length of its MESSAGE. */
        int size = qe_option_get(qe, QE_KEY_MESSAGE) != nullptr
                       ? qe_option_getint(qe, QE_KEY_MESSAGELEN, kNotificationSize)
                       : kNotificationSize;
        if (!r.messagesize)
            mms_encode_tag(out, MMS_FN_MESSAGE_SIZE, nullptr, size);
        if (!r.messageclass)
            mms_encode_tag(out, MMS_FN_MESSAGE_CLASS, nullptr, 0x80);
    }
    int len = 0;
    const char* message = qe_option_get2(qe, QE_KEY_MESSAGE, &len);
    // Content type and body belong together: without a MESSAGE neither is written and the PDU ends
    // with its headers.
    if (is_one_of(t, {MMS_M_SEND_REQ, MMS_M_RETRIEVE_CONF}) && message != nullptr) {
        if (r.contenttype != nullptr)
            write_stored(out, r.contenttype);
        else
            vbuf_append2(out, "\x84\xa3", 2);
        CCLOG(cc, LOG_DEBUG, "Adding %d bytes\n", len);
        vbuf_append2(out, message, len);
    }
    CCLOG(cc, LOG_DEBUG, "Encoded into %d bytes\n", vbuf_length(out));
}

namespace {

/* A text after the code byte of a HEADER option, without its NUL. */
char* stored_text(const unsigned char* b, int len)
{
    vbuf_t text;
    vbuf_init0(&text);
    if (len > 1 && mms_parse_string(b + 1, len - 1, &text, -1) < 0)
        vbuf_append2(&text, b + 1, len - 1);
    char* copy = xstrdup(vbuf_notnull(&text));
    vbuf_freeptr(&text);
    return copy;
}

// Copies one stored field into the record. The caller guarantees at least one byte, as b[0] is
// read at once. A number or flag without its value leaves the member as it was.
void restore_field(mms_t* mms, QE* qe, const unsigned char* b, int len)
{
    int code = b[0] & 0x7F;
    xlog(LOG_DEBUG2, "%s: %s, len %d\n", "mms_createfromqe", mms_getfield(code), len);
    int64_t number = 0;
    int64_t when = 0;
    bool byte = len >= 2;
    switch (code) {
    case MMS_FN_DATE:
        if (stored_long(b, len, &number)) {
            mms->date = static_cast<time_t>(number);
            xlog(LOG_DEBUG2, "%s: Parsed Date %ld\n", "mms_createfromqe", static_cast<long>(number));
        }
        break;
    case MMS_FN_MESSAGE_SIZE:
        if (stored_long(b, len, &number))
            mms->messagesize = number;
        break;
    case MMS_FN_DELIVERY_TIME:
        // The delivery time goes into the entry's DELTIME option, not into the record. Since this
        // changes the entry during the loop of mms_createfromqe, that loop has to run over a copy
        // of the options.
        if (mms_decode_time(b + 1, len - 1, xgetsecs2(__func__), &when) > 0)
            qe_option_replacetime(qe, QE_KEY_DELTIME, static_cast<time_t>(when));
        break;
    case MMS_FN_MESSAGE_CLASS:
        if (byte)
            mms->messageclass = b[1];
        break;
    case MMS_FN_MESSAGE_ID:
        zek_free(mms->messageid);
        mms->messageid = stored_text(b, len);
        break;
    case MMS_FN_READ_REPLY:
        if (byte)
            mms->readreply = b[1] == 0x80 ? 1 : 0;
        break;
    case MMS_FN_REPORT_ALLOWED:
        if (byte)
            mms->reportallowed = b[1] == 0x80 ? 1 : 0;
        break;
    case MMS_FN_RESPONSE_STATUS:
        if (byte)
            mms->respstatus = b[1];
        break;
    case MMS_FN_RESPONSE_TEXT:
        if (len > 1) {
            char* text = stored_text(b, len);
            // An empty text must not wipe out a response text already held, so it is freed here
            // instead.
            if (text[0] != '\0') {
                zek_free(mms->resptext);
                mms->resptext = text;
            } else {
                zek_free(text);
            }
        }
        break;
    case MMS_FN_SENDER_VISIBILITY:
        if (byte)
            mms->sendervisibility = b[1];
        break;
    default:
        break;
    }
}

}  // namespace

// Does two independent jobs: it splits the body if the record has no parts yet, and restores the
// fields if the record is not bound to an entry. A repeated call returns the same record.
mms_t* mms_createfromqe(QE* qe)
{
    if (qe == nullptr)
        return nullptr;
    if (qe_mms(qe) == nullptr)
        qe_set_mms(qe, mms_create());
    auto* mms = static_cast<mms_t*>(qe_mms(qe));
    if (mms->body->parts == nullptr || pbuf_size(mms->body->parts) == 0) {
        int len = 0;
        const char* message = qe_option_get2(qe, QE_KEY_MESSAGE, &len);
        if (mms->body->body == nullptr)
            mms->body->body = vbuf_create(0, 0);
        vbuf_init(mms->body->body);
        vbuf_append2(mms->body->body, message != nullptr ? message : "", len);
        mms_parse_binarybody(mms);
    }
    // A bound record is returned as it is, so that values changed in it since the first call are
    // not overwritten from the options.
    if (mms->qe != nullptr)
        return mms;
    mms->qe = qe;
    // SENDERTS, else STARTSECS, else 0. A stored Date header read in the loop below replaces this
    // value.
    mms->date = static_cast<time_t>(
        qe_option_getint64(qe, QE_KEY_SENDERTS, qe_option_getint64(qe, QE_KEY_STARTSECS, 0)));
    Holder holder(qe);
    for (int i = 0; i < holder.oh.noptions; i++) {
        const xlp_option_t* o = holder.oh.options[i];
        if (!present(o) || o->key != QE_KEY_HEADER)
            continue;
        int len = 0;
        const unsigned char* b = header_bytes(o, &len);
        if (len > 0)
            restore_field(mms, qe, b, len);
    }
    return mms;
}

// mms_getaddrtype reports the type and how much of the text is the bare address. For
// "+4912/TYPE=PLMN" the option has 15 bytes and the address 5, so the option is cut to "+4912" and
// the type moves to its own option. An undetermined type leaves the type option untouched.
void mms_fixaddresstype(connectorchild_t* cc, QE* qe, int addrkey, int typekey)
{
    int optlen = 0;
    const char* address = qe_option_get2(qe, addrkey, &optlen);
    if (address == nullptr)
        return;
    int type = XLP_ADDRTYPE_NONE;
    int len = 0;
    mms_getaddrtype(address, &type, &len);
    CCLOG(cc, LOG_DEBUG, "dest %.*s, type %d\n", len, address, type);
    if (len != optlen) {
        std::string shorter(address, static_cast<size_t>(len));
        qe_option_replace2(qe, addrkey, shorter.data(), len);
    }
    if (type != XLP_ADDRTYPE_NONE)
        qe_option_replaceint(qe, typekey, type);
}

void mms_fixaddresstypes(connectorchild_t* cc, QE* qe)
{
    CCLOG(cc, LOG_DEBUG, "enter\n");
    mms_fixaddresstype(cc, qe, QE_KEY_SOURCEADDR, QE_KEY_SOURCEADDRTYPE);
    mms_fixaddresstype(cc, qe, QE_KEY_DESTADDR, QE_KEY_DESTADDRTYPE);
}

// A NULL list appends nothing. The hexadecimal bytes of a HEADER option include its code byte, and
// an option without a keyword still prints its value after a bare colon.
void mms_pdudump_oh(connectorchild_t* cc, const xlp_oh_t* oh, vbuf_t* out)
{
    for (int i = 0; oh != nullptr && i < oh->noptions; i++) {
        const xlp_option_t* o = oh->options[i];
        if (!present(o))
            continue;
        int len = 0;
        const char* value = xlp_option_get2(o, &len);
        if (o->key == QE_KEY_HEADER) {
            int code = len > 0 ? static_cast<unsigned char>(value[0]) & 0x7F : 0;
            if (code == MMS_FN_MESSAGE_CLASS)
                continue;
            vbuf_appendbyte(out, ' ');
            vbuf_append(out, mms_getfield(code));
            vbuf_appendbyte(out, ':');
            vbuf_appendhex2(out, value, len);
            continue;
        }
        const char* name = xlp_getkeyword(o->key);
        if (name == nullptr)
            CCLOG(cc, LOG_DEBUG, "unknown key %d: %.*s\n", o->key, len, value != nullptr ? value : "");
        vbuf_appendbyte(out, ' ');
        vbuf_append(out, name != nullptr ? name : "");
        vbuf_appendbyte(out, ':');
        xlp_option_print(o, out, o->key == QE_KEY_HTTP_HEADERS ? XLP_FLAG_HEX : 0);
    }
}
