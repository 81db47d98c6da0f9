#include "internet/http/httpserverconn.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/charset.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/profiling.h"
#include "base/timeutil.h"
#include "connector/ccconn.h"
#include "connector/cclog.h"
#include "connector/connectorchild.h"
#include "connector/connectorflags.h"
#include "connector/connectorparse.h"
#include "connector/connectorsend.h"
#include "connector/connectorserve.h"
#include "connector/csm.h"
#include "internet/http/hlrlookup.h"
#include "internet/http/httpadmin.h"
#include "internet/http/httpclient.h"
#include "internet/http/httpplugin.h"
#include "internet/http/httpread.h"
#include "internet/http/httpsend.h"
#include "internet/http/httpserver.h"
#include "internet/http/parlay.h"

namespace {

/* The header and body deadlines of one request, in tenths of a second. */
constexpr int kHeaderTenths = 300;
constexpr int kBodyTenths = 50;

/* The gate's hold on a request: its header block must fit the buffer of
 * the connection. */
constexpr int kGateBudget = FB_BUFSIZE;

/* The answer to a request whose head frames no readable body, and to
 * one whose client ended its side before it was whole. */
constexpr const char* kBadFraming = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

/* A path split as "(/[^.?]*)(\.([^?]+))?(\?(.*))?". */
struct target_t {
    std::string_view path, ext, query;
    bool matched = false;
};

target_t split_target(std::string_view url)
{
    target_t t;
    if (url.empty() || url[0] != '/')
        return t;
    size_t end = url.find_first_of(".?");
    t.path = url.substr(0, end);
    t.matched = true;
    if (end == std::string_view::npos)
        return t;
    std::string_view rest = url.substr(end);
    if (rest[0] == '.') {
        size_t q = rest.find('?');
        std::string_view ext = rest.substr(1, q == std::string_view::npos ? std::string_view::npos : q - 1);
        if (ext.empty())
            return t;
        t.ext = ext;
        rest = q == std::string_view::npos ? std::string_view() : rest.substr(q);
    }
    if (!rest.empty() && rest[0] == '?')
        t.query = rest.substr(1);
    return t;
}

int wanted_type(std::string_view ext)
{
    if (ext == "json")
        return HTTP_CONTENTTYPE_JSON;
    if (ext == "xml")
        return HTTP_CONTENTTYPE_XML;
    return HTTP_CONTENTTYPE_NONE;
}

/* HEAD and unknown methods: 501 with a status line and no body. */
int not_implemented(http_request_t* req)
{
    req->forceclose = 1;
    req->status = HTTP_STATUS_501_NOTIMPLEMENTED;
    req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    return http_send_response(req) == 0 ? -1 : -2;
}

int act(http_request_t* req, http_handler_t handler)
{
    req->status = HTTP_STATUS_404_NOTFOUND;
    profiling_t watch;
    profiling_init(&watch);
    profiling_start(&watch);
    if (req->protocol != 10 && !(req->protocol == 11 && vbuf_length(&req->host) > 0))
        req->status = HTTP_STATUS_400_BADREQUEST;
    else
        handler(req);
    http_request_build_response(req);
    if (http_send_response(req) != 0)
        req->forceclose = 1;
    if (profiling_enabled) {
        vbuf_t op;
        vbuf_init0(&op);
        vbuf_append(&op, "incoming request to ");
        vbuf_appendbuf(&op, &req->url);
        vbuf_append(&op, " returning ");
        vbuf_appendint(&op, req->status);
        vbuf_append(&op, " on ");
        vbuf_append(&op, req->cc->nameno);
        profiling_complete(&watch, &op);
        vbuf_freeptr(&op);
    }
    profiling_release(&watch);
    return 0;
}

int read_and_serve(connectorthread_t* ct, http_handler_t handler)
{
    connectorchild_t* cc = ct->cc;
    int timeout = 0;
    http_request_t* req = http_read_requestline(cc, &timeout);
    /* A client that sends no request within the wait is closed: waiting
     * on would keep the instance from others. */
    if (req == nullptr)
        return timeout ? -1 : -2;
    req->ct = ct;
    req->request_contenttype = HTTP_CONTENTTYPE_TEXT;
    req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    int rc = 0;
    deadline_t deadline;
    deadline_init(kHeaderTenths, &deadline);
    if (http_read_headers(req, &deadline) != 0) {
        rc = -1;
    } else if (req->nmethod != HTTP_METHOD_GET && req->nmethod != HTTP_METHOD_POST) {
        rc = not_implemented(req);
    } else {
        deadline_init(kBodyTenths, &deadline);
        if (http_readbody(req, &deadline, cc->FD) != 0)
            rc = -1;
        else
            act(req, handler);
    }
    if (rc == 0 && (req->protocol == 10 || req->forceclose))
        rc = -1;
    if (rc == -1)
        cc_wakeup(cc, CSM_EVENT_UNBIND);
    http_request_free(req);
    return rc;
}

/* The line from at, read as the instance's line reader reads it
 * (http_next_line); false while it has not ended within max bytes
 * (*too_long set when it cannot end in time). */
bool line_at(std::string_view v, size_t at, size_t max, std::string* line, size_t* next, bool* too_long)
{
    size_t end = http_next_line(v, at, line);
    *too_long = line->size() > max;
    if (end == std::string_view::npos || *too_long)
        return false;
    *next = end;
    return true;
}

/* Whether a chunked body from *scan on is whole: 1 whole or framed
 * wrongly (the instance refuses it), 0 more to come; *scan moves to the
 * chunk-size line still to be read. The trailer is bounded like a header
 * block. */
int chunked_whole(std::string_view v, size_t* scan)
{
    std::string line;
    for (;;) {
        size_t at = *scan;
        size_t next = 0;
        bool too_long = false;
        if (!line_at(v, at, kHttpChunkLine, &line, &next, &too_long))
            return too_long ? 1 : 0;
        long size = 0;
        if (!http_parse_chunk_size(line.c_str(), &size))
            return 1;
        if (size == 0) {
            std::string_view trailer = v.substr(next);
            if (trailer.starts_with("\r\n") || trailer.starts_with("\n"))
                return 1;
            if (trailer.find("\n\r\n") != std::string_view::npos || trailer.find("\n\n") != std::string_view::npos)
                return 1;
            return trailer.size() > static_cast<size_t>(http_tunables.max_headerblock) ? 1 : 0;
        }
        size_t data_end = next + static_cast<size_t>(size);
        if (v.size() <= data_end)
            return 0;
        if (!line_at(v, data_end, kHttpChunkEnd, &line, &next, &too_long))
            return too_long ? 1 : 0;
        if (!line.empty())
            return 1;
        *scan = next;
    }
}

}  // namespace

int http_frame_rest(const char* bytes, size_t len, size_t* scan)
{
    std::string_view v(bytes, len);
    size_t body_at = 0;
    http_framing_t framing;
    if (http_scan_head(v, &body_at, &framing) != 1 || framing.bad != nullptr)
        return 1;
    /* A body beyond what any request may carry is the instance's to
     * refuse. */
    if (len - body_at > static_cast<size_t>(http_tunables.max_body) || framing.length > http_tunables.max_body)
        return 1;
    if (framing.chunked) {
        if (*scan < body_at)
            *scan = body_at;
        return chunked_whole(v, scan);
    }
    return len - body_at >= static_cast<size_t>(framing.length) ? 1 : 0;
}

int http_first_frame(const char* bytes, int len)
{
    std::string_view v(bytes, static_cast<size_t>(len));
    size_t body_at = 0;
    http_framing_t framing;
    if (http_scan_head(v, &body_at, &framing) == 0)
        return 0;
    if (framing.bad != nullptr || framing.chunked)
        return 1;
    if (body_at + static_cast<unsigned long long>(framing.length) > static_cast<unsigned long long>(kGateBudget))
        return 1;
    return v.size() - body_at >= static_cast<size_t>(framing.length) ? 1 : 0;
}

int http_check_head(connector_t*, const char* bytes, int len, vbuf_t* answer)
{
    size_t body_at = 0;
    http_framing_t framing;
    if (http_scan_head(std::string_view(bytes, static_cast<size_t>(len)), &body_at, &framing) != 1 ||
        framing.bad == nullptr)
        return 0;
    vbuf_append(answer, kBadFraming);
    return -len;
}

const gate_row_t http_gate_row = {
    kGateBudget,
    http_first_frame,
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
    nullptr,
    http_check_head,
    http_frame_rest,
    kBadFraming,
    nullptr,
};

void http_serve_with(connectorthread_t* ct, http_handler_t handler)
{
    connectorchild_t* cc = ct->cc;
    for (;;) {
        int dobreak = 0;
        int docontinue = 0;
        ct_update_for_incoming(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (docontinue) {
            /* The connector is held: its clients wait. */
            xpause(100);
            continue;
        }
        if (read_and_serve(ct, handler) < 0)
            break;
        ZEK_RELAXED_STORE(cc->lastop, xgetsecs2(nullptr));
        if (connector_getflags(cc->connector, CONNECTOR_FLAGWORD_FORCECLOSE) & CONNECTOR_FLAGBIT_FORCECLOSE)
            break;
        /* A refusal that ends the session (a guessing address), or a
         * kept-alive client whose next request waits at the gate: either
         * way the instance is free for others. */
        if ((cc_getflags(cc) & CC_FLAG_KICK) != 0 || cc_return_to_gate(cc) == 1)
            break;
    }
    CCLOG(cc, LOG_DEBUG, "%s closed\n", cc->nameno);
}

void http_server(connectorthread_t* ct) { http_serve_with(ct, http_process_request); }

int http_read_request_and_process(connectorthread_t* ct, deadline_t*) { return read_and_serve(ct, http_process_request); }

int http_action(http_request_t* req) { return act(req, http_process_request); }

void http_process_request(http_request_t* req)
{
    connectorchild_t* cc = req->cc;
    /* The connector's URL handlers come first; one that takes the request
     * has filled the whole reply. */
    if (http_call_plugin(req) != 0)
        return;
    std::string_view url(vbuf_notnull(&req->url), static_cast<size_t>(vbuf_length(&req->url)));
    CCLOG(cc, LOG_DEBUG2, "document `%s'\n", vbuf_notnull(&req->url));
    target_t t = split_target(url);
    if (!t.matched)
        return;
    int wanted = wanted_type(t.ext);
    http_pdudump(cc, req, 1, 0);
    if (t.path == "/bin/send") {
        req->status = HTTP_STATUS_200_OK;
        req->response_contenttype = wanted == HTTP_CONTENTTYPE_NONE ? HTTP_CONTENTTYPE_TEXT : wanted;
        /* The recipients' ids are drawn without waiting for the counter
         * and waited for once, before the answer that quotes them is
         * built: a request costs one round of the counter whatever its
         * recipients, and the round runs while they are routed. */
        connector_defer_pass(1);
        int rc = http_exec_send(req);
        connector_defer_pass(0);
        if (rc != 0)
            req->forceclose = 1;
    } else if (t.path == "/parlayx") {
        if (wanted == HTTP_CONTENTTYPE_JSON || (!t.ext.empty() && wanted == HTTP_CONTENTTYPE_NONE))
            return;
        req->response_contenttype = HTTP_CONTENTTYPE_XML;
        http_exec_parlay(req);
    } else if (t.path == "/hlrlookup") {
        if (!t.ext.empty() && wanted == HTTP_CONTENTTYPE_NONE)
            return;
        req->status = HTTP_STATUS_200_OK;
        req->response_contenttype = wanted == HTTP_CONTENTTYPE_NONE ? HTTP_CONTENTTYPE_XML : wanted;
        http_exec_hlrlookup(req);
    } else if (t.path.starts_with("/admin/")) {
        std::string rest(t.path.substr(6));
        http_exec_admin(req, rest.c_str(), wanted);
    }
}

namespace {

const protodriver_t kHttpServerDriver = [] {
    protodriver_t d = {};
    d.func_readoperation = http_read_request_and_process;
    d.func_update_retries = http_update_retries;
    return d;
}();

}  // namespace

void http_connector_defaults(connector_t* connector)
{
    connector->supported_output_encodings = connector->subprotocol == SUBPROTOCOL_JSON ? 0x140 : 0x28;
    if (connector->subprotocol == SUBPROTOCOL_SYNIVERSE_HLR || connector->subprotocol == SUBPROTOCOL_TYNTEC_HLR)
        connector->flags |= CONNECTOR_FLAGBIT_NODLR;
    if (connector->type == CONNECTOR_TYPE_OUTGOING)
        connector->smscop = static_cast<xlp_operation_t>(3);
}

int http_connector_settings(connector_t* connector)
{
    if (connector_driver_setup(connector) != 0) {
        connector_conflog(connector, LOG_ERROR, "%s: driver set-up of protocol %s failed, connectorname %s, exiting\n",
                          "connector_createone", connector_getprotocolstr(connector->protocol), connector->name);
        return -1;
    }
    if (connector->subprotocol == SUBPROTOCOL_MOBILEWAY) {
        zek_free(connector->xauth);
        connector->xauth = xstrdup("basic");
    }
    connector->idletimeout = 30;
    if (connector->type == CONNECTOR_TYPE_OUTGOING)
        connector->messagelength = INT_MAX;
    return 0;
}

int http_func_setup(connector_t* connector)
{
    if (connector->type == CONNECTOR_TYPE_OUTGOING)
        return http_out_setup(connector);
    http_shared_setup();
    connector->protodriver = &kHttpServerDriver;
    return 0;
}
