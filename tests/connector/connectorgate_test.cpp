#include "connector/connectorgate.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "support/logsink.h"
#include "connector/sessiontest.h"
#include "support/hookclear.h"

namespace {

using namespace std::chrono_literals;
using zektest::Client;
using zektest::LineConnector;
using zektest::poll_until;

const auto* environment = zektest::add_environment(new zektest::SessionEnvironment);

/* The line driver's first frame: one line of at most 32 bytes; the gate
 * greets its clients. */
int line_frame(const char* bytes, int len) { return std::memchr(bytes, '\n', static_cast<size_t>(len)) ? 1 : 0; }

const gate_row_t kLineRow = {
    32,      line_frame, "TIMEOUT\n", "TOO LONG\n", "BUSY\n", [](connector_t*, vbuf_t* out) { vbuf_append(out, "HELLO\n"); },
    nullptr, nullptr, nullptr, nullptr,
};

/* A row whose server answers "PING" before the log-in: the gate answers
 * it, and "QUIT" closes. */
const gate_row_t kPingRow = {
    32,
    line_frame,
    "TIMEOUT\n",
    "TOO LONG\n",
    "BUSY\n",
    nullptr,
    [](connector_t*, const char* bytes, int len, vbuf_t* answer) {
        std::string line(bytes, static_cast<size_t>(static_cast<const char*>(std::memchr(bytes, '\n', static_cast<size_t>(len))) - bytes + 1));
        int used = static_cast<int>(line.size());
        if (line == "PING\n")
            vbuf_append(answer, "PONG\n");
        else if (line == "QUIT\n")
            return -used;
        else
            return 0;
        return used;
    },
    nullptr,
    nullptr,
    nullptr,
};

int delay_ms = 0;

class GateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zektest::clear_framework_hooks();
        zektest::clear_access_hooks();
        zektest::linedriver_install(PROTOCOL_UCP);
        static const connector_driver_t line = {zektest::linedriver_setup, nullptr, nullptr, &kLineRow, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, 0, nullptr};
        connector_hooks_t hooks = {};
        hooks.driver[PROTOCOL_UCP] = &line;
        connector_install_hooks(&hooks);
        connector_hooks_t access = {};
        access.login_delay_ms = [](const char*) { return delay_ms; };
        connector_install_hooks(&access);
        zektest::linedriver_reset_stats();
        delay_ms = 0;
    }
    void TearDown() override
    {
        zektest::clear_framework_hooks();
        zektest::clear_access_hooks();
    }
    /* The line driver's connectors judge their first frames by kPingRow. */
    static void use_ping_row()
    {
        static const connector_driver_t ping = {zektest::linedriver_setup, nullptr, nullptr, &kPingRow, nullptr,
                                                nullptr, nullptr, nullptr, nullptr, 0, nullptr};
        connector_hooks_t hooks = {};
        hooks.driver[PROTOCOL_UCP] = &ping;
        connector_install_hooks(&hooks);
    }
    zektest::LogSink sink_{LOG_INFO};
};

/* What a client gets for each kind of first frame. */
TEST_F(GateTest, FirstFramesAreGreetedJudgedAndTimed)
{
    struct Case {
        const char* label;
        std::string sent;
        std::string answer;
        bool closes;
    } cases[] = {
        {"a login is served after the greeting", "LOGIN a b\n", "HELLO\nOK\n", false},
        {"a line beyond the budget is refused", std::string(40, 'x'), "HELLO\nTOO LONG\n", true},
        {"a silent client is answered at its deadline", "", "HELLO\nTIMEOUT\n", true},
        {"a begun line too", "LOG", "HELLO\nTIMEOUT\n", true},
    };
    LineConnector c("gate", CONNECTOR_TYPE_INCOMING, 1);
    c->logintimeout = 1;
    int port = c.start_incoming();
    ASSERT_GT(port, 0);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        Client client(port);
        ASSERT_TRUE(client.connected());
        if (!k.sent.empty()) {
            ASSERT_TRUE(client.send(k.sent));
        }
        std::string got;
        for (size_t lines = 0; lines < 2; lines++)
            got += client.read_line() + "\n";
        EXPECT_EQ(got, k.answer);
        if (k.closes) {
            bool closed = false;
            client.read_until_closed(&closed, 10s);
            EXPECT_TRUE(closed);
        }
    }
    c.stop();
}

/* A second session of an address with its one place waits, without an
 * instance, until the first ends; an address that guessed waits its
 * delay first. */
TEST_F(GateTest, AnAddressWaitsForItsPlaceAndItsDelay)
{
    LineConnector c("capped", CONNECTOR_TYPE_INCOMING, 3);
    c->maxsessionsperip = 1;
    c->logintimeout = 30;
    int port = c.start_incoming();
    ASSERT_GT(port, 0);
    auto first = std::make_unique<Client>(port);
    ASSERT_TRUE(first->send("LOGIN a b\n"));
    EXPECT_EQ(first->read_line(), "HELLO");
    EXPECT_EQ(first->read_line(), "OK");
    {
        Client second(port);
        ASSERT_TRUE(second.send("LOGIN a b\n"));
        EXPECT_EQ(second.read_line(), "HELLO");
        EXPECT_EQ(second.read_line(1s), "") << "the second waits for the address's place";
        first.reset();
        EXPECT_EQ(second.read_line(), "OK") << "the place was given back";
    }

    delay_ms = 300;
    Client guesser(port);
    ASSERT_TRUE(guesser.send("LOGIN a b\n"));
    EXPECT_EQ(guesser.read_line(), "HELLO");
    EXPECT_EQ(guesser.read_line(), "OK");
    EXPECT_TRUE(poll_until([&] { return sink_.count("waits 300 ms after wrong passwords") == 1; }))
        << sink_.text();
    c.stop();
}

/* A connection given back between requests (an HTTP keep-alive) goes to
 * an instance as soon as its next request is whole, not at the loop's
 * next look at its waiting connections. */
TEST_F(GateTest, AGivenBackConnectionIsServedWithoutWaitingForTheTick)
{
    const int tick = connectorgate_tunables.tick_ms;
    connectorgate_tunables.tick_ms = 3600 * 1000;
    LineConnector c("kept", CONNECTOR_TYPE_INCOMING, 2);
    c->logintimeout = 30;
    int port = c.start_incoming();
    ASSERT_GT(port, 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    gate_conn_t conn{};
    conn.sock = pair[0];
    std::snprintf(conn.ip, sizeof conn.ip, "127.0.0.1");
    std::snprintf(conn.port, sizeof conn.port, "1");
    const char request[] = "LOGIN a b\n";
    conn.len = static_cast<int>(sizeof request - 1);
    std::memcpy(conn.bytes, request, sizeof request - 1);
    ASSERT_EQ(connectorgate_giveback(c, &conn), 0);
    std::string got;
    EXPECT_TRUE(poll_until(
        [&] {
            char buf[64];
            ssize_t n = recv(pair[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            return got.find('\n') != std::string::npos;
        },
        30s));
    EXPECT_EQ(got, "OK\n");
    connectorgate_tunables.tick_ms = tick;
    close(pair[1]);
    c.stop();
}

/* A connection given back after a refused log-in is held as a new
 * client is: within the log-in time-out, not the idle one, and told so
 * when its next try does not come. */
TEST_F(GateTest, AConnectionGivenBackAfterARefusedLogInHasTheLogInTime)
{
    LineConnector c("refused", CONNECTOR_TYPE_INCOMING, 1);
    c->logintimeout = 1;
    c->idletimeout = 300;
    int port = c.start_incoming();
    ASSERT_GT(port, 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    gate_conn_t conn{};
    conn.sock = pair[0];
    conn.stranger = 1;
    std::snprintf(conn.ip, sizeof conn.ip, "127.0.0.1");
    std::snprintf(conn.port, sizeof conn.port, "1");
    ASSERT_EQ(connectorgate_giveback(c, &conn), 0);
    std::string got;
    bool closed = false;
    EXPECT_TRUE(poll_until(
        [&] {
            char buf[64];
            ssize_t n = recv(pair[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            closed = n == 0;
            return closed;
        },
        30s));
    EXPECT_TRUE(closed) << "held past its log-in time";
    EXPECT_EQ(got, "TIMEOUT\n");
    close(pair[1]);
    c.stop();
}

/* A whole first frame that finds every instance busy waits for one no
 * longer than its login time-out: then it is answered as busy and
 * closed, and no instance ever sees it. */
TEST_F(GateTest, AFrameWaitsForAnInstanceWithinItsDeadline)
{
    LineConnector c("queued", CONNECTOR_TYPE_INCOMING, 1);
    c->maxsessionsperip = 5;
    c->logintimeout = 1;
    int port = c.start_incoming();
    ASSERT_GT(port, 0);
    Client holder(port);
    ASSERT_TRUE(holder.send("LOGIN a b\n"));
    EXPECT_EQ(holder.read_line(), "HELLO");
    EXPECT_EQ(holder.read_line(), "OK") << "the one instance serves it";
    Client waiting(port);
    ASSERT_TRUE(waiting.send("LOGIN a b\n"));
    EXPECT_EQ(waiting.read_line(), "HELLO");
    EXPECT_EQ(waiting.read_line(30s), "BUSY");
    bool closed = false;
    waiting.read_until_closed(&closed, 10s);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(poll_until([&] { return sink_.count("found no free instance in time") == 1; })) << sink_.text();
    c.stop();
}

/* What a protocol answers before the log-in the gate answers itself: a
 * client that only pings holds no instance, and is closed at its login
 * time-out however often it pings. */
TEST_F(GateTest, WhatComesBeforeTheLogInIsAnsweredWithoutAnInstance)
{
    use_ping_row();
    LineConnector c("ping", CONNECTOR_TYPE_INCOMING, 1);
    c->logintimeout = 2;
    int port = c.start_incoming();
    ASSERT_GT(port, 0);
    Client pinger(port);
    ASSERT_TRUE(pinger.send("PING\nPING\n"));
    EXPECT_EQ(pinger.read_line(), "PONG");
    EXPECT_EQ(pinger.read_line(), "PONG");
    {
        Client good(port);
        ASSERT_TRUE(good.send("LOGIN a b\n"));
        EXPECT_EQ(good.read_line(), "OK") << "the one instance is free";
    }
    bool closed = false;
    EXPECT_TRUE(poll_until([&] {
        if (!pinger.send("PING\n"))
            return true;
        std::string line = pinger.read_line(200ms);
        closed = line == "TIMEOUT";
        return closed;
    }, 30s));
    EXPECT_TRUE(closed) << "a client that keeps pinging is closed at its login time-out";
    Client quitter(port);
    ASSERT_TRUE(quitter.send("QUIT\n"));
    bool gone = false;
    quitter.read_until_closed(&gone, 10s);
    EXPECT_TRUE(gone);
    c.stop();
}

/* Refusals at the gate are counted: a flood of them writes one line a
 * period with their number, their kinds and the address seen most, and a
 * single refusal of a quiet listener is said at once. */
TEST_F(GateTest, RefusalsAreCountedNotWrittenOneByOne)
{
    const connectorgate_tunables_t saved = connectorgate_tunables;
    connectorgate_tunables.log_seconds = 3600;
    use_ping_row();
    LineConnector c("refusing", CONNECTOR_TYPE_INCOMING, 1);
    c->logintimeout = 30;
    int port = c.start_incoming();
    ASSERT_GT(port, 0);
    auto refuse = [&](const std::string& sent) {
        Client client(port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(sent));
        bool closed = false;
        client.read_until_closed(&closed, 10s);
        ASSERT_TRUE(closed) << sent;
    };
    const std::string line = "connections refused since the last such line: ";
    refuse("QUIT\n");
    EXPECT_TRUE(poll_until([&] { return sink_.count(line) == 1; }, 10s)) << sink_.text();
    EXPECT_EQ(sink_.count(line + "1 (1 refused at the gate by its first frame), most from 127.0.0.1 (1)\n"), 1)
        << "a single refusal is said at once: " << sink_.text();
    for (int i = 0; i < 40; i++)
        refuse("QUIT\n");
    for (int i = 0; i < 10; i++)
        refuse(std::string(40, 'x'));
    EXPECT_EQ(sink_.count(line), 1) << "the flood is counted, not written: " << sink_.text();
    EXPECT_EQ(sink_.count("127.0.0.1:"), 0) << sink_.text();
    connectorgate_tunables.log_seconds = 0;
    std::string counted = line + "50 (40 refused at the gate by its first frame, 10 sent no first frame within its "
                                 "budget), most from 127.0.0.1 (50)\n";
    EXPECT_TRUE(poll_until([&] { return sink_.count(counted) == 1; }, 10s)) << "the loop says what it counted: "
                                                                             << sink_.text();
    EXPECT_EQ(sink_.count(line), 2) << sink_.text();
    std::string text = sink_.text();
    size_t at = text.find(line);
    size_t begins = text.rfind('\n', at);
    std::string first = text.substr(begins == std::string::npos ? 0 : begins + 1, at);
    EXPECT_NE(first.find("WARNING"), std::string::npos) << first;
    c.stop();
    connectorgate_tunables = saved;
}

int open_descriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        n++;
    if (d != nullptr)
        closedir(d);
    return n - 3; /* ".", ".." and the directory's own */
}

/* Out of descriptors, the gate makes room for a new client by closing
 * the oldest waiting one, and says so once a period instead of at every
 * accept that fails. */
TEST_F(GateTest, OutOfDescriptorsTheOldestWaitingClientGivesWay)
{
    const connectorgate_tunables_t saved = connectorgate_tunables;
    connectorgate_tunables.log_seconds = 3600;
    LineConnector c("nofile", CONNECTOR_TYPE_INCOMING, 1);
    c->logintimeout = 60;
    int port = c.start_incoming();
    ASSERT_GT(port, 0);
    zektest::TempDir dir("zek-nofile");
    dir.write("crowd.py", R"(import os, socket, sys, time
port, go = int(sys.argv[1]), sys.argv[2]
until = time.time() + 30
while not os.path.exists(go) and time.time() < until:
    time.sleep(0.01)
crowd = [socket.create_connection(('127.0.0.1', port), timeout=20) for _ in range(60)]
s = socket.create_connection(('127.0.0.1', port), timeout=20)
s.sendall(b'LOGIN a b\n')
got = b''
while b'OK\n' not in got:
    piece = s.recv(64)
    if not piece:
        break
    got += piece
print(repr(got), flush=True)
sys.exit(0 if b'OK\n' in got else 1)
)");
    xlog(LOG_INFO, "the log is open before the descriptors run short\n");
    pid_t crowd = zektest::spawn_program({"/usr/bin/python3", dir.file("crowd.py"), std::to_string(port), dir.file("go")},
                                         {}, dir.file("out"), dir.file("err"));
    ASSERT_GT(crowd, 0);
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit low = was;
    low.rlim_cur = static_cast<rlim_t>(open_descriptors() + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    dir.write("go", "");
    int status = zektest::wait_program(crowd, 60s);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
    EXPECT_EQ(status, 0) << dir.file("out") << ": " << zektest::read_file(dir.file("out"))
                         << zektest::read_file(dir.file("err"));
    EXPECT_EQ(sink_.count("out of descriptors"), 1) << sink_.text();
    c.stop();
    connectorgate_tunables = saved;
}

/* The frames of UCP and XLP: STX to ETX, whatever comes before. */
TEST(StxEtxFrame, Judged)
{
    const struct {
        const char* label;
        std::string bytes;
        int expected;
    } cases[] = {
        {"nothing", "", 0},
        {"no STX yet", "junk", 0},
        {"begun", "\x02" "001\n022:alice\n", 0},
        {"whole", "\x02" "001\n022:alice\n\x03", 1},
        {"junk before", "xx\x02" "001\n\x03", 1},
        {"an ETX before the STX ends nothing", "\x03\x02" "001\n", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gate_stx_etx_frame(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expected) << c.label;
}

}  // namespace
