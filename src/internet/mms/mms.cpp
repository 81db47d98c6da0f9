/*
 * Decodes MM1 messages, the binary form of MMS, into an mms_t record and the options of a queue
 * entry, and encodes header fields, addresses and texts for the opposite direction. Decoding
 * starts at mms_decode, which creates the record, attaches the entry and hands over to
 * mm1_decodeto. That walks the fields: value_size measures a value, apply_field reads it, and
 * finish settles what depends on several fields together. What follows the Content-Type field is
 * the body. The encoders append to the caller's buffer: mms_init writes the start of a message,
 * then mms_encode_tag and the address functions add further fields.
 */
#include "internet/mms/mms.h"

#include <iconv.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/charset.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/timeutil.h"
#include "internet/wap/wap.h"
#include "model/xlp.h"

// Most numeric members start at -1, meaning that no such field was seen, because 0 is a real value
// for several of them. Version 1.0 (0x90) and normal priority (0x81) are the defaults. The three
// address lists and the body part exist from the start, so the decoder can write into them without
// checking.
mms_t* mms_create(void)
{
    auto* mms = static_cast<mms_t*>(zek_calloc(1, sizeof(mms_t)));
    mms->dlr = -1;
    mms->readreply = -1;
    mms->respstatus = -1;
    mms->sendervisibility = -1;
    mms->status = -1;
    mms->date = -1;
    mms->messagesize = -1;
    mms->mmsversion = 0x90;
    mms->priority = 0x81;
    mms->to = pbuf_create(4, 0, nullptr);
    mms->cc = pbuf_create(4, 0, nullptr);
    mms->bcc = pbuf_create(4, 0, nullptr);
    mms->body = mimepart_create(nullptr, nullptr, nullptr, nullptr, nullptr, vbuf_create(0, 0), nullptr);
    return mms;
}

// Frees the texts, lists and body the record owns; NULL is accepted. The queue entry in mms->qe is
// only borrowed and stays with the caller.
void mms_destroy(mms_t* mms)
{
    if (!mms)
        return;
    zek_free(mms->contentlocation);
    zek_free(mms->from);
    zek_free(mms->messageid);
    zek_free(mms->resptext);
    zek_free(mms->transactionid);
    zek_free(mms->expirydate);
    pbuf_free(mms->to);
    pbuf_free(mms->cc);
    pbuf_free(mms->bcc);
    mimemail_freepart(mms->body);
    zek_free(mms->pushid);
    zek_free(mms->replacepushid);
    zek_free(mms);
}

namespace {

// The position in this table is the well-known media code, so entries must not be reordered or
// removed. The byte 0x83 carries code 3, text/plain, and 0x9E carries code 30, image/jpeg.
constexpr const char* kMedia[MMS_WELLKNOWN_MEDIA_COUNT] = {
    "*/*", "text/*", "text/html", "text/plain", "text/x-hdml", "text/x-ttml", "text/x-vCalendar", "text/x-vCard",
    "text/vnd.wap.wml", "text/vnd.wap.wmlscript", "text/vnd.wap.channel", "multipart/*", "multipart/mixed",
    "multipart/form-data", "multipart/byteranges", "multipart/alternative", "application/*",
    "application/java-vm", "application/x-www-form-urlencoded", "application/x-hdmlc",
    "application/vnd.wap.wmlc", "application/vnd.wap.wmlscriptc", "application/vnd.wap.channelc",
    "application/vnd.wap.uaprof", "application/vnd.wap.wtls-ca-certificate",
    "application/vnd.wap.wtls-user-certificate", "application/x-x509-ca-cert", "application/x-x509-user-cert",
    "image/*", "image/gif", "image/jpeg", "image/tiff", "image/png", "image/vnd.wap.wbmp",
    "application/vnd.wap.multipart.*", "application/vnd.wap.multipart.mixed",
    "application/vnd.wap.multipart.form-data", "application/vnd.wap.multipart.byteranges",
    "application/vnd.wap.multipart.alternative", "application/xml", "text/xml", "application/vnd.wap.wbxml",
    "application/x-x968-cross-cert", "application/x-x968-ca-cert", "application/x-x968-user-cert",
    "text/vnd.wap.si", "application/vnd.wap.sic", "text/vnd.wap.sl", "application/vnd.wap.slc",
    "text/vnd.wap.co", "application/vnd.wap.coc", "application/vnd.wap.multipart.related",
    "application/vnd.wap.sia", "text/vnd.wap.connectivity-xml", "application/vnd.wap.connectivity-wbxml"};

/* How a field's value is read. */
enum Form { FORM_NONE, FORM_ENCODED, FORM_TEXT, FORM_CONTENTTYPE, FORM_LONG, FORM_BYTE, FORM_TIME, FORM_FROM };

// One bit for each of the seven message types. accepted_in also takes this value as a mark for
// fields that are allowed in a message of an unknown type.
constexpr unsigned kAll = 0x7F;
// Maps a message type to its bit: 128 gives 0x01, 130 gives 0x04 and 134 gives 0x40. The type must
// lie in 128 to 134, since a negative shift is undefined; accepted_in checks the range first.
constexpr unsigned bit(int type) { return 1u << (type - MMS_M_SEND_REQ); }

// Drives the decoder: form tells value_size how to find the end of the value, and accepted tells
// which message types may carry the field. A wrong form would make the walk lose its place for all
// fields after it.
struct Field {
    const char* dumpname;
    const char* name; /* in warnings and status texts */
    Form form;
    unsigned accepted; /* bits of the message types 128 to 134 */
};

/* Indexed by field code, 0 to 0x18. */
constexpr Field kFields[] = {
    {"UNKNOWN", "", FORM_NONE, 0},
    {"BCC", "Bcc", FORM_ENCODED, bit(128) | bit(132)},
    {"CC", "Cc", FORM_ENCODED, bit(128) | bit(132)},
    {"CONTENT_LOCATION", "Content-Location", FORM_TEXT, bit(130)},
    {"CONTENT_TYPE", "Content-Type", FORM_CONTENTTYPE, kAll},
    {"DATE", "Date", FORM_LONG, bit(128) | bit(132) | bit(134)},
    {"DELIVERY_REPORT", "Delivery-Report", FORM_BYTE, bit(128) | bit(132)},
    {"DELIVERY_TIME", "Delivery-Time", FORM_TIME, bit(128)},
    {"EXPIRY", "Expiry", FORM_TIME, bit(128) | bit(130)},
    {"FROM", "From", FORM_FROM, bit(128) | bit(130) | bit(132)},
    {"MESSAGE_CLASS", "Message-Class", FORM_BYTE, bit(128) | bit(130) | bit(132)},
    {"MESSAGE_ID", "Message-ID", FORM_TEXT, bit(129) | bit(132) | bit(134)},
    {"MESSAGE_TYPE", "Message-Type", FORM_BYTE, kAll},
    {"MMS_VERSION", "MMS-Version", FORM_BYTE, kAll},
    {"MESSAGE_SIZE", "Message-Size", FORM_LONG, bit(130)},
    {"PRIORITY", "Priority", FORM_BYTE, bit(128) | bit(132)},
    {"READ_REPLY", "Read-Reply", FORM_BYTE, bit(128) | bit(132)},
    {"REPORT_ALLOWED", "Report-Allowed", FORM_BYTE, bit(131) | bit(133)},
    {"RESPONSE_STATUS", "Response-Status", FORM_BYTE, bit(129)},
    {"RESPONSE_TEXT", "Response-Text", FORM_TEXT, bit(129)},
    {"SENDER_VISIBILITY", "Sender-Visibility", FORM_BYTE, bit(128)},
    {"STATUS", "Status", FORM_BYTE, bit(131) | bit(134)},
    {"SUBJECT", "Subject", FORM_ENCODED, bit(128) | bit(130) | bit(132)},
    {"TO", "To", FORM_ENCODED, bit(128) | bit(132) | bit(134)},
    {"TRANSACTION_ID", "Transaction-Id", FORM_TEXT, kAll},
};
// Field codes at or above this count have no entry, so code must be compared with it before
// kFields is indexed.
constexpr int kFieldCount = static_cast<int>(sizeof kFields / sizeof kFields[0]);

constexpr const char* kTypeNames[] = {"M-Send.req",        "M-Send.conf",      "M-Notification.ind",
                                      "M-NotifyResp.ind",  "M-Retrieve.conf",  "M-Acknowledge.ind",
                                      "M-Delivery.ind"};
constexpr const char* kStatusNames[] = {"Expired", "Retrieved", "Rejected", "Deferred", "Unrecognized"};
constexpr const char* kClassNames[] = {"personal", "advertisement", "informational", "auto"};
constexpr const char* kPriorityNames[] = {"low", "normal", "high"};

/* A name from a table indexed by the value with bit 7 cleared; NULL
 * outside it. */
template <size_t N>
const char* name_of(const char* const (&table)[N], int value)
{
    // 0x82 gives index 2, the third name. A value without bit 7 gives NULL even when its low bits
    // would fit the table.
    int index = value & 0x7F;
    return (value & 0x80) != 0 && index < static_cast<int>(N) ? table[index] : nullptr;
}

/* A uintvar of at most five bytes inside [p, end); -1 past the end. */
int64_t read_uintvar(const unsigned char** p, const unsigned char* end)
{
    // Each byte adds seven bits, and a clear bit 7 marks the last one: 0x81 0x02 is 1 * 128 + 2 =
    // 130. Five bytes can carry 35 bits, so the result is cut to 32. A fifth byte that still
    // announces another one makes the number invalid.
    uint64_t value = 0;
    for (int i = 0; i < 5; i++) {
        if (*p >= end)
            return -1;
        unsigned char b = *(*p)++;
        value = value << 7 | (b & 0x7F);
        if ((b & 0x80) == 0)
            return static_cast<int64_t>(value & 0xFFFFFFFF);
    }
    return -1;
}

/* A value length: 0 to 30 itself, 31 and a uintvar; -1 for another byte
 * or past the end. */
int64_t read_value_length(const unsigned char** p, const unsigned char* end)
{
    // A byte above 31 is left unread, so the caller's position does not move in that case. The
    // length returned is not yet compared with the bytes left; callers do that themselves.
    if (*p >= end || **p > 31)
        return -1;
    unsigned char b = *(*p)++;
    return b < 31 ? b : read_uintvar(p, end);
}

/* A long integer: its length byte and at most 8 bytes; bytes consumed, or
 * -1. */
int read_long(const unsigned char* p, int left, uint64_t* value)
{
    // The length byte must be 1 to 8 so that the number fits 64 bits, and the bytes it announces
    // must all be present. For 03 01 51 80 the value is 86400 and 4 bytes are consumed.
    if (left < 1 || p[0] > 8 || p[0] == 0 || p[0] + 1 > left)
        return -1;
    *value = mms_decode_multibyte(p + 1, p[0]);
    return p[0] + 1;
}

void set_text(char** field, const vbuf_t* value)
{
    // The old text is released first, so a field that occurs twice leaves the last value and no
    // leak.
    zek_free(*field);
    *field = xstrdup(vbuf_notnull(value));
}

// The conversion is done only when the log level asks for it, which spares the work on large
// messages; otherwise the text is whatever out already held. The result points into out, so out
// must stay alive until the line is logged.
const char* hexdump(const unsigned char* data, int len, int level, vbuf_t* out)
{
    if (xloglevel >= level)
        vbuf_appendhex2(out, data, len);
    return vbuf_notnull(out);
}

}  // namespace

// Appends a terminated heap copy of len bytes. The source needs no NUL of its own and may be a
// temporary buffer, which is how apply_field uses it. len must not be negative.
void mms_add_name(pbuf_t* list, const char* text, int len)
{
    auto* copy = static_cast<char*>(zek_malloc(static_cast<size_t>(len) + 1));
    std::memcpy(copy, text, static_cast<size_t>(len));
    copy[len] = '\0';
    pbuf_append(list, copy);
}

// The raw byte is stored even when it is unknown, but the queue entry receives a priority only for
// the three known values.
void mms_setpriority(mms_t* mms, int value)
{
    static constexpr const char* names[] = {"Low", "Normal", "High"};
    const char* name = name_of(names, value);
    mms->priority = value;
    xlog(LOG_DEBUG, "X-MMS-Priority: %s\n", name != nullptr ? name : "Unknown");
    // The queue entry numbers priorities differently: low 0x80 becomes 2, normal 0x81 becomes 0
    // and high 0x82 becomes 1. priority_byte is the inverse, so both must change together. The
    // check for a name also keeps the index inside this table.
    static constexpr int qe_priority[] = {2, 0, 1};
    if (mms->qe != nullptr && name != nullptr)
        qe_option_replaceint(mms->qe, QE_KEY_PRIORITY, qe_priority[value & 0x7F]);
}

// value is the encoded byte, not a flag: 0x80 is yes, and other values count as no. The field is
// also kept in its encoded two-byte form on the entry, so that it can be written out again
// unchanged.
void mms_setreadreply(mms_t* mms, int value)
{
    mms->readreply = value == 0x80 ? 1 : 0;
    xlog(LOG_DEBUG, "X-MMS-Read-Reply: %s\n", mms->readreply ? "Yes" : "No");
    const unsigned char field[] = {0x80 | MMS_FN_READ_REPLY, static_cast<unsigned char>(value)};
    if (mms->qe != nullptr)
        qe_option_add2(mms->qe, QE_KEY_HEADER, field, 2);
}

// Stores the class byte as it came, without checking it against the known classes, and keeps the
// encoded field on the queue entry when there is one.
void mms_setmessageclass(mms_t* mms, int value)
{
    mms->messageclass = value;
    xlog(LOG_DEBUG, "X-MMS-Message-Class: %d\n", value);
    const unsigned char field[] = {0x80 | MMS_FN_MESSAGE_CLASS, static_cast<unsigned char>(value)};
    if (mms->qe != nullptr)
        qe_option_add2(mms->qe, QE_KEY_HEADER, field, 2);
}

const char* mms_wellknown_media(int code)
{
    return code >= 0 && code < MMS_WELLKNOWN_MEDIA_COUNT ? kMedia[code] : nullptr;
}

// Code 0 and codes past the table share the name UNKNOWN, so the result is never NULL and can go
// straight into a dump.
const char* mms_getfield(int code)
{
    return code > 0 && code < kFieldCount ? kFields[code].dumpname : "UNKNOWN";
}

// Reads big-endian: 01 51 80 gives 1 * 65536 + 81 * 256 + 128 = 86400. Bytes after the eighth are
// ignored, so callers that must reject longer numbers check n beforehand.
uint64_t mms_decode_multibyte(const unsigned char* bytes, int n)
{
    uint64_t value = 0;
    for (int i = 0; i < n && i < 8; i++)
        value = value << 8 | bytes[i];
    return value;
}

int64_t mms_decode_value(const unsigned char** position, const unsigned char* end)
{
    if (*position >= end)
        return -1;
    unsigned char b = **position;
    // A set bit 7 marks a short integer that carries its value in the other seven bits: 0xEA is
    // 106.
    if (b >= 0x80) {
        (*position)++;
        return b & 0x7F;
    }
    if (b >= 32) {
        (*position)++;
        return read_uintvar(position, end);
    }
    return read_value_length(position, end);
}

// Finds the terminating NUL within the allowed bytes, strips the quoting and appends the rest to
// value. It returns the bytes consumed including the NUL, not the length of the text: "abc" in
// double quotes stores 3 characters and returns 6. Without a NUL nothing is appended and -1 is
// returned.
int mms_parse_string(const unsigned char* p, int left, vbuf_t* value, int maxlen)
{
    // One byte more than maxlen is searched, because the NUL does not count as text: with maxlen
    // 10 a string of ten characters still passes. A maxlen of zero or less sets no limit besides
    // left.
    int limit = maxlen > 0 && maxlen + 1 < left ? maxlen + 1 : left;
    const auto* nul = static_cast<const unsigned char*>(std::memchr(p, 0, static_cast<size_t>(limit > 0 ? limit : 0)));
    if (nul == nullptr)
        return -1;
    int len = static_cast<int>(nul - p);
    int from = 0;
    // A leading double quote marks a quoted string. The byte 0x7F is dropped only in front of a
    // byte of 0x80 or more, where it serves to keep that byte from being read as a token;
    // elsewhere it belongs to the text.
    bool quoted = len > 0 && p[0] == '"';
    if (quoted || (len > 1 && p[0] == 0x7F && p[1] >= 0x80))
        from = 1;
    int to = len;
    // The closing quote is optional on the wire, so it is removed only if present. The bound from
    // keeps a text made of nothing but quotes from going negative in length.
    while (quoted && to > from && p[to - 1] == '"')
        to--;
    vbuf_append2(value, p + from, to - from);
    return len + 1;
}

// Reads either a plain text, recognised by a first byte of 0x20 or more and reported as set 4, or
// a length, a character set and a text. For 04 EA 61 62 00 the set is 106, the text is ab and 5
// bytes are consumed. charset may be NULL.
int mms_parse_encoded_string(const unsigned char* p, int left, vbuf_t* value, int* charset)
{
    if (left < 1)
        return -1;
    if (p[0] >= 0x20) {
        if (charset != nullptr)
            *charset = 4;
        return mms_parse_string(p, left, value, -1);
    }
    const unsigned char* at = p;
    const unsigned char* end = p + left;
    int64_t length = read_value_length(&at, end);
    if (length < 0 || length > end - at)
        return -1;
    // Everything below is bounded by stop, the end of this value, and not by the end of the
    // message, so a missing NUL cannot pull in bytes of the next field.
    const unsigned char* stop = at + length;
    int64_t set = -1;
    if (at < stop && *at >= 1 && *at <= 8) {
        /* A set above 127 (UCS-2 is 1000) is a long integer: its length,
         * then that many bytes. */
        int n = *at++;
        if (n > stop - at)
            return -1;
        set = static_cast<int64_t>(mms_decode_multibyte(at, n));
        at += n;
    } else {
        set = mms_decode_value(&at, stop);
    }
    // A value of length 0 ends here as well, since it leaves no byte for the character set.
    if (set < 0)
        return -1;
    if (charset != nullptr)
        *charset = static_cast<int>(set);
    if (at < stop && *at == 0x7F)
        at++;
    // A set with no text after it is accepted and leaves value as it was.
    if (at < stop && mms_parse_string(at, static_cast<int>(stop - at), value, -1) < 0)
        return -1;
    // The size comes from the announced length, so bytes between the NUL and the end of the value
    // are skipped and the next field is found.
    return static_cast<int>(stop - p);
}

namespace {

// Maps the MIBenum number to the internal code. ASCII (3) is treated as ISO-8859-1 (4), which
// contains it. An unknown number leaves the part's charset as it was and is no error.
void set_part_charset(mimepart_t* part, uint64_t mib)
{
    if (mib == 3 || mib == 4)
        part->charset = CHARCODE_LATIN1;
    else if (mib == 106)
        part->charset = CHARCODE_UTF8;
    else if (mib == 1000)
        part->charset = CHARCODE_UCS2;
    else
        xlog(LOG_DEBUG, "%s: Got unknown MIBenum character encoding %ld\n", "mms_parse_contenttype",
             static_cast<long>(mib));
}

// Clears the old type before looking up the new one, so an unknown code leaves NULL. apply_field
// relies on that NULL to refuse the message.
void set_media(mimepart_t* part, int code)
{
    zek_free(part->content_type);
    part->content_type = nullptr;
    const char* name = mms_wellknown_media(code);
    if (name != nullptr)
        part->content_type = xstrdup(name);
    else
        xlog(LOG_DEBUG, "%s: well-known media 0x%02x is not known; no content type\n", "mms_parse_contenttype",
             code);
}

/* The parameters of a general-form content type in [p, end); false when
 * one would pass the end. */
bool read_parameters(const unsigned char* p, const unsigned char* end, mimepart_t* part)
{
    while (p < end) {
        // Parameter names are short integers, so bit 7 is dropped: 0x81 is 1, the character set,
        // and 0x85 is 5, the name.
        int which = *p++ & 0x7F;
        vbuf_t text;
        vbuf_init0(&text);
        int used = 0;
        switch (which) {
        case 1: {
            if (p >= end)
                return false;
            int n = *p++;
            // A small number is the length of a long integer, a larger byte is the character set
            // itself. So 81 EA sets 106 (UTF-8), and 81 02 03 E8 reads two bytes and sets 1000
            // (UCS-2).
            if (n > 4) {
                set_part_charset(part, static_cast<uint64_t>(n & 0x7F));
                break;
            }
            if (n > end - p)
                return false;
            set_part_charset(part, mms_decode_multibyte(p, n));
            p += n;
            break;
        }
        case 5:
        case 9:
        case 10:
            used = mms_parse_string(p, static_cast<int>(end - p), &text, -1);
            if (used < 0) {
                vbuf_freeptr(&text);
                return false;
            }
            p += used;
            set_text(which == 5 ? &part->name : which == 9 ? &part->related_type : &part->related_start, &text);
            break;
        default:
            break;
        }
        vbuf_freeptr(&text);
    }
    return true;
}

}  // namespace

// The first byte selects the form: 0x80 or more is a media code on its own, 0x20 or more a type
// written as text, and anything lower a length followed by a media type. It returns the bytes
// consumed or -1. An unknown media code is not a failure here; it shows as a NULL content_type.
int mms_parse_contenttype(const unsigned char* p, int left, mimepart_t* part)
{
    if (left < 1)
        return -1;
    if (p[0] >= 0x80) {
        set_media(part, p[0] & 0x7F);
        return 1;
    }
    vbuf_t text;
    vbuf_init0(&text);
    int used = -1;
    if (p[0] >= 0x20) {
        used = mms_parse_string(p, left, &text, -1);
        if (used > 0)
            set_text(&part->content_type, &text);
        vbuf_freeptr(&text);
        return used;
    }
    const unsigned char* at = p;
    const unsigned char* end = p + left;
    int64_t length = read_value_length(&at, end);
    // At least one byte is required, because the media type at *at is read without a further
    // check.
    if (length < 1 || length > end - at) {
        vbuf_freeptr(&text);
        return -1;
    }
    const unsigned char* stop = at + length;
    if (*at < 0x80) {
        if (mms_parse_string(at, static_cast<int>(stop - at), &text, -1) < 0) {
            vbuf_freeptr(&text);
            return -1;
        }
        set_text(&part->content_type, &text);
    } else {
        set_media(part, *at & 0x7F);
        if (!read_parameters(at + 1, stop, part)) {
            vbuf_freeptr(&text);
            return -1;
        }
    }
    vbuf_freeptr(&text);
    return static_cast<int>(stop - p);
}

// Turns a relative or absolute time into an absolute one in *when. With 05 81 03 01 51 80 the
// length is 5, the token 0x81 means relative, and the result is now + 86400 with 6 bytes consumed.
// On -1 *when is untouched.
int mms_decode_time(const unsigned char* p, int left, time_t now, int64_t* when)
{
    const unsigned char* at = p;
    const unsigned char* end = p + left;
    int64_t length = read_value_length(&at, end);
    // Two bytes are the minimum: the token and at least one byte of value, which is read right
    // after it.
    if (length < 2 || length > end - at)
        return -1;
    const unsigned char* stop = at + length;
    unsigned char token = *at++;
    uint64_t value = 0;
    // A relative time may be a short integer in one byte: 02 81 8A means ten seconds from now. In
    // other cases a length byte comes first and then that many bytes.
    if (token == 0x81 && *at >= 0x80) {
        value = *at & 0x7F;
    } else {
        int n = *at & 0x7F;
        if (n < 1 || n > 8 || n > stop - at - 1)
            return -1;
        value = mms_decode_multibyte(at + 1, n);
    }
    // A token other than 0x81 is taken as an absolute time. One with the top bit set would be
    // negative as a signed number and becomes 0.
    if (token == 0x81)
        *when = static_cast<int64_t>(now) + static_cast<int64_t>(value & 0x7FFFFFFFFFFFFFFF);
    else
        *when = (value & 0x8000000000000000ULL) != 0 ? 0 : static_cast<int64_t>(value);
    return static_cast<int>(stop - p);
}

namespace {

/* The bytes a field's value takes, by its form, without looking inside
 * more than the form needs; -1 when it would pass the end. */
int value_size(Form form, const unsigned char* p, int left)
{
    // At least one byte must be left, as the checks below look at p[0] before anything else.
    if (left < 1)
        return -1;
    const unsigned char* at = p;
    // The NUL counts as part of the value, so the size leads to the next field.
    auto to_nul = [&]() {
        const void* nul = std::memchr(p, 0, static_cast<size_t>(left));
        return nul == nullptr ? -1 : static_cast<int>(static_cast<const unsigned char*>(nul) - p) + 1;
    };
    // The size is that of the length bytes themselves plus the length they announce: for 05 81 03
    // 01 51 80 it is 1 + 5 = 6.
    auto with_length = [&]() {
        int64_t length = read_value_length(&at, p + left);
        if (length < 0 || length > p + left - at)
            return -1;
        return static_cast<int>(at - p + length);
    };
    switch (form) {
    case FORM_TEXT:
        return to_nul();
    case FORM_ENCODED:
        return p[0] >= 0x20 ? to_nul() : with_length();
    case FORM_CONTENTTYPE:
        return p[0] >= 0x80 ? 1 : p[0] >= 0x20 ? to_nul() : with_length();
    case FORM_LONG:
        // Lengths up to 30 are measured, although read_long takes no more than 8. The longer ones
        // therefore fail in apply_field when the field is read, but are stepped over when the
        // field is not accepted for the message type.
        return p[0] + 1 <= left && p[0] <= 30 ? p[0] + 1 : -1;
    case FORM_TIME:
    case FORM_FROM:
        return with_length();
    case FORM_BYTE:
    case FORM_NONE:
        break;
    }
    return 1;
}

/* What the fields leave for the steps after them. */
struct Decoded {
    // The clock is read once per message, so that relative times and the sender timestamp of one
    // message agree with each other.
    time_t now = 0;
    // Delivery report, read reply and message class are collected first and evaluated in finish,
    // because the class may override the other two and can arrive before or after them. -1 means
    // not seen.
    int dlr = -1;
    int readreply = -1;
    int messageclass = -1;
    bool transactionid = false;
    // 0 stands for no date; finish then uses the time of receipt.
    int64_t date = 0;
};

// Sets the format error and returns -1, so that callers can reject a message in one return
// statement. statustext may be NULL when nobody wants the reason.
int fail(int* status, vbuf_t* statustext, const std::string& text)
{
    *status = MMS_STATUS_FORMAT_CORRUPT;
    if (statustext != nullptr)
        vbuf_append(statustext, text.c_str());
    return -1;
}

int corrupt(int* status, vbuf_t* statustext, const Field& f)
{
    xlog(LOG_WARNING, "%s: Header %s: runs past the end of its value or of the message\n", "mm1_decodeto", f.name);
    return fail(status, statustext, std::string("Header ") + f.name + ": corrupt or cut short");
}

// Translates the MM1 status byte into the status kept on the queue entry; deferred (0x83) counts
// as queued and unrecognized (0x84) as failed. status_byte does the reverse, so a new pair belongs
// in both.
int xlp_status_of(int mms_status)
{
    switch (mms_status) {
    case 0x80:
        return XLP_STATUS_EXPIRED;
    case 0x81:
        return XLP_STATUS_DELIVERED;
    case 0x82:
        return XLP_STATUS_REJECTED;
    case 0x83:
        return XLP_STATUS_QUEUED;
    case 0x84:
        return XLP_STATUS_FAILED;
    default:
        return XLP_STATUS_UNKNOWN;
    }
}

/* One accepted field whose value takes size bytes at value: 0, 1 when it
 * ends the fields (Content-Type), -1 with the status set. */
/* The subject becomes the entry's SUBJECT in UTF-8, the form every writer
 * of subjects reads. A subject without a declared set (charset -1) is
 * taken as UTF-8 when it is well-formed UTF-8, else as ISO-8859-1; one in
 * a set that cannot be converted keeps its bytes. */
void keep_subject(QE* qe, const vbuf_t* text, int charset)
{
    const char* bytes = vbuf_notnull(text);
    int len = vbuf_length(text);
    vbuf_t utf8;
    vbuf_init0(&utf8);
    // Only a missing set is guessed from the bytes; a declared set is trusted as declared. The
    // conversion appends nothing on failure, so the branch below can fall back to the original
    // bytes.
    if (mms_text_to_utf8(bytes, len, charset < 0 ? mms_text_mib(bytes, len) : charset, &utf8) < 0) {
        xlog(LOG_WARNING, "%s: Subject in character set %d cannot be read; kept as received\n", "mm1_decodeto",
             charset);
        qe_option_replace2(qe, QE_KEY_SUBJECT, bytes, len);
    } else {
        qe_option_replace2(qe, QE_KEY_SUBJECT, vbuf_notnull(&utf8), vbuf_length(&utf8));
    }
    vbuf_freeptr(&utf8);
}

// Applies one field to the record, to the queue entry or to d. value points behind the field code,
// and size comes from value_size. The result is 0 to go on, 1 after Content-Type, which ends the
// fields, and -1 to reject the message. Cases set copy when the field is to be kept in encoded
// form.
int apply_field(mms_t* mms, QE* qe, int code, const unsigned char* value, int size, Decoded* d, int* status,
                vbuf_t* statustext)
{
    const Field& f = kFields[code];
    vbuf_t text;
    vbuf_init0(&text);
    int rc = 0;
    bool copy = false;
    uint64_t number = 0;
    int64_t when = 0;
    switch (code) {
    case MMS_FN_BCC:
    case MMS_FN_CC:
    case MMS_FN_TO:
    case MMS_FN_SUBJECT: {
        int charset = 4;
        if (mms_parse_encoded_string(value, size, &text, &charset) < 0) {
            rc = corrupt(status, statustext, f);
            break;
        }
        // A first byte of 0x20 or more means the subject came without a character set. The default
        // of 4 reported for that case is no declaration, so -1 is passed and keep_subject looks at
        // the bytes instead.
        if (code == MMS_FN_SUBJECT)
            keep_subject(qe, &text, value[0] >= 0x20 ? -1 : charset);
        else
            mms_add_name(code == MMS_FN_BCC ? mms->bcc : code == MMS_FN_CC ? mms->cc : mms->to,
                         vbuf_notnull(&text), vbuf_length(&text));
        break;
    }
    case MMS_FN_CONTENT_LOCATION:
    case MMS_FN_MESSAGE_ID:
    case MMS_FN_RESPONSE_TEXT:
    case MMS_FN_TRANSACTION_ID:
        // The result needs no check: value_size has already found the NUL within size.
        mms_parse_string(value, size, &text, -1);
        set_text(code == MMS_FN_CONTENT_LOCATION ? &mms->contentlocation
                 : code == MMS_FN_MESSAGE_ID     ? &mms->messageid
                 : code == MMS_FN_RESPONSE_TEXT  ? &mms->resptext
                                                 : &mms->transactionid,
                 &text);
        /* The Message-ID is kept too: a relayed delivery report must name
         * the message of the centre that sent it, not the gateway's. */
        copy = true;
        d->transactionid |= code == MMS_FN_TRANSACTION_ID;
        break;
    case MMS_FN_CONTENT_TYPE:
        /* A media code outside the well-known table names no type: no
         * handset could show such a body, so it is no message to relay. */
        if (mms_parse_contenttype(value, size, mms->body) < 0)
            rc = corrupt(status, statustext, f);
        else if (mms->body->content_type == nullptr)
            rc = fail(status, statustext, "Header Content-Type: unknown media type");
        else
            rc = 1;
        copy = rc == 1;
        break;
    case MMS_FN_DATE:
    case MMS_FN_MESSAGE_SIZE:
        if (read_long(value, size, &number) < 0) {
            rc = corrupt(status, statustext, f);
            break;
        }
        if (code == MMS_FN_DATE) {
            // The top bit is cleared so that the unsigned 64-bit number cannot turn negative and
            // be mistaken for the -1 of a missing date.
            mms->date = static_cast<time_t>(number & 0x7FFFFFFFFFFFFFFF);
            d->date = mms->date;
        } else {
            mms->messagesize = static_cast<int64_t>(number & 0x7FFFFFFFFFFFFFFF);
            copy = true;
        }
        break;
    case MMS_FN_DELIVERY_REPORT:
        d->dlr = value[0] == 0x80 ? 1 : 0;
        xlog(LOGFACILITY_DLR | LOG_DEBUG, "%s: X-Mms-Delivery-Report: %d\n", "mm1_decodeto", d->dlr);
        break;
    case MMS_FN_DELIVERY_TIME:
    case MMS_FN_EXPIRY:
        if (mms_decode_time(value, size, d->now, &when) < 0) {
            rc = corrupt(status, statustext, f);
            break;
        }
        if (code == MMS_FN_DELIVERY_TIME) {
            copy = true;
            qe_option_replacetime(qe, QE_KEY_DELTIME, static_cast<time_t>(when));
        } else {
            // The validity period is stored in seconds from now. An absolute expiry is converted
            // by the subtraction, and a relative one gets back the number it was sent with.
            xlog(LOG_DEBUG, "X-MMS-Expiry: now + %ld seconds\n", static_cast<long>(when - d->now));
            qe_option_replaceint(qe, QE_KEY_VP, static_cast<int>(when - d->now));
        }
        break;
    case MMS_FN_FROM: {
        const unsigned char* at = value;
        int64_t length = read_value_length(&at, value + size);
        // The length covers a token byte and, after 0x80, the address. After 0x81 no address
        // follows and the sender stays unset. If From occurs twice the first one is kept, unlike
        // the text fields above, where the last one wins.
        if (length < 1) {
            rc = corrupt(status, statustext, f);
        } else if (*at == 0x80) {
            if (mms_parse_encoded_string(at + 1, static_cast<int>(length - 1), &text, nullptr) < 0)
                rc = corrupt(status, statustext, f);
            else if (mms->from != nullptr)
                xlog(LOG_WARNING, "%s: Duplicate From: header for message type %d\n", "mm1_decodeto",
                     mms->messagetype);
            else
                set_text(&mms->from, &text);
        } else if (*at != 0x81) {
            xlog(LOG_WARNING, "%s: Unrecognized byte in the From header: 0x%02x\n", "mm1_decodeto", *at);
            rc = -1;
        }
        /* A notification is relayed with the From it came with. */
        copy = rc == 0 && mms->messagetype == MMS_M_NOTIFICATION_IND;
        break;
    }
    case MMS_FN_MESSAGE_CLASS:
        mms_setmessageclass(mms, value[0]);
        d->messageclass = value[0];
        break;
    case MMS_FN_MMS_VERSION:
        /* Kept so that a relayed message keeps the version it was sent in. */
        mms->mmsversion = value[0];
        copy = true;
        break;
    case MMS_FN_PRIORITY:
        mms_setpriority(mms, value[0]);
        break;
    case MMS_FN_READ_REPLY:
        d->readreply = value[0];
        break;
    case MMS_FN_REPORT_ALLOWED:
        mms->reportallowed = value[0] == 0x80 ? 1 : 0;
        copy = true;
        break;
    case MMS_FN_RESPONSE_STATUS:
        mms->respstatus = value[0];
        break;
    case MMS_FN_SENDER_VISIBILITY:
        mms->sendervisibility = value[0];
        copy = true;
        break;
    case MMS_FN_STATUS: {
        mms->status = value[0];
        int mapped = xlp_status_of(value[0]);
        // An older status is removed first, so that an unknown status byte leaves the entry
        // without a status and not with a stale one.
        qe_option_delete(qe, QE_KEY_STATUS);
        if (mapped != XLP_STATUS_UNKNOWN)
            qe_option_replaceint(qe, QE_KEY_STATUS, mapped);
        xlog(LOG_DEBUG, "%s: MMS Status 0x%02x mapped to XLP status %d\n", "mm1_decodeto", value[0], mapped);
        break;
    }
    default:
        break;
    }
    // value - 1 is the field code byte, which the caller has just read, so the whole field is kept
    // as received and can be relayed byte for byte. A rejected value has copy false in the cases
    // that report corruption.
    if (copy && qe != nullptr)
        qe_option_add2(qe, QE_KEY_HEADER, value - 1, size + 1);
    vbuf_freeptr(&text);
    return rc;
}

bool accepted_in(const Field& f, int type)
{
    // This test comes before the range check on purpose: Message-Type, MMS-Version, Transaction-Id
    // and Content-Type are also accepted for a message type outside 128 to 134.
    if (f.accepted == kAll)
        return true;
    return type >= MMS_M_SEND_REQ && type <= MMS_M_DELIVERY_IND && (f.accepted & bit(type)) != 0;
}

/* The entry count a multipart body begins with (a uintvar read within
 * its bytes); 0 for another body or one too short to hold it. */
uint64_t announced_parts(const mimepart_t* body, const unsigned char* p, int len)
{
    const char* type = body->content_type;
    if (type == nullptr ||
        (strncasecmp(type, "multipart/", 10) != 0 && strncasecmp(type, "application/vnd.wap.multipart.", 30) != 0))
        return 0;
    uint64_t count = 0;
    // The number is only looked at, not consumed, because it remains part of the body: 0x81 0x02
    // announces 130 parts. If no final byte comes within five bytes, 0 is returned and the limit
    // in mm1_decodeto does not apply.
    for (int i = 0; i < len && i < 5; i++) {
        count = (count << 7) | (p[i] & 0x7F);
        if ((p[i] & 0x80) == 0)
            return count;
    }
    return 0;
}

// Runs once all fields are known, so the order in which they arrived has no influence on the
// result.
void finish(mms_t* mms, QE* qe, const Decoded& d)
{
    int type = mms->messagetype;
    // These three types carry a Date. When it is absent or 0 the time of receipt takes its place.
    if (qe != nullptr && (type == MMS_M_SEND_REQ || type == MMS_M_RETRIEVE_CONF || type == MMS_M_DELIVERY_IND))
        qe_option_replaceint64(qe, QE_KEY_SENDERTS, d.date != 0 ? d.date : static_cast<int64_t>(d.now));
    if (type != MMS_M_SEND_REQ && type != MMS_M_RETRIEVE_CONF)
        return;
    int dlr = d.dlr;
    int readreply = d.readreply;
    // Class 0x83 is auto, a message generated by a machine. It must not ask for reports, or two
    // automatic systems could keep answering each other, so both requests are dropped whatever the
    // sender wrote.
    if (d.messageclass == 0x83) {
        if (dlr > 0)
            xlog(LOGFACILITY_DLR | LOG_DEBUG, "%s: MessageClass auto forces dlr from %d to 0\n", "mm1_decodeto",
                 dlr);
        if (readreply != -1)
            xlog(LOG_DEBUG, "%s: MessageClass auto forces readreply from %d to 0\n", "mm1_decodeto", readreply);
        dlr = 0;
        readreply = -1;
    }
    mms->dlr = dlr;
    if (dlr == 1)
        qe_option_replaceint(qe, QE_KEY_DLR, 1);
    // The setter writes the field to mms->qe and not to qe, so the two should be the same entry,
    // as mms_decode arranges.
    if (readreply != -1)
        mms_setreadreply(mms, readreply);
}

}  // namespace

// Fills an existing record and queue entry from one message and returns 0 or -1, with the reason
// in *status and statustext. Options set before a failure are not taken back, so the entry may be
// partly filled after -1.
int mm1_decodeto(mms_t* mms, QE* qe, const unsigned char* data, int len, int* status, vbuf_t* statustext)
{
    *status = MMS_STATUS_UNSPECIFIED;
    vbuf_t hex;
    vbuf_init0(&hex);
    xlog(LOG_DEBUG, "%s: parsing MM1 data %s\n", "mm1_decodeto", hexdump(data, len, LOG_DEBUG, &hex));
    vbuf_freeptr(&hex);
    // The first field, Message-Type, takes two bytes, and both are read below without further
    // checks.
    if (len < 2)
        return fail(status, statustext, "Message too short");
    // The type must come first because it decides which of the later fields are accepted.
    if ((data[0] & 0x7F) != MMS_FN_MESSAGE_TYPE)
        return fail(status, statustext, "Missing initial Message-Type header");
    mms->messagetype = data[1];
    qe_option_replaceint(qe, QE_KEY_MSGSUBTYPE, data[1]);
    Decoded d;
    d.now = xgetsecs2(__func__);
    int at = 2;
    bool content_type = false;
    // Content-Type ends the walk, and at then points to the first byte of the body. A message
    // without a Content-Type is walked to its end and has no body.
    while (!content_type && at < len) {
        int code = data[at] & 0x7F;
        if (code == 0 || code >= kFieldCount) {
            at++;
            continue;
        }
        const Field& f = kFields[code];
        // The size is found before the field is judged, so even a field that is not used can be
        // stepped over. A value that passes the end of the data stops decoding here, before
        // anything reads it.
        int size = value_size(f.form, data + at + 1, len - at - 1);
        if (size < 0)
            return corrupt(status, statustext, f);
        if (code == MMS_FN_MESSAGE_TYPE) {
            xlog(LOG_WARNING, "%s: Found MMS_FN_MESSAGE_TYPE at index %d\n", "mm1_decodeto", at);
            return fail(status, statustext, "Header Message-Type: must be the first field in the message");
        }
        // A known field in the wrong kind of message is logged and skipped, and does not reject
        // the message.
        if (!accepted_in(f, mms->messagetype)) {
            xlog(LOG_WARNING, "%s: Found illegal %s: header at %d for message type %d\n", "mm1_decodeto", f.name,
                 at, mms->messagetype);
            at += size + 1;
            continue;
        }
        int rc = apply_field(mms, qe, code, data + at + 1, size, &d, status, statustext);
        if (rc < 0)
            return -1;
        content_type = rc == 1;
        at += size + 1;
    }
    // Without a transaction id the sender could not match the answer to its request. The retrieve
    // confirmation and the delivery indication are exempt.
    if (!d.transactionid && mms->messagetype != MMS_M_RETRIEVE_CONF && mms->messagetype != MMS_M_DELIVERY_IND) {
        xlog(LOG_DEBUG, "%s: Missing header %s for message type %d\n", "mm1_decodeto", "Transaction-ID:",
             mms->messagetype);
        return fail(status, statustext,
                    "Header Transaction-ID: missing for message type " + std::to_string(mms->messagetype));
    }
    // The limit is checked on the announced number, before the body is copied or split, so a
    // message with too many parts costs little.
    if (announced_parts(mms->body, data + at, len - at) > MMS_MAX_PARTS) {
        xlog(LOG_INFO, "%s: body of more than %d parts\n", "mm1_decodeto", MMS_MAX_PARTS);
        return fail(status, statustext, "Message has more than " + std::to_string(MMS_MAX_PARTS) + " parts");
    }
    finish(mms, qe, d);
    // The body is stored still encoded, both in the record's body part and as the message of the
    // queue entry.
    if (at < len) {
        vbuf_append2(mms->body->body, data + at, len - at);
        qe_option_replace2(qe, QE_KEY_MESSAGE, data + at, len - at);
    }
    *status = MMS_STATUS_OK;
    return 0;
}

// Returns a new record that the caller frees with mms_destroy, or NULL with the reason in *status
// and statustext. The record keeps a pointer to qe, so qe must outlive its use through the record.
mms_t* mms_decode(QE* qe, const unsigned char* data, int len, int* status, vbuf_t* statustext)
{
    *status = MMS_STATUS_UNSPECIFIED;
    mms_t* mms = mms_create();
    // This must happen before decoding: the setters for priority, message class and read reply
    // write to mms->qe and do nothing to the entry when it is NULL.
    mms->qe = qe;
    if (qe != nullptr)
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_MMS);
    if (mm1_decodeto(mms, qe, data, len, status, statustext) != 0) {
        mms_destroy(mms);
        return nullptr;
    }
    return mms;
}

// The encoding is unsigned, so a negative time, such as the -1 of an unset member, is written as 0
// instead of a huge number.
void mms_encode_time(vbuf_t* out, int64_t seconds)
{
    wap_encode_long_integer(out, static_cast<uint64_t>(seconds < 0 ? 0 : seconds));
}

// The value is built in a buffer of its own because its length has to be written in front of it.
// One day, 86400 seconds, gives the token 0x81 and a long integer, the form that mms_decode_time
// reads.
void mms_encode_relativetime(vbuf_t* out, int64_t seconds)
{
    vbuf_t inner;
    vbuf_init0(&inner);
    vbuf_appendbyte(&inner, 0x81);
    mms_encode_time(&inner, seconds);
    wap_encode_value_length(out, vbuf_length(&inner));
    vbuf_appendbuf(out, &inner);
    vbuf_freeptr(&inner);
}

// Writes length, character set and text, the form that mms_parse_encoded_string reads. A negative
// len means that text ends with a NUL. The bytes are not converted, so charset must name the set
// they are already in.
void mms_encode_encoded_string_value(vbuf_t* out, const char* text, int len, int charset)
{
    // With no text the value is one byte long and holds only the token 0x81, which the From field
    // uses for an address to be filled in by the receiver.
    if (text == nullptr) {
        vbuf_append2(out, "\x01\x81", 2);
        return;
    }
    if (len < 0)
        len = static_cast<int>(std::strlen(text));
    vbuf_t inner;
    vbuf_init0(&inner);
    // A short integer has room for seven bits, so 106 takes one byte while 1000 needs the long
    // form.
    if (charset >= 0 && charset < 128)
        wap_encode_short_integer(&inner, charset);
    else
        wap_encode_long_integer(&inner, static_cast<uint64_t>(charset));
    wap_encode_text_string(&inner, text, len);
    wap_encode_value_length(out, vbuf_length(&inner));
    vbuf_appendbuf(out, &inner);
    vbuf_freeptr(&inner);
    xlog(LOG_DEBUG2, "%s: charset %d string `%.*s'\n", "mms_encode_encoded_string_value", charset, len, text);
}

namespace {

struct Charset {
    int mib;
    const char* name;
};

/* The sets handsets, relays and mail programs label texts with. The first
 * name of a MIBenum is the one written and the one iconv is asked for;
 * the names after it are aliases read. */
constexpr Charset kCharsets[] = {
    {3, "US-ASCII"},     {3, "ASCII"},        {4, "ISO-8859-1"},   {4, "ISO8859-1"},    {4, "LATIN1"},
    {5, "ISO-8859-2"},   {6, "ISO-8859-3"},   {7, "ISO-8859-4"},   {8, "ISO-8859-5"},   {9, "ISO-8859-6"},
    {10, "ISO-8859-7"},  {11, "ISO-8859-8"},  {12, "ISO-8859-9"},  {13, "ISO-8859-10"}, {17, "SHIFT_JIS"},
    {18, "EUC-JP"},      {36, "KS_C_5601-1987"}, {38, "EUC-KR"},   {39, "ISO-2022-JP"}, {106, "UTF-8"},
    {106, "UTF8"},       {109, "ISO-8859-13"}, {111, "ISO-8859-15"}, {113, "GBK"},      {114, "GB18030"},
    {1000, "ISO-10646-UCS-2"}, {1000, "UCS-2"}, {1013, "UTF-16BE"}, {1014, "UTF-16LE"}, {1015, "UTF-16"},
    {2025, "GB2312"},    {2026, "BIG5"},      {2084, "KOI8-R"},    {2250, "WINDOWS-1250"}, {2251, "WINDOWS-1251"},
    {2252, "WINDOWS-1252"}, {2253, "WINDOWS-1253"}, {2254, "WINDOWS-1254"}, {2255, "WINDOWS-1255"},
    {2256, "WINDOWS-1256"}, {2257, "WINDOWS-1257"}, {2258, "WINDOWS-1258"},
};

/* Strict UTF-8: no overlong forms, surrogates or code points above
 * U+10FFFF. */
bool well_formed_utf8(const unsigned char* s, int n)
{
    int i = 0;
    while (i < n) {
        unsigned char c = s[i];
        // The lead byte gives the number of bytes to follow. 0xC0 and 0xC1 are refused because
        // they can only begin overlong forms, and bytes above 0xF4 because they lead past
        // U+10FFFF.
        int more = c < 0x80                  ? 0
                   : c >= 0xC2 && c <= 0xDF ? 1
                   : c >= 0xE0 && c <= 0xEF ? 2
                   : c >= 0xF0 && c <= 0xF4 ? 3
                                            : -1;
        if (more < 0 || more > n - i - 1)
            return false;
        // The shifted mask keeps the payload of the lead byte: 0x1F for one following byte, 0x0F
        // for two and 0x07 for three. E2 82 AC gives 2, then 0x82, then 0x20AC.
        uint32_t cp = more == 0 ? c : c & (0x3F >> more);
        for (int k = 1; k <= more; k++) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        // Three bytes could also encode a value that fits into two, or a surrogate, and neither is
        // valid UTF-8. The lead byte alone does not show this, so the decoded value is tested.
        if (more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)))
            return false;
        if (more == 3 && (cp < 0x10000 || cp > 0x10FFFF))
            return false;
        i += more + 1;
    }
    return true;
}

}  // namespace

// Finds the number for a name or alias, ignoring case; -1 for NULL or a name not in the table.
int mms_charset_mib(const char* name)
{
    for (const Charset& c : kCharsets)
        if (name != nullptr && strcasecmp(name, c.name) == 0)
            return c.mib;
    return -1;
}

// Returns the first entry with the number, so the preferred name has to stand before its aliases:
// 106 gives UTF-8 and not UTF8. NULL when the number is not listed.
const char* mms_charset_name(int mib)
{
    for (const Charset& c : kCharsets)
        if (c.mib == mib)
            return c.name;
    return nullptr;
}

// Chooses the set to declare for unlabelled bytes. Pure ASCII gives 4, since it reads the same in
// ISO-8859-1, and 106 is returned only when there are bytes above 0x7F and they form valid UTF-8.
// The bytes C3 A9 give 106, a lone E9 gives 4.
int mms_text_mib(const void* bytes, int len)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    bool eight_bit = false;
    for (int i = 0; p != nullptr && i < len && !eight_bit; i++)
        eight_bit = p[i] >= 0x80;
    return eight_bit && well_formed_utf8(p, len) ? 106 : 4;
}

// Appends the text in UTF-8 and returns 0, or returns -1 and leaves out unchanged. An empty or
// NULL text is a success that appends nothing.
int mms_text_to_utf8(const void* bytes, int len, int mib, vbuf_t* out)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    if (p == nullptr || len <= 0)
        return 0;
    if (mib == 106) {
        if (!well_formed_utf8(p, len))
            return -1;
        vbuf_append2(out, p, len);
        return 0;
    }
    if (mib == 3 || mib == 4) {
        xstrcharset2(p, len, CHARCODE_LATIN1, CHARCODE_UTF8, out);
        return 0;
    }
    const char* name = mms_charset_name(mib);
    if (name == nullptr)
        return -1;
    // UCS-2 is opened as big-endian by name, because the plain name would leave the byte order to
    // the iconv implementation.
    iconv_t cd = iconv_open("UTF-8", mib == 1000 ? "UCS-2BE" : name);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return -1;
    // The buffer allows four output bytes for each input byte. If it were ever too small, iconv
    // would report an error and the text would be refused, not cut.
    std::string result(static_cast<size_t>(len) * 4 + 4, '\0');
    char* in = const_cast<char*>(reinterpret_cast<const char*>(p));
    size_t inleft = static_cast<size_t>(len);
    char* at = result.data();
    size_t outleft = result.size();
    size_t rc = iconv(cd, &in, &inleft, &at, &outleft);
    iconv_close(cd);
    // A result counts only when the whole input was converted. Appending after this check keeps
    // half a text out of the caller's buffer.
    if (rc == static_cast<size_t>(-1) || inleft != 0)
        return -1;
    vbuf_append2(out, result.data(), static_cast<int>(result.size() - outleft));
    return 0;
}

namespace {

/* The byte of a value that has one; -1 for none. */
int priority_byte(int64_t value)
{
    // The inverse of the table in mms_setpriority: 1 is high, 2 is low and 0 is normal.
    return value == 1 ? 0x82 : value == 2 ? 0x80 : value == 0 ? 0x81 : -1;
}

// The inverse of xlp_status_of. For -1 mms_encode_tag omits the Status field.
int status_byte(int64_t value)
{
    switch (value) {
    case XLP_STATUS_EXPIRED:
        return 0x80;
    case XLP_STATUS_DELIVERED:
        return 0x81;
    case XLP_STATUS_REJECTED:
        return 0x82;
    case XLP_STATUS_QUEUED:
        return 0x83;
    case XLP_STATUS_FAILED:
        return 0x84;
    default:
        return -1;
    }
}

}  // namespace

// Appends one complete field, the code with bit 7 set and then the value. For texts, value is the
// length, and a negative one means up to the NUL; for dates, sizes and flags it is the value
// itself. Times for expiry and delivery are seconds from now. An unknown code appends nothing.
void mms_encode_tag(vbuf_t* out, int code, const char* text, int64_t value)
{
    int len = value < 0 || text == nullptr ? -1 : static_cast<int>(value);
    int byte = -1;
    switch (code) {
    case MMS_FN_PRIORITY:
        byte = priority_byte(value);
        break;
    case MMS_FN_STATUS:
        byte = status_byte(value);
        break;
    case MMS_FN_DELIVERY_REPORT:
    case MMS_FN_READ_REPLY:
        byte = value != 0 ? 0x80 : 0x81;
        break;
    case MMS_FN_MESSAGE_CLASS:
    case MMS_FN_RESPONSE_STATUS:
        byte = static_cast<int>(value & 0xFF);
        break;
    case MMS_FN_MMS_VERSION:
        byte = 0x90;
        break;
    case MMS_FN_CONTENT_LOCATION:
    case MMS_FN_DATE:
    case MMS_FN_DELIVERY_TIME:
    case MMS_FN_EXPIRY:
    case MMS_FN_FROM:
    case MMS_FN_MESSAGE_ID:
    case MMS_FN_MESSAGE_SIZE:
    case MMS_FN_RESPONSE_TEXT:
    case MMS_FN_SUBJECT:
    case MMS_FN_TO:
    case MMS_FN_TRANSACTION_ID:
        break;
    default:
        xlog(LOG_DEBUG, "mms_encode_tag: Unknown tag %d!\n", code);
        return;
    }
    bool one_byte = code == MMS_FN_PRIORITY || code == MMS_FN_STATUS || code == MMS_FN_DELIVERY_REPORT ||
                    code == MMS_FN_READ_REPLY || code == MMS_FN_MESSAGE_CLASS || code == MMS_FN_RESPONSE_STATUS ||
                    code == MMS_FN_MMS_VERSION;
    // This must come before the code byte is written: a code without a value would make a reader
    // take the next field's code as the value.
    if (one_byte && byte < 0)
        return;
    vbuf_appendbyte(out, 0x80 | code);
    if (one_byte) {
        vbuf_appendbyte(out, byte);
        return;
    }
    switch (code) {
    case MMS_FN_CONTENT_LOCATION:
        wap_encode_quoted_string(out, text, -1);
        break;
    case MMS_FN_DATE:
    case MMS_FN_MESSAGE_SIZE:
        mms_encode_time(out, value);
        break;
    case MMS_FN_DELIVERY_TIME:
    case MMS_FN_EXPIRY:
        mms_encode_relativetime(out, value);
        break;
    case MMS_FN_FROM:
        // A length of 0 counts as no address, and the field then asks the receiver to insert one.
        // With an address, the token 0x80 stands in front of the encoded string and is included in
        // the outer length.
        if (text != nullptr && value != 0) {
            vbuf_t inner;
            vbuf_init0(&inner);
            vbuf_appendbyte(&inner, 0x80);
            mms_encode_encoded_string_value(&inner, text, len, 4);
            wap_encode_value_length(out, vbuf_length(&inner));
            vbuf_appendbuf(out, &inner);
            vbuf_freeptr(&inner);
        } else {
            vbuf_append2(out, "\x01\x81", 2);
        }
        break;
    case MMS_FN_SUBJECT: {
        const char* subject = text != nullptr ? text : "";
        int n = len < 0 ? static_cast<int>(std::strlen(subject)) : len;
        // The set is determined from the bytes, so that a subject in UTF-8 is labelled as such and
        // keep_subject restores it on the other side.
        mms_encode_encoded_string_value(out, subject, n, mms_text_mib(subject, n));
        break;
    }
    case MMS_FN_TO:
        mms_encode_encoded_string_value(out, text != nullptr ? text : "", len, 4);
        break;
    case MMS_FN_TRANSACTION_ID:
        xlog(LOG_DEBUG, "%s: Transaction, ptr=%s, value=%ld\n", "mms_encode_tag", text != nullptr ? text : "",
             static_cast<long>(value));
        wap_encode_text_string(out, text, len);
        break;
    default: /* Message-ID, X-Mms-Response-Text */
        wap_encode_text_string(out, text, len);
        break;
    }
}

// Splits an address into its type and the length without the /TYPE= suffix; the text itself is not
// changed. "+4912345/TYPE=PLMN" gives a phone number of length 8. Without a slash, an @ decides
// between a mail address and a phone number.
void mms_getaddrtype(const char* address, int* type, int* len)
{
    *type = XLP_ADDRTYPE_NONE;
    *len = static_cast<int>(std::strlen(address));
    const char* slash = std::strrchr(address, '/');
    if (slash == nullptr) {
        *type = std::strchr(address, '@') != nullptr ? XLP_ADDRTYPE_EMAIL : XLP_ADDRTYPE_PN;
        return;
    }
    if (strncasecmp(slash, "/TYPE=", 6) != 0) {
        *len = static_cast<int>(slash - address);
        return;
    }
    static constexpr struct {
        const char* name;
        int type;
    } kTypes[] = {{"PLMN", XLP_ADDRTYPE_PN}, {"IPV4", XLP_ADDRTYPE_IPV4}, {"IPV6", XLP_ADDRTYPE_IPV6}};
    for (const auto& t : kTypes) {
        // Only four characters are compared, ignoring case. For a type not listed here the error
        // is logged, the type stays NONE and the length covers the whole address including the
        // suffix.
        if (strncasecmp(slash + 6, t.name, 4) == 0) {
            *type = t.type;
            *len = static_cast<int>(slash - address);
            return;
        }
    }
    xlog(LOG_ERROR, "%s: Unrecognized address format: `%s'\n", "mms_getaddrtype", address);
}

// Writes the address with the suffix for its type. address must be given without one, as
// mms_getaddrtype measures it, or the suffix would appear twice.
void mms_append_address(vbuf_t* out, int code, const char* address, int len, int type)
{
    xlog(LOG_DEBUG2, "mms_encode: Address `%.*s'\n", len, address);
    vbuf_t full;
    vbuf_init0(&full);
    vbuf_append2(&full, address, len);
    // When the type is not known, an @ marks a mail address, which is written without a suffix.
    // Anything else is taken for a phone number, so 12345 becomes 12345/TYPE=PLMN.
    bool mail = std::memchr(address, '@', static_cast<size_t>(len)) != nullptr;
    if (type == XLP_ADDRTYPE_IPV4)
        vbuf_append(&full, "/TYPE=IPV4");
    else if (type == XLP_ADDRTYPE_IPV6)
        vbuf_append(&full, "/TYPE=IPV6");
    else if (type == XLP_ADDRTYPE_PN || (type == XLP_ADDRTYPE_NONE && !mail))
        vbuf_append(&full, "/TYPE=PLMN");
    mms_encode_tag(out, code == MMS_FN_FROM ? MMS_FN_FROM : MMS_FN_TO, vbuf_notnull(&full), vbuf_length(&full));
    vbuf_freeptr(&full);
}

// Takes an address in text form, with or without a suffix. A suffix found is cut off and then
// written anew from the type, which brings differing spellings into one form.
void mms_encode_address(vbuf_t* out, int code, const char* address)
{
    int type = XLP_ADDRTYPE_NONE;
    int len = 0;
    mms_getaddrtype(address, &type, &len);
    xlog(LOG_DEBUG, "%s: Setting %s address to `%.*s', type %d\n", "mms_encode_address",
         code == MMS_FN_FROM ? "from" : "to", len, address, type);
    mms_append_address(out, code, address, len, type);
}

void mms_append_sourceaddr(vbuf_t* out, const char* address, int len, int type)
{
    mms_append_address(out, MMS_FN_FROM, address, len, type);
}

void mms_append_destaddr(vbuf_t* out, const char* address, int len, int type)
{
    mms_append_address(out, MMS_FN_TO, address, len, type);
}

// Starts a message in the order that mm1_decodeto expects, with Message-Type first. A msgtype of
// -1 means a send request.
void mms_init(vbuf_t* out, int msgtype, const unsigned char* transaction, int transactionlen,
              const unsigned char* version, int versionlen)
{
    vbuf_init(out);
    if (msgtype == -1)
        msgtype = MMS_M_SEND_REQ;
    vbuf_appendbyte(out, 0x80 | MMS_FN_MESSAGE_TYPE);
    vbuf_appendbyte(out, msgtype);
    // A transaction passed in is a complete encoded field with its code byte, for example one kept
    // from a request, and is appended as it is. A retrieve confirmation without one gets none, as
    // the decoder does not require it there.
    if (transaction != nullptr && transactionlen > 0)
        vbuf_append2(out, transaction, transactionlen);
    else if (msgtype != MMS_M_RETRIEVE_CONF)
        mms_encode_tag(out, MMS_FN_TRANSACTION_ID, "0123456789", -1);
    // version is likewise a complete field; the default is the code 0x8D with the value 0x90,
    // version 1.0.
    if (version != nullptr && versionlen > 0)
        vbuf_append2(out, version, versionlen);
    else
        vbuf_append2(out, "\x8d\x90", 2);
    mms_encode_tag(out, MMS_FN_DATE, nullptr, xgetsecs2(__func__));
}

// Prints the record to standard output for diagnosis and changes nothing. Members that still have
// their unset value are mostly left out; NULL prints nothing.
void mms_dump(const mms_t* mms, int indent)
{
    if (mms == nullptr)
        return;
    // The indent is kept between 0 and 51, since a negative width would mean left alignment to
    // printf.
    int n = indent < 0 ? 0 : indent > 51 ? 51 : indent;
    auto line = [n](const char* fmt, auto... args) {
        std::printf("%*s", n, "");
        std::printf(fmt, args...);
    };
    /* A value outside its name table prints as its number. */
    auto named = [&](const char* label, const char* text, int value) {
        if (text != nullptr)
            line("%s: %s\n", label, text);
        else
            line("%s: %d\n", label, value);
    };
    // A record that was never decoded has type 0, without bit 7, and therefore prints no type.
    if ((mms->messagetype & 0x80) != 0)
        named("X-Mms-Message-Type", name_of(kTypeNames, mms->messagetype), mms->messagetype);
    if (mms->transactionid != nullptr)
        line("X-Mms-Transaction-ID: %s\n", mms->transactionid);
    // 0x90 is the encoded form of 1.0 and is shown as 1; other versions appear as their raw
    // number.
    if (mms->mmsversion != -1)
        line("X-Mms-MMS-Version: %d\n", mms->mmsversion == 0x90 ? 1 : mms->mmsversion);
    if (mms->from != nullptr)
        line("From: %s\n", mms->from);
    const pbuf_t* lists[] = {mms->to, mms->cc, mms->bcc};
    const char* labels[] = {"To", "Cc", "Bcc"};
    for (int l = 0; l < 3; l++)
        for (int i = 0; lists[l] != nullptr && i < pbuf_size(lists[l]); i++)
            std::printf("%s: %s\n", labels[l], static_cast<const char*>(pbuf_getat(lists[l], i)));
    if (mms->priority != 0)
        named("X-Mms-Priority", name_of(kPriorityNames, mms->priority), mms->priority);
    if (mms->sendervisibility != -1)
        line("X-Mms-Sender-Visibility: %d\n", mms->sendervisibility);
    if (mms->dlr != -1)
        line("X-Mms-Delivery-Report: %d\n", mms->dlr);
    if (mms->readreply != -1)
        line("X-Mms-Read-Reply: %d\n", mms->readreply);
    if (mms->respstatus != -1)
        line("X-Mms-Response-Status: %x\n", mms->respstatus);
    if (mms->status > 0)
        named("X-Mms-Status", name_of(kStatusNames, mms->status), mms->status);
    if (mms->messageid != nullptr)
        line("Message-ID: %s\n", mms->messageid);
    if (mms->messageclass != -1)
        named("X-Mms-Message-Class", name_of(kClassNames, mms->messageclass), mms->messageclass);
    line("%s", "");
    if (mms->contentlocation != nullptr)
        line("Content-Location: %s\n", mms->contentlocation);
    std::printf("\n");
}
