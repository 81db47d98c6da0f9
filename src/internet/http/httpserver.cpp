/* The server side of the HTTP layer: reading requests and writing
 * responses on an incoming connector instance's connection. */
#include "internet/http/httpserver.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/charset.h"
#include "base/encode.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/periodic.h"
#include "connector/cclog.h"
#include "internet/http/httpread.h"
#include "internet/mime/rfc822.h"
#include "model/xlpkeys.h"

namespace {

// Fallback for server_identity, used when the connector has no configured system type. It reaches
// clients in the Server header and in the Basic realm.
constexpr const char* kProductIdentity = "Zektrona 1.0.0";

// The view may be a slice of a longer text with no terminator, so the bytes are copied by length
// and the NUL is added here. The caller owns the result and releases it with zek_free.
char* copy(std::string_view text)
{
    auto* s = static_cast<char*>(zek_malloc(text.size() + 1));
    std::memcpy(s, text.data(), text.size());
    s[text.size()] = '\0';
    return s;
}

// The old text is freed before the new one is copied, so value must not point into *field. When a
// header field repeats, the last one wins.
void replace(char** field, std::string_view value)
{
    zek_free(*field);
    *field = copy(value);
}

// Returns a narrower view of the same storage, so the result lives only as long as the text passed
// in. The casts matter because std::isspace is undefined for negative char values.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

bool equals_nocase(std::string_view a, const char* b)
{
    // Comparing lengths first keeps strncasecmp inside the view, which need not be terminated, and
    // rules out prefix matches: "basi" does not equal "basic".
    return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

void parse_content_type(http_request_t* req, std::string_view value)
{
    // The value is split into a media type and its parameters. In "application/json;
    // charset=iso-8859-1" the scan stops at the semicolon with end = 16, and the loop further down
    // reads the rest.
    value = trim(value);
    size_t end = 0;
    while (end < value.size() && value[end] != ';' && !std::isspace(static_cast<unsigned char>(value[end])))
        end++;
    std::string_view media = value.substr(0, end);
    if (equals_nocase(media, "application/json")) {
        req->request_contenttype = HTTP_CONTENTTYPE_JSON;
        // Only a default: it is set before the parameters are read, so an explicit charset
        // parameter still overrides it.
        req->charset = CHARCODE_UTF8;
    } else if (equals_nocase(media, "application/vnd.wap.mms-message")) {
        req->request_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
    } else {
        /* A form or any other body still says its charset. */
        std::string text(media);
        CCLOG(req->cc, LOG_DEBUG, "ignoring content type %s\n", text.c_str());
    }
    std::string_view params = value.substr(end);
    while (!params.empty()) {
        // The first pass usually sees an empty parameter, because params starts at the semicolon
        // itself; having no '=', it is skipped. params is moved on before any continue, so the
        // loop always advances.
        size_t semi = params.find(';');
        std::string_view param = trim(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        size_t eq = param.find('=');
        if (eq == std::string_view::npos || !equals_nocase(trim(param.substr(0, eq)), "charset"))
            continue;
        std::string name(trim(param.substr(eq + 1)));
        int code = charcode_parse(name.c_str());
        // An unknown charset does not refuse the request; it is read as UTF-8 and a warning is
        // logged.
        if (code < 0) {
            CCLOG(req->cc, LOG_WARNING, "unknown charset `%s', using UTF-8 instead\n", name.c_str());
            code = CHARCODE_UTF8;
        }
        req->charset = code;
    }
}

void parse_authorization(http_request_t* req, const char* value)
{
    // Only "Basic" followed by a blank and base64 text fills authusername and authpassword. Any
    // other form is logged and leaves both fields as they were.
    const char* blank = std::strchr(value, ' ');
    if (blank == nullptr) {
        CCLOG(req->cc, LOG_WARNING, "Unknown authentication ****\n");
        return;
    }
    std::string_view scheme(value, static_cast<size_t>(blank - value));
    if (!equals_nocase(scheme, "basic")) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, "Unknown authentication method `");
        // scheme is a slice of the header value, so it is appended by length; appending it as a C
        // string would bring the credentials after it into the log.
        vbuf_append2(&text, scheme.data(), static_cast<int>(scheme.size()));
        vbuf_append(&text, "' on connector ");
        vbuf_append(&text, req->cc != nullptr && req->cc->connector != nullptr ? req->cc->connector->name : "");
        periodic_entry(req->cc, LOG_WARNING, &text);
        vbuf_freeptr(&text);
        return;
    }
    vbuf_t decoded;
    vbuf_init0(&decoded);
    xsfrom64(blank + 1, &decoded);
    // plain borrows the storage of decoded, so everything taken from it must be copied before
    // vbuf_freeptr below; replace does that.
    std::string_view plain(vbuf_notnull(&decoded), static_cast<size_t>(vbuf_length(&decoded)));
    // The split is at the first colon, so a password may contain colons itself: "user:a:b" gives
    // "user" and "a:b".
    size_t colon = plain.find(':');
    if (colon == std::string_view::npos) {
        CCLOG(req->cc, LOG_WARNING, "Badly formatted authentication **** / ****\n");
    } else {
        replace(&req->authusername, plain.substr(0, colon));
        replace(&req->authpassword, plain.substr(colon + 1));
        CCLOG(req->cc, LOG_DEBUG, "Basic authentication %s / ****\n", req->authusername);
    }
    vbuf_freeptr(&decoded);
}

// Called by http_read_headers once per field, in the order of the pbuf. The URL from the request
// line must already be set, since the Cookie branch passes it on.
void parse_request_header(http_request_t* req, const rfc822_headerfield_t* f)
{
    const char* value = f->value != nullptr ? f->value : "";
    // Decided before the log line below, so that credentials and cookies show there as "****".
    bool secret = rfc822_headerfield_cmp(f, "Authorization") || rfc822_headerfield_cmp(f, "Cookie");
    CCLOG(req->cc, LOG_DEBUG, "parse '%s' -> '%s'\n", f->key, secret ? "****" : value);
    if (rfc822_headerfield_cmp(f, "Host")) {
        vbuf_init(&req->host);
        vbuf_append(&req->host, value);
    } else if (rfc822_headerfield_cmp(f, "Content-Type")) {
        parse_content_type(req, value);
    } else if (rfc822_headerfield_cmp(f, "Content-Length") || rfc822_headerfield_cmp(f, "Transfer-Encoding")) {
        /* The body's framing was judged as the head was read. */
    } else if (rfc822_headerfield_cmp(f, "Connection")) {
        if (std::strcmp(value, "close") == 0)
            req->forceclose = 1;
    } else if (rfc822_headerfield_cmp(f, "Authorization")) {
        parse_authorization(req, value);
    } else if (rfc822_headerfield_cmp(f, "SOAPAction")) {
        replace(&req->soapaction, value);
    } else if (rfc822_headerfield_cmp(f, "X-Forwarded-For")) {
        replace(&req->remote_host, value);
    } else if (rfc822_headerfield_cmp(f, "X-Forwarded-SourcePort")) {
        replace(&req->remote_port, value);
    } else if (rfc822_headerfield_cmp(f, "Cookie")) {
        // The jar is made for the first Cookie field, and further Cookie fields add to the same
        // one.
        if (req->jar == nullptr)
            req->jar = cookiejar_create();
        const connector_t* c = req->cc != nullptr ? req->cc->connector : nullptr;
        cookieparse(req->jar, value, c != nullptr && c->urlhost != nullptr ? c->urlhost : "",
                    vbuf_tostring(&req->url));
    } else {
        CCLOG(req->cc, LOG_DEBUG, "ignoring key '%s'\n", f->key);
    }
}

/* Refuses the request with status and a body; the connection is closed
 * after the answer. */
int refuse(http_request_t* req, int status, const char* msg)
{
    // Must be set before http_send_response, because build_head reads it to choose "Connection:
    // close" over keeping the connection.
    req->forceclose = 1;
    req->status = status;
    vbuf_append(&req->statustext, "<html><body>");
    vbuf_append(&req->statustext, msg);
    vbuf_append(&req->statustext, "</body></html>\r\n");
    http_send_response(req);
    // The result is -1 whether or not the answer could be written, so callers can return it
    // directly as their own failure.
    return -1;
}

const char* server_identity(const http_request_t* req)
{
    // A missing connector, a missing option and an empty option all lead to the built-in identity,
    // so the result is never null.
    const connector_t* c = req->cc != nullptr ? req->cc->connector : nullptr;
    const char* configured = c != nullptr ? connector_option_get(c, XLP_KEY_SYSTEMTYPE) : nullptr;
    return configured != nullptr && *configured ? configured : kProductIdentity;
}

/* The response head (and, for SOAP, the body converted) into out. */
void build_head(http_request_t* req, vbuf_t* out)
{
    // Besides writing the head, this settles the request's transferencoding and willkeepalive and
    // may replace statustext. Code that appends a body must therefore run after it and read those
    // fields afresh.
    const char* identity = server_identity(req);
    vbuf_append(out, "HTTP/1.1 ");
    http_append_statusline(req, out);
    vbuf_append(out, "\r\n");
    if (req->status == HTTP_STATUS_401_UNAUTHORIZED) {
        vbuf_append(out, "WWW-Authenticate: ");
        // wwwprompt 1 offers the Basic scheme with the identity as realm; any other value names
        // the X-ZEK-AUTH scheme instead.
        if (req->wwwprompt == 1) {
            vbuf_append(out, "Basic realm=\"");
            vbuf_append(out, identity);
            vbuf_append(out, "\"\r\n");
        } else {
            vbuf_append(out, "X-ZEK-AUTH\r\n");
        }
    }
    if (req->response_contenttype == HTTP_CONTENTTYPE_HTML || req->response_contenttype == HTTP_CONTENTTYPE_TEXT) {
        vbuf_append(out, "Date: ");
        smtp_append_date(out);
        vbuf_append(out, "\r\nServer: ");
        vbuf_append(out, identity);
        vbuf_append(out, "\r\n");
    }
    // protocol 10 stands for HTTP/1.0, which has no chunked coding, so such a reply ends with the
    // connection, as does one with forceclose set.
    if (req->protocol == 10 || req->forceclose) {
        http_add_contenttype(out, req->response_contenttype, nullptr);
        vbuf_append(out, "Connection: close\r\n");
    } else {
        req->willkeepalive = 1;
        // This overwrites the field that held the request's own framing, so the request body has
        // to be read before a reply that keeps the connection.
        req->transferencoding = HTTP_ENCODING_CHUNKED;
        http_add_contenttype(out, req->response_contenttype, &req->transferencoding);
    }
    cookie_appendformattedreply(req->jar, req, out);
    // A 204 has no body, so it gets neither a length nor a transfer coding.
    if (req->status != HTTP_STATUS_204_NOCONTENT) {
        if (req->transferencoding == HTTP_ENCODING_CHUNKED) {
            vbuf_append(out, "Transfer-Encoding: chunked\r\n");
        } else {
            // The conversion has to come before the length is taken: a Latin-1 "é" is one byte but
            // two in UTF-8, and a length counted earlier would cut the body short.
            if (req->response_contenttype == HTTP_CONTENTTYPE_SOAP && vbuf_length(&req->statustext) > 0) {
                vbuf_t* utf8 = xstrcharset(vbuf_tostring(&req->statustext), vbuf_length(&req->statustext),
                                           CHARCODE_LATIN1, CHARCODE_UTF8);
                // Without a converted copy the text stays as it was, and the length below still
                // matches it.
                if (utf8 != nullptr) {
                    vbuf_init(&req->statustext);
                    vbuf_appendbuf(&req->statustext, utf8);
                    vbuf_destroy(utf8);
                }
            }
            vbuf_append(out, "Content-Length: ");
            vbuf_appendint(out, vbuf_length(&req->statustext));
            vbuf_append(out, "\r\n");
        }
    }
    // Despite its name, request_headers supplies extra lines for the response here. The text must
    // bring its own line ends, since only the blank line that closes the head follows.
    if (vbuf_length(req->request_headers) > 0) {
        CCLOG(req->cc, LOG_DEBUG, "appending custom header: %s", vbuf_tostring(req->request_headers));
        vbuf_appendbuf(out, req->request_headers);
    }
    vbuf_append(out, "\r\n");
    CCLOG(req->cc, LOG_DEBUG, "head %.*s\n", vbuf_length(out), vbuf_tostring(out));
}

int write_fb(BUFF* fb, const vbuf_t* out)
{
    // A short write counts as a failure, because the client could not make sense of part of a
    // response.
    return xbwrite(fb, vbuf_tostring(out), vbuf_length(out)) == vbuf_length(out) ? 0 : -1;
}

/* The target's path with query; a text with a scheme loses scheme and host. */
void set_target(http_request_t* req, std::string_view target)
{
    size_t scheme = target.find("://");
    if (!target.starts_with("/") && scheme != std::string_view::npos) {
        std::string_view rest = target.substr(scheme + 3);
        size_t slash = rest.find('/');
        target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    // A missing target leaves the URL empty, which http_read_headers later refuses as an invalid
    // URI.
    vbuf_append2(&req->url, target.data(), static_cast<int>(target.size()));
}

/* Waits in one-second steps until the connection has input (also input
 * already read ahead or decrypted) or idle seconds passed: 1 input, -1
 * time-out, -2 closed. */
int wait_for_input(IoData* FD, BUFF* fb, int idle)
{
    for (int waited = 0; waited < idle; waited++) {
        // Checked before each poll, because the poll looks at the descriptor and would miss bytes
        // that have already been taken from it.
        if (fd_input_buffered(FD) > 0)
            return 1;
        int r = io_poll(fb->fd, 0, 1, 0);
        if (r == 1)
            return 1;
        if (r < 0)
            return -2;
    }
    return -1;
}

/* Answers a request line too long with 414 once the rest of the request
 * head is read, so that the answer is not lost to a reset of a
 * connection closed with unread input. */
void answer_uri_too_long(connectorchild_t* cc, BUFF* fb, const deadline_t* deadline)
{
    vbuf_t rest;
    vbuf_init0(&rest);
    // Each HTTP_READ_TOOLARGE means the line has still not ended, so reading goes on. The one
    // deadline covers the whole drain, so an endless line cannot hold the instance.
    while (http_read_line(fb, &rest, HTTP_MAX_REQUESTLINE, deadline) == HTTP_READ_TOOLARGE) {
    }
    vbuf_freeptr(&rest);
    pbuf_free(rfc822_readheaders(fb, deadline));
    // The request line was never parsed, so a bare request is made just to carry the answer. The
    // caller still holds fb at this point; http_send_response gets and releases the buffer once
    // more for itself.
    http_request_t* req = http_request_create();
    req->cc = cc;
    req->statusline = xstrdup("Request-URI Too Long");
    refuse(req, 414, "Request-URI too long.");
    http_request_free(req);
}

}  // namespace

// Waits for input, reads one line and splits it into a new request, which the caller frees with
// http_request_free. http_read_headers comes next and judges method and target; here they are only
// stored.
http_request_t* http_read_requestline(connectorchild_t* cc, int* timeout)
{
    if (timeout != nullptr)
        *timeout = 0;
    BUFF* fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return nullptr;
    // Without a connector, or with an idletimeout of zero or less, the wait is 60 seconds.
    int idle = cc->connector != nullptr && cc->connector->idletimeout > 0 ? cc->connector->idletimeout : 60;
    vbuf_t line;
    vbuf_init0(&line);
    int r = wait_for_input(cc->FD, fb, idle);
    deadline_t deadline;
    // The deadline counts tenths of a second and starts only after the wait, so an idle client
    // still has the full time for its line: idle = 30 gives 300 tenths, again 30 seconds.
    deadline_init(idle * 10, &deadline);
    if (r == 1)
        r = http_read_line(fb, &line, HTTP_MAX_REQUESTLINE, &deadline);
    if (r == HTTP_READ_TOOLARGE) {
        CCLOG(cc, LOG_WARNING, "request line longer than %d bytes\n", HTTP_MAX_REQUESTLINE);
        // Done while fb is still held, since the rest of the request has to be read from it.
        answer_uri_too_long(cc, fb, &deadline);
    }
    fd_fb_release(cc->FD, fb);
    http_request_t* req = nullptr;
    if (r == HTTP_READ_TOOLARGE) {
        /* Answered; the connection closes. */
    } else if (r < 0) {
        CCLOG(cc, LOG_DEBUG, "read line failed\n");
        // -1 can come from the idle wait or from the line read, and either counts as a time-out.
        // Other failures leave *timeout at 0, which read_and_serve turns into -2 instead of -1.
        if (timeout != nullptr && r == -1)
            *timeout = 1;
    } else if (r == 0) {
        CCLOG(cc, LOG_DEBUG, "read line timed out\n");
    } else {
        req = http_request_create();
        req->cc = cc;
        std::string_view rest(vbuf_tostring(&line), static_cast<size_t>(vbuf_length(&line)));
        // The words are views into line and must be used before it is freed. "GET /bin/send?a=1
        // HTTP/1.1" gives "GET", "/bin/send?a=1" and "HTTP/1.1"; missing words are empty and
        // anything after the third is ignored.
        std::string_view words[3];
        for (auto& word : words) {
            rest = trim(rest);
            size_t end = 0;
            while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end])))
                end++;
            word = rest.substr(0, end);
            rest = rest.substr(end);
        }
        // Everything but HTTP/1.1, a missing version included, is handled as 1.0, so its reply is
        // not chunked and the connection closes after it.
        req->protocol = equals_nocase(words[2], "HTTP/1.1") ? 11 : 10;
        set_target(req, words[1]);
        // Method names are compared with case, so "get" is not GET. Any name but these three is
        // kept as text, which http_err_notimplemented quotes in its answer.
        if (words[0] == "GET")
            req->nmethod = HTTP_METHOD_GET;
        else if (words[0] == "POST")
            req->nmethod = HTTP_METHOD_POST;
        else if (words[0] == "HEAD")
            req->nmethod = HTTP_METHOD_HEAD;
        else
            req->method = copy(words[0]);
    }
    vbuf_freeptr(&line);
    return req;
}

// Expects a request from http_read_requestline. It reads the whole head, copies the fields into
// the request, and only then checks them, so the checks do not depend on the order in which the
// client sent its fields.
int http_read_headers(http_request_t* req, const deadline_t* deadline)
{
    BUFF* fb = fd_fb_get(req->cc->FD);
    if (fb == nullptr)
        return -1;
    http_framing_t framing;
    int r = http_read_head(fb, &req->headers, &framing, deadline);
    // Released before any answer, because http_send_response gets the buffer itself.
    fd_fb_release(req->cc->FD, fb);
    if (r == HTTP_READ_TOOLARGE)
        return refuse(req, HTTP_STATUS_400_BADREQUEST, "Bad request.<br>Header block too large.");
    if (r < 0)
        return -1;
    for (int i = 0; i < pbuf_size(req->headers); i++)
        parse_request_header(req, static_cast<const rfc822_headerfield_t*>(pbuf_getat(req->headers, i)));
    /* After any refusal below the body stays unread, so the connection
     * cannot carry another request. */
    int keep = req->forceclose;
    req->forceclose = 1;
    // The method is checked first, so an unknown method with a bad URI is answered with 501. The
    // comma expression sends the answer and returns -1 whatever the sending gave.
    if (req->nmethod == HTTP_METHOD_UNKNOWN)
        return http_err_notimplemented(req), -1;
    // The length test also guards the look at the first character.
    if (vbuf_length(&req->url) == 0 || vbuf_tostring(&req->url)[0] != '/')
        return http_err_badrequest(req, "Invalid URI."), -1;
    // Host is demanded only for HTTP/1.1; a 1.0 request passes without it.
    if (req->protocol == 11 && vbuf_length(&req->host) == 0)
        return http_err_badrequest(req, "HTTP/1.1 without hostname."), -1;
    // Checked before chunked and length are used, since neither can be relied on when the framing
    // is bad. The exact reason goes to the log, while the client gets a general text.
    if (framing.bad != nullptr) {
        CCLOG(req->cc, LOG_INFO, "request refused: %s\n", framing.bad);
        const char* why =
            framing.bad_field ? "Bad request.<br>Invalid header field." : "Bad request.<br>Invalid body length.";
        return refuse(req, HTTP_STATUS_400_BADREQUEST, why);
    }
    // A chunked body announces no total, so its size limit is applied during reading, where
    // http_readbody answers HTTP_READ_TOOLARGE with 413.
    if (framing.chunked)
        req->transferencoding = HTTP_ENCODING_CHUNKED;
    if (req->transferencoding != HTTP_ENCODING_CHUNKED) {
        // Compared before the cast to int below, so that only lengths up to max_body are ever
        // narrowed.
        if (framing.length > http_tunables.max_body)
            return refuse(req, HTTP_STATUS_413_PAYLOADTOOLARGE, "Request body too large.");
        req->contentlength = static_cast<int>(framing.length);
    }
    // All refusals are behind us, so the value set by the client's Connection field applies again.
    req->forceclose = keep;
    return 0;
}

// Runs after http_read_headers, which has settled transferencoding and contentlength. On success
// data holds the body and contentlength its size.
int http_readbody(http_request_t* req, const deadline_t* deadline, IoData* FD)
{
    vbuf_init(req->data);
    // With a length of 0 the connection is not touched, so nothing of a following request is
    // consumed.
    if (req->transferencoding != HTTP_ENCODING_CHUNKED && req->contentlength == 0)
        return 0;
    BUFF* fb = fd_fb_get(FD);
    // Stands if there is no buffer to read from; that case then falls through to the cut-short
    // answer below.
    int r = -2;
    if (fb != nullptr) {
        r = req->transferencoding == HTTP_ENCODING_CHUNKED ? http_read_chunked(fb, req->data, deadline)
                                                           : http_read_exact(fb, req->data, req->contentlength,
                                                                             deadline);
        fd_fb_release(FD, fb);
    }
    if (r == HTTP_READ_TOOLARGE)
        return refuse(req, HTTP_STATUS_413_PAYLOADTOOLARGE, "Request body too large.");
    if (r == HTTP_READ_BADFRAMING)
        return refuse(req, HTTP_STATUS_400_BADREQUEST, "Bad request.<br>Invalid chunked coding.");
    /* A body cut short by the deadline or by the client's close is never
     * acted on: what arrived may end anywhere, a number cut in two
     * included. */
    /* A short read says -1 whether the deadline or the client's close
     * ended it: the deadline tells them apart. */
    if (r == -1 && deadline_remains(deadline, nullptr) != 0) {
        CCLOG(req->cc, LOG_INFO, "request body not whole within its deadline: %d bytes\n", vbuf_length(req->data));
        return refuse(req, HTTP_STATUS_408_REQUESTTIMEOUT, "Request body not complete in time.");
    }
    // What remains here is a -1 with time still left, meaning the client closed early, and the -2
    // of a missing buffer.
    if (r < 0) {
        CCLOG(req->cc, LOG_INFO, "request body cut short: %d bytes\n", vbuf_length(req->data));
        return refuse(req, HTTP_STATUS_400_BADREQUEST, "Bad request.<br>Request body cut short.");
    }
    // For a chunked body this is the first time the size is known; for a body of stated length it
    // repeats that length.
    req->contentlength = r;
    // The level is tested first so that the masked copy is built only when it will be logged.
    if (connectorchild_logcheck(req->cc, LOG_DEBUG2)) {
        vbuf_t shown;
        vbuf_init0(&shown);
        http_append_masked(&shown, vbuf_tostring(req->data), vbuf_length(req->data));
        CCLOG(req->cc, LOG_DEBUG2, "read %d bytes: %s\n", r, vbuf_tostring(&shown));
        vbuf_freeptr(&shown);
    }
    /* A GET has no use for a body; it is read only so that it is not taken
     * for the next request. */
    if (req->nmethod == HTTP_METHOD_GET) {
        vbuf_init(req->data);
        req->contentlength = 0;
    }
    return 0;
}

// Writes the head alone. A caller that sends a body afterwards must frame it by the
// transferencoding that build_head left in the request.
int http_basic_header_fb(http_request_t* req, BUFF* fb)
{
    vbuf_t out;
    vbuf_init3(&out, 4096, 4096);
    build_head(req, &out);
    int rc = write_fb(fb, &out);
    vbuf_freeptr(&out);
    return rc;
}

int http_send_response_fb(http_request_t* req, BUFF* fb)
{
    // Logged before build_head, so the dump shows a SOAP text as it was before its conversion to
    // UTF-8.
    http_pdudump(req->cc, req, 0, 1);
    vbuf_t out;
    vbuf_init3(&out, 4096, 4096);
    build_head(req, &out);
    // Taken after build_head, because the SOAP conversion can lengthen the text.
    int len = vbuf_length(&req->statustext);
    // A HEAD reply keeps the framing fields in its head but sends no body; a 204 has neither.
    if (req->status != HTTP_STATUS_204_NOCONTENT && req->nmethod != HTTP_METHOD_HEAD) {
        if (req->transferencoding == HTTP_ENCODING_CHUNKED) {
            // A text of 26 bytes goes out as "1a", its bytes as one chunk, then the closing "0".
            // An empty text must skip the chunk, since a size of 0 already means the end of the
            // body.
            if (len > 0) {
                char size[16];
                std::snprintf(size, sizeof size, "%x\r\n", static_cast<unsigned>(len));
                vbuf_append(&out, size);
                vbuf_appendbuf(&out, &req->statustext);
                vbuf_append(&out, "\r\n");
            }
            vbuf_append(&out, "0\r\n\r\n");
        } else {
            vbuf_appendbuf(&out, &req->statustext);
        }
    }
    int rc = write_fb(fb, &out);
    vbuf_freeptr(&out);
    return rc;
}

int http_send_response(http_request_t* req)
{
    BUFF* fb = fd_fb_get(req->cc->FD);
    // -2 means there was no buffer to write to, while -1 comes from a failed write.
    if (fb == nullptr)
        return -2;
    int rc = http_send_response_fb(req, fb);
    fd_fb_release(req->cc->FD, fb);
    return rc;
}

// Returns the result of sending and leaves forceclose alone; http_read_headers sets it beforehand
// so that the answer closes the connection.
int http_err_notimplemented(http_request_t* req)
{
    req->status = HTTP_STATUS_501_NOTIMPLEMENTED;
    vbuf_append(&req->statustext, "<html><body>Method ");
    vbuf_append(&req->statustext, req->method != nullptr ? req->method : "");
    vbuf_append(&req->statustext, " not implemented.</body></html>\r\n");
    return http_send_response(req);
}

// Unlike refuse, this neither sets forceclose nor returns a fixed -1, so closing is up to the
// caller. msg goes into the page as HTML, which lets it carry markup.
int http_err_badrequest(http_request_t* req, const char* msg)
{
    req->status = HTTP_STATUS_400_BADREQUEST;
    vbuf_append(&req->statustext, "<html><body>Bad request.<br>");
    vbuf_append(&req->statustext, msg);
    vbuf_append(&req->statustext, "</body></html>\r\n");
    return http_send_response(req);
}

void http_pdudump(connectorchild_t* cc, http_request_t* req, int incoming, int isreply)
{
    // A where of 0 also covers a missing cc or connector, so the code after this return may use
    // cc->connector freely.
    int where = cc != nullptr && cc->connector != nullptr ? connector_logpdu(cc) : 0;
    if (where == 0)
        return;
    vbuf_t op, statuspart, details;
    // The three buffers are set up together and freed together at the end; a return added in
    // between would have to free them as well.
    for (vbuf_t* b : {&op, &statuspart, &details})
        vbuf_init0(b);
    const vbuf_t* body;
    if (isreply) {
        vbuf_append(&statuspart, "status:");
        vbuf_appendint(&statuspart, req->status);
        vbuf_append(&statuspart, " ");
        body = &req->statustext;
    } else {
        http_request_append_method(req, &op);
        vbuf_append(&details, "PATH:");
        http_append_masked(&details, vbuf_tostring(&req->url), vbuf_length(&req->url));
        body = req->data;
    }
    if (vbuf_length(req->request_headers) > 0) {
        if (vbuf_length(&details) > 0)
            vbuf_append(&details, " ");
        vbuf_append(&details, "HEADERS:");
        http_append_masked(&details, vbuf_tostring(req->request_headers), vbuf_length(req->request_headers));
    }
    if (req->status != HTTP_STATUS_204_NOCONTENT && vbuf_length(body) > 0) {
        if (vbuf_length(&details) > 0)
            vbuf_append(&details, " ");
        vbuf_append(&details, "DATA:");
        // Bodies on HTTP connectors are logged as masked text, those of other protocols as hex.
        if (cc->connector->protocol == PROTOCOL_HTTP)
            http_append_masked(&details, vbuf_tostring(body), vbuf_length(body));
        else
            vbuf_appendhex2(&details, vbuf_tostring(body), vbuf_length(body));
    }
    // where is a set of bits, so one message can go to both the file and the database. A reply
    // with status 200 and body "ok" ends its line with "Write status:200 DATA:ok".
    if (where & LOGPDU_FILE)
        xlog_cb3(nullptr, cc, cc->connector->name, cc->connector->rotate_params, LOGFACILITY_PDU | LOG_INFO,
                 "%s %s%s%s %s%s\n", cc->nameno, incoming ? "Read" : "Write", isreply ? "" : " op:",
                 vbuf_notnull(&op), vbuf_notnull(&statuspart), vbuf_notnull(&details));
    // The status goes over as a number of its own, so statuspart is not passed.
    if (where & LOGPDU_DB)
        connector_logpdu_db(cc, incoming, -1, req->status, vbuf_notnull(&op), vbuf_notnull(&details));
    for (vbuf_t* b : {&op, &statuspart, &details})
        vbuf_freeptr(b);
}

