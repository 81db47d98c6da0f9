// Fuzz target of the HTTP readers: the first byte picks what reads the
// rest: a response as a client reads it, a request as the server reads and
// answers it, a cookie value, form text or a JSON body. Nothing may crash,
// and no body may pass the layer's maximum.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "connector/connectorchild.h"
#include "internet/http/cookie.h"
#include "internet/http/http.h"
#include "internet/http/httpserver.h"
#include "internet/http/httpauth.h"

namespace {

[[noreturn]] void unstable()
{
    __builtin_trap();
}

constexpr int kMaxBody = 1 << 16;

// An instance whose connection holds text and then the peer's close.
struct Connection {
    connectorchild_t* cc = connectorchild_create(nullptr, 0);
    int peer = -1;
    bool ok = false;
    Connection(const uint8_t* data, size_t size)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return;
        fd_fb_create(cc->FD, sv[0]);
        peer = sv[1];
        ok = write(peer, data, size) == static_cast<ssize_t>(size);
        shutdown(peer, SHUT_WR);
    }
    ~Connection()
    {
        BUFF* fb = fd_fb_get_for_close(cc->FD);
        fd_fb_release(cc->FD, fb);
        fd_fb_release(cc->FD, fb);
        connectorchild_destroy(cc);
        if (peer >= 0)
            close(peer);
    }
};

void read_response(const uint8_t* data, size_t size)
{
    Connection conn(data, size);
    if (!conn.ok)
        return;
    deadline_t deadline;
    deadline_init(1, &deadline);
    cookiejar_t* jar = cookiejar_create();
    http_response_t* res = http_read_reqresponse(conn.cc, conn.cc->FD, &deadline, jar);
    if (vbuf_length(res->data) > kMaxBody)
        unstable();
    http_response_destroy(res);
    cookiejar_free(jar);
}

void serve_requests(const uint8_t* data, size_t size)
{
    Connection conn(data, size);
    if (!conn.ok)
        return;
    for (int i = 0; i < 4; i++) {
        int timeout = 0;
        http_request_t* req = http_read_requestline(conn.cc, &timeout);
        if (req == nullptr)
            return;
        deadline_t deadline;
        deadline_init(1, &deadline);
        bool go_on = http_read_headers(req, &deadline) == 0 && http_readbody(req, &deadline, conn.cc->FD) == 0;
        if (vbuf_length(req->data) > kMaxBody)
            unstable();
        if (go_on) {
            req->status = 200;
            vbuf_append(&req->statustext, "ok");
            http_send_response(req);
            go_on = !req->forceclose && req->contentlength >= 0;
        }
        http_request_free(req);
        if (!go_on)
            return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 100000)
        return 0;
    http_tunables.max_body = kMaxBody;
    http_tunables.max_headerblock = 8192;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
    case 0:
        read_response(data + 1, size - 1);
        break;
    case 1:
        serve_requests(data + 1, size - 1);
        break;
    case 2: {
        cookiejar_t* jar = cookiejar_create();
        cookieparse(jar, text.c_str(), "sms.example.com", "/bin/send");
        cookiejar_free(jar);
        break;
    }
    case 3:
        postdata_free(postdata_parse(text.c_str()));
        break;
    default:
        postdata_free(postdata_parse_json(text.data(), static_cast<int>(text.size())));
        break;
    }
    return 0;
}
