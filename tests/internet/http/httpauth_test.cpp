// Authorisation of HTTP requests and submission parameters: form and JSON
// parameters in tables, the kept-alive login shortcut, and curl as the
// client of a small server made of the HTTP layer (users file, parameters,
// answers), with every log line checked for the passwords it carried.
#include "internet/http/httpauth.h"
#include "internet/http/httpserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/mem.h"
#include "connector/ccsession.h"
#include "connector/connectorflags.h"
#include "routing/accesstype.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/testsupport.h"
#include "support/userhooks.h"

namespace {

// Both initialisers run during static initialisation and in this order, so the connector
// environment is registered before the user hooks.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

const auto* const user_hooks = zektest::add_environment(new zektest::UserHooks);

// Copies by length, so NUL bytes survive and an empty buffer gives an empty string.
std::string text_of(const vbuf_t* b) { return std::string(vbuf_notnull(b), static_cast<size_t>(vbuf_length(b))); }

std::vector<std::string> dests_of(const postdata_t* pd)
{
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(pd->dests); i++)
        out.push_back(text_of(static_cast<const vbuf_t*>(pbuf_getat(pd->dests, i))));
    return out;
}

// "NAME=value" of every further parameter, in order.
std::vector<std::string> entries_of(const postdata_t* pd)
{
    // A parameter with a known key is shown under the key's keyword, any other under the name
    // stored with it. The tests compare this form directly, and Harness prints it in its answers.
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(pd->entries); i++) {
        auto* e = static_cast<const pdentry_t*>(pbuf_getat(pd->entries, i));
        out.push_back(std::string(e->key != nullptr ? e->key->keyword : e->keyname) + "=" + text_of(&e->value));
    }
    return out;
}

// One form text and the parts it must be sorted into. Entries are written "NAME=value", as
// entries_of gives them.
struct FormRow {
    const char* label;
    std::string text;
    std::vector<std::string> dests;
    std::string message;
    std::vector<std::string> entries;
};

TEST(PostdataTest, FormText)
{
    // The two sides of the limit on a name's length: 64 characters are kept, 65 are not.
    const std::string name64(64, 'N'), name65(65, 'N');
    // A plus sign becomes a blank and %21 an exclamation mark. Only the first equals sign splits,
    // so "MESSAGE=1+1=2" gives "1 1=2". A name that is too long loses its own value, yet the
    // MESSAGE after it is still read. Repeated names are kept as separate entries in the order
    // sent.
    const FormRow rows[] = {
        {"two destinations and an encoded message", "DESTADDR=1&DESTADDR=2&MESSAGE=a+b%21", {"1", "2"}, "a b!", {}},
        {"segment without = is ignored", "MESSAGE=hi&junk&", {}, "hi", {}},
        {"value holding =", "MESSAGE=1+1=2", {}, "1 1=2", {}},
        {"name of 64 characters", name64 + "=v", {}, "", {name64 + "=v"}},
        {"name of 65 characters drops its value", name65 + "=v&MESSAGE=m", {}, "m", {}},
        {"keyword and other names in order", "UDH=0503&foo=bar&UDH=0504", {}, "", {"UDH=0503", "foo=bar", "UDH=0504"}},
        {"empty value is not stored", "MESSAGE=&DESTADDR=", {}, "", {}},
        {"line ends end segments", "MESSAGE=x\r\nDESTADDR=5", {"5"}, "x", {}},
    };
    for (const FormRow& row : rows) {
        SCOPED_TRACE(row.label);
        postdata_t* pd = postdata_parse(row.text.c_str());
        ASSERT_NE(pd, nullptr);
        EXPECT_EQ(dests_of(pd), row.dests);
        EXPECT_EQ(text_of(&pd->message), row.message);
        EXPECT_EQ(entries_of(pd), row.entries);
        postdata_free(pd);
    }
    // Null text gives a null result, whereas an empty string is a valid form without parameters;
    // Harness relies on that difference.
    EXPECT_EQ(postdata_parse(nullptr), nullptr);
}

TEST(PostdataTest, FormCredentialsTypeAndSource)
{
    // Splitting has to come before decoding: the %26 in the password becomes an ampersand that
    // must not start a new parameter. The two UTF-8 bytes %C3%A9 in SOURCEADDR are expected as the
    // single byte E9.
    postdata_t* pd = postdata_parse("USERNAME=u&PASSWORD=p%26q&IMPERSONATED=i&ID=7&MSGTYPE=9&SOURCEADDR=%C3%A9");
    EXPECT_EQ(text_of(&pd->username), "u");
    EXPECT_EQ(text_of(&pd->password), "p&q");
    EXPECT_EQ(text_of(&pd->impersonated), "i");
    EXPECT_EQ(text_of(&pd->id), "7");
    EXPECT_EQ(pd->msgtype, 9);
    EXPECT_EQ(text_of(&pd->sourceaddr), "\xE9");
    postdata_free(pd);
}

TEST(PostdataTest, JsonObject)
{
    // Names are accepted in lower case, and unlisted ones come out in capitals. The udh characters
    // 5 and 3 become the hexadecimal text "0503". The message stays in UTF-8 while "other" is
    // reduced to one byte per character. Whole numbers are kept as text, but the fraction, the
    // boolean, the null and the array yield no entry.
    const char* text = "{\"destaddr\":\"123\",\"msgtype\":1,\"udh\":\"\\u0005\\u0003\",\"message\":\"h\\u00e9\","
                       "\"other\":\"\\u00e9\",\"count\":-4,\"x\":1.5,\"y\":true,\"z\":null,\"a\":[1]}";
    postdata_t* pd = postdata_parse_json(text, static_cast<int>(strlen(text)));
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(dests_of(pd), std::vector<std::string>{"123"});
    EXPECT_EQ(pd->msgtype, 1);
    EXPECT_EQ(text_of(&pd->message), "h\xC3\xA9") << "the message keeps its UTF-8";
    EXPECT_EQ(entries_of(pd), (std::vector<std::string>{"UDH=0503", "OTHER=\xE9", "COUNT=-4"}));
    postdata_free(pd);

    // Only a complete object is accepted: an array, a bare string, cut-off text and empty input
    // all give null.
    for (const char* bad : {"[1,2]", "\"text\"", "{\"a\":", "", "not json"})
        EXPECT_EQ(postdata_parse_json(bad, static_cast<int>(strlen(bad))), nullptr) << bad;
}

// The users of the tests' connectors.
const char* const kUsers = "plain secret\n"
                           "other pw2\n";

// A connector with the users file, and one instance.
class AuthTest : public ::testing::Test {
protected:
    zektest::TempDir dir;
    zektest::Connector conn{"web"};
    // Built from conn and therefore declared after it. It keeps its login between requests, which
    // is the state these tests examine.
    zektest::Instance session{conn, 0};

    void SetUp() override
    {
        conn->type = CONNECTOR_TYPE_INCOMING;
        dir.write("users", kUsers);
        ASSERT_EQ(accessuser_load(conn, dir.file("users").c_str()), 0);
    }
    void TearDown() override
    {
        // Log out before the users are freed, so that the session is not left logged in as a user
        // whose record is gone. The pointer is then cleared so that nothing reaches the freed
        // list.
        connector_logout(session.cc);
        accessuserholder_free(conn->auh);
        conn->auh = nullptr;
    }
    // Makes one attempt with a request of its own, while the login state stays in the session from
    // call to call. Status and prompt are copied out because the request is freed before
    // returning. A name that is handed back must be freed by the caller.
    int authorize(const char* user, const char* password, char** name = nullptr, int* status = nullptr,
                  int* prompt = nullptr)
    {
        http_request_t* req = http_request_create();
        req->cc = session.cc;
        int rc = http_authorize(session.cc, req, user, password, "", name, nullptr);
        if (status)
            *status = req->status;
        if (prompt)
            *prompt = req->wwwprompt;
        http_request_free(req);
        return rc;
    }
};

TEST_F(AuthTest, FullLoginThenShortcutOnlyForTheSameCredentials)
{
    char* name = nullptr;
    int status = 0;
    EXPECT_EQ(authorize("plain", "secret", &name), 0);
    EXPECT_STREQ(name, "plain");
    zek_free(name);
    EXPECT_EQ(http_already_logged_in(session.cc, "plain", "secret", "", nullptr), 1);

    // Each row tries to ride on a login that belongs to "plain". Matching the user name alone, or
    // sending nothing at all, must not be enough.
    struct {
        const char* label;
        const char* user;
        const char* password;
        int rc;
        int status;
    } rows[] = {
        {"same user, wrong password", "plain", "wrong", ACCESS_BAD_LOGIN, 401},
        {"no one and no password", "", "", ACCESS_BAD_LOGIN, 401},
        {"same user, no password", "plain", "", ACCESS_BAD_LOGIN, 401},
    };
    for (const auto& row : rows) {
        // Logs in anew for each row, because the refused attempt of the row before may have
        // changed the session. The shortcut is then asked before the full check, while that login
        // still stands.
        EXPECT_EQ(authorize("plain", "secret"), 0) << row.label;
        EXPECT_EQ(http_already_logged_in(session.cc, row.user, row.password, "", nullptr), 0) << row.label;
        EXPECT_EQ(authorize(row.user, row.password, nullptr, &status), row.rc) << row.label;
        EXPECT_EQ(status, row.status) << row.label;
    }
    EXPECT_EQ(authorize("other", "pw2"), 0) << "another user logs in fully";
    // The login of "other" has replaced the first one, so credentials that were good for the
    // shortcut before no longer are.
    EXPECT_EQ(http_already_logged_in(session.cc, "plain", "secret", "", nullptr), 0);
}

TEST_F(AuthTest, BasicCredentialsWithXauth)
{
    // With this setting only the Basic header counts. The first call has the right form
    // credentials and a wrong header and must fail; the second has an empty form and the right
    // header and must pass.
    conn->xauth = xstrdup("basic");
    http_request_t* req = http_request_create();
    req->cc = session.cc;
    req->authusername = xstrdup("plain");
    req->authpassword = xstrdup("wrong");
    EXPECT_EQ(http_authorize(session.cc, req, "plain", "secret", "", nullptr, nullptr), ACCESS_BAD_LOGIN)
        << "the form's credentials do not count under XAUTH";
    EXPECT_EQ(req->status, 401);
    EXPECT_EQ(req->wwwprompt, 1);
    zek_free(req->authpassword);
    req->authpassword = xstrdup("secret");
    // The same request is used again, so the 401 of the first attempt is cleared.
    req->status = 0;
    EXPECT_EQ(http_authorize(session.cc, req, "", "", "", nullptr, nullptr), 0);
    http_request_free(req);
}

// A server made of the HTTP layer on a loopback port: it authorises each
// request (form or Basic credentials), reads its parameters and answers
// with what it read. One connection at a time; it counts connections.
class Harness {
public:
    // The port is left at 0 so that the system picks a free one, and getsockname reads it back.
    // The thread starts last, when the socket is listening and port_ is set. It works on the
    // caller's instance, so the test must leave that instance alone while a Harness exists.
    explicit Harness(connectorchild_t* cc) : cc_(cc)
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        listen(listener_, 4);
        thread_ = std::thread([this] { run(); });
    }
    ~Harness()
    {
        // The order matters. The flag is set first, then shutdown wakes the thread from accept,
        // and the descriptor is closed only after the join, so the thread cannot call accept on a
        // number that has been reused.
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    void run()
    {
        while (!stop_) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            connections_++;
            // Puts the accepted socket under the instance, so the HTTP functions read and write
            // through cc_->FD.
            fd_fb_create(cc_->FD, fd);
            // Each turn handles one request. The loop ends when reading fails or the answer does
            // not keep the connection alive.
            while (serve_one()) {
            }
            BUFF* fb = fd_fb_get_for_close(cc_->FD);
            fd_fb_release(cc_->FD, fb);
            fd_fb_release(cc_->FD, fb);
            // The login must not outlive its connection, or the next client could use the shortcut
            // of the one before.
            connector_logout(cc_);
        }
    }
    // Returns true if the connection can carry another request.
    bool serve_one()
    {
        int timeout = 0;
        http_request_t* req = http_read_requestline(cc_, &timeout);
        if (req == nullptr)
            return false;
        deadline_t deadline;
        deadline_init(5, &deadline);
        // Nothing is answered here, because the reading functions send their own refusal, as
        // RefusedRequests checks.
        if (http_read_headers(req, &deadline) != 0 || http_readbody(req, &deadline, cc_->FD) != 0) {
            http_request_free(req);
            return false;
        }
        std::string url = vbuf_tostring(&req->url);
        size_t q = url.find('?');
        // Parameters come from a JSON body, else from a form body, else from the query after the
        // question mark. A GET's body has been dropped by then, so its query is used. With no
        // source at all an empty string is parsed, which leads to a login attempt without
        // credentials and not to the 400.
        postdata_t* pd = req->request_contenttype == HTTP_CONTENTTYPE_JSON
                             ? postdata_parse_json(vbuf_tostring(req->data), vbuf_length(req->data))
                             : postdata_parse(vbuf_length(req->data) > 0 ? vbuf_tostring(req->data)
                                              : q != std::string::npos ? url.c_str() + q + 1
                                                                       : "");
        req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
        if (pd == nullptr) {
            req->status = 400;
            vbuf_append(&req->statustext, "unreadable parameters\n");
        } else if (int rc = http_authorize(cc_, req, vbuf_notnull(&pd->username), vbuf_notnull(&pd->password),
                                           vbuf_notnull(&pd->impersonated), nullptr, nullptr);
                   rc != 0) {
            // No status is set in this branch; http_authorize has already put it in the request.
            vbuf_append(&req->statustext, "denied\n");
        } else {
            req->status = 200;
            std::string out = "user=" + std::string(cc_->username != nullptr ? cc_->username : "") + "\n";
            out += "message=" + text_of(&pd->message) + "\n";
            for (const auto& d : dests_of(pd))
                out += "dest=" + d + "\n";
            for (const auto& e : entries_of(pd))
                out += "entry=" + e + "\n";
            for (int i = 0; i < cookiejar_size(req->jar); i++)
                out += std::string("cookie=") + cookiejar_getat(req->jar, i)->name + "=" +
                       cookiejar_getat(req->jar, i)->value + "\n";
            vbuf_append(&req->statustext, out.c_str());
        }
        postdata_free(pd);
        // Send first and look at willkeepalive afterwards, and both before the request is freed.
        bool again = http_send_response(req) == 0 && req->willkeepalive;
        http_request_free(req);
        return again;
    }

    connectorchild_t* cc_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

class CurlTest : public AuthTest {
protected:
    // The sink and the connector both run at the debug level, with PDU logging on as well, so the
    // password check covers the most detailed output.
    zektest::LogSink log{LOG_DEBUG2};

    void SetUp() override
    {
        AuthTest::SetUp();
        conn->loglevel = LOG_DEBUG2;
        conn->flags |= CONNECTOR_FLAGBIT_PDULOG;
        conn->protocol = PROTOCOL_HTTP;
        conn->idletimeout = 5;
    }
    zektest::RunResult curl(std::vector<std::string> args)
    {
        // The common options go in front, so the caller's --next groups follow them. -i puts the
        // response headers into the output that the tests search.
        args.insert(args.begin(), {"/usr/bin/curl", "-s", "-i", "--max-time", "20"});
        return zektest::run_program(args);
    }
    // Looks for the password in plain and in coded form. The message of an EXPECT is built only on
    // failure, so substr is not reached when nothing was found; on a hit it starts up to 300
    // characters earlier to show the context.
    void expect_no_password_logged()
    {
        for (const char* file : {"general", "debug", "connector.web", "pdu.web"}) {
            std::string text = log.text(file);
            EXPECT_EQ(text.find("secret"), std::string::npos) << file << ":\n" << text;
            size_t coded = text.find("c2VjcmV0");
            EXPECT_EQ(coded, std::string::npos) << file << ": " << text.substr(coded < 300 ? 0 : coded - 300, 400);
        }
    }
};

TEST_F(CurlTest, FormJsonKeptAliveAndHttp10)
{
    Harness h(session.cc);
    // The client speaks 1.0 and the status line still says 1.1. What changes for the client is
    // Connection: close.
    auto r = curl({"--http1.0", h.url("/bin/send?USERNAME=plain&PASSWORD=secret&DESTADDR=1&MESSAGE=a+b%21")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("HTTP/1.1 200 OK\r\n"), 0u) << r.out;
    EXPECT_NE(r.out.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("message=a b!\ndest=1\n"), std::string::npos) << r.out;

    // The option --next starts a second request with its own settings within the same curl
    // process, which lets curl reuse the connection.
    r = curl({"-d", "USERNAME=plain&PASSWORD=secret&DESTADDR=1&DESTADDR=2&MESSAGE=a+b%21", h.url("/bin/send"),
              "--next", "-H", "Content-Type: application/json", "-d",
              "{\"username\":\"plain\",\"password\":\"secret\",\"udh\":\"\\u0005\\u0003\"}", h.url("/bin/send")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("message=a b!\ndest=1\ndest=2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("entry=UDH=0503\n"), std::string::npos) << r.out;
    // One connection from the 1.0 call and one shared by the two posts.
    EXPECT_EQ(h.connections(), 2) << "the two requests shared one kept-alive connection";
    expect_no_password_logged();
}

TEST_F(CurlTest, ChunkedPostAndGetWithBody)
{
    Harness h(session.cc);
    // The body of the second request, USERNAME=x, must be neither used nor left behind. Used, it
    // would replace the query and lose "message=get"; left behind, it would spoil the start of the
    // third request.
    auto r = curl({"-H", "Transfer-Encoding: chunked", "-d", "USERNAME=plain&PASSWORD=secret&MESSAGE=chunked",
                   h.url("/bin/send"), "--next", "-X", "GET", "-d", "USERNAME=x", h.url("/bin/send?USERNAME=plain&PASSWORD=secret&MESSAGE=get"),
                   "--next", h.url("/bin/send?USERNAME=plain&PASSWORD=secret&MESSAGE=third")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("message=chunked\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("message=get\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("message=third\n"), std::string::npos) << r.out;
    EXPECT_EQ(h.connections(), 1);
    expect_no_password_logged();
}

TEST_F(CurlTest, BasicAuthRightWrongAndOnTheSecondRequest)
{
    conn->xauth = xstrdup("basic");
    Harness h(session.cc);
    // The wrong password follows the right one on the same connection, where the session is
    // already logged in, so the shortcut has to notice the difference.
    auto r = curl({"-v", "-u", "plain:secret", h.url("/bin/send?MESSAGE=1"), "--next", "-u", "plain:wrong",
                   h.url("/bin/send?MESSAGE=2")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("HTTP/1.1 200 OK\r\n"), 0u) << r.out;
    // curl keeps the head of a refused authentication out of its output;
    // its trace shows it.
    size_t second = r.err.find("< HTTP/1.1 401 Unauthorized");
    // Must hold before going on, since the position is where the next search starts.
    ASSERT_NE(second, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("< WWW-Authenticate: Basic realm=\"Zektrona 1.0.0\"", second), std::string::npos);
    // This is the wording of curl's own trace, so the check depends on the curl installed.
    EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << "both on one connection";
    EXPECT_EQ(r.out.find("message=2"), std::string::npos);
    expect_no_password_logged();
}

// A cookie a client sent comes back in the answer, and curl keeps it in
// its jar and sends it again.
TEST_F(CurlTest, CookiesThroughCurlsJar)
{
    conn->urlhost = xstrdup("127.0.0.1");
    Harness h(session.cc);
    std::string jar = dir.file("curl.jar");
    // Given text with an equals sign, -b sends it as a cookie; given a plain name, as in the
    // second call, it reads that file. -c writes the jar when curl ends.
    auto r = curl({"-b", "sid=abc123", "-c", jar, h.url("/bin/send?USERNAME=plain&PASSWORD=secret")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Set-Cookie: sid=abc123;Version=1\r\n"), std::string::npos) << r.out;
    // The jar file separates its fields by tabs, hence the tab between name and value.
    EXPECT_NE(zektest::read_file(jar).find("sid\tabc123"), std::string::npos) << zektest::read_file(jar);
    r = curl({"-b", jar, h.url("/bin/send?USERNAME=plain&PASSWORD=secret")});
    EXPECT_NE(r.out.find("cookie=sid=abc123\n"), std::string::npos) << r.out;
}

TEST_F(CurlTest, RefusedRequests)
{
    Harness h(session.cc);
    auto r = curl({"-X", "BREW", h.url("/pot")});
    EXPECT_EQ(r.out.find("HTTP/1.1 501 Method not implemented\r\n"), 0u) << r.out;
    // What curl will not send, a raw socket does.
    struct {
        const char* label;
        std::string request;
        const char* status_line;
    } rows[] = {
        {"relative URI", "GET pot HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad request\r\n"},
        {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad request\r\n"},
        {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", "HTTP/1.1 400 Bad request\r\n"},
        {"huge length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n",
         "HTTP/1.1 413 Payload too large\r\n"},
        {"oversized header block", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(1500, 'a') + "\r\n\r\n",
         "HTTP/1.1 400 Bad request\r\n"},
    };
    // Small enough that the whole request is read at once, so closing
    // after the answer loses nothing the client still waits for.
    http_tunables_t saved = http_tunables;
    http_tunables.max_headerblock = 1000;
    // The length 99999999999 fits in 64 bits, so it is refused as too large with 413, whereas a
    // negative one is a bad request. The header of 1500 characters passes the limit of 1000 set
    // above.
    for (const auto& row : rows) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(h.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(write(fd, row.request.data(), row.request.size()), static_cast<ssize_t>(row.request.size()));
        std::string reply;
        char buf[4096];
        // Reads until the server closes, which it does after a refusal; a connection kept alive
        // would hold the loop here.
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            reply.append(buf, static_cast<size_t>(n));
        close(fd);
        EXPECT_EQ(reply.find(row.status_line), 0u) << row.label << ": " << reply;
    }
    // The tunables are global and outlive this test, so the old limits are put back for the tests
    // that follow.
    http_tunables = saved;
}

}  // namespace
