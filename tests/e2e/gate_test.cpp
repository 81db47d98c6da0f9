// Clients that connect and stay silent, or send a byte now and then, or
// say something other than a log-in, never take a listener's instances
// from those that talk: a built zekd with every kind of TCP listener,
// many such clients from 127.0.0.1 (the same address as the good client)
// or from many loopback addresses, and the good client still served.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "model/xlpcodec.h"
#include "smsc/ucp/ucptest.h"
#include "support/peer.h"
#include "support/smppoctets.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using namespace std::chrono_literals;

/* Enough to take every instance many times over, and few enough for a
 * sanitizer build on a loaded machine; the benchmark uses more. */
constexpr int kHostile = 200;

struct Listener {
    std::string name;
    std::string protocol;
    int port = zektest::free_port();
    std::string extra;
    int instances = 2;
    bool users = true; /* clients must log in */

    std::string config() const
    {
        return "CONNECTOR " + name + " <\nPROTOCOL=" + protocol + "\nTYPE=INCOMING\nINSTANCES=" + std::to_string(instances) +
               "\nADDRESS=127.0.0.1:" +
               std::to_string(port) + (users ? "\nUSERS=users\n" : "\n") + extra + ">\n";
    }
};

/* A connection from the loopback address 127.0.0.<host> to port; -1 when
 * it could not connect. */
int connect_from(int port, int host)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(host));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

/* Connections that each sent `opening` (maybe nothing) and then stay;
 * from 127.0.0.1, or, with hosts, from 127.0.0.2 onwards in turn. */
class Crowd {
public:
    Crowd(int port, int n, const std::string& opening, int hosts = 0)
    {
        for (int i = 0; i < n; i++) {
            int fd = hosts > 0 ? connect_from(port, 2 + i % hosts) : zektest::connect_loopback_port(port, 5s);
            if (fd < 0)
                break;
            if (!opening.empty()) {
                EXPECT_EQ(write(fd, opening.data(), opening.size()), static_cast<ssize_t>(opening.size()));
            }
            fds_.push_back(fd);
        }
    }
    ~Crowd()
    {
        for (int fd : fds_)
            close(fd);
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;
    size_t size() const { return fds_.size(); }
    /* How many the server has not closed: a connection it answered
     * is still open while its answer waits unread. */
    size_t open() const
    {
        size_t n = 0;
        for (int fd : fds_) {
            char c;
            ssize_t r = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
                n++;
        }
        return n;
    }

    /* Whether every connection was answered with needle somewhere in
     * what it read, within limit. */
    bool all_answered(const std::string& needle, std::chrono::milliseconds limit = 30s)
    {
        got_.resize(fds_.size());
        return zektest::poll_until(
            [&] {
                bool all = true;
                for (size_t i = 0; i < fds_.size(); i++) {
                    drain(i);
                    all = all && got_[i].find(needle) != std::string::npos;
                }
                return all;
            },
            limit, 50ms);
    }
    /* Whether the server closed every connection within limit (what it
     * wrote before is read and kept). */
    bool all_closed(std::chrono::milliseconds limit = 30s)
    {
        got_.resize(fds_.size());
        return zektest::poll_until(
            [&] {
                bool all = true;
                for (size_t i = 0; i < fds_.size(); i++)
                    all = !drain(i) && all;
                return all;
            },
            limit, 50ms);
    }

private:
    /* Reads what fd i has; whether it is still open. */
    bool drain(size_t i)
    {
        for (;;) {
            char buf[4096];
            ssize_t n = recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                got_[i].append(buf, static_cast<size_t>(n));
                continue;
            }
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        }
    }

    std::vector<int> fds_;
    std::vector<std::string> got_;
};

/* A connection that has sent `bytes`; -1 when it could not connect. */
int connect_and_send(int port, const std::string& bytes)
{
    int fd = zektest::connect_loopback_port(port);
    if (fd >= 0 && !bytes.empty()) {
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    return fd;
}

/* What the server writes on fd until it stops for a while or closes. */
std::string answer(int fd, std::chrono::milliseconds limit = 30s)
{
    std::string got = zektest::read_exactly(fd, 1, limit);
    if (!got.empty())
        got += zektest::read_exactly(fd, 4096, 1s);
    return got;
}

const std::string kBind = zektest::pdu(0x09, 1,
                                       zektest::cstr("alice") + zektest::cstr("secret") + zektest::cstr("") +
                                           std::string("\x34\x00\x00", 3) + zektest::cstr(""));

class Gate : public ::testing::Test {
protected:
    void start(const std::vector<Listener>& listeners)
    {
        std::string cfg;
        for (const Listener& l : listeners)
            cfg += l.config();
        server.dir().write("users", "alice secret\n");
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

    zektest::Zekd server;
};

TEST_F(Gate, SmppClientBindsPastSilentAndSlowClients)
{
    Listener smpp{"smppin", "SMPP", zektest::free_port(), "LOGINTIMEOUT=60\n"};
    start({smpp});
    Crowd silent(smpp.port, kHostile, "");
    Crowd slow(smpp.port, 20, kBind.substr(0, 3));
    ASSERT_EQ(silent.size(), static_cast<size_t>(kHostile));
    int fd = connect_and_send(smpp.port, kBind);
    ASSERT_GE(fd, 0);
    zektest::Header h;
    ASSERT_TRUE(zektest::read_header(fd, &h)) << "no answer to the bind";
    EXPECT_EQ(h.command, 0x80000009u);
    EXPECT_EQ(h.status, 0u);
    close(fd);
}

TEST_F(Gate, FirstFrameHasItsBudgetAndDeadline)
{
    Listener smpp{"smppin", "SMPP", zektest::free_port(), "LOGINTIMEOUT=1\n"};
    Listener http{"httpin", "HTTP", zektest::free_port(), "LOGINTIMEOUT=1\n"};
    Listener xlp{"xlpin", "XLP", zektest::free_port(), "LOGINTIMEOUT=1\n"};
    start({smpp, http, xlp});
    int silent = connect_and_send(smpp.port, "");
    int nack = connect_and_send(smpp.port, zektest::pdu(0x04, 1, "", 10 * 1024 * 1024));
    int huge = connect_and_send(xlp.port, "\x02" "001\n023:" + std::string(64 * 1024, 'x'));
    int partial = connect_and_send(http.port, "GET /bin/send?username=alice HTTP/1.1\r\nHost: x\r\n");
    ASSERT_GE(silent, 0);
    ASSERT_GE(huge, 0);
    ASSERT_GE(partial, 0);
    ASSERT_GE(nack, 0);
    EXPECT_TRUE(zektest::closed_without_data(huge, 30s)) << "a first frame beyond the budget is refused";
    zektest::Header h;
    ASSERT_TRUE(zektest::read_header(nack, &h)) << "an SMPP length beyond any PDU is answered";
    EXPECT_EQ(h.command, 0x80000000u);
    EXPECT_TRUE(zektest::closed_without_data(nack, 30s));
    EXPECT_TRUE(zektest::closed_without_data(silent, 30s)) << "a silent client goes after its deadline";
    std::string got = answer(partial);
    EXPECT_EQ(got.rfind("HTTP/1.1 408 ", 0), 0u) << got;
    EXPECT_TRUE(zektest::closed_without_data(partial, 30s));
    for (int fd : {silent, nack, huge, partial})
        close(fd);
}

TEST_F(Gate, HttpRequestIsAnsweredPastSlowRequests)
{
    Listener http{"httpin", "HTTP", zektest::free_port(), "LOGINTIMEOUT=60\n"};
    start({http});
    Crowd slow(http.port, kHostile, "GET /bin/send?username=alice&password=secret");
    ASSERT_EQ(slow.size(), static_cast<size_t>(kHostile));
    int fd = connect_and_send(http.port, "GET /bin/send?username=alice&password=wrong HTTP/1.0\r\n\r\n");
    ASSERT_GE(fd, 0);
    std::string got = answer(fd);
    EXPECT_EQ(got.rfind("HTTP/1.", 0), 0u) << got;
    close(fd);
}

TEST_F(Gate, KeptAliveConnectionWaitsForItsNextRequestWithoutAnInstance)
{
    Listener http{"httpin", "HTTP", zektest::free_port(), "LOGINTIMEOUT=60\n", 1};
    start({http});
    const std::string request = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
    int kept = connect_and_send(http.port, request);
    ASSERT_GE(kept, 0);
    std::string first = answer(kept);
    ASSERT_EQ(first.rfind("HTTP/1.1 ", 0), 0u) << first;
    int other = connect_and_send(http.port, request);
    ASSERT_GE(other, 0);
    std::string got = answer(other);
    EXPECT_EQ(got.rfind("HTTP/1.1 ", 0), 0u) << "the one instance is not held by the kept-alive client: " << got;
    ASSERT_EQ(write(kept, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    got = answer(kept);
    EXPECT_EQ(got.rfind("HTTP/1.1 ", 0), 0u) << "the kept-alive client is served again: " << got;
    close(other);
    close(kept);
}

TEST_F(Gate, OneAddressHoldsAtMostItsShareOfSessions)
{
    Listener smpp{"smppin", "SMPP", zektest::free_port(), "LOGINTIMEOUT=60\nMAXSESSIONSPERIP=1\n"};
    start({smpp});
    int first = connect_and_send(smpp.port, kBind);
    ASSERT_GE(first, 0);
    zektest::Header h;
    ASSERT_TRUE(zektest::read_header(first, &h));
    EXPECT_EQ(h.status, 0u);
    int second = connect_and_send(smpp.port, kBind);
    ASSERT_GE(second, 0);
    EXPECT_EQ(zektest::read_exactly(second, 16, 3s), "") << "the address has its one session";
    close(first);
    ASSERT_TRUE(zektest::read_header(second, &h)) << "its place is free again";
    EXPECT_EQ(h.status, 0u);
    close(second);
}

TEST_F(Gate, SmtpClientIsGreetedAndAnsweredPastSilentClients)
{
    Listener smtp{"smtpin", "SMTP", zektest::free_port(), "LOGINTIMEOUT=60\n"};
    start({smtp});
    Crowd silent(smtp.port, kHostile, "");
    ASSERT_EQ(silent.size(), static_cast<size_t>(kHostile));
    int fd = connect_and_send(smtp.port, "");
    ASSERT_GE(fd, 0);
    std::string greeting = answer(fd);
    EXPECT_EQ(greeting.rfind("220 ", 0), 0u) << greeting;
    ASSERT_EQ(write(fd, "EHLO client\r\n", 13), 13);
    std::string ehlo = answer(fd);
    EXPECT_EQ(ehlo.rfind("250", 0), 0u) << ehlo;
    EXPECT_EQ(ehlo.find("220 "), std::string::npos) << "the greeting comes once";
    close(fd);
}

TEST_F(Gate, XlpClientLogsOnPastSilentClients)
{
    Listener xlp{"xlpin", "XLP", zektest::free_port(), "LOGINTIMEOUT=60\n"};
    start({xlp});
    Crowd silent(xlp.port, kHostile, "");
    ASSERT_EQ(silent.size(), static_cast<size_t>(kHostile));
    BUFF* fb = xlp_connect("127.0.0.1", xlp.port);
    ASSERT_NE(fb, nullptr);
    ASSERT_EQ(xlp_logon(fb, "alice", "secret"), 0);
    EXPECT_EQ(xlp_read_response(fb), 0) << "logged on";
    xlp_close(fb);
}

/* Octets of an OIS frame: header (little-endian) and body. */
std::string ois_frame(uint32_t trn, int flag, int op, const std::string& body)
{
    std::string f;
    for (int shift = 0; shift < 32; shift += 8)
        f.push_back(static_cast<char>((trn >> shift) & 0xFF));
    f += {static_cast<char>(flag), static_cast<char>(op), 0, 0, static_cast<char>(body.size() & 0xFF),
          static_cast<char>(body.size() >> 8)};
    return f + body;
}

/* A CIMD2 frame with its checksum. */
std::string cimd2_frame(int operation, int trn, const std::string& params)
{
    char head[16];
    std::snprintf(head, sizeof head, "%02d:%03d\t", operation, trn);
    return "\x02" + std::string(head) + params + ucptest::checksum(std::string("\x02") + head + params) + "\x03";
}

/* One kind of listener: what the crowd sends (a frame that is no log-in,
 * or part of a log-in), and the good client, which logs in and answers
 * whether it was served. */
struct CrowdCase {
    const char* label;
    Listener listener;
    std::string opening;
    std::function<bool(int port)> served;
    /* How soon the good client is served beside the crowd. */
    std::chrono::seconds within = 30s;
};

bool smpp_served(int port)
{
    int fd = connect_and_send(port, kBind);
    zektest::Header h;
    bool ok = fd >= 0 && zektest::read_header(fd, &h) && h.command == 0x80000009u && h.status == 0;
    close(fd);
    return ok;
}

bool smtp_served(int port)
{
    int fd = connect_and_send(port, "");
    bool ok = answer(fd).rfind("220 ", 0) == 0 && write(fd, "EHLO good\r\n", 11) == 11 &&
              answer(fd).rfind("250", 0) == 0;
    const std::string auth = "AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n";
    ok = ok && write(fd, auth.data(), auth.size()) == static_cast<ssize_t>(auth.size()) &&
         answer(fd).rfind("235 ", 0) == 0;
    close(fd);
    return ok;
}

bool xlp_served(int port)
{
    BUFF* fb = xlp_connect("127.0.0.1", port);
    bool ok = fb != nullptr && xlp_logon(fb, "alice", "secret") == 0 && xlp_read_response(fb) == 0;
    if (fb != nullptr)
        xlp_close(fb);
    return ok;
}

bool ucp_served(int port)
{
    int fd = connect_and_send(port, ucptest::frame(1, 'O', 60, ucptest::login_fields("alice", "1", zektest::hex("secret"))));
    bool ok = answer(fd).find("/R/60/A/") != std::string::npos;
    close(fd);
    return ok;
}

bool cimd2_served(int port)
{
    int fd = connect_and_send(port, cimd2_frame(1, 1, "010:alice\t011:secret\t"));
    std::string got = answer(fd);
    close(fd);
    return got.rfind("\x02" "51:001", 0) == 0 && got.find("900:") == std::string::npos;
}

bool ois_served(int port)
{
    int fd = connect_and_send(port, ois_frame(1, 0, 13, std::string(1, 5) + "alice" + "secret"));
    std::string got = answer(fd);
    close(fd);
    return got.size() >= 11 && got[4] == 1 && got[5] == 13 && got[10] == 0;
}

/* A session that did not log in is closed at its login time-out however
 * often it asks: on an instance after a refused AUTH, and at the gate
 * before any. */
TEST_F(Gate, SmtpSessionThatKeepsAskingWithoutLoggingInIsClosed)
{
    Listener smtp{"smtpin", "SMTP", zektest::free_port(), "LOGINTIMEOUT=2\nIDLETIMEOUT=300\nXAUTH=PLAIN\n"};
    start({smtp});
    for (bool refused_auth : {true, false}) {
        SCOPED_TRACE(refused_auth ? "after a refused AUTH" : "before any AUTH");
        int fd = connect_and_send(smtp.port, "");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(answer(fd).rfind("220 ", 0), 0u);
        if (refused_auth) {
            const std::string auth = "AUTH PLAIN AGFsaWNlAHdyb25n\r\n";
            ASSERT_EQ(write(fd, auth.data(), auth.size()), static_cast<ssize_t>(auth.size()));
            EXPECT_EQ(answer(fd).rfind("535 ", 0), 0u);
        }
        bool closed = zektest::poll_until(
            [&] {
                if (send(fd, "NOOP\r\n", 6, MSG_NOSIGNAL) != 6)
                    return true;
                std::string got = answer(fd, 5s);
                if (got.empty())
                    return zektest::closed_without_data(fd, 1s);
                return got.find("421 ") != std::string::npos && zektest::closed_without_data(fd, 10s);
            },
            60s, 200ms);
        EXPECT_TRUE(closed) << "the session is closed";
        close(fd);
    }
}

/* On every listener a good client logs in past hundreds of clients from
 * a hundred addresses that stay silent or said something other than a
 * log-in, while those are all still open. */
TEST_F(Gate, EveryListenerServesPastACrowdFromManyAddresses)
{
    constexpr int kHosts = 100;
    const std::string minute = "LOGINTIMEOUT=60\n";
    const std::vector<CrowdCase> cases = {
        {"SMPP enquire_link before bind", {"smppin", "SMPP", zektest::free_port(), minute}, zektest::pdu(0x15, 7, ""),
         smpp_served},
        {"SMTP EHLO before AUTH", {"smtpin", "SMTP", zektest::free_port(), minute + "XAUTH=PLAIN\n"}, "EHLO crowd\r\n",
         smtp_served},
        {"XLP refused frame before LOGON", {"xlpin", "XLP", zektest::free_port(), minute}, "\x02" "010\n\x03",
         xlp_served},
        {"UCP log-in begun", {"ucpin", "UCP", zektest::free_port(), minute}, "\x02" "01/00045/O/60/", ucp_served},
        {"CIMD2 ALIVE before LOGIN", {"cimd2in", "CIMD2", zektest::free_port(), minute}, cimd2_frame(40, 1, ""),
         cimd2_served},
        {"OIS enquiry before LOGIN", {"oisin", "OIS", zektest::free_port(), minute}, ois_frame(1, 0, 5, ""),
         ois_served},
    };
    std::vector<Listener> listeners;
    for (const CrowdCase& c : cases)
        listeners.push_back(c.listener);
    start(listeners);
    for (const CrowdCase& c : cases) {
        SCOPED_TRACE(c.label);
        Crowd silent(c.listener.port, kHostile, "", kHosts);
        Crowd talking(c.listener.port, kHostile, c.opening, kHosts);
        ASSERT_EQ(silent.size() + talking.size(), static_cast<size_t>(2 * kHostile));
        EXPECT_TRUE(zektest::poll_until([&] { return c.served(c.listener.port); }, 60s, 200ms))
            << "the good client was not served";
        EXPECT_EQ(silent.open(), static_cast<size_t>(kHostile)) << "the silent ones wait";
        EXPECT_EQ(talking.open(), static_cast<size_t>(kHostile)) << "so do the others";
    }
}

/* HTTP: any response from an instance, not one of the gate's own. */
bool http_served(int port, const std::string& request)
{
    int fd = connect_and_send(port, request);
    std::string got = answer(fd);
    close(fd);
    const std::string gate = " \r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    for (const char* status : {"400 Bad Request", "408 Request Timeout", "503 Service Unavailable"})
        if (got == "HTTP/1.1 " + std::string(status) + gate.substr(1))
            return false;
    return got.rfind("HTTP/1.", 0) == 0;
}

bool http_api_served(int port)
{
    return http_served(port, "GET /bin/send?username=alice&password=wrong HTTP/1.1\r\nHost: x\r\n\r\n");
}

bool http_post_served(int port)
{
    return http_served(port, "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 7\r\n\r\n<x></x>");
}

bool smsci_served(int port)
{
    int fd = connect_and_send(port, "<1:1\t010:alice\t011:secret\t\r\n");
    std::string got = answer(fd);
    close(fd);
    return got.find("<51:") != std::string::npos && got.find("900:") == std::string::npos;
}

/* One SMTP reply, every line of it, as soon as its last line came;
 * empty when none came in time. */
std::string smtp_reply(int fd)
{
    std::string got;
    for (;;) {
        std::string c = zektest::read_exactly(fd, 1, 10s);
        if (c.empty())
            return "";
        got += c;
        size_t start = got.rfind('\n', got.size() - 2);
        start = start == std::string::npos ? 0 : start + 1;
        if (got.back() == '\n' && got.size() - start > 4 && got[start + 3] == ' ')
            return got;
    }
}

/* SMTP with AUTH LOGIN, its two continuation lines answered at once. */
bool smtp_login_served(int port)
{
    int fd = connect_and_send(port, "");
    bool ok = smtp_reply(fd).rfind("220 ", 0) == 0;
    for (const char* line : {"EHLO good\r\n", "AUTH LOGIN\r\n", "YWxpY2U=\r\n", "c2VjcmV0\r\n"}) {
        ok = ok && write(fd, line, std::strlen(line)) == static_cast<ssize_t>(std::strlen(line));
        std::string got = ok ? smtp_reply(fd) : "";
        ok = ok && !got.empty() && got[0] != '4' && got[0] != '5';
    }
    close(fd);
    return ok;
}

/* SMTP without XAUTH: the first MAIL takes an instance. */
bool smtp_open_served(int port)
{
    int fd = connect_and_send(port, "");
    bool ok = smtp_reply(fd).rfind("220 ", 0) == 0;
    for (const char* line : {"EHLO good\r\n", "MAIL FROM:<a@example.org>\r\n"}) {
        ok = ok && write(fd, line, std::strlen(line)) == static_cast<ssize_t>(std::strlen(line));
        ok = ok && smtp_reply(fd).rfind("250", 0) == 0;
    }
    close(fd);
    return ok;
}

const std::string kUcpAlert = ucptest::frame(7, 'O', 31, "0612345/0539/");

/* UCP: an alert is what the session answers before a log-in; the gate
 * answers it now, and the clients that send it hold no instance. */
TEST_F(Gate, UcpAlertsBeforeTheLogInTakeNoInstance)
{
    Listener ucp{"ucpin", "UCP", zektest::free_port(), "LOGINTIMEOUT=60\n"};
    start({ucp});
    Crowd alerts(ucp.port, 20, kUcpAlert, 3);
    ASSERT_EQ(alerts.size(), 20u);
    EXPECT_TRUE(alerts.all_answered("/R/31/A/")) << "each alert is answered";
    EXPECT_TRUE(zektest::poll_until([&] { return ucp_served(ucp.port); }, 20s, 100ms)) << "the good client was not served";
    Crowd more(ucp.port, kHostile, kUcpAlert, 50);
    EXPECT_TRUE(zektest::poll_until([&] { return ucp_served(ucp.port); }, 20s, 100ms)) << "nor past many more";
}

/* SMPP: a first PDU longer than any bind is answered from its header and
 * its connection closed; none reaches an instance. */
TEST_F(Gate, SmppLongPdusBeforeTheBindTakeNoInstance)
{
    Listener smpp{"smppin", "SMPP", zektest::free_port(), "LOGINTIMEOUT=60\n"};
    start({smpp});
    const std::string submit = zektest::pdu(0x04, 9, std::string(284, 'x'));
    ASSERT_EQ(submit.size(), 300u);
    Crowd long_pdus(smpp.port, kHostile, submit, 20);
    Crowd long_headers(smpp.port, 20, zektest::pdu(0x04, 9, "", 1000).substr(0, 16), 20);
    ASSERT_EQ(long_pdus.size(), static_cast<size_t>(kHostile));
    EXPECT_TRUE(zektest::poll_until([&] { return smpp_served(smpp.port); }, 20s, 100ms)) << "the good client was not served";
    EXPECT_TRUE(long_pdus.all_closed()) << "each is closed";
    EXPECT_TRUE(long_headers.all_closed());
    EXPECT_EQ(zektest::Zekd::occurrences(server.log("connector.smppin"), "framing lost"), 0u)
        << "no instance read any of them";
}

/* HTTP and the MMS interfaces over it: a head whose body's length is
 * read two ways is refused with 400 at the listener; the good client is
 * served past many of them. */
TEST_F(Gate, HttpHeadsWithAnAmbiguousLengthAreRefusedAtTheListener)
{
    Listener http{"httpin", "HTTP", zektest::free_port(), "LOGINTIMEOUT=60\n"};
    Listener mm7{"mm7in", "MM7", zektest::free_port(), "LOGINTIMEOUT=60\n"};
    Listener pap{"papin", "PAP", zektest::free_port(), "LOGINTIMEOUT=60\n"};
    start({http, mm7, pap});
    const std::string folded = "POST /bin/send HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n 5\r\n\r\n";
    const std::string twice = "POST /bin/send HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\n";
    const std::string both = "POST /bin/send HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const Listener* l : {&http, &mm7, &pap}) {
        SCOPED_TRACE(l->protocol);
        Crowd a(l->port, 20, folded, 3);
        Crowd b(l->port, 20, twice, 3);
        Crowd c(l->port, 20, both, 3);
        for (Crowd* crowd : {&a, &b, &c}) {
            EXPECT_TRUE(crowd->all_answered("HTTP/1.1 400 ")) << "each is refused";
            EXPECT_TRUE(crowd->all_closed());
        }
        auto served = l == &http ? http_api_served : http_post_served;
        Crowd more(l->port, kHostile, twice, 50);
        EXPECT_TRUE(zektest::poll_until([&] { return served(l->port); }, 20s, 100ms)) << "the good client was not served";
    }
}

/* SMTP with XAUTH=LOGIN: an AUTH LOGIN left unanswered ends with the
 * session's log-in time, not the AUTH line's own time-out. */
TEST_F(Gate, SmtpAuthLoginLeftUnansweredEndsWithTheLogInTime)
{
    Listener smtp{"smtpin", "SMTP", zektest::free_port(), "LOGINTIMEOUT=2\nIDLETIMEOUT=300\nXAUTH=LOGIN\n", 4};
    start({smtp});
    Crowd auth(smtp.port, 4, "EHLO crowd\r\nAUTH LOGIN\r\n", 3);
    ASSERT_EQ(auth.size(), 4u);
    EXPECT_TRUE(auth.all_answered("334 ")) << "each AUTH began";
    EXPECT_TRUE(auth.all_closed(60s)) << "and ended with its log-in time";
    EXPECT_TRUE(zektest::poll_until([&] { return smtp_login_served(smtp.port); }, 20s, 100ms))
        << "the good client was not served";
}

/* SMTP: STARTTLS still takes an instance, but a handshake that stalls
 * there ends with the session's log-in time, with or without XAUTH, not
 * with a connect's time-out. */
TEST_F(Gate, SmtpStartTlsHandshakeThatStallsEndsWithTheLogInTime)
{
    zektest::TempDir certs("zek-tls");
    std::string keyfile = zektest::make_keyfile(certs);
    ASSERT_FALSE(keyfile.empty());
    const std::string tls = "LOGINTIMEOUT=2\nIDLETIMEOUT=300\nTLS=ALLOW\nSSL_KEYFILE=" + keyfile + "\n";
    Listener with_auth{"smtpauth", "SMTP", zektest::free_port(), tls + "XAUTH=PLAIN\n", 1};
    Listener without{"smtpopen", "SMTP", zektest::free_port(), tls, 1, false};
    start({with_auth, without});
    /* A TLS record header announcing a ClientHello, and its first bytes. */
    const std::string hello_begun("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11);
    for (const Listener* l : {&with_auth, &without}) {
        SCOPED_TRACE(l->name);
        int fd = connect_and_send(l->port, "");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(smtp_reply(fd).rfind("220 ", 0), 0u);
        ASSERT_EQ(write(fd, "EHLO c\r\n", 8), 8);
        EXPECT_NE(smtp_reply(fd).find("250-STARTTLS"), std::string::npos);
        ASSERT_EQ(write(fd, "STARTTLS\r\n", 10), 10);
        EXPECT_EQ(smtp_reply(fd), "220 Ready to start TLS\r\n");
        ASSERT_EQ(write(fd, hello_begun.data(), hello_begun.size()), static_cast<ssize_t>(hello_begun.size()));
        EXPECT_TRUE(zektest::closed_without_data(fd, 30s)) << "the stalled handshake outlived the log-in time";
        close(fd);
    }
}

/* The one rule, at every listener: with a short log-in time, a crowd
 * that stays silent, begins a first frame and never ends it, or sends
 * the most a stranger may send without logging in, is closed within it
 * (and the wait at the gate), while a good client is served. Where a
 * stranger's log-in is read, and refused, without holding an instance,
 * the log-in time is longer than the good client may wait: it is served
 * within a few seconds all the same. */
TEST_F(Gate, EveryListenerAppliesTheOneRule)
{
    const std::string rule = "LOGINTIMEOUT=2\n";
    const std::string longer = "LOGINTIMEOUT=10\n";
    constexpr auto soon = 5s;
    const std::string http_body_promised = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc";
    const std::vector<CrowdCase> cases = {
        {"UCP alert", {"ucpin", "UCP", zektest::free_port(), rule}, kUcpAlert, ucp_served},
        {"SMPP long submit_sm", {"smppin", "SMPP", zektest::free_port(), rule}, zektest::pdu(0x04, 9, std::string(284, 'x')),
         smpp_served},
        {"CIMD2 ALIVE", {"cimd2in", "CIMD2", zektest::free_port(), rule}, cimd2_frame(40, 1, ""), cimd2_served},
        {"SMSCI ALIVE", {"smsciin", "SMSCI", zektest::free_port(), rule}, "<40:1\t\r\n", smsci_served},
        {"OIS enquiry", {"oisin", "OIS", zektest::free_port(), rule}, ois_frame(1, 0, 5, ""), ois_served},
        {"XLP refused frame", {"xlpin", "XLP", zektest::free_port(), rule}, "\x02" "010\n\x03", xlp_served},
        {"HTTP body promised", {"httpin", "HTTP", zektest::free_port(), rule}, http_body_promised, http_api_served},
        {"MM7 body promised", {"mm7in", "MM7", zektest::free_port(), rule}, http_body_promised, http_post_served},
        {"PAP body promised", {"papin", "PAP", zektest::free_port(), rule}, http_body_promised, http_post_served},
        {"SMTP AUTH LOGIN begun", {"smtpauth", "SMTP", zektest::free_port(), rule + "IDLETIMEOUT=300\nXAUTH=LOGIN\n", 4},
         "EHLO crowd\r\nAUTH LOGIN\r\n", smtp_login_served},
        {"SMTP MAIL begun", {"smtpopen", "SMTP", zektest::free_port(), rule + "IDLETIMEOUT=300\n", 2, false},
         "EHLO crowd\r\nMAIL FROM:<a@exa", smtp_open_served},
        {"SMTP AUTH LOGIN then silence",
         {"smtplogin", "SMTP", zektest::free_port(), longer + "IDLETIMEOUT=300\nXAUTH=LOGIN\n", 4},
         "EHLO crowd\r\nAUTH LOGIN\r\n", smtp_login_served, soon},
        {"SMTP refused AUTH then silence",
         {"smtpwrong", "SMTP", zektest::free_port(), longer + "IDLETIMEOUT=300\nXAUTH=PLAIN\n", 4},
         "EHLO crowd\r\nAUTH PLAIN AGFsaWNlAHdyb25n\r\n", smtp_served, soon},
        {"CIMD2 refused LOGIN then silence", {"cimd2wrong", "CIMD2", zektest::free_port(), longer, 4},
         cimd2_frame(1, 1, "010:alice\t011:wrong\t"), cimd2_served, soon},
        {"SMSCI refused LOGIN then silence", {"smsciwrong", "SMSCI", zektest::free_port(), longer, 4},
         "<1:1\t010:alice\t011:wrong\t\r\n", smsci_served, soon},
    };
    std::vector<Listener> listeners;
    for (const CrowdCase& c : cases)
        listeners.push_back(c.listener);
    start(listeners);
    for (const CrowdCase& c : cases) {
        SCOPED_TRACE(c.label);
        Crowd silent(c.listener.port, 20, "", 5);
        Crowd begun(c.listener.port, 20, c.opening.substr(0, c.opening.size() / 2), 5);
        Crowd whole(c.listener.port, 20, c.opening, 5);
        auto since = std::chrono::steady_clock::now();
        EXPECT_TRUE(zektest::poll_until([&] { return c.served(c.listener.port); }, c.within, 100ms) &&
                    std::chrono::steady_clock::now() - since <= c.within)
            << "the good client was not served within " << c.within.count() << " s";
        for (Crowd* crowd : {&silent, &begun, &whole})
            EXPECT_TRUE(crowd->all_closed(60s)) << "a stranger outlived the log-in time";
    }
}

}  // namespace
