/*
 * Turns one complete mail text into gateway work and into the SMTP reply. smtp_receive_mail parses
 * the text and first lets smtp_checkdlr claim delivery status notifications, whose parts become
 * delivery reports. What remains is gathered once in a Mail: message type, charcode, body, user
 * data header and permitted options. submit_one then builds one queue entry per recipient from
 * that shared Mail and adds the outcome to a list of ids, from which smtp_data_end answers the
 * client. The sender and recipients must already be in the session, since they are read from
 * there.
 */
#include "internet/smtp/smtpreceive.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "base/charset.h"
#include "base/encode.h"
#include "base/mem.h"
#include "base/version.h"
#include "connector/cclog.h"
#include "connector/ccsession.h"
#include "internet/mms/mmsbody.h"
#include "internet/mms/mmsqe.h"
#include "internet/smtp/smtpclient.h"
#include "model/queuetype.h"
#include "model/xlp.h"
#include "road/road.h"
#include "road/roadaccept.h"
#include "routing/dlr.h"
#include "routing/dlrmatch.h"

namespace {

// CONNECTOR_FLAG(X) supplies both the word and the bit argument, which is why the calls below seem
// to pass one argument too few.
bool flag(connector_t* c, int word, int bit) { return (connector_getflags(c, word) & bit) != 0; }

// Compares without regard to case on both sides. The casts to unsigned char are needed because
// tolower is undefined for negative char values, which 8-bit mail text can hold.
bool iequal_prefix(std::string_view text, std::string_view word)
{
    if (text.size() < word.size())
        return false;
    for (size_t i = 0; i < word.size(); i++)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(word[i])))
            return false;
    return true;
}

/* The value of field in a delivery-status body: after the colon and white
 * space, up to the next white space; empty when absent. */
std::string dsn_field(std::string_view body, std::string_view field)
{
    size_t at = body.find(field);
    if (at == std::string_view::npos)
        return "";
    size_t p = at + field.size();
    while (p < body.size() && std::isspace(static_cast<unsigned char>(body[p])))
        p++;
    // The value runs to the end of the line, blanks included, so that "failed (3)" keeps its
    // number for smtp_dsn_action_status. Callers that want a single token cut the result with
    // first_word.
    size_t end = p;
    while (end < body.size() && body[end] != '\r' && body[end] != '\n')
        end++;
    return std::string(body.substr(p, end - p));
}

std::string first_word(const std::string& s)
{
    size_t end = 0;
    while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end])))
        end++;
    return s.substr(0, end);
}

// Walks the part tree depth first: a part with sub-parts is only a container, and each leaf is
// tried as a delivery status. A leaf makes a report only when it names an envelope id, a recipient
// and a final state; every other leaf is logged or passed over, and its siblings are still looked
// at.
void dsn_part(smtpsession_t* s, mimepart_t* part)
{
    connectorchild_t* cc = s->cc;
    if (part->parts != nullptr) {
        for (int i = 0; i < pbuf_size(part->parts); i++)
            dsn_part(s, static_cast<mimepart_t*>(pbuf_getat(part->parts, i)));
        return;
    }
    if (part->content_type == nullptr)
        return;
    CCLOG(cc, LOG_DEBUG2, "found part with type %s\n", part->content_type);
    smtp_dsn_t dsn;
    int r = smtp_dsn_read(part, &dsn);
    if (r == 0)
        return;
    if (r < 0) {
        CCLOG(cc, LOG_DEBUG, "could not find the original message id in:\n%s\n",
              part->body != nullptr ? vbuf_notnull(part->body) : "");
        return;
    }
    // The envelope id comes back from the mail that was sent out, and only one beginning with "QE"
    // is taken as the id of a queue entry. The prefix test also holds for a one-character id,
    // since compare shortens the range to the string's length.
    if (dsn.envid.compare(0, 2, "QE") != 0) {
        CCLOG(cc, LOG_DEBUG, "message id doesn't start with QE: %.10s\n", dsn.envid.c_str());
        return;
    }
    if (dsn.status < 0) {
        CCLOG(cc, LOG_DEBUG, "notification for %s is no final state\n", dsn.envid.c_str());
        return;
    }
    // The envelope id travels as the keyword of the report info and the recipient as the address;
    // together with the status they are all that is passed on from the notification.
    dlrinfo_t* info = dlrinfo_create();
    info->status = dsn.status;
    info->cc = cc;
    vbuf_append(&info->keyword, dsn.envid.c_str());
    dlr_extract_and_send(cc, nullptr, dsn.recipient.c_str(), info, nullptr);
}

/* The mail's message type: its own MSGTYPE for the types a mail may ask
 * for, a report only where the connector lets clients inject them. */
int mail_msgtype(connector_t* c, mimemail_t* mail)
{
    // INT_MIN stands for a mail without the option; like any type not listed below, it ends in the
    // connector's default.
    int type = xlp_oh_getint(&mail->oh, XLP_KEY_MSGTYPE, INT_MIN);
    switch (type) {
    case XLP_MSGTYPE_NORMAL:
    case XLP_MSGTYPE_EMAIL:
    case XLP_MSGTYPE_MMS:
    case XLP_MSGTYPE_FAX:
        return type;
    case XLP_MSGTYPE_DLR:
        if (flag(c, CONNECTOR_FLAG(ALLOW_INJECT_DLR)))
            return type;
        return c->default_msgtype;
    default:
        return c->default_msgtype;
    }
}

// True means the option is not copied to the entries. CHARCODE, MSGTYPE, UDH and VP are left out
// because smtp_receive_mail, mail_msgtype and submit_one read them from the mail themselves and
// set them on the entry in their own way. Routes and custom options depend on connector flags, and
// system keywords are refused. A key below 229 without a keyword entry is let through.
bool skipped_option(connector_t* c, int key)
{
    if (key <= 0 || (key >= 2 && key <= 4) || (key >= 8 && key <= 10) || key == XLP_KEY_CHARCODE ||
        key == XLP_KEY_MSGTYPE || key == XLP_KEY_UDH || key == XLP_KEY_VP)
        return true;
    if (key == XLP_KEY_ROUTE)
        return !flag(c, CONNECTOR_FLAG(ALLOWROUTE));
    if (key == XLP_KEY_SMPPOPTION || key >= 229)
        return !flag(c, CONNECTOR_FLAG(ALLOW_CUSTOM_OPTIONS_IN));
    xlp_kwh_t* kwh = xlp_getkwhfromkey(key);
    return kwh != nullptr && xlp_issystemkwh(kwh);
}

/* The UDH option's bytes with their length byte; empty when it is not
 * hex or longer than a header can be. */
std::string udh_bytes(const char* hex)
{
    std::string text = hex;
    // 512 digits give 256 bytes, the length byte and the 255 bytes it can count. The caller takes
    // an empty result as a syntax error, so an option that is present but empty refuses the mail
    // too.
    if (text.empty() || text.size() % 2 != 0 || text.size() > 512 || !valid_hexmessage(text.c_str()))
        return "";
    std::string bytes(text.size() / 2 + 1, '\0');
    int n = hex_decode2(text.c_str(), bytes.data(), static_cast<int>(text.size()));
    bytes.resize(static_cast<size_t>(n));
    // Adds the length byte only when it is missing. "050003AA0201" decodes to 6 bytes and its
    // first byte 5 plus 1 is 6, so it stays; "0003AA0201" decodes to 5 bytes and 0 plus 1 is not
    // 5, so a 5 is put in front.
    if (static_cast<unsigned char>(bytes[0]) + 1 != n)
        bytes.insert(bytes.begin(), static_cast<char>(n));
    return bytes;
}

/* Removes line feeds and carriage returns at the end of a text: whole
 * UCS-2 characters of a UCS-2 text, whose last octet alone may be 0x0A
 * or 0x0D (U+010A, U+010D). */
void trim_line_ends(std::string& body, int charcode)
{
    if (charcode != CHARCODE_UCS2) {
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
            body.pop_back();
        return;
    }
    // Octets come high byte first, so a line feed is 00 0A. The text 00 41 00 0A is cut to 00 41,
    // while 00 41 01 0A stays whole because its last high byte is not zero.
    while (body.size() >= 2 && body[body.size() - 2] == '\0' &&
           (body.back() == '\n' || body.back() == '\r'))
        body.resize(body.size() - 2);
}

std::string latin1_to_utf8(std::string_view latin1)
{
    vbuf_t out;
    vbuf_init0(&out);
    xstrcharset2(latin1.data(), static_cast<int>(latin1.size()), CHARCODE_LATIN1, CHARCODE_UTF8, &out);
    std::string text(vbuf_view(&out));
    vbuf_freeptr(&out);
    return text;
}

/* Puts the UTF-8 prefix (sender, subject, separators) in front of the
 * body, which is in charcode, as one text encoded once: a one-byte body
 * goes UCS-2 when the prefix holds characters it cannot, unless the mail
 * must be Latin-1. 8-bit data keeps its octets behind a Latin-1 prefix.
 * Returns the charcode of the joined text. */
int join_text(const std::string& prefix, std::string& body, int charcode, int target)
{
    int code = charcode;
    // 8-bit data has no characters to convert, so only the prefix is changed: what Latin-1 cannot
    // hold becomes '?', and the body's octets follow untouched.
    if (code == CHARCODE_8BIT) {
        vbuf_t latin1;
        vbuf_init0(&latin1);
        conv_utf8_to_latin1(prefix.data(), static_cast<int>(prefix.size()), &latin1, '?');
        body.insert(0, vbuf_view(&latin1));
        vbuf_freeptr(&latin1);
        return code;
    }
    if (code == CHARCODE_UNKNOWN)
        code = CHARCODE_LATIN1;
    // Prefix and body meet in UTF-8, so the result is encoded in one go and never mixes two
    // encodings.
    vbuf_t joined;
    vbuf_init0(&joined);
    vbuf_append2(&joined, prefix.data(), static_cast<int>(prefix.size()));
    xstrcharset2(body.data(), static_cast<int>(body.size()), code, CHARCODE_UTF8, &joined);
    // Only a Latin-1 text is widened. With the body "Hi", a prefix holding "é" still fits and
    // stays one byte per character; one holding "€" (U+20AC) does not, and the whole text becomes
    // UCS-2.
    if (code == CHARCODE_LATIN1 && target != MIMEFLAG_LATIN1 &&
        !utf8_fitslatin1(vbuf_notnull(&joined), vbuf_length(&joined)))
        code = CHARCODE_UCS2;
    vbuf_t out;
    vbuf_init0(&out);
    xstrcharset2(vbuf_notnull(&joined), vbuf_length(&joined), CHARCODE_UTF8, code, &out);
    body.assign(vbuf_view(&out));
    vbuf_freeptr(&out);
    vbuf_freeptr(&joined);
    // An unknown charcode was only read as Latin-1 for the conversion. If the text stayed Latin-1
    // the caller gets "unknown" back, so joining a prefix does not make the charcode look as if
    // the mail had declared it.
    return charcode == CHARCODE_UNKNOWN && code == CHARCODE_LATIN1 ? charcode : code;
}

// Everything the recipients of one mail have in common, filled by smtp_receive_mail before the
// first submit_one. It borrows the session and the parsed mail, and the accept fields point into
// its strings and options, so these must stay unchanged while road_accept runs.
struct Mail {
    smtpsession_t* s;
    mimemail_t* mail;
    int msgtype;
    // 0 when neither the mail nor the connector gives one; after join_text it describes the joined
    // text rather than the mail's original body.
    int charcode;
    // For an EMAIL these are the raw octets after the header; for an MMS the encoded multipart;
    // otherwise the decoded text.
    std::string body;
    std::string udh;
    xlp_oh_t options;
    std::string mmsheader; /* the MMS body's Content-Type field */
};

/* The MMS body of the mail's parts into m: its Content-Type field and
 * the binary multipart. The body stays empty when no part has content. */
void mms_from_mail(Mail& m)
{
    // The encoder writes its result into a queue entry, so a scratch one takes it. Body and header
    // are copied into m before the entry is freed, as the pointers read from it belong to it.
    QE* scratch = qe_create();
    mms_encodebody(m.mail->parts, scratch);
    int len = 0;
    const char* body = qe_option_get2(scratch, XLP_KEY_MESSAGE, &len);
    /* A lone entry count of 0 is a body without parts. */
    if (body != nullptr && len > 1)
        m.body.assign(body, static_cast<size_t>(len));
    int hlen = 0;
    const char* header = qe_option_get2(scratch, XLP_KEY_HEADER, &hlen);
    if (header != nullptr && hlen > 0)
        m.mmsheader.assign(header, static_cast<size_t>(hlen));
    qe_free2(scratch, 0);
}

/* The text an EMAIL entry carries: the Received header, the mail's
 * header fields and its body. */
std::string email_text(Mail& m, const char* entryid, const char* dest, const char* source, const char* fullname,
                       time_t now)
{
    connectorchild_t* cc = m.s->cc;
    std::string out;
    // The recipient goes between the two halves that smtp_received_header writes, which is why
    // this header is built anew for each recipient.
    if (!flag(cc->connector, CONNECTOR_FLAG(SUPPRESS_ZEKHEADERS))) {
        vbuf_t a, b;
        vbuf_init0(&a);
        vbuf_init0(&b);
        smtp_received_header(cc, entryid, now, &a, &b);
        out.append(vbuf_notnull(&a), static_cast<size_t>(vbuf_length(&a)));
        out += dest;
        out.append(vbuf_notnull(&b), static_cast<size_t>(vbuf_length(&b)));
        vbuf_freeptr(&a);
        vbuf_freeptr(&b);
    }
    for (int i = 0; m.mail->headers != nullptr && i < pbuf_size(m.mail->headers); i++) {
        auto* f = static_cast<rfc822_headerfield_t*>(pbuf_getat(m.mail->headers, i));
        if (f == nullptr || f->key == nullptr)
            continue;
        out += f->key;
        out += ": ";
        // From is rewritten with the entry's source address, which may differ from the one in the
        // mail. Source "a@b" with the full name "Shop" gives "From: Shop <a@b>", and without a
        // full name just "From: a@b". With no source the mail's own value stays.
        if (strcasecmp(f->key, "From") == 0 && source != nullptr && *source) {
            if (fullname != nullptr && *fullname)
                out += std::string(fullname) + " <" + source + ">";
            else
                out += source;
        } else if (f->value != nullptr) {
            out += f->value;
        }
        out += "\r\n";
    }
    out += "\r\n";
    out += m.body;
    return out;
}

/* One recipient's entry through the front half and the road; its id text
 * into ids. */
void submit_one(Mail& m, address_t* rcpt, pbuf_t* ids, bool last)
{
    (void)last;
    smtpsession_t* s = m.s;
    connectorchild_t* cc = s->cc;
    connector_t* c = cc->connector;
    accept_fields_t f;
    accept_fields_init(&f);
    f.ct = s->ct;
    f.sourceaddr = vbuf_notnull(&s->from->formatted);
    f.destaddr = vbuf_notnull(&rcpt->formatted);
    f.sourceaddr_ton = xlp_oh_getint(&m.mail->oh, XLP_KEY_SOURCEADDRTON, -1);
    f.sourceaddr_npi = xlp_oh_getint(&m.mail->oh, XLP_KEY_SOURCEADDRNPI, -1);
    f.destaddr_ton = xlp_oh_getint(&m.mail->oh, XLP_KEY_DESTADDRTON, -1);
    f.destaddr_npi = xlp_oh_getint(&m.mail->oh, XLP_KEY_DESTADDRNPI, -1);
    bool mms = m.msgtype == XLP_MSGTYPE_MMS;
    f.charcode = mms ? 0 : m.charcode;
    // The fields hold pointers and lengths, not copies; a body may contain zero bytes, so its
    // length must always go with it.
    f.message = m.body.data();
    f.message_len = static_cast<int>(m.body.size());
    f.message_as_given = mms ? 1 : 0;
    if (!m.udh.empty()) {
        f.udh = m.udh.data();
        f.udh_len = static_cast<int>(m.udh.size());
    }
    f.vp = xlp_oh_getint(&m.mail->oh, XLP_KEY_VP, INT_MIN);
    // smtp_handle_rcpt starts the value at -1 and a NOTIFY argument sets it to 0 or 1, so -1 here
    // means that the client did not say.
    f.dlr = rcpt->dlr >= 0 ? rcpt->dlr : -1;
    f.options = &m.options;
    vbuf_t user;
    vbuf_init0(&user);
    connector_get_username(cc, &user);
    if (vbuf_length(&user) > 0) {
        CCLOG(cc, LOG_DEBUG, "Verified user %s\n", vbuf_notnull(&user));
        f.username = vbuf_notnull(&user);
    }
    f.before_receive = 1;
    QE* qe = nullptr;
    int rc = 0;
    if (mms && m.body.empty()) {
        /* Nothing of the mail fits an MMS part. */
        CCLOG(cc, LOG_INFO, "rejecting MMS without parts\n");
        rc = 11;
    } else {
        rc = road_accept(cc, &f, &qe);
    }
    // f.username points into this buffer, so it may be released only after road_accept has
    // returned.
    vbuf_freeptr(&user);
    if (rc == 0) {
        if (m.msgtype != XLP_MSGTYPE_NORMAL)
            qe_option_replaceint(qe, XLP_KEY_MSGTYPE, m.msgtype);
        if (mms) {
            mms_fixaddresstypes(cc, qe);
            qe_option_add2(qe, XLP_KEY_HEADER, m.mmsheader.data(), static_cast<int>(m.mmsheader.size()));
        }
        if (m.msgtype == XLP_MSGTYPE_EMAIL) {
            /* A relayed mail goes on whole, as received, behind a Received
             * header naming the new entry and its recipient. */
            const char* source = qe_option_get(qe, XLP_KEY_SOURCEADDR);
            const char* dest = qe_option_get(qe, XLP_KEY_DESTADDR);
            // This has to wait until road_accept has made the entry: the Received header needs its
            // id, and the addresses are taken from the entry rather than from the envelope.
            std::string text = email_text(m, qe_id_s(qe), dest != nullptr ? dest : "", source,
                                          qe_option_get(qe, XLP_KEY_SOURCEFULLNAME), std::time(nullptr));
            qe_option_replace2(qe, XLP_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
            /* Its bytes go on unconverted. */
            qe_option_replaceint(qe, XLP_KEY_CHARCODE, CHARCODE_8BIT);
        }
        // Keeps the charcode found in the mail beside the entry's own, which for an EMAIL has just
        // been set to 8-bit.
        if (m.charcode != 0)
            qe_option_replaceint(qe, XLP_KEY_ORIGINAL_CHARCODE, m.charcode);
        if (vbuf_length(&m.mail->subject) > 0) {
            CCLOG(cc, LOG_DEBUG2, "saving subject `%s'\n", vbuf_notnull(&m.mail->subject));
            qe_option_set_vbuf(qe, XLP_KEY_SUBJECT, &m.mail->subject);
        }
        // orig is filled from the ORCPT argument of RCPT, so the address for reports is set only
        // when the client gave one.
        if (vbuf_length(&rcpt->orig) > 0)
            qe_option_set_vbuf(qe, XLP_KEY_DLRADDRESS, &rcpt->orig);
        if (flag(c, CONNECTOR_FLAG(USEPRIORITY)) && m.mail->priority > 0) {
            CCLOG(cc, LOG_DEBUG, "priority %d\n", m.mail->priority);
            qe_option_replaceint(qe, XLP_KEY_PRIORITY, m.mail->priority);
            qe_option_replaceint(qe, XLP_KEY_QPRIORITY, 2);
        }
        if (vbuf_length(&s->ret) > 0)
            qe_option_set_vbuf(qe, XLP_KEY_SMTP_RET, &s->ret);
        if (vbuf_length(&s->envid) > 0)
            qe_option_set_vbuf(qe, XLP_KEY_MESSAGEIDIN, &s->envid);
        qeid_t id = {};
        if (mms) {
            // The id is copied before the hand-over because the entry is not touched afterwards.
            // The copy serves when the call succeeds without filling in an id, so the reply still
            // has one to name.
            std::string own = qe_id_s(qe);
            rc = connector_handle_received(cc, qe, &id);
            if (rc == 0 && id.s[0] == '\0')
                std::snprintf(id.s, sizeof id.s, "%s", own.c_str());
        } else {
            /* A text is cut into parts where the connector pre-splits;
             * every part handed on adds its id. */
            auto part_accepted = [](void* arg, const qeid_t* part) {
                pbuf_append(static_cast<pbuf_t*>(arg), xstrdup(part->s));
            };
            rc = road_handle_received_parts(cc, qe, &id, part_accepted, ids);
        }
        if (rc == 0) {
            pbuf_append(ids, xstrdup(id.s));
            return;
        }
    }
    CCLOG(cc, LOG_DEBUG, "smtp_handle returned %d\n", rc);
    char failed[16];
    // A leading minus marks a refusal. An rc of 11, an MMS without parts, gives "-11"; a negative
    // rc carries no code of its own and becomes "-5".
    std::snprintf(failed, sizeof failed, "-%d", rc > 0 ? rc : 5);
    pbuf_append(ids, xstrdup(failed));
}

}  // namespace

int smtp_dsn_read(const mimepart_t* part, smtp_dsn_t* out)
{
    if (part->content_type == nullptr || strcasecmp(part->content_type, "message/delivery-status") != 0)
        return 0;
    /* The parser may have read the first field group as the part's
     * header: the fields are looked for there and in the body. */
    std::string text;
    // Header fields are written back as "key: value" lines ahead of the body, so one search finds
    // a field wherever the parser put it.
    for (int i = 0; part->headers != nullptr && i < pbuf_size(part->headers); i++) {
        auto* f = static_cast<rfc822_headerfield_t*>(pbuf_getat(part->headers, i));
        if (f != nullptr && f->key != nullptr)
            text += std::string(f->key) + ": " + (f->value != nullptr ? f->value : "") + "\r\n";
    }
    if (part->body != nullptr)
        text.append(vbuf_notnull(part->body), static_cast<size_t>(vbuf_length(part->body)));
    out->envid = first_word(dsn_field(text, "Original-Envelope-ID:"));
    out->recipient = first_word(dsn_field(text, "Original-Recipient:"));
    // Original-Recipient is preferred because it is the address the sender used; Final-Recipient
    // may be another one after forwarding. The type in front is then dropped: "rfc822;user@host"
    // loses its first 7 characters and leaves "user@host".
    if (out->recipient.empty())
        out->recipient = first_word(dsn_field(text, "Final-Recipient:"));
    if (iequal_prefix(out->recipient, "rfc822;"))
        out->recipient = out->recipient.substr(7);
    std::string action = dsn_field(text, "Action:");
    out->status = smtp_dsn_action_status(action.data(), static_cast<int>(action.size()));
    return out->envid.empty() || out->recipient.empty() ? -1 : 1;
}

int smtp_dsn_action_status(const char* action, int len)
{
    std::string_view a(action, static_cast<size_t>(len));
    // A positive number in parentheses wins over the word, so "failed (7)" gives 7 and plain
    // "failed" gives 3. atoi yields 0 for text that is no number, and the word then decides, as in
    // "relayed (ok)", which gives 10.
    size_t open = a.find('(');
    if (open != std::string_view::npos) {
        int n = std::atoi(std::string(a.substr(open + 1)).c_str());
        if (n > 0)
            return n;
    }
    if (iequal_prefix(a, "delivered"))
        return 1;
    if (iequal_prefix(a, "relayed") || iequal_prefix(a, "expanded"))
        return 10;
    if (iequal_prefix(a, "failed"))
        return 3;
    return -1;
}

void smtp_received_header(connectorchild_t* cc, const char* entryid, time_t now, vbuf_t* first, vbuf_t* second)
{
    connector_t* c = cc->connector;
    const char* domain = connector_option_get(c, XLP_KEY_DOMAIN);
    char version[VERSION_BUFSIZE];
    version_get(version, ZEK_RELEASE);
    vbuf_append(first, "Received: from ");
    vbuf_append(first, cc->remoteip != nullptr ? cc->remoteip : "");
    vbuf_append(first, " by ");
    vbuf_append(first, domain != nullptr && *domain ? domain : "localhost");
    vbuf_append(first, " (ZEK ");
    vbuf_append(first, version);
    vbuf_append(first, ")");
    if (entryid != nullptr && *entryid) {
        vbuf_append(first, " id ");
        vbuf_append(first, entryid);
    }
    // The tab after CRLF makes this a continuation of the same header field. The first half ends
    // right before the recipient, and the second starts with the semicolon that follows it.
    vbuf_append(first, "\r\n\tfor ");
    struct tm tm;
    localtime_r(&now, &tm);
    // Mail dates need English month names, whereas strftime would follow the locale.
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long off = tm.tm_gmtoff;
    char text[96];
    // The sign is written apart from the digits so that hours and minutes are both taken from a
    // positive offset. For -12600 seconds that is '-', 12600 / 3600 = 3 and 1800 / 60 = 30, so
    // "-0330".
    std::snprintf(text, sizeof text, "; %d %s %d %02d:%02d:%02d %c%02ld%02ld", tm.tm_mday, kMonths[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', (off < 0 ? -off : off) / 3600,
                  ((off < 0 ? -off : off) % 3600) / 60);
    vbuf_append(second, text);
    if (tm.tm_isdst > 0 && tm.tm_zone != nullptr) {
        vbuf_append(second, " (");
        vbuf_append(second, tm.tm_zone);
        vbuf_append(second, ")");
    }
    vbuf_append(second, "\r\n");
}

int smtp_checkdlr(smtpsession_t* s, mimemail_t* mail, const char* text, int len, int charcode)
{
    connectorchild_t* cc = s->cc;
    rfc822_headerfield_t* ct = rfc822_findheader(mail->headers, "Content-Type");
    CCLOG(cc, LOG_DEBUG2, "headers->size=%d\n", mail->headers != nullptr ? pbuf_size(mail->headers) : 0);
    CCLOG(cc, LOG_DEBUG2, "content-type %s, %d parts\n", ct != nullptr && ct->value ? ct->value : "none",
          mail->parts != nullptr ? pbuf_size(mail->parts) : 0);
    // Only the 16 characters of "multipart/report" are compared, so parameters such as the
    // boundary may follow.
    if (ct == nullptr || ct->value == nullptr || strncasecmp(ct->value, "multipart/report", 16) != 0) {
        CCLOG(cc, LOG_DEBUG2, "not a multipart/report\n");
        return 0;
    }
    // The first parse used the connector's size limit and default type. This one takes a limit of
    // twice the text's own length and the normal type, so the search for status parts does not
    // depend on those settings.
    mimemail_t* again = mime_parse2(text, len, 2 * len, XLP_MSGTYPE_NORMAL, 0, 0, nullptr, charcode);
    if (again != nullptr) {
        CCLOG(cc, LOG_DEBUG2, "redone parsing found %d parts\n", again->parts != nullptr ? pbuf_size(again->parts) : 0);
        for (int i = 0; again->parts != nullptr && i < pbuf_size(again->parts); i++)
            dsn_part(s, static_cast<mimepart_t*>(pbuf_getat(again->parts, i)));
        mimemail_free(again);
    }
    // The notification is acknowledged whether or not a part led to a report. With 1 returned, the
    // caller stops here and no queue entry is made from the mail.
    smtp_reply(cc, "250 ok");
    return 1;
}

int smtp_receive_mail(smtpsession_t* s, const char* text, int len)
{
    connectorchild_t* cc = s->cc;
    connector_t* c = cc->connector;
    int maxlen = c->maxmessagelength > 0 ? c->maxmessagelength : 30000;
    int force = c->force_charcode == INT_MIN ? 0 : c->force_charcode;
    bool usesubject = flag(c, CONNECTOR_FLAG(USESUBJECT));
    bool usesender = flag(c, CONNECTOR_FLAG(USESENDER));
    mimemail_t* mail = mime_parse2(text, len, maxlen, c->default_msgtype, 0, 0, nullptr, force);
    if (mail == nullptr) {
        CCLOG(cc, LOG_DEBUG, "fatal mime parse error.\n");
        smtp_reply(cc, "555 syntax error");
        return 0;
    }
    if (smtp_checkdlr(s, mail, text, len, force)) {
        mimemail_free(mail);
        return 1;
    }
    Mail m{s, mail, mail_msgtype(c, mail), 0, "", "", {}, ""};
    // The charset the mail declares comes first, then its CHARCODE option, then the connector's
    // forced charcode, which is 0 when unset.
    m.charcode = mail->charset != 0 ? mail->charset : xlp_oh_getint(&mail->oh, XLP_KEY_CHARCODE, force);
    const char* sep = c->separator != nullptr ? c->separator : " ";
    if (m.msgtype == XLP_MSGTYPE_MMS) {
        mms_from_mail(m);
    } else if (m.msgtype == XLP_MSGTYPE_EMAIL) {
        /* A relayed mail keeps its body byte for byte. */
        std::string_view all(text, static_cast<size_t>(len));
        // A text that opens with CRLF has no header and its body starts at offset 2;
        // smtp_handle_data puts that CRLF in front when the client sent no empty line. Otherwise
        // the first empty line ends the header: in "Subject: x\r\n\r\nHi" it is found at 10 and
        // the body starts at 14.
        size_t end = all.rfind("\r\n", 0) == 0 ? 0 : all.find("\r\n\r\n");
        if (end != std::string_view::npos)
            m.body.append(all.substr(end == 0 ? 2 : end + 4));
    } else {
        if (mail->body != nullptr)
            m.body.assign(vbuf_notnull(mail->body), static_cast<size_t>(vbuf_length(mail->body)));
        /* The line ends that close every mail's last line are no part of
         * an SMS. */
        trim_line_ends(m.body, m.charcode);
        if (m.msgtype != XLP_MSGTYPE_DLR) {
            std::string prefix;
            // orig is the sender as it was before connector_formatsource rewrote it. With both
            // flags set and the default separator, sender "a@b", subject "Hi" and body "text"
            // become "a@b Hi text".
            if (usesender && s->from != nullptr)
                prefix = latin1_to_utf8(vbuf_view(&s->from->orig)) + latin1_to_utf8(sep);
            if (usesubject && vbuf_length(&mail->subject) > 0)
                prefix += std::string(vbuf_view(&mail->subject)) + latin1_to_utf8(sep);
            if (!prefix.empty())
                m.charcode = join_text(prefix, m.body, m.charcode, mail->mimeflags & MIMEFLAG_TARGETS);
        }
    }
    CCLOG(cc, LOG_DEBUG, "maxlen=%d msglen=%d msgtype=%d charset=%d charcode=%d\n", maxlen,
          static_cast<int>(m.body.size()), m.msgtype, mail->charset, m.charcode);
    // Checked before any entry exists, so a bad header refuses the mail for all recipients at
    // once, and returning 0 keeps the envelope.
    if (const char* hex = xlp_oh_get(&mail->oh, XLP_KEY_UDH)) {
        m.udh = udh_bytes(hex);
        if (m.udh.empty()) {
            mimemail_free(mail);
            smtp_reply(cc, "555 syntax error");
            return 0;
        }
    }
    xlp_oh_init(&m.options, 8);
    for (int i = 0; i < mail->oh.noptions; i++) {
        xlp_option_t* o = mail->oh.options[i];
        if (o == nullptr || xlp_option_isdeleted(o) || skipped_option(c, o->key))
            continue;
        int vlen = 0;
        const char* value = xlp_option_get2(o, &vlen);
        // An empty value is dropped only for these upper keys; for lower ones it is copied as an
        // empty option.
        if (o->key >= 229 && vlen == 0)
            continue;
        xlp_option_add2(&m.options, o->key, value, vlen);
    }
    pbuf_t* ids = pbuf_create(8, 8, zek_free);
    int n = pbuf_size(s->recipients);
    for (int i = 0; i < n; i++)
        submit_one(m, static_cast<address_t*>(pbuf_getat(s->recipients, i)), ids, i == n - 1);
    // The reply waits until every recipient has been tried, since it is written from the collected
    // ids. The function then returns 1 even if some were refused, and the caller clears the
    // envelope.
    smtp_data_end(cc, ids);
    pbuf_free(ids);
    xlp_oh_destroy(&m.options);
    mimemail_free(mail);
    return 1;
}
