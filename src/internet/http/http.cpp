/*
 * Builds HTTP requests, sends them, reads the replies and writes both to the logs with credentials
 * masked. A caller creates a request, fills in URL, credentials and extra headers, then
 * http_send_request joins these pieces into one buffer and writes it. http_read_reqresponse reads
 * the status line, the header block and the body in that order, since each step decides how the
 * next is read. The response's status doubles as the error channel: a negative value means that
 * reading failed. Create and free functions come in pairs, and a response only borrows its cookie
 * jar.
 */
#include "internet/http/http.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/encode.h"
#include "base/log.h"
#include "base/mem.h"
#include "connector/cclog.h"
#include "connector/ccsession.h"
#include "connector/connectorpause.h"
#include "connector/connectorthreads.h"
#include "internet/http/httpread.h"
#include "internet/mime/rfc822.h"
#include "model/xlpkeys.h"

http_tunables_t http_tunables = {65536, 16 * 1024 * 1024};

namespace {

// line is the complete header line with its CRLF. When chunked_when_kept is false,
// http_add_contenttype turns the caller's encoding off for that type.
struct contenttype_row_t {
    const char* line;
    bool chunked_when_kept;
};

constexpr const char* kMmsMessage = "Content-Type: application/vnd.wap.mms-message\r\n";

// Indexed directly by the content type constant, so the order of the rows must follow those
// constants. The repeated lines are rows of different types and cannot be merged without shifting
// the ones after them.
constexpr contenttype_row_t kContentTypes[] = {
    {"Content-Type: text/html\r\n", true},
    {"Content-Type: text/plain\r\n", true},
    {"Content-Type: application/vnd.wap.multipart.mixed\r\n", false},
    {kMmsMessage, false},
    {"Content-Type: application/vnd.wap.multipart.mixed\r\n", false},
    {"Content-Type: text/xml\r\n", false},
    {"Content-Type: application/xml\r\n", false},
    {"Content-Type: application/x-www-form-urlencoded\r\n", true},
    {"Content-Type: text/xml; charset=UTF-8\r\n", false},
    {"Content-Type: application/json; charset=UTF-8\r\n", true},
    {"Content-Type: text/xml; charset=UTF-8\r\n", false},
    {kMmsMessage, false},
};

struct status_row_t {
    int code;
    const char* text;
};

constexpr status_row_t kStatusTexts[] = {
    {200, "200 OK"},           {202, "202 Accepted"},           {204, "204 No Content"},
    {400, "400 Bad request"},  {401, "401 Unauthorized"},       {402, "402 Payment required"},
    {403, "403 Forbidden"},    {404, "404 Not found"},          {408, "408 Request timeout"},
    {413, "413 Payload too large"},
    {501, "501 Method not implemented"},
};

// Clears the pointer as well, so the field does not keep a dangling address.
void free_text(char** text)
{
    zek_free(*text);
    *text = nullptr;
}

/* Fields the layer writes itself; a submitter's header may not repeat or
 * contradict them. */
constexpr const char* kOwnFields[] = {"Host",       "Content-Length", "Content-Type", "Transfer-Encoding",
                                      "Connection", "Authorization",  "Cookie"};

/* "" when line is an acceptable extra header line, else why not. */
const char* refuse_header_line(std::string_view line)
{
    // Checks one line whose line ending is already stripped. npos stands for an unusable field
    // name; whether the line has a colon at all only decides which reason is reported.
    size_t colon = http_field_name_end(line);
    if (colon == std::string_view::npos)
        return line.find(':') == std::string_view::npos ? "not a header field" : "bad field name";
    std::string_view name = line.substr(0, colon);
    // A CR, LF or NUL inside the value would let one submitted line end early or turn into several
    // on the wire, so the whole line is refused.
    for (unsigned char ch : line.substr(colon + 1))
        if (ch == '\r' || ch == '\n' || ch == '\0')
            return "control byte in value";
    // Lengths are compared first, as name is not NUL-terminated and a mere prefix must not match:
    // "Hostess" passes while "HOST" is refused.
    for (const char* own : kOwnFields)
        if (name.size() == std::strlen(own) && strncasecmp(name.data(), own, name.size()) == 0)
            return "field written by the gateway";
    return "";
}

// Splits the text at LF and judges each line by itself, so one bad line does not discard the
// others. From "X-A: 1\r\nHost: b\n" the first line is kept and the second dropped.
void add_header_lines(http_request_t* req, const char* value, int len)
{
    std::string_view rest(value, static_cast<size_t>(len));
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        // With no LF left, end is npos and substr takes the whole remainder; the next statement
        // then empties rest, which ends the loop.
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        const char* why = refuse_header_line(line);
        if (*why != '\0') {
            // Logs the reason only, not the submitted text.
            CCLOG(req->cc, LOG_WARNING, "dropping extra header line (%s)\n", why);
            continue;
        }
        // The stripped ending is replaced by CRLF, so request_headers stays a run of complete
        // lines that http_send_request can insert unchanged.
        vbuf_append2(req->request_headers, line.data(), static_cast<int>(line.size()));
        vbuf_append(req->request_headers, "\r\n");
    }
}

// Applies one header field to the response. contentlength starts at -1 for no length given, and -2
// marks one that could not be parsed, which read_response_body turns into a framing error.
void parse_response_header(connectorchild_t* cc, http_response_t* res, const rfc822_headerfield_t* f,
                           long* contentlength)
{
    const char* value = f->value != nullptr ? f->value : "";
    if (rfc822_headerfield_cmp(f, "Content-Length")) {
        if (!http_parse_length(value, contentlength))
            *contentlength = -2;
    } else if (rfc822_headerfield_cmp(f, "Connection")) {
        if (std::strcmp(value, "close") == 0) {
            res->forceclose = 1;
            CCLOG(cc, LOG_DEBUG, "close\n");
        }
    } else if (rfc822_headerfield_cmp(f, "Transfer-Encoding")) {
        if (strcasecmp(value, "chunked") == 0)
            res->encoding = HTTP_ENCODING_CHUNKED;
    } else if (rfc822_headerfield_cmp(f, "WWW-authenticate")) {
        CCLOG(cc, LOG_INFO, "ignored authentication request: %s\n", value);
    } else if (rfc822_headerfield_cmp(f, "Set-Cookie") || rfc822_headerfield_cmp(f, "Set-Cookie2")) {
        // Without a connector the jar still takes the cookie, with an empty host and the path "/".
        const connector_t* c = cc != nullptr ? cc->connector : nullptr;
        cookieparse(res->jar, value, c != nullptr ? c->urlhost : "", c != nullptr ? c->url : "/");
    } else {
        CCLOG(cc, LOG_DEBUG2, "ignoring %s: %s\n", f->key, value);
    }
}

/* The status line: 1 when one was read (status set), 0 without a blank. */
bool http_parse_statusline(http_response_t* res, const char* line)
{
    const char* code;
    // Both prefixes are eight characters long, so line[7] is the minor version digit: "HTTP/1.1
    // 200 OK" gives protocol 11 and the code is read from position 8.
    if (std::strncmp(line, "HTTP/1.0", 8) == 0 || std::strncmp(line, "HTTP/1.1", 8) == 0) {
        res->protocol = line[7] == '1' ? 11 : 10;
        code = line + 8;
    } else {
        // Any other first word is accepted if a blank follows it: "ICY 200 OK" gives status 200,
        // and protocol keeps the 10 set by http_response_create.
        code = std::strchr(line, ' ');
        if (code == nullptr)
            return false;
    }
    while (*code == ' ' || *code == '\t')
        code++;
    long n = 0;
    // Stopping after nine digits keeps the value at 999999999 or less, which fits an int. Without
    // any digit the status becomes 0.
    for (int digits = 0; std::isdigit(static_cast<unsigned char>(*code)) && digits < 9; digits++, code++)
        n = n * 10 + (*code - '0');
    res->status = static_cast<int>(n);
    return true;
}

void read_response_body(connectorchild_t* cc, http_response_t* res, BUFF* fb, const deadline_t* deadline,
                        long contentlength)
{
    // The order of the cases is the rule. A bad length fails first, then come the replies without
    // a body, then chunked framing, which takes precedence over a length. After that a positive
    // length is read exactly, and an HTTP/1.1 reply with neither is read until the peer closes.
    int rc = 0;
    if (contentlength == -2)
        rc = HTTP_READ_BADFRAMING;
    else if (res->status / 100 == 1 || res->status == HTTP_STATUS_204_NOCONTENT || res->status == 304 ||
             contentlength == 0)
        return; /* an interim reply, 204 and 304 never have a body */
    else if (res->encoding == HTTP_ENCODING_CHUNKED && (contentlength > 0 || res->protocol == 11))
        rc = http_read_chunked(fb, res->data, deadline);
    else if (contentlength > 0)
        rc = http_read_exact(fb, res->data, contentlength, deadline);
    else if (res->protocol == 11)
        rc = http_read_to_close(fb, res->data, deadline);
    else
        return;
    // The read error overwrites the received status, so a 200 whose body broke off is not mistaken
    // for a success.
    if (rc < 0) {
        CCLOG(cc, LOG_WARNING, "response body unreadable (%d)\n", rc);
        res->status = rc;
    }
}

}  // namespace

// Fields not set here rely on the zero fill: the text pointers start as NULL, which
// http_request_free and the tests for an unset field count on.
http_request_t* http_request_create(void)
{
    auto* req = static_cast<http_request_t*>(zek_calloc(1, sizeof(http_request_t)));
    req->charset = -1;
    req->protocol = 11;
    req->request_contenttype = HTTP_CONTENTTYPE_NONE;
    req->data = vbuf_create(1024, 1024);
    req->request_headers = vbuf_create(1024, 1024);
    vbuf_init0(&req->host);
    vbuf_init0(&req->statustext);
    vbuf_init0(&req->url);
    // The list gets the destructor of its elements, so freeing response_parts also frees the parts
    // in it.
    req->response_parts = pbuf_create(4, 4, http_response_part_free);
    return req;
}

// The request owns all it points to here, including the cookie jar and the text fields. Strings
// assigned to those fields must therefore be allocated so that zek_free can release them.
void http_request_free(http_request_t* req)
{
    if (req == nullptr)
        return;
    cookiejar_free(req->jar);
    for (char** text : {&req->authpassword, &req->authusername, &req->method, &req->remote_host, &req->remote_port,
                        &req->soapaction, &req->statusline, &req->username})
        free_text(text);
    pbuf_free(req->response_parts);
    pbuf_free(req->headers);
    vbuf_destroy(req->auth);
    vbuf_destroy(req->data);
    vbuf_destroy(req->request_headers);
    vbuf_freeptr(&req->host);
    vbuf_freeptr(&req->statustext);
    vbuf_freeptr(&req->url);
    zek_free(req);
}

// Status -1 means that no status has been read yet; it stays if http_parse_statusline finds no
// code to read. Protocol 10 is the assumption until a status line says otherwise.
http_response_t* http_response_create(void)
{
    auto* res = static_cast<http_response_t*>(zek_calloc(1, sizeof(http_response_t)));
    res->protocol = 10;
    res->status = -1;
    res->data = vbuf_create(1024, 1024);
    for (vbuf_t* b : {&res->id, &res->hlrstatus, &res->imsi, &res->mcc, &res->mnc, &res->msc})
        vbuf_init0(b);
    return res;
}

// The jar is deliberately not freed: http_read_reqresponse stored the caller's pointer in it, and
// the caller goes on using it.
void http_response_destroy(http_response_t* res)
{
    if (res == nullptr)
        return;
    vbuf_destroy(res->data);
    pbuf_free(res->headers);
    for (vbuf_t* b : {&res->id, &res->hlrstatus, &res->imsi, &res->mcc, &res->mnc, &res->msc})
        vbuf_freeptr(b);
    zek_free(res);
}

http_response_part_t* http_response_part_create(void)
{
    auto* part = static_cast<http_response_part_t*>(zek_calloc(1, sizeof(http_response_part_t)));
    vbuf_init0(&part->id);
    vbuf_init0(&part->text);
    return part;
}

// Takes void* so that it can serve as the element destructor of response_parts.
void http_response_part_free(void* element)
{
    auto* part = static_cast<http_response_part_t*>(element);
    if (part == nullptr)
        return;
    vbuf_freeptr(&part->id);
    vbuf_freeptr(&part->text);
    zek_free(part);
}

// HTTP_CONTENTTYPE_NONE writes no line at all, while a value outside the table falls back to the
// HTML row. encoding may be NULL, as in http_send_request, and is only ever switched off here,
// never on.
void http_add_contenttype(vbuf_t* buf, int type, int* encoding)
{
    if (type == HTTP_CONTENTTYPE_NONE)
        return;
    bool known = type >= 0 && type < static_cast<int>(std::size(kContentTypes));
    const contenttype_row_t& row = kContentTypes[known ? type : HTTP_CONTENTTYPE_HTML];
    vbuf_append(buf, row.line);
    if (encoding != nullptr && !row.chunked_when_kept)
        *encoding = HTTP_ENCODING_NONE;
}

void http_append_statusline(const http_request_t* req, vbuf_t* buf)
{
    // A status line text set on the request wins over the table. It holds the words only, as the
    // number is written in front of it.
    if (req->statusline != nullptr) {
        vbuf_appendint0(buf, req->status, 3);
        vbuf_append(buf, " ");
        vbuf_append(buf, req->statusline);
        return;
    }
    for (const status_row_t& row : kStatusTexts)
        if (row.code == req->status) {
            vbuf_append(buf, row.text);
            return;
        }
    // A code missing from the table still yields a well-formed line: 418 becomes "418 Unknown".
    vbuf_appendint0(buf, req->status, 3);
    vbuf_append(buf, " Unknown");
}

void http_request_append_method(const http_request_t* req, vbuf_t* buf)
{
    // Anything other than POST and HEAD is sent as GET.
    vbuf_append(buf, req->nmethod == HTTP_METHOD_POST ? "POST" : req->nmethod == HTTP_METHOD_HEAD ? "HEAD" : "GET");
}

// An explicit URL wins, and the connector's host and path serve as the default. Both branches
// append, so host and url should be empty beforehand, or the old and new values would run
// together.
void http_request_set_url(http_request_t* req, const url_t* url, const connector_t* connector)
{
    if (url != nullptr) {
        vbuf_appendbuf(&req->host, &url->host);
        vbuf_appendbuf(&req->url, &url->path);
        return;
    }
    if (connector == nullptr)
        return;
    vbuf_append(&req->host, connector->urlhost);
    vbuf_append(&req->url, connector->url);
}

void http_request_set_auth(http_request_t* req, const connector_t* connector, const url_t* url)
{
    // With connectors that do not use this kind of authorisation, req->auth is left as it was.
    if (connector != nullptr && connector_uses_xauth(connector))
        http_genauth_basic(req, connector, url);
}

void http_genauth_basic(http_request_t* req, const connector_t* connector, const url_t* url)
{
    const char* user = nullptr;
    const char* password = nullptr;
    /* A URL other than the connector's own names a host its submitter
     * picked: it gets only the credentials written in it. */
    if (url != nullptr && connector != nullptr && url != connector->full_url) {
        // Without a user name in the URL both pointers stay NULL and no header is written. The
        // connector's own credentials are not used as a substitute, as that would send them to a
        // foreign host.
        if (vbuf_length(&url->username) > 0) {
            user = vbuf_tostring(&url->username);
            password = vbuf_notnull(&url->password);
        }
    } else if (url != nullptr && vbuf_length(&url->username) > 0) {
        // From here the URL is the connector's own or absent. User and password are taken from one
        // source together, in the order URL, authusername field, connector options.
        user = vbuf_tostring(&url->username);
        password = vbuf_notnull(&url->password);
    } else if (connector != nullptr && connector->authusername != nullptr && *connector->authusername) {
        user = connector->authusername;
        password = connector->authpassword != nullptr ? connector->authpassword : "";
    } else if (connector != nullptr) {
        user = connector_option_get(connector, XLP_KEY_USERNAME);
        password = connector_option_get(connector, XLP_KEY_PASSWORD);
    }
    // The old header is discarded first, so repeated calls do not pile up several Authorization
    // lines. The new buffer stays empty when no credentials were found.
    vbuf_destroy(req->auth);
    req->auth = vbuf_create(256, 256);
    http_addauth_basic(req->auth, user, password);
}

// Needs both parts: if either is NULL nothing is appended, whereas an empty password is valid and
// is encoded as "user:".
void http_addauth_basic(vbuf_t* buf, const char* username, const char* password)
{
    if (username == nullptr || password == nullptr)
        return;
    vbuf_t plain, coded;
    vbuf_init0(&plain);
    vbuf_init0(&coded);
    vbuf_append(&plain, username);
    vbuf_append(&plain, ":");
    vbuf_append(&plain, password);
    // The length is passed along with the text, and the result goes into a separate buffer so that
    // line breaks can be filtered out below.
    xsto64(vbuf_tostring(&plain), vbuf_length(&plain), &coded);
    vbuf_append(buf, "Authorization: Basic ");
    /* One line whatever its length: the encoder breaks lines for mail. */
    for (const char* p = vbuf_tostring(&coded); *p != '\0'; p++)
        if (*p != '\r' && *p != '\n')
            vbuf_appendbyte(buf, *p);
    // buf now holds a complete header line, which http_send_request copies without adding
    // anything.
    vbuf_append(buf, "\r\n");
    vbuf_freeptr(&plain);
    vbuf_freeptr(&coded);
}

void http_request_add_qe_headers(http_request_t* req, QE* qe)
{
    if (req == nullptr || qe == nullptr)
        return;
    // The lambda captures nothing, so the request travels through arg. Each option under the key
    // may hold several lines, and empty ones are skipped.
    qe_foreach_keyed_option(
        qe, XLP_KEY_HTTP_HEADERS,
        [](xlp_option_t* option, void* arg) {
            int len = 0;
            const char* value = xlp_option_get2(option, &len);
            if (value != nullptr && len > 0)
                add_header_lines(static_cast<http_request_t*>(arg), value, len);
        },
        req);
}

// Assembles the whole request in memory so that it leaves in one write call. Returns -1 without a
// connection, else the result of that write.
int http_send_request(http_request_t* req, IoData* FD, int forceclose, cookiejar_t* jar)
{
    if (FD == nullptr)
        return -1;
    vbuf_t out;
    vbuf_init3(&out, 4096, 4096);
    http_request_append_method(req, &out);
    vbuf_append(&out, " ");
    vbuf_appendbuf(&out, &req->url);
    vbuf_append(&out, req->protocol == 10 ? " HTTP/1.0\r\nHost: " : " HTTP/1.1\r\nHost: ");
    vbuf_appendbuf(&out, &req->host);
    vbuf_append(&out, "\r\n");
    if (req->auth != nullptr)
        vbuf_appendbuf(&out, req->auth);
    vbuf_appendbuf(&out, req->request_headers);
    if (vbuf_length(req->data) > 0) {
        vbuf_append(&out, "Content-Length: ");
        vbuf_appendint(&out, vbuf_length(req->data));
        vbuf_append(&out, "\r\n");
    }
    // The encoding argument is NULL because the request body is sent as it is, after its
    // Content-Length.
    http_add_contenttype(&out, req->request_contenttype, nullptr);
    // HTTP/1.0 closes after the reply by default, so the header is only needed for the later
    // protocol.
    if (forceclose && req->protocol != 10)
        vbuf_append(&out, "Connection: close\r\n");
    cookie_appendformatted(jar, req, &out);
    vbuf_append(&out, "\r\n");
    // Marks the end of the header block including its blank line. The debug log below is cut off
    // here, so the body does not appear in it.
    int head = vbuf_length(&out);
    vbuf_appendbuf(&out, req->data);
    // The level is checked first to spare the masked copy when it would not be logged.
    if (connectorchild_logcheck(req->cc, LOG_DEBUG)) {
        vbuf_t shown;
        vbuf_init0(&shown);
        http_append_masked(&shown, vbuf_tostring(&out), head);
        CCLOG(req->cc, LOG_DEBUG, "request %s\n", vbuf_tostring(&shown));
        vbuf_freeptr(&shown);
    }
    // out itself is sent, not the masked text, which exists for the log alone.
    int rc = fd_write_vbuf(FD, &out);
    vbuf_freeptr(&out);
    return rc;
}

// Returns a response object on every path; the caller must check for a negative status and destroy
// the object.
http_response_t* http_read_reqresponse(connectorchild_t* cc, IoData* FD, const deadline_t* deadline,
                                       cookiejar_t* jar)
{
    http_response_t* res = http_response_create();
    res->jar = jar;
    BUFF* fb = fd_fb_get(FD);
    if (fb == nullptr) {
        // Nothing was acquired yet, so returning directly leaves nothing to release.
        res->status = -2;
        return res;
    }
    vbuf_t line;
    vbuf_init0(&line);
    int r;
    // A result of 0 yields no status line, so reading goes on. The connector's refresh check runs
    // before each try, and the deadline is passed to each read.
    do {
        if (cc != nullptr)
            connector_checkrefresh(cc, 0);
        r = http_read_line(fb, &line, http_tunables.max_headerblock, deadline);
    } while (r == 0);
    if (r < 0) {
        res->status = r;
    } else if (http_parse_statusline(res, vbuf_tostring(&line))) {
        CCLOG(cc, LOG_DEBUG, "len=%d protocol=HTTP/%s status=%d\n", vbuf_length(&line),
              res->protocol == 11 ? "1.1" : "1.0", res->status);
        // An HTTP/1.0 connection is not reused, even if the peer sent no Connection header.
        if (res->protocol == 10)
            res->forceclose = 1;
        long contentlength = -1;
        int hr = http_read_header_block(fb, &res->headers, deadline);
        if (hr < 0) {
            res->status = hr;
        } else {
            // Every field is looked at before the body is read, because length and encoding can
            // come in either order.
            for (int i = 0; i < pbuf_size(res->headers); i++)
                parse_response_header(cc, res,
                                      static_cast<const rfc822_headerfield_t*>(pbuf_getat(res->headers, i)),
                                      &contentlength);
            // Called before the body is read, so a 200 counts here even when its body then fails.
            if (res->status == HTTP_STATUS_200_OK && cc != nullptr)
                connector_readok(cc);
            read_response_body(cc, res, fb, deadline, contentlength);
            if (vbuf_length(res->data) > 0)
                CCLOG(cc, LOG_DEBUG, "response=%.*s\n", vbuf_length(res->data), vbuf_tostring(res->data));
        }
    }
    vbuf_freeptr(&line);
    // Reached by all paths that got the buffer, failed reads included, so it is handed back once.
    fd_fb_release(FD, fb);
    return res;
}

// Has the same parameters and result as http_read_reqresponse, to which it passes everything on.
http_response_t* http_read_reqresponse_cc(connectorchild_t* cc, IoData* FD, const deadline_t* deadline,
                                          cookiejar_t* jar)
{
    return http_read_reqresponse(cc, FD, deadline, jar);
}

void http_logpdu_response(connectorchild_t* cc, const http_response_t* res)
{
    // Without a connector child there is no log target, so where is 0. Past the return, cc can be
    // used without further checks.
    int where = cc != nullptr ? connector_logpdu(cc) : 0;
    if (where == 0)
        return;
    vbuf_t status, data;
    vbuf_init0(&status);
    vbuf_init0(&data);
    vbuf_append(&status, "status:");
    vbuf_appendint(&status, res->status);
    if (vbuf_length(res->data) > 0) {
        vbuf_append(&data, "DATA:");
        // Replies of these two protocols are logged as text with passwords masked; for the others
        // the bytes are written in hexadecimal.
        protocol_t p = cc->connector->protocol;
        if (p == PROTOCOL_HTTP || p == PROTOCOL_DLL)
            http_append_masked(&data, vbuf_tostring(res->data), vbuf_length(res->data));
        else
            vbuf_appendhex2(&data, vbuf_tostring(res->data), vbuf_length(res->data));
    }
    // File and database are separate bits, so one reply can go to both. data may still be empty
    // here, hence vbuf_notnull.
    if (where & LOGPDU_FILE)
        xlog_cb3(nullptr, cc, cc->connector->name, cc->connector->rotate_params, LOGFACILITY_PDU | LOG_INFO,
                 "%s Read %s %s\n", cc->nameno, vbuf_tostring(&status), vbuf_notnull(&data));
    if (where & LOGPDU_DB)
        connector_logpdu_db(cc, 1, -1, res->status, "", vbuf_notnull(&data));
    vbuf_freeptr(&status);
    vbuf_freeptr(&data);
}

// Copies text while replacing secret values with four asterisks: "a=1&password=xy&b=2" becomes
// "a=1&password=****&b=2". The fixed mask also hides the length of the value. NULL text counts as
// empty.
void http_append_masked(vbuf_t* out, const char* text, int len)
{
    std::string_view s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
    size_t i = 0;
    while (i < s.size()) {
        // A name counts only at the start or after one of these separators, so that "password="
        // inside a longer word is not taken for the field. strchr also finds the terminating zero,
        // so a NUL byte counts as a separator too.
        bool at_start = i == 0 || std::strchr("&?\n\r \t{,\"", s[i - 1]) != nullptr;
        size_t value = std::string_view::npos;
        const char* stops = "";
        // The remaining length is tested before each comparison because the text need not be
        // NUL-terminated. For this header everything up to the line end is masked, scheme
        // included.
        if (at_start && s.size() - i >= 14 && strncasecmp(s.data() + i, "Authorization:", 14) == 0) {
            value = i + 14;
            stops = "\r\n";
        } else if (at_start && s.size() - i >= 9 && strncasecmp(s.data() + i, "password=", 9) == 0) {
            value = i + 9;
            stops = "&\r\n \t";
        } else if (at_start && s.size() - i >= 11 && strncasecmp(s.data() + i, "password\":", 10) == 0) {
            value = i + 10;
            stops = ",}\r\n";
        }
        // No name starts here, so one byte is copied and the search moves on by one.
        if (value == std::string_view::npos) {
            vbuf_appendbyte(out, s[i++]);
            continue;
        }
        vbuf_append2(out, s.data() + i, static_cast<int>(value - i));
        vbuf_append(out, "****");
        i = value;
        // Skips the value but not its stop character, which the main loop copies next and then
        // treats as a separator. A NUL byte stops the skipping too, and a value without a stop
        // runs to the end.
        while (i < s.size() && std::strchr(stops, s[i]) == nullptr)
            i++;
    }
}
