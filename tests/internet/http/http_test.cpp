// The HTTP message layer over a socket pair: responses a client reads
// (lengths, chunked coding, reading to the close, status lines, limits),
// requests it writes, and requests the server reads and answers,
// including the refusals that keep a hostile peer from costing memory or
// desynchronising a kept-alive connection.
#include "internet/http/http.h"
#include "internet/http/httpserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/io.h"
#include "base/mem.h"
#include "internet/mime/rfc822.h"
#include "model/xlpkeys.h"
#include "support/connectors.h"
#include "support/httppair.h"
#include "support/qeentry.h"
#include "support/testsupport.h"

namespace {

using zektest::Connector;
using zektest::Instance;

// The initialiser does the work: it runs during static initialisation, so the environment is
// registered before the first test starts. The pointer itself is not read again.
const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// An instance whose connection is one end of a socket pair; the test
// plays the peer on the other end.
class HttpTest : public zektest::HttpPair {
protected:
    // Everything the instance wrote until it closed or went quiet.
    std::string received()
    {
        // Collects what the instance wrote in as many reads as it takes. A kept-alive connection
        // gives no end of file, so the loop also ends when the poll does not return 1; call this
        // after the instance has finished writing, or the result may be cut short.
        std::string out;
        char buf[4096];
        for (;;) {
            if (io_poll(peer, 0, 1, 0) != 1)
                break;
            ssize_t n = ::read(peer, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // Reads one response from the instance's side of the pair, so the test must have sent the
    // bytes first. The caller owns the result and must pass it to http_response_destroy; jar stays
    // null in tests that do not look at cookies.
    http_response_t* read_response(cookiejar_t* jar = nullptr)
    {
        deadline_t deadline;
        deadline_init(5, &deadline);
        return http_read_reqresponse(cc, cc->FD, &deadline, jar);
    }
};

// Built from pointer and length, so a body holding NUL bytes would be compared in full.
std::string body_of(const http_response_t* res) { return std::string(vbuf_notnull(res->data), vbuf_length(res->data)); }

// One response as the peer sends it, and what the reader must make of it. The status column also
// carries read errors (-1 or an HTTP_READ_ value) in place of a status code, and protocol is 11
// for HTTP/1.1 and 10 for HTTP/1.0.
struct ResponseRow {
    const char* label;
    std::string text;
    // Ends the peer's sending after the text. Rows whose body runs to the close, or is cut short
    // by it, need this; without it the reader would wait for its deadline.
    bool close_after;
    int status;
    int protocol;
    int forceclose;
    std::string body;
};

TEST_F(HttpTest, ReadsResponses)
{
    // 5000 is 1388 in hexadecimal (4096 + 768 + 128 + 8), the size line used in the table. A
    // reader that took the digits as decimal would stop after 1388 bytes.
    const std::string chunk5000 = std::string(5000, 'x');
    // With a length of 5, "helloEXTRA" must yield "hello" and leave the rest alone. Without a
    // length the version decides: a 1.0 response has an empty body, a 1.1 response takes
    // everything up to the close. A 204 has no body even when it announces 5 bytes. "FOO 200 fine"
    // still gives status 200, since there is a blank before the number, but counts as protocol 10
    // with forceclose set. A body cut at 5 of 10 bytes reports -1 and keeps the "short" that
    // arrived.
    const ResponseRow rows[] = {
        {"chunks of 4, 5 and 0", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n",
         false, 200, 11, 0, "Wikipedia"},
        {"one chunk of 5000 bytes", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n1388\r\n" + chunk5000 +
                                        "\r\n0\r\nX-Trailer: 1\r\n\r\n",
         false, 200, 11, 0, chunk5000},
        {"content length", "HTTP/1.1 202 Accepted\r\nContent-Length: 5\r\n\r\nhelloEXTRA", false, 202, 11, 0, "hello"},
        {"1.0 without length has no body", "HTTP/1.0 200 OK\r\n\r\nignored", true, 200, 10, 1, ""},
        {"1.1 without length reads to the close", "HTTP/1.1 200 OK\r\n\r\nall of it", true, 200, 11, 0, "all of it"},
        {"204 with a length has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, 204, 11, 0,
         ""},
        {"leading blank lines", "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, 11, 0, "ok"},
        {"no version but a blank", "FOO 200 fine\r\nContent-Length: 0\r\n\r\n", false, 200, 10, 1, ""},
        {"status line without a blank", "garbage\r\n\r\n", false, -1, 10, 0, ""},
        {"Close is not close", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n", false, 200, 11, 0,
         ""},
        {"close closes", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false, 200, 11, 1, ""},
        {"100 is returned as it is", "HTTP/1.1 100 Continue\r\n\r\n", false, 100, 11, 0, ""},
        {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true, -1, 11, 0, "short"},
        {"unreadable chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
         HTTP_READ_BADFRAMING, 11, 0, ""},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc", false, HTTP_READ_BADFRAMING, 11, 0, ""},
    };
    for (const ResponseRow& row : rows) {
        SCOPED_TRACE(row.label);
        // Each row needs a fresh pair: bytes such as "EXTRA" stay unread, and some rows have ended
        // the peer's side.
        reconnect();
        send(row.text, row.close_after);
        http_response_t* res = read_response();
        EXPECT_EQ(res->status, row.status);
        EXPECT_EQ(res->protocol, row.protocol);
        EXPECT_EQ(res->forceclose, row.forceclose);
        // Compared after failures too, because the bytes read before the error are part of what is
        // expected.
        EXPECT_EQ(body_of(res), row.body);
        http_response_destroy(res);
    }
}

TEST_F(HttpTest, ResponseOverTheLimitsIsAReadError)
{
    // The announced length, 101, is one more than the limit. The empty buffer checked below shows
    // that none of the body was stored, although all of it had been sent.
    http_tunables.max_body = 100;
    send("HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'a'));
    http_response_t* res = read_response();
    EXPECT_EQ(res->status, HTTP_READ_TOOLARGE);
    EXPECT_EQ(vbuf_length(res->data), 0);
    http_response_destroy(res);
}

TEST_F(HttpTest, ChunkedResponseOverTheLimitIsAReadError)
{
    http_tunables.max_body = 100;
    // Hexadecimal 40 is 64, so each chunk alone is under the limit of 100 while the two together
    // make 128. The limit therefore has to be held against the running total and not against one
    // chunk.
    send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') + "\r\n40\r\n" +
         std::string(64, 'b') + "\r\n0\r\n\r\n");
    http_response_t* res = read_response();
    EXPECT_EQ(res->status, HTTP_READ_TOOLARGE);
    // An upper bound instead of zero: the first 64 bytes are within the limit and may already be
    // stored when the second chunk is refused.
    EXPECT_LE(vbuf_length(res->data), 100);
    http_response_destroy(res);
}

TEST_F(HttpTest, ResponseHeaderBlockOverTheLimitIsAReadError)
{
    // Each X- line is 155 characters without its line end, so neither passes 200 alone; only the
    // sum of the block does.
    http_tunables.max_headerblock = 200;
    send("HTTP/1.1 200 OK\r\nX-A: " + std::string(150, 'a') + "\r\nX-B: " + std::string(150, 'b') + "\r\n\r\n");
    http_response_t* res = read_response();
    EXPECT_EQ(res->status, HTTP_READ_TOOLARGE);
    http_response_destroy(res);
}

TEST_F(HttpTest, ResponseCookiesGoIntoTheJar)
{
    // The cookie names no domain, so the connector is given the host and path that the response
    // belongs to.
    c->urlhost = xstrdup("api.example.com");
    c->url = xstrdup("/bin/send");
    cookiejar_t* jar = cookiejar_create();
    send("HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc; Path=/; HttpOnly\r\nContent-Length: 0\r\n\r\n");
    http_response_t* res = read_response(jar);
    // An assertion that ends the test, because the next line reads element 0 and an empty jar has
    // none.
    ASSERT_EQ(cookiejar_size(jar), 1);
    EXPECT_STREQ(cookiejar_getat(jar, 0)->value, "abc");
    http_response_destroy(res);
    cookiejar_free(jar);
}

TEST_F(HttpTest, WritesRequestInOneWrite)
{
    http_request_t* req = http_request_create();
    req->cc = cc;
    req->nmethod = HTTP_METHOD_POST;
    vbuf_append(&req->host, "api.example.com");
    vbuf_append(&req->url, "/bin/send");
    req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
    vbuf_append(req->data, "a=1");
    req->auth = vbuf_create(256, 256);
    // "user:" and 80 characters make 85 bytes, which Base64 turns into 116 characters. That is
    // longer than the 76 at which MIME encoders break lines, so a folding encoder would split the
    // header here.
    http_addauth_basic(req->auth, "user", std::string(80, 'p').c_str());
    cookiejar_t* jar = cookiejar_create();
    // The jar stores the bare value 1; the request is expected to carry it in quotes, as sid="1".
    cookieparse(jar, "sid=1; Path=/", "api.example.com", "/");
    ASSERT_EQ(http_send_request(req, cc->FD, 1, jar), 0);
    std::string sent = received();
    // Position 0 pins the start of the request, and the next check pins everything from
    // Content-Length to the body. Together they fix the order of the headers as well as their
    // text, so adding or moving a header breaks this test.
    EXPECT_EQ(sent.find("POST /bin/send HTTP/1.1\r\nHost: api.example.com\r\nAuthorization: Basic "), 0u) << sent;
    EXPECT_NE(sent.find("\r\nContent-Length: 3\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Connection: close\r\nCookie: sid=\"1\"\r\n\r\na=1"),
              std::string::npos)
        << sent;
    // The first line end after the header's name must be the one just before Content-Length. A
    // line break inside the credentials would be found earlier and make the two positions differ.
    size_t auth = sent.find("Authorization: Basic ");
    EXPECT_EQ(sent.find("\r\n", auth), sent.find("\r\nContent-Length")) << "credentials on one line";
    // With no connection to write to, sending must report -1 and leave the request usable, since
    // it is still freed below.
    EXPECT_EQ(http_send_request(req, nullptr, 0, nullptr), -1);
    cookiejar_free(jar);
    http_request_free(req);
}

TEST_F(HttpTest, ExtraHeadersOfAnEntryAreCheckedLineByLine)
{
    zektest::Entry qe;
    // Of these three lines only X-Good may pass: Host belongs to the request itself, and "bad
    // line" has no colon.
    qe_option_add(qe, XLP_KEY_HTTP_HEADERS, "X-Good: 1\r\nHost: evil.example\r\nbad line\r\n");
    // The empty line would end the header block and turn the rest into a second request. Only
    // X-Other may be taken from this value.
    qe_option_add(qe, XLP_KEY_HTTP_HEADERS, "X-Other: two words\r\n\r\nGET /x HTTP/1.1");
    // A bare line feed has to separate lines too. Otherwise X-Last would be lost along with the
    // refused Content-Length, or a Content-Length would get through.
    qe_option_add(qe, XLP_KEY_HTTP_HEADERS, "Content-Length: 0\nX-Last: z");
    http_request_t* req = http_request_create();
    req->cc = cc;
    http_request_add_qe_headers(req, qe);
    // The surviving lines keep the order in which the options were added, and each ends in CR LF
    // even where the option used a bare line feed or had no line end.
    EXPECT_STREQ(vbuf_tostring(req->request_headers), "X-Good: 1\r\nX-Other: two words\r\nX-Last: z\r\n");
    http_request_free(req);
}

TEST_F(HttpTest, SmallOperations)
{
    // The third column is the encoding after the call. The MM7 and MM1 message types are expected
    // to switch chunking off, the others to leave it as it was. The unlisted number 42 falls back
    // to the HTML line.
    struct {
        int type;
        const char* line;
        int chunked;
    } types[] = {
        {HTTP_CONTENTTYPE_NONE, "", 1},
        {HTTP_CONTENTTYPE_HTML, "Content-Type: text/html\r\n", 1},
        {HTTP_CONTENTTYPE_MM7, "Content-Type: text/xml\r\n", 0},
        {HTTP_CONTENTTYPE_JSON, "Content-Type: application/json; charset=UTF-8\r\n", 1},
        {HTTP_CONTENTTYPE_MM1_MESSAGE, "Content-Type: application/vnd.wap.mms-message\r\n", 0},
        {42, "Content-Type: text/html\r\n", 1},
    };
    for (const auto& row : types) {
        vbuf_t out;
        vbuf_init0(&out);
        // Passed by address and possibly changed by the call, so it is set to chunked anew for
        // each row.
        int encoding = HTTP_ENCODING_CHUNKED;
        http_add_contenttype(&out, row.type, &encoding);
        // The type NONE appends nothing, and vbuf_notnull gives an empty string for a buffer that
        // was never filled.
        EXPECT_STREQ(vbuf_notnull(&out), row.line) << row.type;
        EXPECT_EQ(encoding, row.chunked) << row.type;
        vbuf_freeptr(&out);
    }
    // Without a statusline of its own the request gets a text chosen by its number, and 500 and
    // 503 both come out as "Unknown". A statusline that is set replaces the text but not the
    // number, as in "200 Fine".
    struct {
        int status;
        const char* statusline;
        const char* text;
    } lines[] = {
        {200, nullptr, "200 OK"},          {401, nullptr, "401 Unauthorized"}, {500, nullptr, "500 Unknown"},
        {503, nullptr, "503 Unknown"},     {200, "Fine", "200 Fine"},
    };
    for (const auto& row : lines) {
        http_request_t* req = http_request_create();
        req->status = row.status;
        if (row.statusline)
            req->statusline = xstrdup(row.statusline);
        vbuf_t out;
        vbuf_init0(&out);
        http_append_statusline(req, &out);
        EXPECT_STREQ(vbuf_tostring(&out), row.text);
        vbuf_freeptr(&out);
        http_request_free(req);
    }
}

TEST_F(HttpTest, MaskingHidesPasswordsAndCredentials)
{
    // Names match in either case but only as a whole, so mypassword keeps its value. The mask is
    // four stars for "secret" and for "x" alike, so it does not show the length. Masking stops at
    // the separator: an ampersand, a JSON comma or the line end. For JSON the quotes are replaced
    // along with the value, and for Authorization the blank and the scheme go too.
    struct {
        const char* text;
        const char* shown;
    } rows[] = {
        {"USERNAME=a&PASSWORD=secret&MESSAGE=hi", "USERNAME=a&PASSWORD=****&MESSAGE=hi"},
        {"password=x", "password=****"},
        {"Authorization: Basic dXNlcjpwYXNz\r\nX: y", "Authorization:****\r\nX: y"},
        {"{\"password\":\"x\",\"a\":1}", "{\"password\":****,\"a\":1}"},
        {"mypassword=x", "mypassword=x"},
    };
    for (const auto& row : rows) {
        vbuf_t out;
        vbuf_init0(&out);
        http_append_masked(&out, row.text, static_cast<int>(strlen(row.text)));
        EXPECT_STREQ(vbuf_tostring(&out), row.shown);
        vbuf_freeptr(&out);
    }
}

// The server side: one request read from the peer, answered.
struct Served {
    // Null when no request could be read. Otherwise it belongs to the test, which must free it
    // with http_request_free.
    http_request_t* req = nullptr;
    // Return values of the header and body steps, 0 meaning success. When the headers fail the
    // body step is skipped and its value stays 0, so a caller has to look at both.
    int headers = 0;
    int body = 0;
};

class ServerTest : public HttpTest {
protected:
    // Runs the three reading steps in the order the connection needs: request line, headers, body.
    // The body can be read only after the headers succeeded, because they say how long it is and
    // how it is coded.
    Served serve()
    {
        Served s;
        int timeout = 0;
        s.req = http_read_requestline(cc, &timeout);
        if (s.req == nullptr)
            return s;
        deadline_t deadline;
        deadline_init(5, &deadline);
        s.headers = http_read_headers(s.req, &deadline);
        if (s.headers == 0)
            s.body = http_readbody(s.req, &deadline, cc->FD);
        return s;
    }
    // Returns void because ASSERT_EQ leaves the function with a plain return. A failure in here
    // ends only this helper, and the calling test goes on.
    void answer(Served& s, const char* text)
    {
        s.req->status = 200;
        s.req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
        vbuf_append(&s.req->statustext, text);
        ASSERT_EQ(http_send_response(s.req), 0);
    }
};

TEST_F(ServerTest, KeptAliveRequestsWithChunkedAndGetBodies)
{
    // All three requests are queued at once, so each serve() must stop exactly at the end of its
    // own body. The first body arrives as chunks of 4 and 3 bytes, "MESS" and "AGE", and must be
    // joined to "MESSAGE".
    send("POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n"
         "4\r\nMESS\r\n3\r\nAGE\r\n0\r\n\r\n"
         "GET /one HTTP/1.1\r\nHost: gw\r\nContent-Length: 4\r\n\r\nbody"
         "GET /two HTTP/1.1\r\nHost: gw\r\n\r\n");
    Served first = serve();
    ASSERT_NE(first.req, nullptr);
    EXPECT_EQ(first.headers, 0);
    EXPECT_EQ(std::string(vbuf_tostring(first.req->data)), "MESSAGE");
    answer(first, "one");
    std::string reply = received();
    EXPECT_EQ(reply.find("HTTP/1.1 200 OK\r\n"), 0u);
    // The answer to a 1.1 client is chunked: size 3, the text "one", then the zero chunk that ends
    // it.
    EXPECT_NE(reply.find("Transfer-Encoding: chunked\r\n\r\n3\r\none\r\n0\r\n\r\n"), std::string::npos) << reply;
    EXPECT_EQ(first.req->willkeepalive, 1);
    http_request_free(first.req);

    // The four bytes "body" must be consumed although they are not kept. If they stayed on the
    // connection, the next request line would begin with "bodyGET /two".
    Served get = serve();
    ASSERT_NE(get.req, nullptr);
    EXPECT_STREQ(vbuf_tostring(&get.req->url), "/one");
    EXPECT_EQ(vbuf_length(get.req->data), 0) << "a GET's body is dropped";
    http_request_free(get.req);

    Served next = serve();
    ASSERT_NE(next.req, nullptr) << "the GET's body was not read as a request";
    EXPECT_STREQ(vbuf_tostring(&next.req->url), "/two");
    http_request_free(next.req);
}

// One request the server must turn down, with the status line its reply has to start with.
struct RefusalRow {
    const char* label;
    std::string request;
    const char* status_line;
    bool half_close = false; /* the client ends its side after the request */
};

TEST_F(ServerTest, RefusesBadRequests)
{
    http_tunables.max_body = 1000;
    http_tunables.max_headerblock = 300;
    // The spaced length of 31 is exactly the size of the GET /two request behind it; ignoring that
    // header would let the body run as a request of its own. Twenty nines do not fit in 64 bits
    // and give 400, while 1001 is readable and gives 413. Hexadecimal 3e8 is 1000, which just
    // fits, and the one-byte chunk after it goes over. In the lying chunk, "c" stands where the
    // line end must be. A short body gives 408 when the client merely goes quiet, and 400 when it
    // closes.
    const RefusalRow rows[] = {
        {"bad method", "BREW /pot HTTP/1.1\r\nHost: gw\r\n\r\n", "HTTP/1.1 501 Method not implemented\r\n"},
        {"relative URI", "GET pot HTTP/1.1\r\nHost: gw\r\n\r\n", "HTTP/1.1 400 Bad request\r\n"},
        {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad request\r\n"},
        {"negative length", "POST / HTTP/1.1\r\nHost: gw\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad request\r\n"},
        {"non-numeric length", "POST / HTTP/1.1\r\nHost: gw\r\nContent-Length: 1x\r\n\r\n",
         "HTTP/1.1 400 Bad request\r\n"},
        {"two different lengths", "POST / HTTP/1.1\r\nHost: gw\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         "HTTP/1.1 400 Bad request\r\n"},
        {"a zero length, then another", "POST / HTTP/1.1\r\nHost: gw\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\n",
         "HTTP/1.1 400 Bad request\r\n"},
        {"a folded length", "POST / HTTP/1.1\r\nHost: gw\r\nContent-Length:\r\n 5\r\n\r\nabcde",
         "HTTP/1.1 400 Bad request\r\n"},
        {"a length and a coding", "POST / HTTP/1.1\r\nHost: gw\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 400 Bad request\r\n"},
        {"a spaced length carrying a request",
         "POST / HTTP/1.1\r\nHost: gw\r\nContent-Length : 31\r\n\r\nGET /two HTTP/1.1\r\nHost: gw\r\n\r\n",
         "HTTP/1.1 400 Bad request\r\n"},
        {"a spaced coding", "POST / HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad request\r\n"},
        {"a spaced length beside a plain one",
         "POST / HTTP/1.1\r\nHost: gw\r\nContent-Length : 5\r\nContent-Length: 0\r\n\r\nabcde",
         "HTTP/1.1 400 Bad request\r\n"},
        {"a name with a separator", "GET / HTTP/1.1\r\nHost: gw\r\nX/y: 1\r\n\r\n", "HTTP/1.1 400 Bad request\r\n"},
        {"huge length", "POST / HTTP/1.1\r\nHost: gw\r\nContent-Length: 99999999999999999999\r\n\r\n",
         "HTTP/1.1 400 Bad request\r\n"},
        {"length over the maximum", "POST / HTTP/1.1\r\nHost: gw\r\nContent-Length: 1001\r\n\r\n",
         "HTTP/1.1 413 Payload too large\r\n"},
        {"chunked body over the maximum",
         "POST / HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'a') +
             "\r\n1\r\nb\r\n0\r\n\r\n",
         "HTTP/1.1 413 Payload too large\r\n"},
        {"lying chunk size", "POST / HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad request\r\n"},
        {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 400 Bad request\r\n"},
        {"header block too large", "GET / HTTP/1.1\r\nHost: gw\r\nX-A: " + std::string(400, 'a') + "\r\n\r\n",
         "HTTP/1.1 400 Bad request\r\n"},
        {"body cut by the deadline",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 900\r\n\r\nUSERNAME=a&DESTADDR=4670000",
         "HTTP/1.1 408 Request timeout\r\n"},
        {"body cut by the client's close",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 900\r\n\r\nUSERNAME=a&DESTADDR=4670000",
         "HTTP/1.1 400 Bad request\r\n", true},
        {"chunked body cut by the deadline",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nUSERN",
         "HTTP/1.1 408 Request timeout\r\n"},
        {"chunked body cut by the client's close",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nUSERN\r\n",
         "HTTP/1.1 400 Bad request\r\n", true},
        {"a GET's body cut short", "GET /x HTTP/1.1\r\nHost: gw\r\nContent-Length: 10\r\n\r\nabc",
         "HTTP/1.1 400 Bad request\r\n", true},
    };
    for (const RefusalRow& row : rows) {
        SCOPED_TRACE(row.label);
        reconnect();
        // Set again after reconnect(), so every row runs under the limits its sizes were chosen
        // for.
        http_tunables.max_body = 1000;
        http_tunables.max_headerblock = 300;
        send(row.request, row.half_close);
        Served s = serve();
        ASSERT_NE(s.req, nullptr);
        // A refusal may come from either step: a bad header fails the first, a short or oversized
        // body the second.
        EXPECT_EQ(s.headers != 0 || s.body != 0, true);
        // The test sends no answer of its own, so whatever arrives here was written by the reading
        // functions when they refused.
        std::string reply = received();
        EXPECT_EQ(reply.find(row.status_line), 0u) << reply;
        // After a refusal it is not known where the next request would start, so the connection
        // must not be kept alive.
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
        http_request_free(s.req);
    }
}

TEST_F(ServerTest, RequestLineOverTheLimitIsNotRead)
{
    // The path alone uses up the limit, and "GET /" and the version add 14 more characters.
    send("GET /" + std::string(HTTP_MAX_REQUESTLINE, 'a') + " HTTP/1.1\r\n\r\n");
    int timeout = 0;
    EXPECT_EQ(http_read_requestline(cc, &timeout), nullptr);
    // The timeout flag must stay 0, so that a caller can tell an overlong line from a client that
    // sent nothing in time.
    EXPECT_EQ(timeout, 0);
}

TEST_F(ServerTest, ResponseFormsByVersionAndType)
{
    // The 1.0 request has no Host and is still served; the others need one. The test goes on
    // reading after an answer that says Connection: close, so writing an answer must not itself
    // close the connection.
    send("GET / HTTP/1.0\r\n\r\nGET / HTTP/1.1\r\nHost: gw\r\n\r\nGET / HTTP/1.1\r\nHost: gw\r\n\r\n");
    Served old = serve();
    answer(old, "hi");
    std::string reply = received();
    // A 1.0 client cannot read chunks, so the two bytes of "hi" go out with a Content-Length.
    EXPECT_NE(reply.find("Connection: close\r\nContent-Length: 2\r\n\r\nhi"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\nDate: "), std::string::npos);
    EXPECT_NE(reply.find("\r\nServer: Zektrona 1.0.0\r\n"), std::string::npos);
    http_request_free(old.req);

    Served mm7 = serve();
    mm7.req->status = 200;
    // This type is sent with a length even to a 1.1 client, which matches the encoding
    // SmallOperations expects for it.
    mm7.req->response_contenttype = HTTP_CONTENTTYPE_MM7;
    vbuf_append(&mm7.req->statustext, "<x/>");
    ASSERT_EQ(http_send_response(mm7.req), 0);
    reply = received();
    EXPECT_NE(reply.find("Content-Type: text/xml\r\nContent-Length: 4\r\n\r\n<x/>"), std::string::npos) << reply;
    http_request_free(mm7.req);

    Served denied = serve();
    denied.req->status = 401;
    // Asks for the WWW-Authenticate header, which is what makes a client prompt for credentials;
    // the test sets it beside the 401.
    denied.req->wwwprompt = 1;
    ASSERT_EQ(http_send_response(denied.req), 0);
    reply = received();
    EXPECT_NE(reply.find("WWW-Authenticate: Basic realm=\"Zektrona 1.0.0\"\r\n"), std::string::npos) << reply;
    http_request_free(denied.req);
}

TEST_F(ServerTest, ReadsHeaderFields)
{
    // The credentials hold two colons and are split at the first, so the password is expected as
    // "pa:ss". The remote host must come from X-Forwarded-For and not from the connection, and the
    // query stays part of the URL.
    send("POST /bin/send?x=1 HTTP/1.1\r\nHost: gw:8080\r\n"
         "Authorization: Basic dXNlcjpwYTpzcw==\r\n"
         "Content-Type: application/x-www-form-urlencoded; charset=ISO-8859-1\r\n"
         "X-Forwarded-For: 10.0.0.1\r\nSOAPAction: act\r\nCookie: sid=1\r\nConnection: close\r\n"
         "Content-Length: 3\r\n\r\nabc");
    Served s = serve();
    ASSERT_NE(s.req, nullptr);
    EXPECT_EQ(s.headers, 0);
    EXPECT_STREQ(vbuf_tostring(&s.req->url), "/bin/send?x=1");
    EXPECT_STREQ(vbuf_tostring(&s.req->host), "gw:8080");
    EXPECT_STREQ(s.req->authusername, "user");
    EXPECT_STREQ(s.req->authpassword, "pa:ss");
    EXPECT_STREQ(s.req->remote_host, "10.0.0.1");
    EXPECT_STREQ(s.req->soapaction, "act");
    EXPECT_EQ(s.req->forceclose, 1);
    EXPECT_EQ(cookiejar_size(s.req->jar), 1);
    EXPECT_EQ(s.req->contentlength, 3);
    EXPECT_STREQ(vbuf_tostring(s.req->data), "abc");
    http_request_free(s.req);
}

TEST_F(ServerTest, JsonBodySetsTypeAndCharset)
{
    // The type is written in mixed case and carries no charset parameter, so the expected charset
    // follows from JSON alone.
    send("POST /x HTTP/1.1\r\nHost: gw\r\nContent-Type: Application/JSON\r\n\r\n");
    Served s = serve();
    ASSERT_NE(s.req, nullptr);
    EXPECT_EQ(s.req->request_contenttype, HTTP_CONTENTTYPE_JSON);
    EXPECT_EQ(s.req->charset, 32);
    http_request_free(s.req);
}

// A python3 http.server stub as the peer of a client instance, over plain
// TCP or TLS (a certificate made with openssl req -x509).
class StubTest : public ::testing::Test {
protected:
    zektest::TempDir dir;
    Connector c{"out"};
    // Built from c, so it has to be declared after it; members are destroyed in reverse order.
    Instance cc{c, 0};
    // Stays -1 until a stub runs. TearDown tests for a positive value because kill with -1 would
    // signal every process the user may signal.
    pid_t stub = -1;
    sslinfo_t* tls = nullptr;

    // Also called between the rows of a test, to stop one stub before the next starts. It does not
    // reset the fields, so such a caller must do that itself or the process and the TLS settings
    // would be released twice.
    void TearDown() override
    {
        if (stub > 0) {
            kill(stub, SIGTERM);
            zektest::wait_program(stub, std::chrono::seconds(10));
        }
        sslinfo_free(tls);
    }
    // Starts the stub and waits until it can be reached. The certificate has to exist before the
    // stub is spawned, since its two file names are added to the command line.
    void start(const char* protocol, bool with_tls)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(ZEK_SOURCE_DIR) + "/tests/internet/http/httpstub.py",
                                         dir.file("port"), protocol};
        if (with_tls) {
            auto r = zektest::run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                           dir.file("key.pem"), "-out", dir.file("cert.pem"), "-days", "1", "-subj",
                                           "/CN=localhost"});
            ASSERT_EQ(r.status, 0) << r.err;
            argv.push_back(dir.file("cert.pem"));
            argv.push_back(dir.file("key.pem"));
        }
        stub = zektest::spawn_program(argv, {}, dir.file("out"), dir.file("err"));
        // The stub reports its port through this file, so a non-empty file means it is ready. A
        // file left by an earlier stub would end the wait too soon.
        ASSERT_TRUE(zektest::poll_until([&] { return !zektest::read_file(dir.file("port")).empty(); }))
            << zektest::read_file(dir.file("err"));
        // start() may run several times in one test, so the strings of the previous run are freed
        // before new ones are set.
        zek_free(c->urlhost);
        zek_free(c->url);
        c->urlhost = xstrdup("127.0.0.1");
        c->url = xstrdup("/");
        if (with_tls) {
            tls = ssl_init(nullptr, nullptr, nullptr, 0);
            ASSERT_NE(tls, nullptr);
            tls->handshake_timeout = 10;
        }
    }
    // A new connection to the stub.
    void connect_stub()
    {
        // Takes down the previous connection, if there is one, before fd_fb_create puts the new
        // socket in its place.
        BUFF* old = fd_fb_get_for_close(cc->FD);
        if (old != nullptr) {
            fd_fb_release(cc->FD, old);
            fd_fb_release(cc->FD, old);
        }
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(std::stoi(zektest::read_file(dir.file("port")))));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        fd_fb_create(cc->FD, fd);
        if (tls != nullptr) {
            // The name matches the CN=localhost of the generated certificate, although the socket
            // connects to the loopback address.
            ASSERT_EQ(fd_ssl_new(cc->FD, tls, 1, "localhost", nullptr), 1);
        }
    }
    // Sends a GET and reads its answer on the current connection; connect_stub() must have run.
    // The same jar supplies the Cookie line and takes in new cookies. The request can be freed
    // before reading, since the reader is given only the instance. The caller destroys the
    // response.
    http_response_t* get(const char* path, int protocol, cookiejar_t* jar)
    {
        http_request_t* req = http_request_create();
        req->cc = cc;
        req->protocol = protocol;
        vbuf_append(&req->host, "127.0.0.1");
        vbuf_append(&req->url, path);
        EXPECT_EQ(http_send_request(req, cc->FD, 0, jar), 0);
        http_request_free(req);
        deadline_t deadline;
        deadline_init(10, &deadline);
        return http_read_reqresponse(cc, cc->FD, &deadline, jar);
    }
};

struct StubRow {
    const char* label;
    const char* protocol;
    bool tls;
};

TEST_F(StubTest, BodiesCookiesAndTls)
{
    const StubRow rows[] = {
        {"HTTP/1.1", "HTTP/1.1", false},
        {"HTTP/1.0", "HTTP/1.0", false},
        {"HTTPS", "HTTP/1.1", true},
    };
    for (const StubRow& row : rows) {
        SCOPED_TRACE(row.label);
        // Stops the stub of the row before; in the first row there is nothing to stop. Clearing
        // the fields afterwards keeps the fixture's own TearDown from releasing them again.
        TearDown();
        stub = -1;
        tls = nullptr;
        // Must go before start(), which would otherwise take the old stub's port for the new one.
        std::remove(dir.file("port").c_str());
        start(row.protocol, row.tls);
        bool v11 = std::string(row.protocol) == "HTTP/1.1";
        cookiejar_t* jar = cookiejar_create();
        connect_stub();
        http_response_t* res = get("/cookies", v11 ? 11 : 10, jar);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(body_of(res), "set");
        EXPECT_EQ(cookiejar_size(jar), 2);
        // Read before the response is destroyed. If the server will close, the next request needs
        // a new connection; otherwise /echo goes over the same one.
        bool keep = !res->forceclose;
        http_response_destroy(res);
        if (!keep)
            connect_stub();
        res = get("/echo", v11 ? 11 : 10, jar);
        EXPECT_EQ(body_of(res), "cookie=sid=abc123,tok=xyz") << "python reads our Cookie line";
        http_response_destroy(res);
        cookiejar_free(jar);

        // Chunked coding belongs to HTTP/1.1, so the 1.0 row skips it.
        if (v11) {
            connect_stub();
            res = get("/chunked", 11, nullptr);
            EXPECT_EQ(body_of(res), "Wikipedia");
            http_response_destroy(res);
        }
        connect_stub();
        res = get("/nolength", v11 ? 11 : 10, nullptr);
        EXPECT_EQ(res->status, 200);
        // The same rule as in ReadsResponses, now against a real server: a 1.0 response without a
        // length counts as empty.
        EXPECT_EQ(body_of(res), v11 ? "until the close" : "");
        EXPECT_EQ(res->forceclose, 1);
        http_response_destroy(res);
    }
}

// Plug-in libraries and loadable drivers call the layer by name in the
// server's dynamic symbol table.
TEST(HttpExportTest, ServerExportsTheLayer)
{
    // With -D and --defined-only, nm lists just the dynamic symbols the program itself defines.
    // The names are searched unmangled, so each function needs C linkage to be found.
    auto r = zektest::run_program({"/usr/bin/nm", "-D", "--defined-only", zektest::built_program("src/program/zekd")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The blank before and the line end after make each match a whole name. Without them
    // http_send_response_fb would also satisfy the search for http_send_response.
    for (const char* name :
         {"http_request_create", "http_request_free", "http_request_set_url", "http_request_set_auth",
          "http_genauth_basic", "http_addauth_basic", "http_request_add_qe_headers", "http_send_request",
          "http_read_reqresponse", "http_read_reqresponse_cc", "http_response_destroy", "http_response_part_create",
          "http_logpdu_response", "http_read_requestline", "http_read_headers", "http_readbody",
          "http_send_response", "http_send_response_fb", "http_pdudump", "http_authorize", "postdata_create",
          "postdata_free", "postdata_parse", "postdata_parse_json", "cookiejar_create", "cookiejar_free",
          "cookiejar_expire", "cookiejar_find", "cookiejar_remove", "cookiejar_add", "cookieparse",
          "cookie_appendformatted", "cookie_appendformattedreply"})
        EXPECT_NE(r.out.find(std::string(" ") + name + "\n"), std::string::npos) << name;
}

}  // namespace
