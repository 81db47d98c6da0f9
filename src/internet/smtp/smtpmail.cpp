/*
 * Turns a queue entry into the header block of a mail, and a delivery receipt into its body and
 * subject. Everything is appended to a buffer the caller owns. The basic header starts without a
 * line break, adds further lines with a leading CRLF and leaves the last one open, so it has to
 * come first and whatever follows must close it. Plain mails and receipts then get content headers
 * and the blank line, while an MMS continues with its encoded parts. For a receipt, header and
 * body both depend on the connector's DSN flag, because one announces the multipart boundary that
 * the other writes.
 */
#include "internet/smtp/smtpmail.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/encode.h"
#include "base/mem.h"
#include "base/url.h"
#include "connector/cclog.h"
#include "connector/connectorchild.h"
#include "internet/mime/mimeencode.h"
#include "internet/mime/rfc822.h"
#include "internet/mms/mms.h"
#include "internet/mms/mmsbody.h"
#include "model/queuetype.h"
#include "model/udh.h"
#include "model/xlp.h"
#include "road/roadaddressrules.h"
#include "road/roaddlr.h"
#include "road/roadtext.h"

namespace {

// CONNECTOR_FLAG(X) supplies the word and the bit together, so calls using it seem to pass two
// arguments. The MX test passes both by hand, with word 0.
bool flag(connector_t* c, int word, int bit) { return (connector_getflags(c, word) & bit) != 0; }

bool nonempty(const char* s) { return s != nullptr && *s != '\0'; }

/* CRLF, name, ": " and the value made safe for one header line. */
void header(vbuf_t* out, const char* name, const char* value, int len)
{
    vbuf_append(out, "\r\n");
    vbuf_append(out, name);
    vbuf_append(out, ": ");
    smtp_append_headervalue(out, value, len);
}

// The length -1 makes smtp_append_headervalue measure the value up to its NUL; a null value leaves
// the header name with nothing after it.
void header(vbuf_t* out, const char* name, const char* value) { header(out, name, value, -1); }

/* Bytes of source text in one encoded word: its Base64 form stays within
 * the 75 characters a word may have. */
constexpr int kWordBytes = 45;

/* Text for a header a reader shows to people (a subject, a full name):
 * as it is when ASCII, else as RFC 2047 encoded words in UTF-8 (or
 * ISO-8859-1 for text that is no UTF-8), one per folded line, never
 * cutting a character. Raw 8-bit octets in a header have no charset, and
 * readers take them for whatever their own is. */
void append_headertext(vbuf_t* out, const char* value)
{
    std::string text = value != nullptr ? value : "";
    // Done before the ASCII test because ASCII text is written as it stands, where a line end
    // would begin a new header line.
    for (char& ch : text)
        if (ch == '\r' || ch == '\n')
            ch = ' ';
    if (std::all_of(text.begin(), text.end(), [](char ch) { return (ch & 0x80) == 0; })) {
        vbuf_append2(out, text.data(), static_cast<int>(text.size()));
        return;
    }
    // Decided once for the whole text, so all its words carry the same charset. A single invalid
    // sequence makes every byte count as ISO-8859-1.
    bool utf8 = utf8_isvalid(text.data(), static_cast<int>(text.size())) != 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = std::min(text.size(), at + kWordBytes);
        // Steps back while the next word would begin with a UTF-8 continuation byte. A two-byte
        // character at offsets 44 and 45 moves end from 45 to 44 and goes whole into the next
        // word. A character has at most four bytes, so end stays above at and the loop advances.
        while (utf8 && end < text.size() && (text[end] & 0xC0) == 0x80)
            end--;
        // Readers drop the white space between neighbouring encoded words, so this fold adds no
        // space to the text shown. Spaces of the text itself travel inside the Base64.
        if (at != 0)
            vbuf_append(out, "\r\n ");
        vbuf_append(out, utf8 ? "=?UTF-8?B?" : "=?ISO-8859-1?B?");
        xsto64(text.data() + at, static_cast<int>(end - at), out);
        vbuf_append(out, "?=");
        at = end;
    }
}

/* "Full Name <address>", or the address alone without a full name. */
void named_address(vbuf_t* out, const char* fullname, const char* address)
{
    if (nonempty(fullname)) {
        append_headertext(out, fullname);
        vbuf_append(out, " <");
        // Only the full name is encoded; the address is written byte for byte, apart from CR, LF
        // and NUL.
        smtp_append_headervalue(out, address, -1);
        vbuf_append(out, ">");
    } else {
        smtp_append_headervalue(out, address, -1);
    }
}

/* Keys the general option loop leaves to the lines written elsewhere. */
bool written_elsewhere(int key)
{
    // A key listed here is skipped by option_headers whatever its value, so adding one means that
    // its header, if wanted, has to be written by other code.
    switch (key) {
    case XLP_KEY_SOURCEADDRTON:
    case XLP_KEY_SOURCEADDRNPI:
    case XLP_KEY_DESTADDRTON:
    case XLP_KEY_DESTADDRNPI:
    case XLP_KEY_DLR:
    case XLP_KEY_CHARCODE:
    case XLP_KEY_ROUTE:
    case XLP_KEY_PROTOCOLID:
    case XLP_KEY_HEADER:
    case XLP_KEY_MESSAGEID:
    case XLP_KEY_INREPLYTO:
    case XLP_KEY_REFERENCES:
        return true;
    default:
        return false;
    }
}

/* Copies of the entry's holder entries, which the walk builds only for
 * the time of its callback. */
struct OptionWalk {
    std::vector<xlp_option_t*> options;
    ~OptionWalk()
    {
        // The walk owns the copies, so they are freed on leaving option_headers; the pointers must
        // not be kept beyond that.
        for (xlp_option_t* o : options)
            xlp_option_free(o);
    }
};

void collect(xlp_option_t* option, void* arg)
{
    static_cast<OptionWalk*>(arg)->options.push_back(xlp_option_dup(option));
}

/* The entry's general options as X-ZEK-Option headers, by ascending key. */
void option_headers(vbuf_t* out, connectorchild_t* cc, QE* qe, const char* sender, const char* recipient)
{
    connector_t* c = cc->connector;
    OptionWalk walk;
    qe_foreach_oh_option(qe, collect, &walk);
    // A stable sort, so options sharing a key stay in the order in which the walk delivered them.
    std::stable_sort(walk.options.begin(), walk.options.end(),
                     [](const xlp_option_t* a, const xlp_option_t* b) { return a->key < b->key; });
    bool custom_out = flag(c, CONNECTOR_FLAG(ALLOW_CUSTOM_OPTIONS_OUT));
    for (xlp_option_t* o : walk.options) {
        int key = o->key;
        if (xlp_option_isdeleted(o) || key <= 0 || written_elsewhere(key))
            continue;
        if ((key == XLP_KEY_SMPPOPTION || key == XLP_KEY_CUSTOM_OPTION) && !custom_out)
            continue;
        xlp_kwh_t* kwh = xlp_getkwhfromkey(key);
        // Options whose keyword entry is marked as system stay out of the mail, with USERNAME as
        // the one exception. A key without a keyword entry passes and is later named by its
        // number.
        if (kwh != nullptr && xlp_issystemkwh(kwh) && key != XLP_KEY_USERNAME)
            continue;
        int len = 0;
        const char* value = xlp_option_get2(o, &len);
        CCLOG(cc, LOG_DEBUG, "key=%d %s\n", key, value != nullptr ? value : "");
        if (key == XLP_KEY_CUSTOM_OPTION) {
            /* "name=value": written under its own name. */
            std::string text(value != nullptr ? value : "", static_cast<size_t>(std::max(len, 0)));
            // The first "=" divides name and value: "color=a=b" becomes "X-ZEK-Option-color: a=b".
            // Without "=" or with an empty name there is nothing to call the header, and the
            // option is dropped.
            size_t eq = text.find('=');
            if (eq == std::string::npos || eq == 0)
                continue;
            std::string name = "X-ZEK-Option-" + text.substr(0, eq);
            // A colon would end the header name early, and a space or line end is not allowed in
            // one. "a b=1" gives "X-ZEK-Option-a-b: 1".
            for (char& ch : name)
                if (ch == ':' || ch == ' ' || ch == '\r' || ch == '\n')
                    ch = '-';
            header(out, name.c_str(), text.c_str() + eq + 1);
            continue;
        }
        std::string name = "X-ZEK-Option-";
        const char* keyword = xlp_getkeyword(key);
        if (keyword != nullptr) {
            name += keyword;
        } else {
            // A key without a keyword is named in hexadecimal, 5000 as "X-ZEK-Option-0x1388". The
            // longest form, "0x" with eight digits and the NUL, needs 11 bytes.
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%x", key);
            name += hex;
        }
        if (key == XLP_KEY_SOURCEADDR || key == XLP_KEY_DESTADDR) {
            // The addresses prepared by the caller replace the stored ones, so these headers agree
            // with From and To. An empty prepared address gives no header, even if the entry holds
            // a value.
            const char* prepared = key == XLP_KEY_SOURCEADDR ? sender : recipient;
            if (nonempty(prepared))
                header(out, name.c_str(), prepared);
            continue;
        }
        if (key == XLP_KEY_KEYWORD) {
            int klen = 0;
            // The keyword is asked from the connector instead of taken from the option's value.
            // The returned string belongs to this code and is freed after use.
            char* kw = connector_getkeyword(c, qe, &klen);
            if (kw != nullptr) {
                header(out, name.c_str(), kw, klen);
                zek_free(kw);
            }
            continue;
        }
        header(out, name.c_str(), value != nullptr ? value : "", value != nullptr ? len : 0);
    }
}

// The Content-Type for a charcode, or null when smtp_genheader has to build it from charset_name.
// UCS2 shares the UTF-8 label, which is true only if the body goes out as UTF-8; the CHARCODE
// header still gives the original number.
const char* content_type(int charcode)
{
    switch (charcode) {
    case 0:
    case CHARCODE_LATIN1:
        return "text/plain; charset=iso-8859-1";
    case CHARCODE_GSM7:
        return "text/plain; charset=GSM-7";
    case CHARCODE_8BIT:
        return "application/octet-stream";
    case CHARCODE_UCS2:
    case CHARCODE_UTF8:
        return "text/plain; charset=UTF-8";
    default:
        return nullptr;
    }
}

// Statuses 1 and 10 count as success and smtp_builddlr words them as "delivered" and "relayed".
// Any other number is a failure.
bool delivered_status(int status) { return status == 1 || status == 10; }

}  // namespace

// Appends len bytes, or up to the NUL when len is negative; null appends nothing. CR, LF and NUL
// each become one space, so the length is kept and a value can neither begin another header line
// nor end the header block.
void smtp_append_headervalue(vbuf_t* out, const char* value, int len)
{
    if (value == nullptr)
        return;
    if (len < 0)
        len = static_cast<int>(std::strlen(value));
    for (int i = 0; i < len; i++) {
        char ch = value[i];
        vbuf_appendbyte(out, ch == '\r' || ch == '\n' || ch == '\0' ? ' ' : ch);
    }
}

const char* smtp_getmydomain(connector_t* connector)
{
    const char* domain = connector_option_get(connector, XLP_KEY_DOMAIN);
    // The Message-ID needs something after its "@", so a missing or empty DOMAIN falls back to a
    // fixed name.
    return nonempty(domain) ? domain : "localhost.localdomain";
}

// Writes nothing for the default or for INT_MIN, which callers use for "no value". A DLR of 0 with
// default 0 leaves no line; a DLR of 1 gives "X-ZEK-Option-DLR: 1".
void smtp_appendnondefault(vbuf_t* out, const char* keyword, int value, int dflt)
{
    if (value == dflt || value == INT_MIN)
        return;
    vbuf_append(out, "\r\nX-ZEK-Option-");
    vbuf_append(out, keyword);
    vbuf_append(out, ": ");
    vbuf_appendint(out, value);
}

void smtp_genbasicheader(vbuf_t* out, connectorchild_t* cc, QE* qe, const char* sender, const char* recipient,
                         const char* subject, int dlr)
{
    connector_t* c = cc->connector;
    // From carries its own CRLF at the end because it opens the block. Without a sender, To
    // becomes the first line, and still no blank line precedes it.
    if (nonempty(sender)) {
        vbuf_append(out, "From: ");
        named_address(out, connector_qeoption_get(c, qe, XLP_KEY_SOURCEFULLNAME), sender);
        vbuf_append(out, "\r\n");
    }
    vbuf_append(out, "To: ");
    named_address(out, connector_qeoption_get(c, qe, XLP_KEY_DESTFULLNAME), recipient != nullptr ? recipient : "");
    if (!flag(c, CONNECTOR_FLAG(SUPPRESS_ZEKHEADERS))) {
        vbuf_append(out, "\r\nDate: ");
        smtp_append_date(out);
    }
    // The first non-empty subject wins: the caller's, then the connector's SUBJECT, then the
    // entry's. With none of them the mail has no Subject line.
    const char* subj = subject;
    if (!nonempty(subj))
        subj = connector_option_get(c, XLP_KEY_SUBJECT);
    if (!nonempty(subj))
        subj = qe_option_get(qe, XLP_KEY_SUBJECT);
    if (nonempty(subj)) {
        vbuf_append(out, "\r\nSubject: ");
        append_headertext(out, subj);
    }
    time_t now = std::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    vbuf_append(out, "\r\nMessage-ID: <");
    vbuf_append(out, stamp);
    vbuf_append(out, ".");
    // The stamp of 14 digits is in local time and changes by the second; the entry's id keeps
    // apart the mails of different entries built in the same second.
    vbuf_appendint64(out, qe_id_i(qe));
    vbuf_append(out, "@");
    smtp_append_headervalue(out, smtp_getmydomain(c), -1);
    vbuf_append(out, ">");
    const char* inreplyto = qe_option_get(qe, XLP_KEY_INREPLYTO);
    const char* references = qe_option_get(qe, XLP_KEY_REFERENCES);
    if (nonempty(inreplyto))
        header(out, "In-Reply-To", inreplyto);
    // The answered message's id goes behind the earlier references, as mail threading expects:
    // "<a>" with In-Reply-To "<b>" gives "<a> <b>". Either one alone is used as it is.
    if (references != nullptr || inreplyto != nullptr) {
        std::string refs = references != nullptr ? references : "";
        if (references != nullptr && inreplyto != nullptr)
            refs += " ";
        if (inreplyto != nullptr)
            refs += inreplyto;
        header(out, "References", refs.c_str());
    }
    // For the four type and plan values -1 means not set, so 0 is a real value and does get its
    // header.
    smtp_appendnondefault(out, "SOURCEADDRTON",
                          connector_getaddrton(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_OUT, sender), -1);
    smtp_appendnondefault(out, "SOURCEADDRNPI",
                          connector_getaddrnpi(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_OUT, sender), -1);
    smtp_appendnondefault(out, "DESTADDRTON",
                          connector_getaddrton(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_OUT, recipient), -1);
    smtp_appendnondefault(out, "DESTADDRNPI",
                          connector_getaddrnpi(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_OUT, recipient), -1);
    smtp_appendnondefault(out, "DLR", dlr, 0);
    smtp_appendnondefault(out, "PROTOCOLID", connector_getprotocolid(c, qe, 0), 0);
    // INT_MIN + 1 stands in as a default that no real class has, so every class is written, 0
    // included. INT_MIN, returned when no number can be had, is still left out.
    if (qe_option_get(qe, XLP_KEY_MSGCLASS) != nullptr)
        smtp_appendnondefault(out, "MSGCLASS", qe_option_getint(qe, XLP_KEY_MSGCLASS, INT_MIN), INT_MIN + 1);
    smtp_appendnondefault(out, "DCS", qe_option_getint(qe, XLP_KEY_DCS, -1), -1);
    if (nonempty(sender))
        header(out, "X-ZEK-Option-SOURCEADDR", sender);
    if (nonempty(recipient))
        header(out, "X-ZEK-Option-DESTADDR", recipient);
    const char* username = qe_option_get(qe, XLP_KEY_USERNAME);
    if (username != nullptr)
        header(out, "X-ZEK-Option-USERNAME", username);
    if (qe_option_getint(qe, XLP_KEY_PRIORITY, 0) == 1)
        vbuf_append(out, "\r\nX-ZEK-Option-PRIORITY: 1\r\nX-Priority: 1");
    option_headers(out, cc, qe, sender, recipient);
    if (qe->udh != nullptr) {
        vbuf_t hex;
        vbuf_init0(&hex);
        if (udh_generatehex(qe->udh, &hex) > 0)
            header(out, "X-ZEK-Option-UDH", vbuf_notnull(&hex), vbuf_length(&hex));
        vbuf_freeptr(&hex);
    }
}

// Completes the header block for a text mail or a receipt, including the blank line, so the body
// can be appended directly.
void smtp_genheader(vbuf_t* out, connectorchild_t* cc, QE* qe, const char* sender, const char* recipient,
                    const char* subject, int charcode, int dlr)
{
    connector_t* c = cc->connector;
    smtp_genbasicheader(out, cc, qe, sender, recipient, subject, dlr);
    smtp_appendnondefault(out, "CHARCODE", charcode, 0);
    vbuf_append(out, "\r\nMime-Version: 1.0");
    if (qe_option_getint(qe, XLP_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL) == XLP_MSGTYPE_DLR) {
        vbuf_append(out, "\r\nX-ZEK-Option-MSGTYPE: 5");
        const char* origid = qe_option_get(qe, XLP_KEY_MESSAGEIDIN);
        if (origid == nullptr)
            origid = qe_option_get(qe, XLP_KEY_ORIGID);
        if (origid != nullptr)
            header(out, "X-ZEK-Option-ORIGID", origid);
        if (qe_option_gettype(qe, XLP_KEY_STATUS) == XLP_TYPE_STRING)
            header(out, "X-ZEK-Option-STATUS", qe_option_get(qe, XLP_KEY_STATUS));
        // The boundary "abc" must match the "--abc" lines of smtp_builddlr, which tests the same
        // flag. A receipt without DSN gets no Content-Type, which readers treat as plain text.
        if (flag(c, CONNECTOR_FLAG(DSN)))
            vbuf_append(out, "\r\nContent-Type: multipart/report; report-type=delivery-status;\r\n\tboundary=abc");
    } else {
        vbuf_append(out, "\r\nContent-Type: ");
        const char* type = content_type(charcode);
        if (type != nullptr) {
            vbuf_append(out, type);
        } else {
            vbuf_append(out, "text/plain; charset=");
            vbuf_append(out, charset_name(charcode));
        }
    }
    vbuf_append(out, "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n");
}

void smtp_mmstomime(vbuf_t* out, connectorchild_t* cc, QE* qe, const char* sender, const char* recipient,
                    const char* subject, int dlr)
{
    /* The entry holds the MM1 body; its parts become the mail's parts. A
     * body that does not read to the end gives the parts read before the
     * fault. */
    mms_t* mms = mms_create();
    int len = 0;
    const char* message = qe_option_get2(qe, XLP_KEY_MESSAGE, &len);
    if (mms->body->body == nullptr)
        mms->body->body = vbuf_create(len > 0 ? len : 0, 0);
    // The message may hold zero bytes, so it is copied by length; a missing message or a length
    // below zero gives an empty body.
    vbuf_append2(mms->body->body, message != nullptr ? message : "", len > 0 ? len : 0);
    mms_parse_binarybody(mms);
    smtp_genbasicheader(out, cc, qe, sender, recipient, subject, dlr);
    vbuf_append(out, "\r\nMime-Version: 1.0\r\n");
    mms_encodemime(out, mms, cc->connector->mimeboundary);
    mms_destroy(mms);
}

// Fills body, and subject where needed, from the status of a receipt entry. Without the DSN flag
// the body is two short lines; with it, a multipart of a readable text and a delivery-status part.
// A missing STATUS counts as 11 and is therefore reported as failed.
void smtp_builddlr(connectorchild_t* cc, QE* qe, vbuf_t* body, vbuf_t* subject)
{
    connector_t* c = cc->connector;
    int status = qe_option_getint(qe, XLP_KEY_STATUS, 11);
    const char* idin = qe_option_get(qe, XLP_KEY_MESSAGEIDIN);
    if (!flag(c, CONNECTOR_FLAG(DSN))) {
        // With a SUBJECT on the connector, subject stays as the caller passed it, so that
        // smtp_genbasicheader can choose the connector's own when given an empty one.
        if (connector_option_get(c, XLP_KEY_SUBJECT) == nullptr) {
            vbuf_init(subject);
            vbuf_append(subject, "Delivery receipt");
        }
        vbuf_append(body, "Message: ");
        smtp_append_headervalue(body, idin, -1);
        vbuf_append(body, "\r\nStatus: ");
        vbuf_appendint(body, status);
        vbuf_append(body, "\r\n");
        return;
    }
    vbuf_init(subject);
    vbuf_append(subject, delivered_status(status) ? "Delivery notification (success)" : "Delivery notification (failure)");
    // SCTS is preferred as the id of the reported message and MESSAGEIDIN used without it. The
    // same id appears in the readable text and as the envelope id.
    const char* reportid = qe_option_get(qe, XLP_KEY_SCTS);
    if (reportid == nullptr)
        reportid = idin;
    const char* dlraddress = qe_option_get(qe, XLP_KEY_DLRADDRESS);
    const char* dest = qe_option_get(qe, XLP_KEY_DESTADDR);
    vbuf_append(body, "--abc\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nYour message (id ");
    smtp_append_headervalue(body, reportid, -1);
    vbuf_append(body, delivered_status(status) ? ") was successfully delivered to\r\n"
                                               : ") could not be delivered to\r\n");
    smtp_append_headervalue(body, dlraddress != nullptr ? dlraddress : dest, -1);
    vbuf_append(body, ".\r\n\r\n--abc\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; ");
    // In MX mode the server changes with the recipient's domain, so there is no one host to name;
    // otherwise it is the host of the connector's URL.
    if (flag(c, 0, CONNECTOR_FLAGBIT_MX))
        vbuf_append(body, "localhost");
    else if (c->full_url != nullptr)
        smtp_append_headervalue(body, vbuf_notnull(&c->full_url->host), vbuf_length(&c->full_url->host));
    vbuf_append(body, "\r\nOriginal-Envelope-ID: ");
    smtp_append_headervalue(body, reportid, -1);
    // The blank line ends the fields about the whole message; those that follow describe the one
    // recipient.
    vbuf_append(body, "\r\n\r\n");
    if (dlraddress != nullptr) {
        vbuf_append(body, "Original-Recipient: ");
        smtp_append_headervalue(body, dlraddress, -1);
        vbuf_append(body, "\r\n");
    }
    vbuf_append(body, "Final-Recipient: rfc822;");
    smtp_append_headervalue(body, dest, -1);
    vbuf_append(body, "\r\nAction: ");
    // The raw status follows in parentheses, so status 10 reads "Action: relayed (10)" and 11
    // reads "Action: failed (11)".
    vbuf_append(body, status == 1 ? "delivered" : status == 10 ? "relayed" : "failed");
    vbuf_append(body, " (");
    vbuf_appendint(body, status);
    vbuf_append(body, ")\r\n\r\n--abc--\r\n");
}

// Takes a subject from the start of a text, where quoted holds the opening and the closing
// character. With "()" and "(Hi)Hello" the close is at offset 3, the subject becomes "Hi" and the
// result is 4, where the body "Hello" begins. The result is -1, with subject untouched, when there
// is no such subject.
int smtp_quotedsubject(const char* quoted, int charcode, const char* text, int len, vbuf_t* subject)
{
    if (quoted == nullptr || std::strlen(quoted) != 2 || charcode == CHARCODE_8BIT || len <= 2 || text[0] != quoted[0])
        return -1;
    // The search begins behind the opening character, so both characters may be the same. The
    // first closing one ends the subject; nesting is not considered.
    const void* close = std::memchr(text + 1, quoted[1], static_cast<size_t>(len - 1));
    if (close == nullptr)
        return -1;
    int end = static_cast<int>(static_cast<const char*>(close) - text);
    vbuf_init(subject);
    /* A subject is UTF-8 text, as the entries' subjects are; the body
     * keeps the charcode it is labelled with. */
    if (charcode == CHARCODE_UTF8)
        vbuf_append2(subject, text + 1, end - 1);
    else
        xstrcharset2(text + 1, end - 1, charcode == CHARCODE_UNKNOWN ? CHARCODE_LATIN1 : charcode, CHARCODE_UTF8,
                     subject);
    return end + 1;
}
