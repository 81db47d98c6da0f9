/*
 * Turns a queue entry, or a batch of messages, into an outgoing HTTP request in one of several
 * formats: XLP parameters, JSON, a filled URL template, and the Mobileway, Swapcom and Arcor
 * layouts. The XLP, JSON and template builders first unpack the entry into a scoped message and
 * pass an unpacking failure back to the caller. Mobileway and Swapcom read the entry's options
 * directly and append to a buffer of the caller. Arcor takes messages that are already unpacked,
 * sets the URL itself and is the one path here that also sends the request. The XLP and template
 * builders need req->url filled beforehand, as they extend or replace it.
 */
#include "internet/http/httpformat.h"

#include <climits>
#include <cstring>
#include <strings.h>

#include "base/charset.h"
#include "base/log.h"
#include "base/mem.h"
#include "connector/cclog.h"
#include "connector/ccsession.h"
#include "connector/connectorflags.h"
#include "internet/http/httpserver.h"
#include "model/udh.h"
#include "model/xlpkeys.h"
#include "road/roadaddressrules.h"
#include "road/roadreceive.h"
#include "road/roadtext.h"

namespace {

/* An unpacked message released with its scope. */
struct Unpacked {
    // Owned by this scope, so the early returns after a failed unpack release it too. Copying is
    // deleted because two owners would free it twice.
    message_t* m = message_create();
    ~Unpacked() { message_free(m); }
    Unpacked() = default;
    Unpacked(const Unpacked&) = delete;
    Unpacked& operator=(const Unpacked&) = delete;
};

/* The identity used for credentials: none for a message with its own URL,
 * whose host the submitter picks. */
connectorinfo_t credentials_for(connectorchild_t* cc, const QE* qe)
{
    // Both buffers are made empty so that the parameter and JSON writers, which skip empty values,
    // can be handed this record as it is.
    connectorinfo_t none = {};
    vbuf_init0(&none.username);
    vbuf_init0(&none.password);
    const connectorinfo_t* info = connectorchild_getinfo(cc);
    if (info == nullptr || (qe != nullptr && qe_url(qe) != nullptr))
        return none;
    // Returned by value, but the callers only read it and must not free its buffers, which belong
    // to the connector's own record.
    return *info;
}

/* The connector's own option for requests to its configured address. */
const char* connector_secret(const connector_t* c, const QE* qe, int key)
{
    // Same rule as credentials_for, here for options read straight from the connector: an entry
    // with its own URL gets NULL, and the caller then leaves the parameter out.
    if (qe != nullptr && qe_url(qe) != nullptr)
        return nullptr;
    const char* value = connector_option_get(c, key);
    // An option that is set but empty counts as missing.
    return value != nullptr && *value != '\0' ? value : nullptr;
}

void append_sep(vbuf_t* buf, const char* sep, int seplen) { vbuf_append2(buf, sep, seplen); }

// The name must bring its own '='. An empty value writes nothing at all, not even the separator,
// so optional fields can be passed without a check.
void append_param(vbuf_t* buf, const char* name, const vbuf_t* value, const char* sep, int seplen)
{
    if (vbuf_length(value) == 0)
        return;
    vbuf_append(buf, name);
    vbuf_appendurldata2(buf, vbuf_tostring(value), vbuf_length(value));
    append_sep(buf, sep, seplen);
}

// These two charsets can hold zero and control bytes, so they travel as hex digits: the UCS-2
// letter A, bytes 00 41, becomes 0041.
bool text_in_hex(int charcode) { return charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2; }

/* The option's name as the peer sees it, upper case as the keyword; a key
 * without keyword as "0x" and its number in hexadecimal. */
const char* option_name(int key, char* room) { return xlp_getkeyword2(key, room); }

/* The text and its header have fields of their own in every format. */
bool written_by_field(int key)
{
    // Without this filter an entry that also holds its text or header among the options would send
    // them twice.
    return key == XLP_KEY_MESSAGE || key == XLP_KEY_MESSAGE_NOT_PERSISTED || key == XLP_KEY_UDH ||
           key == XLP_KEY_UDHLEN || key == XLP_KEY_MESSAGELEN;
}

// Calls fn for the options a format has to write generically, in their stored order. Empty slots,
// options marked deleted and keys below 1 are passed over.
template <typename Fn>
void for_each_option(const xlp_oh_t* oh, Fn fn)
{
    for (int i = 0; i < oh->noptions; i++) {
        const xlp_option_t* o = oh->options[i];
        if (o == nullptr || (o->flags & XLP_OPTION_DELETED) != 0 || o->key < 1 || written_by_field(o->key))
            continue;
        fn(o);
    }
}

// Starts a JSON member with its comma, name and colon; the caller writes the value right after it.
void start_member(vbuf_t* b, const char* name)
{
    // The buffer's length tells whether a member came before: just "{" is one byte, so the first
    // member gets no comma. This holds only if the object was begun in an empty buffer.
    if (vbuf_length(b) > 1)
        vbuf_append(b, ",");
    vbuf_append(b, " \"");
    vbuf_append(b, name);
    vbuf_append(b, "\": ");
}

// Called once the URL and body are complete, so that the dump shows the request as built.
void log_request(connectorchild_t* cc, http_request_t* req)
{
    if (cc != nullptr)
        http_pdudump(cc, req, 0, 0);
}

}  // namespace

// Writes keyword=value and the separator unless the value is the default. Unlike append_param it
// adds the '=' itself. INT_MIN is treated as unset and is not written, so passing INT_MIN as the
// default means that every real value is written.
void http_appendnondefault(vbuf_t* buf, const char* keyword, int value, const char* sep, int seplen, int defvalue)
{
    if (value == defvalue || value == INT_MIN)
        return;
    vbuf_append(buf, keyword);
    vbuf_append(buf, "=");
    vbuf_appendint(buf, value);
    append_sep(buf, sep, seplen);
}

// The key must end in '=', as for append_param.
void http_append(vbuf_t* buf, const char* key, const vbuf_t* value) { append_param(buf, key, value, "&", 1); }

// Appends the message as name=value fields, each followed by sep. With info NULL no credentials
// are written. The text comes last, and the result is 0 in every case.
int http_gendata_xlp(vbuf_t* buf, const char* sep, int seplen, const connectorinfo_t* info, const message_t* m)
{
    if (info != nullptr) {
        append_param(buf, "USERNAME=", &info->username, sep, seplen);
        append_param(buf, "PASSWORD=", &info->password, sep, seplen);
    }
    // Written even for a message without an id, which then gives an empty ID field.
    vbuf_append(buf, "ID=");
    if (m->id != nullptr)
        vbuf_appendurldata(buf, m->id);
    append_sep(buf, sep, seplen);
    append_param(buf, "SOURCEADDR=", &m->sourceaddr, sep, seplen);
    append_param(buf, "DESTADDR=", &m->destaddr, sep, seplen);
    // The third column is the value that is left out. It is -1 where 0 has a meaning of its own,
    // so MSGCLASS 0 is sent while DLR 0 is not.
    const struct {
        const char* name;
        int value;
        int dflt;
    } numbers[] = {
        {"SOURCEADDRTON", m->sourceaddr_ton, -1},
        {"SOURCEADDRNPI", m->sourceaddr_npi, -1},
        {"DESTADDRTON", m->destaddr_ton, -1},
        {"DESTADDRNPI", m->destaddr_npi, -1},
        {"DLR", m->dlr, 0},
        {"PROTOCOLID", m->protocolid, 0},
        {"VP", m->vp, 0},
        /* A message holds 0 for "no deferred delivery". */
        {"DELTIME", m->deltime > 0 && m->deltime < INT_MAX ? static_cast<int>(m->deltime) : -1, -1},
        {"MSGCLASS", m->msgclass, -1},
        {"DCS", m->dcs, 0},
        {"SOURCEPORT", m->sourceport, -1},
        {"DESTPORT", m->destport, -1},
        {"CONCATSMSREF", m->concatsmsref, -1},
        {"CONCATSMSSEQ", m->concatsmsseq, -1},
        {"CONCATSMSMAX", m->concatsmsmax, -1},
    };
    for (const auto& n : numbers)
        http_appendnondefault(buf, n.name, n.value, sep, seplen, n.dflt);
    // Only delivery reports carry these fields. MSGTYPE is given INT_MIN as its default so that it
    // is written whatever number the type has; STATUS 0 is left out, so a reader has to take a
    // missing STATUS as 0.
    if (m->messagetype == XLP_MSGTYPE_DLR) {
        http_appendnondefault(buf, "MSGTYPE", XLP_MSGTYPE_DLR, sep, seplen, INT_MIN);
        append_param(buf, "DLRID=", &m->messageid_in, sep, seplen);
        http_appendnondefault(buf, "STATUS", m->status, sep, seplen, 0);
    }
    for_each_option(&m->oh, [&](const xlp_option_t* o) {
        // A custom option gets no name or '=' from here, its printed form is the whole field. The
        // length is compared so that an option printing nothing does not leave a lone separator.
        if (o->key == XLP_KEY_CUSTOM_OPTION) {
            int before = vbuf_length(buf);
            xlp_option_print(o, buf, XLP_FLAG_CUSTOM_OPTION);
            if (vbuf_length(buf) > before)
                append_sep(buf, sep, seplen);
            return;
        }
        char room[XLP_KEYWORD_MAX];
        vbuf_append(buf, option_name(o->key, room));
        vbuf_append(buf, "=");
        xlp_option_print(o, buf, XLP_FLAG_URLENCODED);
        append_sep(buf, sep, seplen);
    });
    http_appendnondefault(buf, "CHARCODE", m->charcode, sep, seplen, 0);
    if (vbuf_length(&m->udh) > 0) {
        vbuf_append(buf, "UDH=");
        vbuf_appendhex2(buf, vbuf_tostring(&m->udh), vbuf_length(&m->udh));
        append_sep(buf, sep, seplen);
    }
    // Written even when the text is empty. CHARCODE has gone out before it, so a reader can tell
    // whether hex digits or URL-encoded text follow.
    vbuf_append(buf, "MESSAGE=");
    if (text_in_hex(m->charcode))
        vbuf_appendhex2(buf, vbuf_tostring(&m->message), vbuf_length(&m->message));
    else
        vbuf_appendurldata2(buf, vbuf_tostring(&m->message), vbuf_length(&m->message));
    // Only the '&' form drops its last separator; with another separator, such as a line end, the
    // last field keeps it.
    if (seplen == 1 && sep[0] == '&')
        vbuf_chop(buf, '&');
    return 0;
}

// Builds the XLP request: the two operations tested below send the parameters as a POST form, any
// other puts them into the URL of a GET. Returns 0, or the reason the entry could not be unpacked.
int http_gendata_xlp_all(int smscop, http_request_t* req, connectorthread_t* ct, QE* qe)
{
    connectorchild_t* cc = ct->cc;
    Unpacked u;
    int status = 0;
    // A failure that comes without a status is reported as UNPACK_REFUSED, so that the caller does
    // not take it for the 0 of success.
    if (qe_unpack(ct, qe, u.m, &status) != UNPACK_OK)
        return status != 0 ? status : UNPACK_REFUSED;
    connectorinfo_t info = credentials_for(cc, qe);
    vbuf_t params;
    vbuf_init3(&params, 512, 512);
    http_gendata_xlp(&params, "&", 1, &info, u.m);
    if (smscop == XLP_SMSCOP_SEND2 || smscop == XLP_SMSCOP_SEND3) {
        req->nmethod = HTTP_METHOD_POST;
        req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
        vbuf_setvbuf(&req->data, vbuf_tostring(&params), vbuf_length(&params));
    } else {
        req->nmethod = HTTP_METHOD_GET;
        if (vbuf_length(&params) > 0) {
            // Joins the parameters to whatever the URL already holds: "/a" gets a '?', "/a?x=1"
            // gets an '&', and "/a?" or "/a?x=1&" gets nothing more.
            if (std::strchr(vbuf_notnull(&req->url), '?') == nullptr)
                vbuf_append(&req->url, "?");
            else if (vbuf_length(&req->url) > 0 && vbuf_tostring(&req->url)[vbuf_length(&req->url) - 1] != '?' &&
                     vbuf_tostring(&req->url)[vbuf_length(&req->url) - 1] != '&')
                vbuf_append(&req->url, "&");
            vbuf_appendbuf(&req->url, &params);
        }
    }
    vbuf_freeptr(&params);
    log_request(cc, req);
    return 0;
}

// Writes the value as an escaped JSON string. A missing or empty value writes no member, so the
// receiver sees the name absent rather than an empty string.
void vbuf_append_json_string(vbuf_t* b, const char* name, const char* value, int len)
{
    if (value == nullptr || len <= 0)
        return;
    start_member(b, name);
    vbuf_append(b, "\"");
    vbuf_append_json(b, value, len);
    vbuf_append(b, "\"");
}

void vbuf_append_json_vbuf(vbuf_t* b, const char* name, const vbuf_t* value)
{
    vbuf_append_json_string(b, name, vbuf_tostring(value), vbuf_length(value));
}

// For binary values, which have no direct form in JSON text; an empty value is left out.
void vbuf_append_json_vbuf_hex(vbuf_t* b, const char* name, const vbuf_t* value)
{
    if (vbuf_length(value) == 0)
        return;
    start_member(b, name);
    vbuf_append(b, "\"");
    vbuf_appendhex2(b, vbuf_tostring(value), vbuf_length(value));
    vbuf_append(b, "\"");
}

// Copies the value between the quotes without escaping. The caller must pass text already escaped
// for JSON, as a bare quote in it would end the string early.
void vbuf_append_json_vbuf_opaque(vbuf_t* b, const char* name, const vbuf_t* value)
{
    if (vbuf_length(value) == 0)
        return;
    start_member(b, name);
    vbuf_append(b, "\"");
    vbuf_appendbuf(b, value);
    vbuf_append(b, "\"");
}

// Writes the number whatever it is; callers that want to leave out a default use the variant
// below.
void vbuf_append_json_int(vbuf_t* b, const char* name, int value)
{
    start_member(b, name);
    vbuf_appendint(b, value);
}

// The comparison is strict, so the limit is the largest value left out: with -1 a message class of
// 0 is written, with 0 an address type of 0 is not.
void vbuf_append_json_int_if_larger_than(vbuf_t* b, const char* name, int value, int limit)
{
    if (value > limit && value != INT_MIN)
        vbuf_append_json_int(b, name, value);
}

// Writes one message as a JSON object. The buffer must be empty on entry, since start_member
// judges by its length whether a comma is due. With info NULL the object holds no username or
// password.
void http_json_body(vbuf_t* b, const message_t* m, const connectorinfo_t* info)
{
    vbuf_append(b, "{");
    if (m->id != nullptr)
        vbuf_append_json_string(b, "id", m->id, static_cast<int>(std::strlen(m->id)));
    // Only the binary form names its charcode; its text is then in hex. The other two branches
    // differ in whether the text still has to be escaped.
    if (m->charcode == CHARCODE_8BIT) {
        vbuf_append_json_string(b, "charcode", "8bit", 4);
        vbuf_append_json_vbuf_hex(b, "message", &m->message);
    } else if (m->charcode == CHARCODE_UTF8) {
        /* The connector's output conversion wrote it as JSON text. */
        vbuf_append_json_vbuf_opaque(b, "message", &m->message);
    } else {
        vbuf_append_json_vbuf(b, "message", &m->message);
    }
    vbuf_append_json_vbuf(b, "udh", &m->udh);
    vbuf_append_json_vbuf(b, "sourceaddr", &m->sourceaddr);
    vbuf_append_json_int_if_larger_than(b, "sourceaddrton", m->sourceaddr_ton, 0);
    vbuf_append_json_int_if_larger_than(b, "sourceaddrnpi", m->sourceaddr_npi, 0);
    vbuf_append_json_vbuf(b, "destaddr", &m->destaddr);
    vbuf_append_json_int_if_larger_than(b, "destaddrton", m->destaddr_ton, 0);
    vbuf_append_json_int_if_larger_than(b, "destaddrnpi", m->destaddr_npi, 0);
    vbuf_append_json_int_if_larger_than(b, "msgclass", m->msgclass, -1);
    vbuf_append_json_int_if_larger_than(b, "vp", m->vp, 0);
    vbuf_append_json_int_if_larger_than(b, "dlr", m->dlr, 0);
    if (m->messagetype != XLP_MSGTYPE_NORMAL)
        vbuf_append_json_int(b, "msgtype", m->messagetype);
    // The id of the message the report is about, and its status, which is written even when it is
    // 0.
    if (m->messagetype == XLP_MSGTYPE_DLR) {
        vbuf_append_json_vbuf(b, "origid", &m->messageid_in);
        vbuf_append_json_int(b, "status", m->status);
    }
    vbuf_append_json_int_if_larger_than(b, "sourceport", m->sourceport, -1);
    vbuf_append_json_int_if_larger_than(b, "destport", m->destport, -1);
    vbuf_append_json_int_if_larger_than(b, "concatsmsref", m->concatsmsref, -1);
    vbuf_append_json_int_if_larger_than(b, "concatsmsseq", m->concatsmsseq, -1);
    vbuf_append_json_int_if_larger_than(b, "concatsmsmax", m->concatsmsmax, -1);
    // Further options become members named by their lower-case keyword. Their values are strings
    // even when they are numbers, and an option printing nothing is left out.
    for_each_option(&m->oh, [&](const xlp_option_t* o) {
        char room[XLP_KEYWORD_MAX];
        const char* name = option_name(o->key, room);
        vbuf_t lower, value;
        vbuf_init0(&lower);
        vbuf_init0(&value);
        vbuf_append_lower(&lower, name, static_cast<int>(std::strlen(name)));
        xlp_option_print(o, &value, 0);
        vbuf_append_json_vbuf(b, vbuf_tostring(&lower), &value);
        vbuf_freeptr(&lower);
        vbuf_freeptr(&value);
    });
    if (info != nullptr) {
        vbuf_append_json_vbuf(b, "username", &info->username);
        vbuf_append_json_vbuf(b, "password", &info->password);
    }
    vbuf_append(b, " }");
}

// Builds a POST with the message as a JSON object. Returns 0, or the unpacking failure as
// http_gendata_xlp_all does.
int http_gendata_json(http_request_t* req, connectorthread_t* ct, QE* qe)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    Unpacked u;
    int status = 0;
    if (qe_unpack(ct, qe, u.m, &status) != UNPACK_OK)
        return status != 0 ? status : UNPACK_REFUSED;
    req->nmethod = HTTP_METHOD_POST;
    req->request_contenttype = HTTP_CONTENTTYPE_JSON;
    vbuf_t body;
    vbuf_init3(&body, 512, 512);
    bool xauth = connector_uses_xauth(c) != 0;
    connectorinfo_t info = credentials_for(cc, qe);
    // The credentials go either into the body or through http_request_set_auth, not both, so that
    // a connector set to the second way does not repeat them in the JSON.
    http_json_body(&body, u.m, xauth ? nullptr : &info);
    if (xauth)
        http_request_set_auth(req, c, qe_url(qe));
    vbuf_setvbuf(&req->data, vbuf_tostring(&body), vbuf_length(&body));
    vbuf_freeptr(&body);
    log_request(cc, req);
    return 0;
}

// Adds the encoding named by word to flags. Upper and lower case are the same, flags set earlier
// stay, and an unknown word is logged and changes nothing. An empty word, as in "{ID/}", is
// ignored.
void http_dynamic_update_flags(connectorchild_t* cc, const vbuf_t* word, int* flags)
{
    if (vbuf_length(word) == 0)
        return;
    CCLOG(cc, LOG_DEBUG2, "encoding %s\n", vbuf_tostring(word));
    if (strcasecmp(vbuf_tostring(word), "utf8") == 0)
        *flags |= HTTP_DYNAMIC_UTF8;
    else if (strcasecmp(vbuf_tostring(word), "hex") == 0)
        *flags |= HTTP_DYNAMIC_HEX;
    else
        CCLOG(cc, LOG_WARNING, "unknown encoding `%s' in the URL template\n", vbuf_tostring(word));
}

// Conversion comes first and the hex or URL encoding works on its result. A Latin-1 e acute, byte
// E9, gives the hex digits of C3 A9 with both flags, but those of E9 with hex alone.
void http_dynamic_append_string(vbuf_t* out, const char* value, int len, int charcode, int flags)
{
    if (value == nullptr || len <= 0)
        return;
    vbuf_t converted;
    vbuf_init0(&converted);
    if ((flags & HTTP_DYNAMIC_UTF8) != 0) {
        xstrcharset2(value, len, charcode, CHARCODE_UTF8, &converted);
        // From here value points into the converted buffer, which therefore may be released only
        // after the append below.
        value = vbuf_notnull(&converted);
        len = vbuf_length(&converted);
    }
    if ((flags & HTTP_DYNAMIC_HEX) != 0)
        vbuf_appendhex2(out, value, len);
    else
        vbuf_appendurldata2(out, value, len);
    vbuf_freeptr(&converted);
}

void http_dynamic_append_vbuf(vbuf_t* out, const vbuf_t* value, int charcode, int flags)
{
    http_dynamic_append_string(out, vbuf_tostring(value), vbuf_length(value), charcode, flags);
}

// Writes the field a template variable names. Names are compared with case, unlike the encodings.
// The id and the addresses count as Latin-1, while the text brings the message's own charcode for
// the UTF-8 conversion. An unknown name is logged and writes nothing.
void http_dynamic_copy_option(connectorchild_t* cc, vbuf_t* out, const vbuf_t* name, const message_t* m, int flags)
{
    const char* n = vbuf_notnull(name);
    CCLOG(cc, LOG_DEBUG2, "variable %s flags %d\n", n, flags);
    if (std::strcmp(n, "ID") == 0) {
        if (m->id != nullptr)
            http_dynamic_append_string(out, m->id, static_cast<int>(std::strlen(m->id)), CHARCODE_LATIN1, flags);
    } else if (std::strcmp(n, "SOURCEADDR") == 0) {
        http_dynamic_append_vbuf(out, &m->sourceaddr, CHARCODE_LATIN1, flags);
    } else if (std::strcmp(n, "DESTADDR") == 0) {
        http_dynamic_append_vbuf(out, &m->destaddr, CHARCODE_LATIN1, flags);
    } else if (std::strcmp(n, "MESSAGE") == 0) {
        http_dynamic_append_vbuf(out, &m->message, m->charcode, flags);
    } else {
        CCLOG(cc, LOG_WARNING, "unknown field `%s' in the URL template\n", n);
    }
}

// Copies the template to out, replacing each {NAME/encoding/...} by the encoded field. With
// destination 49 and text A, "/s?to={DESTADDR}&t={MESSAGE/utf8/hex}" gives "/s?to=49&t=41". Text
// outside the braces is copied as it stands, so it must already be valid in a URL. A NULL template
// writes nothing.
void http_dynamic_fill(connectorchild_t* cc, const char* tmpl, const message_t* m, vbuf_t* out)
{
    http_url_state_t state = STATE_COPY;
    vbuf_t name, word;
    vbuf_init0(&name);
    vbuf_init0(&word);
    int flags = 0;
    for (const char* p = tmpl; p != nullptr && *p != '\0'; p++) {
        char ch = *p;
        switch (state) {
        case STATE_COPY:
            // A backslash outside the braces makes the next character literal, so "\{" writes a
            // brace. Inside the braces it has no special meaning.
            if (ch == '\\') {
                state = STATE_ESCAPE;
            } else if (ch == '{') {
                // The buffers and flags serve all variables in turn; without this reset a name
                // would grow onto the one before and its encodings would carry over.
                vbuf_init(&name);
                vbuf_init(&word);
                flags = 0;
                state = STATE_READ_VARIABLE;
            } else {
                vbuf_appendbyte(out, ch);
            }
            break;
        case STATE_ESCAPE:
            vbuf_appendbyte(out, ch);
            state = STATE_COPY;
            break;
        case STATE_READ_VARIABLE:
            if (ch == '/') {
                vbuf_init(&word);
                state = STATE_READ_ENCODING;
            } else if (ch == '}') {
                http_dynamic_copy_option(cc, out, &name, m, flags);
                state = STATE_COPY;
            } else {
                vbuf_appendbyte(&name, ch);
            }
            break;
        case STATE_READ_ENCODING:
            // Either character ends an encoding word. After '/' the state stays the same and the
            // next word is collected; after '}' all words are known and the field can be written.
            if (ch == '/' || ch == '}') {
                http_dynamic_update_flags(cc, &word, &flags);
                vbuf_init(&word);
                if (ch == '}') {
                    http_dynamic_copy_option(cc, out, &name, m, flags);
                    state = STATE_COPY;
                }
            } else {
                vbuf_appendbyte(&word, ch);
            }
            break;
        }
    }
    vbuf_freeptr(&name);
    vbuf_freeptr(&word);
}

// The request's URL is itself the template. Method and body are left as the caller set them.
int http_gendata_dynamic(http_request_t* req, connectorthread_t* ct, QE* qe)
{
    connectorchild_t* cc = ct->cc;
    Unpacked u;
    int status = 0;
    if (qe_unpack(ct, qe, u.m, &status) != UNPACK_OK)
        return status != 0 ? status : UNPACK_REFUSED;
    vbuf_t path;
    vbuf_init3(&path, 256, 256);
    // Filled into a buffer of its own because the template is read from req->url during the walk;
    // the URL is replaced only afterwards.
    http_dynamic_fill(cc, vbuf_notnull(&req->url), u.m, &path);
    CCLOG(cc, LOG_DEBUG, "template %s gives %s\n", vbuf_notnull(&req->url), vbuf_notnull(&path));
    vbuf_init(&req->url);
    vbuf_appendbuf(&req->url, &path);
    vbuf_freeptr(&path);
    log_request(cc, req);
    return 0;
}

// Appends the request body as lines of text in sections. Sections for an empty destination or text
// are left out, and the result is 0 in every case.
int http_gendata_mobileway(vbuf_t* body, connectorchild_t* cc, QE* qe, const vbuf_t* destaddr)
{
    vbuf_append(body, "Version=2.0\nSubject=");
    vbuf_append(body, qe_id_s(qe));
    vbuf_append(body, "\n\n");
    if (vbuf_length(destaddr) > 0) {
        vbuf_append(body, "[MSISDN]\nList=");
        vbuf_appendbuf(body, destaddr);
        vbuf_append(body, "\n\n");
    }
    vbuf_t text;
    vbuf_init0(&text);
    int charcode = 0;
    connector_formatmessage_out(cc, qe, connector_getcharcode(cc->connector, qe), &charcode, &text);
    if (vbuf_length(&text) > 0) {
        vbuf_append(body, "[MESSAGE]\nText=");
        vbuf_appendbuf(body, &text);
        vbuf_append(body, "\n\n");
    }
    vbuf_freeptr(&text);
    // The fallback -1 keeps a missing class apart from class 0, which is written.
    int msgclass = qe_option_getint(qe, XLP_KEY_MSGCLASS, -1);
    if (msgclass >= 0) {
        vbuf_append(body, "Class=");
        vbuf_appendint(body, msgclass);
        vbuf_append(body, "\n");
    }
    int vp = qe_option_getint(qe, XLP_KEY_VP, 0);
    // The period is written in whole minutes, rounded down: 3600 gives 60m and 3599 gives 59m.
    if (vp > 0) {
        vbuf_append(body, "ValidityPeriod=");
        vbuf_appendint(body, vp / 60);
        vbuf_append(body, "m\n");
    }
    return 0;
}

// Appends the whole message as a query to url, which must come without one, since a '?' is added
// whatever it holds. Returns 0 in every case.
int http_gendata_swapcom(vbuf_t* url, connectorchild_t* cc, QE* qe, const vbuf_t* sourceaddr,
                         const vbuf_t* destaddr)
{
    connector_t* c = cc->connector;
    vbuf_t q;
    vbuf_init3(&q, 256, 256);
    if (const char* user = connector_secret(c, qe, XLP_KEY_USERNAME)) {
        vbuf_append(&q, "UserName=");
        vbuf_appendurldata(&q, user);
        vbuf_append(&q, "&");
    }
    if (const char* password = connector_secret(c, qe, XLP_KEY_PASSWORD)) {
        vbuf_append(&q, "Password=");
        vbuf_appendurldata(&q, password);
        vbuf_append(&q, "&");
    }
    append_param(&q, "DA=", destaddr, "&", 1);
    append_param(&q, "SOA=", sourceaddr, "&", 1);
    vbuf_t text;
    vbuf_init0(&text);
    int charcode = connector_getcharcode(c, qe);
    // Asked of the entry itself, so that a text that is present but empty still gives a Content
    // field while a missing one gives none.
    bool has_message = qe_option_get(qe, XLP_KEY_MESSAGE) != nullptr;
    int sent_charcode = 0;
    connector_formatmessage_out(cc, qe, charcode, &sent_charcode, &text);
    vbuf_t udh;
    vbuf_init0(&udh);
    if (qe->udh != nullptr)
        udh_generate(qe->udh, &udh);
    unsigned long flags = 0;
    int msgclass = qe_option_getint(qe, XLP_KEY_MSGCLASS, -1);
    // The class's two low bits move up to bits 3 and 4, and the 4 marks that a class is given:
    // class 0 adds 4, class 1 adds 12, class 3 adds 28.
    if (msgclass >= 0)
        flags += ((static_cast<unsigned long>(msgclass) * 8) & 24) + 4;
    if (charcode == CHARCODE_UCS2)
        flags += 0x4000;
    // Binary text or a header sets both bits. The three contributions share no bits, so adding
    // works like combining: UCS-2 with a header and class 0 gives 0x4000 + 0x11000 + 4 = 0x15004.
    if (charcode == CHARCODE_8BIT || vbuf_length(&udh) > 0)
        flags += 0x11000;
    vbuf_append(&q, "Flags=");
    vbuf_appendint64(&q, static_cast<int64_t>(flags));
    vbuf_append(&q, "&");
    if (vbuf_length(&udh) > 0) {
        vbuf_append(&q, "UDH=");
        vbuf_appendhex2(&q, vbuf_tostring(&udh), vbuf_length(&udh));
        vbuf_append(&q, "&");
    }
    if (has_message) {
        vbuf_append(&q, "Content=");
        // Goes by the charcode the output conversion reported, which may differ from the one asked
        // for, because it is the converted text that is written here.
        if (sent_charcode == CHARCODE_8BIT)
            vbuf_appendhex2(&q, vbuf_tostring(&text), vbuf_length(&text));
        else
            vbuf_appendurldata2(&q, vbuf_tostring(&text), vbuf_length(&text));
        vbuf_append(&q, "&");
    }
    // Flags is written for every message, so there is a trailing '&' to remove.
    vbuf_chop(&q, '&');
    vbuf_append(url, "?");
    vbuf_appendbuf(url, &q);
    vbuf_freeptr(&q);
    vbuf_freeptr(&text);
    vbuf_freeptr(&udh);
    return 0;
}

// Appends one message as an XML element to the batch's buffer. The time comes from info, so all
// messages of a batch carry the same one. Addresses and text go in as CDATA, so a '<' or '&' in
// them does not become markup.
void arcor_appendmsg(arcorinfo_t* info, const message_t* m)
{
    vbuf_t* b = &info->vbuf;
    const struct tm* t = &info->tm;
    vbuf_append(b, "<SMS2HTTP_MSG><TIMESTAMP>");
    vbuf_appendint0(b, t->tm_mday, 2);
    vbuf_append(b, ".");
    // struct tm counts months from 0 and years from 1900, so tm_mon 2 is written as 03 and tm_year
    // 100 as 2000.
    vbuf_appendint0(b, t->tm_mon + 1, 2);
    vbuf_append(b, ".");
    vbuf_appendint0(b, t->tm_year + 1900, 4);
    vbuf_append(b, " ");
    vbuf_appendint0(b, t->tm_hour, 2);
    vbuf_append(b, ".");
    vbuf_appendint0(b, t->tm_min, 2);
    vbuf_append(b, ".");
    vbuf_appendint0(b, t->tm_sec, 2);
    vbuf_append(b, "</TIMESTAMP><RECEIVER>");
    vbuf_appendcdata2(b, vbuf_tostring(&m->destaddr), vbuf_length(&m->destaddr));
    vbuf_append(b, "</RECEIVER>");
    if (vbuf_length(&m->sourceaddr) > 0) {
        vbuf_append(b, "<ORIGINATOR>");
        vbuf_appendcdata2(b, vbuf_tostring(&m->sourceaddr), vbuf_length(&m->sourceaddr));
        vbuf_append(b, "</ORIGINATOR>");
    }
    int len = 0;
    // The message's own options come first and the queue entry's are the fallback; len belongs to
    // whichever look-up gave the value.
    const char* origin = xlp_oh_get2(&m->oh, XLP_KEY_ORIGIN, &len);
    if (origin == nullptr && m->qe != nullptr)
        origin = qe_option_get2(m->qe, XLP_KEY_ORIGIN, &len);
    if (origin != nullptr && len > 0) {
        vbuf_append(b, "<SOURCE_PRV>");
        vbuf_appendcdata2(b, origin, len);
        vbuf_append(b, "</SOURCE_PRV>");
    }
    vbuf_append(b, "<SMS TYPE=\"ALPHANUM\">");
    vbuf_appendcdata2(b, vbuf_tostring(&m->message), vbuf_length(&m->message));
    vbuf_append(b, "</SMS></SMS2HTTP_MSG>");
}

// Builds one POST for a whole batch: connector settings in the URL, the messages as an XML
// document in the form field Content. Func, Unit, Keyword and the authentication come from the
// first message's entry alone, so the messages of a batch should agree on them. An empty list
// gives a document without messages.
void http_build_arcor(http_request_t* req, connectorchild_t* cc, pbuf_t* messages, const char* requestid,
                      const struct tm* now)
{
    connector_t* c = cc->connector;
    const message_t* first = static_cast<const message_t*>(pbuf_getat(messages, 0));
    http_request_set_url(req, nullptr, c);
    req->nmethod = HTTP_METHOD_POST;
    req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
    vbuf_append(&req->url, "?");
    // Skips missing and empty values, so connector options and the request id can be passed
    // unchecked. Each parameter leaves an '&' behind, which is chopped at the end of the URL and
    // of the body.
    auto param = [](vbuf_t* b, const char* name, const char* value) {
        if (value == nullptr || *value == '\0')
            return;
        vbuf_append(b, name);
        vbuf_append(b, "=");
        vbuf_appendurldata(b, value);
        vbuf_append(b, "&");
    };
    param(&req->url, "Mod", connector_option_get(c, XLP_KEY_ARCOR_MOD));
    param(&req->url, "UserID", connector_option_get(c, XLP_KEY_USERNAME));
    param(&req->url, "Password", connector_option_get(c, XLP_KEY_PASSWORD));
    QE* fq = first != nullptr ? first->qe : nullptr;
    param(&req->url, "Func", fq != nullptr ? qe_option_get(fq, XLP_KEY_ARCOR_FUNC) : nullptr);
    param(&req->url, "Unit", fq != nullptr ? qe_option_get(fq, XLP_KEY_ARCOR_UNIT) : nullptr);
    vbuf_chop(&req->url, '&');
    arcorinfo_t info;
    info.cc = cc;
    info.tm = *now;
    vbuf_init3(&info.vbuf, 256 * (pbuf_size(messages) + 1), 1024);
    vbuf_append(&info.vbuf, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MESSAGES>");
    for (int i = 0; i < pbuf_size(messages); i++)
        arcor_appendmsg(&info, static_cast<const message_t*>(pbuf_getat(messages, i)));
    vbuf_append(&info.vbuf, "</MESSAGES>");
    vbuf_t body;
    // URL encoding turns one byte into three at most, as '<' into %3C, so three times the XML's
    // length covers the Content field.
    vbuf_init3(&body, vbuf_length(&info.vbuf) * 3 + 256, 1024);
    param(&body, "RequestID", requestid);
    vbuf_append(&body, "Content=");
    vbuf_appendurldata2(&body, vbuf_tostring(&info.vbuf), vbuf_length(&info.vbuf));
    vbuf_append(&body, "&");
    if (fq != nullptr) {
        int len = 0;
        // The keyword is handed over to this function, which releases it below whether or not it
        // was used.
        char* keyword = connector_getkeyword(c, fq, &len);
        if (keyword != nullptr && len > 0) {
            vbuf_append(&body, "Keyword=");
            vbuf_appendurldata2(&body, keyword, len);
        }
        zek_free(keyword);
    }
    vbuf_chop(&body, '&');
    vbuf_setvbuf(&req->data, vbuf_tostring(&body), vbuf_length(&body));
    vbuf_freeptr(&body);
    vbuf_freeptr(&info.vbuf);
    http_request_set_auth(req, c, fq != nullptr ? qe_url(fq) : nullptr);
}

// Builds the batch's request and sends it on the instance's connection. Returns 0, or 13 when
// sending fails; the messages stay the caller's, and reporting their outcome is left to it.
int http_send_arcor(connectorthread_t* ct, pbuf_t* messages, cookiejar_t* jar, const char* requestid)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    CCLOG(cc, LOG_DEBUG, "enter with %d messages, request %s\n", pbuf_size(messages), requestid);
    // The thread's own clock is used when it has been set, else the system time. The time stamp is
    // local time, and localtime_r fills a struct of this call, so instances in other threads
    // cannot overwrite it.
    time_t now = ct->now.tv_sec != 0 ? ct->now.tv_sec : time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    http_request_t* req = http_request_create();
    req->cc = cc;
    req->ct = ct;
    req->protocol = 11;
    http_build_arcor(req, cc, messages, requestid, &tm);
    int forceclose = (connector_getflags(c, 0) & CONNECTOR_FLAGBIT_FORCECLOSE) != 0;
    // Only a negative result counts as a failure. The request is freed in both cases, so nothing
    // may keep a pointer to it.
    int rc = http_send_request(req, cc->FD, forceclose, jar) < 0 ? 13 : 0;
    http_request_free(req);
    CCLOG(cc, LOG_DEBUG2, "result %d\n", rc);
    return rc;
}
