// The POST an MMS connector's HTTP server hands to its decoder, made from
// a fuzz input: the input's first line (up to the first "\n", a "\r"
// before it dropped) is the value of the request's Content-Type header,
// and every byte after that line is the request's body. An input without
// a "\n" is a request with that Content-Type and an empty body. The
// decoder of MM7 and of PAP runs on it as on a received request.
#ifndef ZEK_TESTS_FUZZ_POSTED_H
#define ZEK_TESTS_FUZZ_POSTED_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/vbuf.h"
#include "internet/http/http.h"
#include "internet/mime/rfc822.h"
#include "internet/mms/mms.h"
#include "internet/wap/wbxml.h"
#include "model/xlp.h"

namespace zekfuzz {

/* What the server sets up before its first request: the buffer cache,
 * the option keywords and the WAP tables (read without a lock after). */
inline void start_like_the_server()
{
    static const bool ready = [] {
        vbuf_init_cache();
        xlp_init_options();
        wsp_init();
        ZEK_RELAXED_STORE(xloglevel, LOG_CRITICAL);
        return true;
    }();
    (void)ready;
}

/* A received POST as described above; the caller frees it with
 * http_request_free. */
inline http_request_t* posted_request(const uint8_t* data, size_t size)
{
    const char* p = reinterpret_cast<const char*>(data);
    const void* nl = std::memchr(p, '\n', size);
    size_t typelen = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - p) : size;
    size_t bodyat = nl != nullptr ? typelen + 1 : size;
    std::string type(p, typelen);
    if (!type.empty() && type.back() == '\r')
        type.pop_back();
    http_request_t* req = http_request_create();
    req->nmethod = HTTP_METHOD_POST;
    rfc822_addfield(&req->headers, "Content-Type", type.c_str());
    vbuf_append2(req->data, p + bodyat, static_cast<int>(size - bodyat));
    req->contentlength = vbuf_length(req->data);
    return req;
}

/* The status both protocols answer success with. */
constexpr int kSuccess = 1000;

/* Runs decode(req, qe, &status), a decoder giving the record bound to
 * qe or NULL, on the POST made from the input. No read may leave the
 * body, nothing may be freed twice or leaked, and a request that yields
 * no record never answers with the status of success. */
template <typename Decode>
void decode_posted(const uint8_t* data, size_t size, Decode decode)
{
    start_like_the_server();
    if (size > 65536)
        return;
    http_request_t* req = posted_request(data, size);
    QE* qe = qe_create();
    int status = 0;
    mms_t* mms = decode(req, qe, &status);
    if (mms == nullptr && status == kSuccess)
        __builtin_trap();
    mms_destroy(mms);
    qe_free0(qe);
    http_request_free(req);
}

}  // namespace zekfuzz

#endif
