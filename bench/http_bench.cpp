/* The HTTP layer's hot path on the server: reading one request (request
 * line, ten header fields, a 1 KB form body) from a connection, reading
 * its parameters as form text and as JSON, and writing a chunked
 * kept-alive answer. */
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/io.h"
#include "connector/connectorchild.h"
#include "internet/http/http.h"
#include "internet/http/httpserver.h"
#include "internet/http/httpauth.h"
#include "model/xlp.h"

namespace {

// The text is padded in whole units of 15 characters, so no %21 escape is cut in two. The fixed
// start has 94 characters and 61 units follow, which makes a body of 1009 bytes. DESTADDR comes
// twice, so the reader also meets a repeated key.
std::string form_body()
{
    std::string body = "USERNAME=bench&PASSWORD=secret&SOURCEADDR=Zek&DESTADDR=4912345678&DESTADDR=4987654321&MESSAGE=";
    while (body.size() < 1000)
        body += "hello+world%21+";
    return body;
}

// Content-Length is taken from the finished body, 1009 here, so the reader stops exactly at the
// end of this request and the next round starts on a clean stream.
std::string request_text()
{
    std::string body = form_body();
    std::string text = "POST /bin/send HTTP/1.1\r\nHost: gw.example.com:8080\r\nUser-Agent: bench/1.0\r\n"
                       "Accept: */*\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       "X-Request-Id: 1234567890\r\nX-Forwarded-For: 10.0.0.1\r\nAccept-Encoding: identity\r\n"
                       "Cache-Control: no-cache\r\nAuthorization: Basic YmVuY2g6c2VjcmV0\r\nContent-Length: ";
    return text + std::to_string(body.size()) + "\r\n\r\n" + body;
}

/* An instance whose connection is a socket pair; the benchmark writes the
 * request into the other end and drains the answers. */
struct Bench {
    // Member initialisers run before the constructor body, so the instance exists when the socket
    // is attached to its FD.
    connectorchild_t* cc = connectorchild_create(nullptr, 0);
    int peer = -1;
    Bench()
    {
        xlp_init_options();
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            fd_fb_create(cc->FD, sv[0]);
            peer = sv[1];
        }
    }
    ~Bench()
    {
        // Both releases go through cc->FD and therefore come before the instance is destroyed.
        BUFF* fb = fd_fb_get_for_close(cc->FD);
        fd_fb_release(cc->FD, fb);
        fd_fb_release(cc->FD, fb);
        connectorchild_destroy(cc);
        close(peer);
        xlp_options_shutdown();
    }
};

void BM_ReadRequestAndAnswer(benchmark::State& state)
{
    Bench b;
    std::string text = request_text();
    char drain[8192];
    for (auto _ : state) {
        // One thread plays both ends, so the whole request must fit in the socket's buffer; a
        // short write would leave the reader waiting for bytes nobody sends.
        if (write(b.peer, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            state.SkipWithError("write failed");
        int timeout = 0;
        http_request_t* req = http_read_requestline(b.cc, &timeout);
        deadline_t deadline;
        // Headers and body share one deadline, set anew in each round after the request line has
        // been read.
        deadline_init(5, &deadline);
        // The order is that of the stream: the headers must be read first, as they carry the
        // length of the body. After a failure the stream may hold leftovers, so the loop ends.
        if (req == nullptr || http_read_headers(req, &deadline) != 0 || http_readbody(req, &deadline, b.cc->FD) != 0) {
            state.SkipWithError("request not read");
            http_request_free(req);
            break;
        }
        req->status = 200;
        req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
        vbuf_append(&req->statustext, "0: Accepted for delivery\n");
        http_send_response(req);
        // Answers left unread would pile up in the socket's buffer until the server end could no
        // longer write.
        if (read(b.peer, drain, sizeof drain) <= 0)
            state.SkipWithError("no answer");
        http_request_free(req);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadRequestAndAnswer);

// Parsing alone, without a connection. The option table is set up outside the loop and not timed,
// but freeing the result is.
void BM_ParseForm(benchmark::State& state)
{
    xlp_init_options();
    std::string body = form_body();
    for (auto _ : state) {
        postdata_t* pd = postdata_parse(body.c_str());
        benchmark::DoNotOptimize(pd);
        postdata_free(pd);
    }
    state.SetItemsProcessed(state.iterations());
    xlp_options_shutdown();
}
BENCHMARK(BM_ParseForm);

void BM_ParseJson(benchmark::State& state)
{
    xlp_init_options();
    std::string body = "{\"username\":\"bench\",\"password\":\"secret\",\"sourceaddr\":\"Zek\","
                       "\"destaddr\":\"4912345678\",\"msgtype\":1,\"udh\":\"\\u0005\\u0003\",\"message\":\"";
    while (body.size() < 1000)
        body += "hello world! ";
    body += "\"}";
    for (auto _ : state) {
        postdata_t* pd = postdata_parse_json(body.data(), static_cast<int>(body.size()));
        benchmark::DoNotOptimize(pd);
        postdata_free(pd);
    }
    state.SetItemsProcessed(state.iterations());
    xlp_options_shutdown();
}
BENCHMARK(BM_ParseJson);

}  // namespace
