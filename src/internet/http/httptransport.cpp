/*
 * Builds one http_request_t from the encoder argument on write and sends it on cc->FD; read then
 * takes the next response from the same descriptor. The two calls share only that descriptor and
 * the cookie jar under cc->transportinfo, so a read belongs after a write that really sent
 * something. Init has to run before either for cookies to be kept. Setup ties the functions to a
 * driver table.
 */
#include "internet/http/httptransport.h"

#include <cstring>

#include "base/mem.h"
#include "base/mutex.h"
#include "connector/cclog.h"
#include "connector/connectorflags.h"
#include "internet/http/http.h"
#include "internet/http/httpserver.h"

namespace {

// Yields null before httptransport_init has run and after httptransport_free.
cookiejar_t* jar_of(connectorchild_t* cc)
{
    auto* info = static_cast<httptransportinfo_t*>(cc->transportinfo);
    return info != nullptr ? info->jar : nullptr;
}

/* The driver's extra header lines, each ending in exactly one CR LF. */
void add_headers(http_request_t* req, const vbuf_t* headers)
{
    int len = vbuf_length(headers);
    const char* text = vbuf_tostring(headers);
    // Strips all trailing CRs and LFs, so "X-A: 1" and "X-A: 1\r\n\r\n" both go out as "X-A:
    // 1\r\n". A second line end left in place would end the head early and turn later headers into
    // body.
    while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n'))
        --len;
    if (len == 0)
        return;
    vbuf_append2(req->request_headers, text, len);
    vbuf_append(req->request_headers, "\r\n");
}

}  // namespace

void httptransport_init(connectorchild_t* cc)
{
    CCLOG(cc, LOG_DEBUG, "\n");
    // Releases the record of an earlier init, so a repeated init does not leak its jar. This needs
    // transportinfo to be null or a record made here.
    httptransport_free(cc);
    auto* info = static_cast<httptransportinfo_t*>(zek_calloc(1, sizeof(httptransportinfo_t)));
    info->jar = cookiejar_create();
    cc->transportinfo = info;
}

void httptransport_free(connectorchild_t* cc)
{
    auto* info = static_cast<httptransportinfo_t*>(cc->transportinfo);
    if (info == nullptr)
        return;
    CCLOG(cc, LOG_DEBUG, "\n");
    cookiejar_free(info->jar);
    zek_free(info);
    // Cleared so that a second free returns early and jar_of cannot reach the released record.
    cc->transportinfo = nullptr;
}

int httptransport_write(connectorchild_t* cc, dll_encoder_arg_t* arg)
{
    const dll_http_request_t* h = arg->httpdata;
    int len = vbuf_length(arg->vbuf);
    CCLOG(cc, LOG_DEBUG2, "enter with data length %d\n", len);
    // Protocol 0 and content type -1 mean "not given"; content type 0 is HTML and therefore counts
    // as data. A request with an empty body is still sent when one of these four is set.
    bool has_httpdata = h != nullptr && (h->protocol != 0 || h->contenttype != -1 || vbuf_length(&h->urldata) > 0 ||
                                         vbuf_length(&h->headers) > 0);
    if (len == 0 && !has_httpdata)
        return 0;
    connector_t* c = cc->connector;
    http_request_t* req = http_request_create();
    req->cc = cc;
    req->ct = arg->ct;
    http_request_set_url(req, nullptr, c);
    if (h != nullptr) {
        // Extends the URL set just above, so it must stay ahead of the search for '?' below, which
        // looks at the joined result.
        vbuf_appendbuf(&req->url, &h->urldata);
        if (h->protocol != 0)
            req->protocol = h->protocol;
        if (h->contenttype != -1)
            req->request_contenttype = h->contenttype;
        add_headers(req, &h->headers);
    }
    switch (arg->smscop) {
    case XLP_SMSCOP_SEND2:
        req->nmethod = HTTP_METHOD_POST;
        vbuf_appendbuf(req->data, arg->vbuf);
        break;
    case XLP_SMSCOP_SEND3:
        req->nmethod = HTTP_METHOD_POST;
        // Set after the driver's own content type was applied, so the form type wins here, while
        // SEND2 keeps the driver's choice.
        req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
        vbuf_appendbuf(req->data, arg->vbuf);
        break;
    default:
        req->nmethod = HTTP_METHOD_GET;
        if (len > 0) {
            // "/send" with "to=1" becomes "/send?to=1". With a '?' already present nothing is
            // inserted, so "/send?u=x&" with "to=1" becomes "/send?u=x&to=1".
            if (std::memchr(vbuf_tostring(&req->url), '?', static_cast<size_t>(vbuf_length(&req->url))) == nullptr)
                vbuf_append(&req->url, "?");
            vbuf_appendbuf(&req->url, arg->vbuf);
        }
        break;
    }
    http_request_set_auth(req, c, nullptr);
    cookiejar_t* jar = jar_of(cc);
    cookiejar_expire(jar);
    http_pdudump(cc, req, 0, 0);
    bool forceclose = (connector_getflags(c, CONNECTOR_FLAGWORD_FORCECLOSE) & CONNECTOR_FLAGBIT_FORCECLOSE) != 0;
    int rc = http_send_request(req, cc->FD, forceclose ? 1 : 0, jar);
    http_request_free(req);
    return rc < 0 ? DLL_STATUS_FAILED : DLL_STATUS_DONE;
}

int httptransport_read(connectorchild_t* cc, dll_encoder_arg_t* arg)
{
    // A timeout of zero or less selects the tunable default. The deadline gets ten times the
    // seconds, so 30 is passed as 300.
    int seconds = arg->timeout > 0 ? arg->timeout : dll_tunables.read_timeout;
    deadline_t deadline;
    deadline_init(seconds * 10, &deadline);
    cookiejar_t* jar = jar_of(cc);
    http_response_t* res = http_read_reqresponse(cc, cc->FD, &deadline, jar);
    http_logpdu_response(cc, res);
    /* A reply that could not be read leaves the connection unusable. */
    if (res->forceclose != 0 || res->status < 0)
        arg->forceclose = 1;
    arg->error = res->status;
    vbuf_appendbuf(arg->vbuf, res->data);
    // Kept in a local because the result is still tested after the response is destroyed.
    int status = res->status;
    http_response_destroy(res);
    cookiejar_expire(jar);
    // With the ignore flag even a negative read status returns done, so such a caller has to look
    // at arg->error and arg->forceclose.
    if ((arg->flags & DLL_ARG_FLAG_IGNORE_TRANSPORT_STATUS) != 0 || (status >= 200 && status <= 299))
        return DLL_STATUS_DONE;
    return DLL_STATUS_FAILED;
}

// Overwrites the four slots unconditionally, so a driver that brings its own transport must not be
// passed here.
void httptransport_setup(protodriver_t* driver)
{
    driver->transport_init = httptransport_init;
    driver->transport_free = httptransport_free;
    driver->write2 = httptransport_write;
    driver->read2 = httptransport_read;
}
