// Requests with a body on every listener that speaks HTTP (the send API
// with ParlayX, MM1, EAIF, MM7, PAP) of a built zekd: a body cut short by
// the deadline or by the client's close is answered 408 or 400 and never
// acted on, clients that send their bodies a byte now and then, or stall
// in their TLS handshake, hold no instance from a good client, and a
// refusal reaches a client that is still sending.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/ssl.h"
#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using namespace std::chrono_literals;

/* Enough to take every instance many times over, and few enough for a
 * sanitizer build on a loaded machine. */
constexpr int kSlow = 200;

/* The listeners under test: the HTTP API and the MMS interfaces, all
 * routing to a parked outgoing connector. */
const char* const kNames[] = {"httpin", "mm1", "eaif", "mm7", "pap"};

/* A request of the listener named `name` whose body is `body`, announced
 * as `length` octets. */
struct Post {
    const char* connector;
    const char* path;
    const char* type;
    std::string body;
};

std::string head_of(const Post& p, size_t length)
{
    return std::string("POST ") + p.path + " HTTP/1.1\r\nHost: gw\r\nContent-Type: " + p.type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

/* A client socket of the loopback address `from` connected to
 * 127.0.0.1:port; -1 when it could not connect. */
int connect_from(const char* from, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& bytes)
{
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

/* What the server writes on fd until it closes or stops for a while. */
std::string answer(int fd, std::chrono::milliseconds limit = 30s)
{
    std::string got = zektest::read_exactly(fd, 1, limit);
    if (!got.empty())
        got += zektest::read_exactly(fd, 4096, 1s);
    return got;
}

/* True while the server has neither answered nor closed fd. */
bool still_waiting(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

class HttpBody : public ::testing::Test {
protected:
    void start(const std::string& extra)
    {
        server.dir().write("users", "alice secret\n");
        std::string cfg;
        for (const char* name : kNames) {
            std::string protocol = std::string(name) == "httpin" ? "HTTP" : name;
            for (char& c : protocol)
                c = static_cast<char>(toupper(c));
            ports[name] = zektest::free_port();
            cfg += std::string("CONNECTOR ") + name + " <\nPROTOCOL=" + protocol +
                   "\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" + std::to_string(ports[name]) +
                   "\nUSERS=users\nROUTE=parked\nVALID_DESTADDR_IN=^[+]?(46|9)\n" + extra + ">\n";
        }
        cfg += "CONNECTOR parked <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
               std::to_string(zektest::free_port()) + "\nUSERNAME=zek\nPASSWORD=pw\n>\n";
        server.configure(cfg, "INFO");
        ASSERT_TRUE(server.start()) << server.output();
    }

    void TearDown() override
    {
        if (server.running()) {
            EXPECT_EQ(server.stop(), 0);
        }
        zektest::expect_clean_output(server);
    }

    size_t received(const std::string& name) const
    {
        return zektest::Zekd::occurrences(server.log("connector." + name), "RECEIVE OK");
    }

    /* A whole request to the send API, answered and queued: what being
     * acted on looks like. */
    void queue_one();
    /* Nothing was queued but that one request. */
    void expect_only_the_one_queued() const
    {
        for (const char* name : kNames)
            EXPECT_EQ(received(name), std::string(name) == "httpin" ? 1u : 0u)
                << server.log(std::string("connector.") + name);
    }

    zektest::Zekd server;
    std::map<std::string, int> ports;
};

const std::string kSend = "USERNAME=alice&PASSWORD=secret&MESSAGE=hello&DESTADDR=46700001";
const std::string kParlay =
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:loc=\"http://www.csapi.org/schema/parlayx/sms/notification/v2_1/local\"><soapenv:Body>"
    "<loc:notifySmsReception><loc:correlator>c1</loc:correlator><loc:message><message>hello</message>"
    "<senderAddress>tel:+46701234567</senderAddress><smsServiceActivationNumber>tel:4670000"
    "</smsServiceActivationNumber></loc:message></loc:notifySmsReception></soapenv:Body></soapenv:Envelope>";
/* An M-Send.req from +111 to +46700001 with a text part. */
std::string send_req()
{
    std::string from = "+111/TYPE=PLMN";
    std::string pdu = std::string("\x8C\x80\x98T1", 4) + '\0' + "\x8D\x90\x89";
    pdu += static_cast<char>(from.size() + 2);
    pdu += '\x80' + from + '\0';
    pdu += '\x97' + std::string("+46700001") + '\0';
    return pdu + "\x84\xA3" + std::string("\x01\x01\x02\x83hi", 6);
}
const std::string kSendReq = send_req();
const std::string kMm7 =
    "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Header>"
    "<mm7:TransactionID xmlns:mm7=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-6-MM7-1-4\">"
    "TX9</mm7:TransactionID></env:Header><env:Body><SubmitReq "
    "xmlns=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-6-MM7-1-4\"><MM7Version>6.8.0"
    "</MM7Version><Recipients><To><Number>+46700001</Number></To></Recipients></SubmitReq></env:Body>"
    "</env:Envelope>";
const std::string kPap =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
    "\"http://www.wapforum.org/DTD/pap_2.0.dtd\">\n<pap><push-message push-id=\"p1@init\"><address "
    "address-value=\"WAPPUSH=+46700001/TYPE=PLMN@ppg.example\"/></push-message></pap>\n";

const Post kPosts[] = {
    {"httpin", "/bin/send", "application/x-www-form-urlencoded", kSend},
    {"httpin", "/parlayx", "text/xml", kParlay},
    {"mm1", "/", "application/vnd.wap.mms-message", kSendReq},
    {"eaif", "/", "application/vnd.wap.mms-message", kSendReq},
    {"mm7", "/", "text/xml", kMm7},
    {"pap", "/", "application/xml", kPap},
};

void HttpBody::queue_one()
{
    int whole = zektest::connect_loopback_port(ports["httpin"]);
    ASSERT_GE(whole, 0);
    ASSERT_TRUE(send_all(whole, head_of(kPosts[0], kSend.size()) + kSend));
    std::string got = answer(whole);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
    close(whole);
    ASSERT_TRUE(server.wait_log("connector.httpin", "RECEIVE OK")) << server.log("connector.httpin");
}

/* The body is announced as 9000 octets (beyond one read buffer) and only
 * its first part comes: whether the rest is lost to the deadline or to the
 * client's close, the answer says so and nothing is queued. A whole
 * request to the send API shows what being acted on looks like. */
TEST_F(HttpBody, CutBodiesAreNeverActedOn)
{
    start("LOGINTIMEOUT=2\n");
    ASSERT_NO_FATAL_FAILURE(queue_one());

    for (const Post& p : kPosts) {
        for (bool half_close : {false, true}) {
            SCOPED_TRACE(std::string(p.connector) + " " + p.path + (half_close ? " half-closed" : " by the deadline"));
            int fd = zektest::connect_loopback_port(ports[p.connector]);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_all(fd, head_of(p, 9000) + p.body));
            if (half_close)
                shutdown(fd, SHUT_WR);
            std::string got = answer(fd);
            EXPECT_EQ(got.rfind(half_close ? "HTTP/1.1 400 " : "HTTP/1.1 408 ", 0), 0u) << got;
            EXPECT_TRUE(zektest::closed_without_data(fd, 30s));
            close(fd);
        }
    }
    expect_only_the_one_queued();
}

/* On each listener a crowd from several addresses announces bodies of a
 * megabyte and sends one octet of each; a good client is answered while
 * every one of them is still waiting. */
TEST_F(HttpBody, SlowBodiesHoldNoInstance)
{
    start("LOGINTIMEOUT=120\n");
    for (const char* name : {"httpin", "eaif", "mm7", "pap"}) {
        SCOPED_TRACE(name);
        const Post* post = nullptr;
        for (const Post& p : kPosts)
            if (std::string(p.connector) == name)
                post = &p;
        ASSERT_NE(post, nullptr);
        std::vector<int> slow;
        for (int i = 0; i < kSlow; i++) {
            std::string from = "127.0.0." + std::to_string(2 + i % 8);
            int fd = connect_from(from.c_str(), ports[name]);
            ASSERT_GE(fd, 0) << from;
            ASSERT_TRUE(send_all(fd, head_of(*post, 1000000) + post->body.substr(0, 1)));
            slow.push_back(fd);
        }
        int good = zektest::connect_loopback_port(ports[name]);
        ASSERT_GE(good, 0);
        ASSERT_TRUE(send_all(good, head_of(*post, post->body.size()) + post->body));
        std::string got = answer(good);
        EXPECT_EQ(got.rfind("HTTP/1.1 ", 0), 0u) << got;
        size_t waiting = 0;
        for (int fd : slow)
            waiting += still_waiting(fd) ? 1 : 0;
        EXPECT_EQ(waiting, slow.size()) << "the slow clients are still there";
        close(good);
        for (int fd : slow)
            close(fd);
    }
}

/* A head with a field whose name is not followed at once by its colon,
 * or holds a character no field name may hold, is answered 400 and
 * closed on every listener: a peer in front that reads
 * "Content-Length : n" as a length passes one request where a reader
 * that ignores the field would find two. Nothing of any of them is
 * queued; a whole request afterwards shows what being queued looks like. */
TEST_F(HttpBody, SpacedOrBadlyNamedFieldsAreRefused)
{
    start("LOGINTIMEOUT=30\n");
    for (const Post& p : kPosts) {
        const std::string inner = head_of(p, p.body.size()) + p.body;
        const std::string size = std::to_string(inner.size());
        char hex[32];
        std::snprintf(hex, sizeof hex, "%zx", inner.size());
        const std::string head =
            std::string("POST ") + p.path + " HTTP/1.1\r\nHost: gw\r\nContent-Type: " + p.type + "\r\n";
        const struct {
            const char* label;
            std::string request;
        } cases[] = {
            {"a spaced length carrying a request", head + "Content-Length : " + size + "\r\n\r\n" + inner},
            {"a spaced coding", head + "Transfer-Encoding : chunked\r\n\r\n" + hex + "\r\n" + inner + "\r\n0\r\n\r\n"},
            {"a spaced length beside a plain one",
             head + "Content-Length : " + size + "\r\nContent-Length: 0\r\n\r\n" + inner},
            {"a name with a separator",
             head + "X(y): 1\r\nContent-Length: " + std::to_string(p.body.size()) + "\r\n\r\n" + p.body},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(p.connector) + " " + p.path + ": " + c.label);
            int fd = zektest::connect_loopback_port(ports[p.connector]);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_all(fd, c.request));
            std::string got = answer(fd);
            EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got;
            EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << "one answer: " << got;
            EXPECT_TRUE(zektest::closed_without_data(fd, 30s));
            close(fd);
        }
    }
    ASSERT_NO_FATAL_FAILURE(queue_one());
    expect_only_the_one_queued();
}

/* A request head far beyond what the gate reads (a URL of megabytes)
 * gets its 431, readable by a client that sends all of its request
 * before it reads: the rest is read and dropped, not answered with a
 * reset. */
TEST_F(HttpBody, HeadTooLargeIsAnsweredReadably)
{
    start("LOGINTIMEOUT=30\n");
    for (const char* name : {"httpin", "mm7"}) {
        SCOPED_TRACE(name);
        int fd = zektest::connect_loopback_port(ports[name]);
        ASSERT_GE(fd, 0);
        std::string request = "GET /" + std::string(8 << 20, 'a') + " HTTP/1.1\r\nHost: gw\r\n\r\n";
        size_t done = 0;
        while (done < request.size()) {
            ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << "the request went out whole: errno " << errno;
            done += static_cast<size_t>(n);
        }
        std::string got = answer(fd);
        EXPECT_EQ(got.rfind("HTTP/1.1 431 ", 0), 0u) << got;
        close(fd);
    }
}

/* On an HTTPS listener a crowd from several addresses begins its TLS
 * handshake and stalls in it, and another sends a request's body slowly
 * over its session; a good client (curl) is answered while every one of
 * them is still waiting. */
TEST_F(HttpBody, StalledTlsHandshakesHoldNoInstance)
{
    zektest::TempDir certs("zek-tls");
    zektest::RunResult made = zektest::run_program(
        {zektest::find_program("openssl"), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
         certs.file("key.pem"), "-out", certs.file("cert.pem"), "-subj", "/CN=localhost", "-days", "2"});
    ASSERT_EQ(made.status, 0) << made.err;
    certs.write("both.pem", zektest::read_file(certs.file("cert.pem")) + zektest::read_file(certs.file("key.pem")));
    start("LOGINTIMEOUT=120\nSSL=1\nSSL_KEYFILE=" + certs.file("both.pem") + "\n");
    /* A TLS record header announcing a ClientHello, and its first bytes. */
    const std::string hello_begun("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11);
    std::vector<int> stalled;
    for (int i = 0; i < kSlow; i++) {
        std::string from = "127.0.0." + std::to_string(2 + i % 8);
        int fd = connect_from(from.c_str(), ports["httpin"]);
        ASSERT_GE(fd, 0) << from;
        ASSERT_TRUE(send_all(fd, hello_begun));
        stalled.push_back(fd);
    }
    /* And TLS clients that send their request's head and one octet of a
     * body of a megabyte over the session. */
    sslinfo_t* client = ssl_init(nullptr, nullptr, nullptr, 0);
    ASSERT_NE(client, nullptr);
    std::vector<std::pair<int, SSL*>> slow;
    for (int i = 0; i < 40; i++) {
        std::string from = "127.0.0." + std::to_string(2 + i % 8);
        int fd = connect_from(from.c_str(), ports["httpin"]);
        ASSERT_GE(fd, 0) << from;
        SSL* ssl = ssl_new(client, fd, 1, nullptr, nullptr);
        ASSERT_NE(ssl, nullptr);
        std::string begun = head_of(kPosts[0], 1000000) + "U";
        ASSERT_EQ(ssl_write(ssl, begun.data(), static_cast<int>(begun.size())), static_cast<int>(begun.size()));
        slow.emplace_back(fd, ssl);
    }
    zektest::RunResult r = zektest::run_program(
        {zektest::find_program("curl"), "-sk", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}",
         "https://127.0.0.1:" + std::to_string(ports["httpin"]) + "/bin/send?" + kSend},
        {}, std::chrono::seconds(90));
    EXPECT_EQ(r.out, "200") << r.err;
    size_t waiting = 0;
    for (int fd : stalled)
        waiting += still_waiting(fd) ? 1 : 0;
    EXPECT_EQ(waiting, stalled.size()) << "the stalled clients are still there";
    /* Over TLS the server's session tickets make the socket readable:
     * whether an answer or the end came is the session's to say. */
    waiting = 0;
    for (auto& [fd, ssl] : slow) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        char c;
        waiting += ssl_read(ssl, &c, 1) < 0 && errno == EAGAIN ? 1 : 0;
    }
    EXPECT_EQ(waiting, slow.size()) << "the slow clients are still there";
    for (int fd : stalled)
        close(fd);
    for (auto& [fd, ssl] : slow) {
        ssl_destroy(ssl);
        close(fd);
    }
    sslinfo_free(client);
}

}  // namespace
