/*
 * Opens and closes sessions against real peers on the loopback address: socat, openssl, dnsmasq
 * and plain listeners. Most tests drive one instance by hand: connect, change its state or the
 * clock, refresh the view with ct_update, then call the rule under test; two tests start the whole
 * connector instead. Results are read from return codes and instance fields, from the log sink,
 * and from FailureLog, which fills only after record_failures. Hooks, driver statistics and the
 * clock offset are global, so the fixture resets them around each test.
 */
#include "connector/connectorconnect.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/ssl.h"
#include "connector/connectorsend.h"
#include "road/roadsplit.h"
#include "connector/connectorwindow.h"
#include "connector/sessiontest.h"
#include "daemon/zekd.h"
#include "model/dynconf3.h"
#include "smsc/mwait.h"
#include "support/dnsmasq.h"
#include "support/listener.h"
#include "support/logsink.h"
#include "support/peer.h"
#include "support/testsupport.h"
#include "support/hookclear.h"

namespace {

using namespace std::chrono_literals;
using zektest::Client;
using zektest::FailureLog;
using zektest::LineConnector;
using zektest::Peer;
using zektest::poll_until;

const auto* environment = zektest::add_environment(new zektest::SessionEnvironment);

// Added to a connector's flags to make it what the cases below call STATIC.
constexpr int kStatic = 0x200;

class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the old hooks are cleared first, as clearing them after the installs
        // below would take the new ones away again.
        zektest::clear_framework_hooks();
        zektest::linedriver_install(PROTOCOL_UCP);
        connector_hooks_t hooks = {};
        hooks.mwait_for_message = mwait_for_message;
        connector_install_hooks(&hooks);
        FailureLog::get().clear();
        zektest::linedriver_reset_stats();
    }
    void TearDown() override
    {
        // The failure callback and the clock offset would outlive the test. A clock left 61
        // seconds ahead, for example, would distort times that later tests compare.
        zektest::linedriver_on_failure = nullptr;
        zektest::clear_framework_hooks();
        set_time_offset(0);
    }
    /* Failures are recorded as they are handled. */
    void record_failures() { zektest::linedriver_on_failure = FailureLog::record; }
    // As a member the sink exists before SetUp and until after TearDown, and each test has a new
    // one, so counts start at zero for a test but add up over its cases.
    zektest::LogSink sink_{LOG_DEBUG};
};

/* An outgoing connector with one instance that the test drives itself. */
struct Outgoing {
    // c is declared first and so destroyed last: cc and ct, which depend on it, stay usable
    // throughout the destructor's body.
    LineConnector c;
    connectorchild_t* cc;
    connectorthread_t* ct;
    explicit Outgoing(const char* name) : c(name, CONNECTOR_TYPE_OUTGOING, 1)
    {
        cc = connector_createchild(c);
        ct = connectorthread_create(cc);
    }
    ~Outgoing()
    {
        // The reader is stopped first, so that it does not work on the driver's data or the
        // session while those are being taken down.
        cc_stopreader(cc);
        zektest::linedriver_clear(cc);
        connector_disconnect(cc);
        connectorthread_free(ct);
    }
    // A copy would disconnect the same instance and free the same view a second time.
    Outgoing(const Outgoing&) = delete;
    Outgoing& operator=(const Outgoing&) = delete;
};

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

TEST_F(ConnectTest, ReasonToConnect)
{
    // The instance is a number counted from 0 and persistent is a count, so with persistent 2 the
    // instances 0 and 1 connect without work and instance 2 needs an entry. Not being STATIC makes
    // the persistent count irrelevant, and a hold overrides everything else.
    struct Case {
        const char* label;
        int flags;
        int persistent;
        int instance;
        int mode;
        bool entry;
        bool held;
        int expected;
    } cases[] = {
        {"persistent instance of a STATIC connector", kStatic, 2, 0, 3, false, false, 1},
        {"instance past the persistent ones, no work", kStatic, 2, 2, 3, false, false, 0},
        {"instance past the persistent ones, work waiting", kStatic, 2, 2, 3, true, false, 1},
        {"not STATIC: no work, no session", 0, 2, 0, 3, false, false, 0},
        {"not STATIC with work", 0, 0, 0, 3, true, false, 1},
        {"receive only never connects for sending", 0, 0, 0, 2, true, false, 0},
        {"a held connector waits even when STATIC", kStatic, 2, 0, 3, true, true, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        // Instances are numbered in the order of creation, so the connector gets instance + 1 of
        // them and the loop leaves cc at the last one, the one under test.
        LineConnector c("reason", CONNECTOR_TYPE_OUTGOING, k.instance + 1);
        c->flags |= k.flags;
        c->persistent_instances = k.persistent;
        c->mode = k.mode;
        connectorchild_t* cc = nullptr;
        for (int i = 0; i <= k.instance; i++)
            cc = connector_createchild(c);
        if (k.held)
            c->holduntil.tv_sec = xgetsecs2(nullptr) + 60;
        if (k.entry) {
            QE* qe = qe_create_at2(1000, 0);
            ASSERT_EQ(connector_add_to_list(cc, qe, nullptr, 0), 0);
        }
        connectorthread_t* ct = connectorthread_create(cc);
        ct_update(ct);
        QE* found = nullptr;
        EXPECT_EQ(connector_should_connect_now(ct, &found, nullptr), k.expected);
        // The check also takes the entry out of the queue and hands it over, but only when it
        // decides to connect. In the receive-only and held cases an entry is waiting and must not
        // be taken.
        EXPECT_EQ(found != nullptr, k.entry && k.expected == 1);
        // The entry now belongs to the test; found is still null in the cases where none was
        // handed over.
        qe_free(found);
        connectorthread_free(ct);
    }
}

/* STATIC with three instances, two of them persistent: the persistent
 * ones connect without work and keep their sessions alive; the third
 * stays idle. */
TEST_F(ConnectTest, PersistentInstancesConnectWithoutWorkAndSendKeepAlives)
{
    int port = zektest::free_port();
    // The fork option serves each connection in a process of its own, which the two persistent
    // sessions need. The script answers LOGIN with OK and each PING with a PONG carrying the same
    // argument. The two -d options make socat print the "listening on" line that the test waits
    // for.
    Peer peer({"socat", "-d", "-d", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
               "SYSTEM:'while read v a; do case $v in LOGIN) echo OK;; PING) echo PONG $a;; esac; done'"});
    ASSERT_EQ(peer.wait_for("listening on").size(), 1u) << peer.err();
    LineConnector c("static", CONNECTOR_TYPE_OUTGOING, 3);
    c->flags |= kStatic;
    c->persistent_instances = 2;
    c->keepalive = 1;
    c.address(loopback(port));
    ASSERT_EQ(c.start_outgoing(), 0);
    // The pings are counted over the whole connector, so 4 is a total for both sessions and not a
    // number for each.
    ASSERT_TRUE(poll_until([&] {
        return cc_getstate(c.child(0)) == ZEKTHREADSTATE_BOUND && cc_getstate(c.child(1)) == ZEKTHREADSTATE_BOUND &&
               zektest::linedriver_stats.pings.load() >= 4;
    })) << sink_.text("connector.static");
    // The third instance is past the persistent count and has no work, so it must still be idle by
    // the time the others have sent keep-alives.
    EXPECT_EQ(cc_getstate(c.child(2)), ZEKTHREADSTATE_IDLE);
    int inuse = 0;
    connector_instances_inuse(c, &inuse, nullptr);
    EXPECT_EQ(inuse, 2);
    c.stop();
}

/* Every refused connect counts; the third of MAXFAILEDCONNECTS 3 writes
 * MAXFAIL, holds the connector for MAXFAILEDSLEEP, reroutes its queue,
 * and once the hold is over the instance is IDLE again. */
TEST_F(ConnectTest, RefusedConnectsReachTheLongSleep)
{
    Outgoing o("refused");
    o.c->maxfailedconnects = 3;
    o.c->maxfailedsleep = 60;
    o.c->retrytime = 0;
    // No listener is started on this port, so the connection is refused right away instead of
    // timing out.
    o.c.address(loopback(zektest::free_port()));
    for (int attempt = 1; attempt <= 3; attempt++) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(connector_connect(o.cc), -1);
        EXPECT_EQ(cc_getstate(o.cc), ZEKTHREADSTATE_ERROR);
        // The counter reads 1, then 2, then 0: the third failure reaches the limit, starts the
        // long sleep and resets the count for the next round.
        EXPECT_EQ(o.cc->failedconnects, attempt < 3 ? attempt : 0);
    }
    EXPECT_EQ(sink_.count("MAXFAIL", "connector.refused"), 1) << sink_.text("connector.refused");
    EXPECT_EQ(sink_.count("maxfailedconnects reached, sleeping for 60 seconds", "connector.refused"), 1);
    /* The address is paused after its first failure (the URL's circuit
     * breaker): later attempts fail without trying it. */
    EXPECT_EQ(sink_.count("failed with errno 111", "pdu.refused"), 1) << sink_.text("pdu.refused");
    EXPECT_NE(o.c->last_reroute, 0) << "its queue was rerouted";
    time_t now = xgetsecs2(nullptr);
    // now is read after the attempts, so the clock may have moved on by a second since the hold
    // was set; 59 instead of 60 allows for that.
    EXPECT_GE(o.c->holduntil.tv_sec, now + 59);
    ct_update(o.ct);
    EXPECT_EQ(connector_maxfailsleep(o.ct), 1);
    // This moves the program's clock past the 60 second hold without waiting. The view has its own
    // copy of the time, so ct_update must follow before the hold is checked again.
    set_time_offset(61);
    ct_update(o.ct);
    EXPECT_EQ(connector_maxfailsleep(o.ct), 0);
    EXPECT_EQ(cc_getstate(o.cc), ZEKTHREADSTATE_IDLE);
    // connector_blocked gets a copy of the time, so the view's own value is not handed out for
    // writing.
    struct timeval later = o.ct->now;
    EXPECT_EQ(connector_blocked(o.cc, &later), 0);
}

/* The idle rules on a session to a peer that never answers. */
TEST_F(ConnectTest, IdleRules)
{
    // The cases share a session that looks idle for 5 seconds with a time-out of 4. Whether it
    // closes depends on a keep-alive being sent first or the instance being locked; whether the
    // close counts as a failed connect depends on anything having been read.
    struct Case {
        const char* label;
        int keepalive;
        int flags;
        bool read_something;
        int disconnects;
        int failed_connects;
        bool peer_unbound;
    } cases[] = {
        {"silent peer past IDLETIMEOUT counts a failed connect", 0, 0, false, 1, 1, false},
        {"a session that read something does not count", 0, 0, true, 1, 0, false},
        {"a keep-alive postpones the time-out", 3, 0, false, 0, 0, false},
        {"a paused instance is never closed", 0, CC_FLAG_LOCKED, false, 0, 0, false},
        {"no keep-alive follows the peer's unbind", 3, 0, false, 1, 1, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        fdinfo_t listener = {};
        int port = zektest::listen_loopback(&listener);
        Outgoing o("idle");
        o.c->protodriver = &zektest::linedriver_quiet_ops; /* the peer never answers a login */
        o.c->idletimeout = 4;
        o.c->keepalive = k.keepalive;
        o.c->persistent_instances = 1;
        o.c->maxfailedconnects = 3;
        o.c.address(loopback(port));
        ASSERT_EQ(connector_connect(o.cc), 0);
        // The quiet driver gets no login answer, so the test puts the instance into the bound
        // state itself.
        cc_setstate(o.cc, ZEKTHREADSTATE_BOUND);
        if (k.read_something)
            connector_readok(o.cc);
        cc_setflags(o.cc, k.flags);
        // Moving the last activity back by 5 seconds puts the session past the time-out of 4 and
        // the keep-alive of 3 without a wait.
        o.cc->lastop -= 5;
        o.cc->unbindreceived = k.peer_unbound ? 1 : 0;
        ct_update(o.ct);
        // The keep-alive has to run before the idle check. With keepalive 3 and 5 idle seconds it
        // sends a ping, which counts as activity, so the check then finds nothing to close. After
        // the peer's unbind no ping goes out and the time-out applies.
        ct_keepalive(o.ct);
        dobreak_t dobreak = {};
        EXPECT_EQ(connector_disconnect_if_needed(o.ct, &dobreak), k.disconnects);
        EXPECT_EQ(o.cc->failedconnects, k.failed_connects);
        EXPECT_EQ(zektest::linedriver_stats.pings.load(), k.keepalive > 0 && !k.peer_unbound ? 1 : 0);
        // The statistics are global, so without this a ping from one case would be counted in the
        // next.
        zektest::linedriver_reset_stats();
        // The lock goes away before Outgoing's destructor disconnects the instance.
        cc_clearflags(o.cc, k.flags);
        for (int i = 0; i < listener.nfd; i++)
            close(listener.fds[i]);
        fdinfo_clear(&listener);
    }
}

/* After a session closes, REFRESH_SLEEP holds the connector; it only ever
 * raises the hold, so a longer back-off stays. */
TEST_F(ConnectTest, RefreshSleepOnlyRaisesTheHold)
{
    struct Case {
        const char* label;
        int backoff;
        int expected_hold;
    } cases[] = {
        {"no back-off: held for REFRESH_SLEEP", 0, 5},
        {"a longer back-off stays", 60, 60},
        {"a shorter back-off is raised", 2, 5},
    };
    /* The current configuration owns its record. */
    dynconf3_t* conf = dc3_create();
    conf_value_t* value = dc3_value_create(0);
    value->long_value = 5;
    dc3_append_value(conf, CONF_REFRESH_SLEEP, value);
    dynconf3_use(conf);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        LineConnector c("refresh", CONNECTOR_TYPE_INCOMING, 1);
        connectorchild_t* cc = connector_createchild(c);
        time_t now = xgetsecs2(nullptr);
        if (k.backoff > 0)
            connector_pause(cc, k.backoff);
        // No session was ever opened here: disconnecting by itself is enough to apply the hold.
        connector_disconnect(cc);
        // The hold ends at the later of the existing back-off and 5 seconds from now: 0 and 2 both
        // become 5, and 60 stays 60. The extra second in the upper bound covers a clock tick after
        // now was read.
        EXPECT_GE(c->holduntil.tv_sec, now + k.expected_hold);
        EXPECT_LE(c->holduntil.tv_sec, now + k.expected_hold + 1);
    }
    // Takes the configuration out of use again, so its REFRESH_SLEEP does not hold the connectors
    // of later tests.
    dynconf3_use(nullptr);
}

/* WAITFOR waits for the peer's banner; without it the connect fails with
 * the error number, reported once. */
TEST_F(ConnectTest, WaitForBanner)
{
    struct Case {
        const char* label;
        const char* waitfor;
        int rc;
    } cases[] = {
        {"banner arrives", "READY>", 0},
        {"banner never comes", "NEVER", -1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        record_failures();
        int port = zektest::free_port();
        // The banner is "hello READY>" without a line end, so the wait has to find the text inside
        // an unfinished line. Afterwards each line, the login included, is answered with OK, which
        // is why the good case ends up BOUND.
        Peer peer({"socat", "-d", "-d", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                   "SYSTEM:'printf \"hello READY>\"; while read v a; do echo OK; done'"});
        ASSERT_EQ(peer.wait_for("listening on").size(), 1u) << peer.err();
        Outgoing o("waitfor");
        o.c->waitfor = xstrdup(k.waitfor);
        o.c.address(loopback(port));
        EXPECT_EQ(connector_connect(o.cc), k.rc);
        auto failures = FailureLog::get().seen();
        if (k.rc == 0) {
            EXPECT_EQ(cc_getstate(o.cc), ZEKTHREADSTATE_BOUND);
            EXPECT_TRUE(failures.empty());
        } else {
            // Exactly one record is expected: a failed wait must not be reported a second time
            // when the connection is closed.
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].event, CONNECTOR_EVENT_CONNECT);
            EXPECT_EQ(failures[0].status, ETIMEDOUT);
            EXPECT_EQ(sink_.count("failed with errno " + std::to_string(ETIMEDOUT), "pdu.waitfor"), 1);
        }
        // The log is global while each case counts from zero, so it is emptied at the end of the
        // case.
        FailureLog::get().clear();
    }
}

/* A key file holding a self-signed certificate and its key, made by
 * openssl req. */
class KeyFile {
public:
    KeyFile()
    {
        zektest::RunResult r = zektest::run_program(
            {zektest::find_program("openssl"), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_.file("key.pem"), "-out",
             dir_.file("cert.pem"), "-subj", "/CN=localhost", "-days", "1"});
        // Only the exit status of openssl is kept here; users of the class check ok() before they
        // rely on the files.
        ok_ = r.status == 0;
        // The certificate and the key go into one PEM file, because ssl_init is given a single
        // path. The separate files stay for openssl s_server, which takes one option for each.
        std::string both = zektest::read_file(dir_.file("cert.pem")) + zektest::read_file(dir_.file("key.pem"));
        FILE* f = fopen(path().c_str(), "w");
        fwrite(both.data(), 1, both.size(), f);
        fclose(f);
    }
    bool ok() const { return ok_; }
    std::string path() const { return dir_.file("both.pem"); }
    std::string cert() const { return dir_.file("cert.pem"); }
    std::string key() const { return dir_.file("key.pem"); }

private:
    // The paths handed out lie in this directory, so a KeyFile has to live as long as any peer or
    // connector that may still open its files.
    zektest::TempDir dir_{"zek-tls"};
    bool ok_ = false;
};

/* The client side against openssl s_server, and a handshake refused by a
 * plain peer (status 13, reported once). */
TEST_F(ConnectTest, ClientTls)
{
    KeyFile keys;
    ASSERT_TRUE(keys.ok());
    record_failures();
    int port = zektest::free_port();
    /* s_server ends a session when its standard input ends. */
    Peer server({"sh", "-c",
                 "sleep 60 | openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " + keys.cert() +
                     " -key " + keys.key() + " -naccept 1"});
    // s_server prints ACCEPT once it is listening; connecting earlier could be refused.
    ASSERT_EQ(server.wait_for("ACCEPT").size(), 1u) << server.err();
    {
        Outgoing o("tlsout");
        // s_server does not speak the line protocol, so the quiet driver is used, which does not
        // depend on a login answer.
        o.c->protodriver = &zektest::linedriver_quiet_ops;
        o.c->sslinfo = ssl_init(keys.path().c_str(), nullptr, nullptr, 0);
        ASSERT_NE(o.c->sslinfo, nullptr);
        o.c->sslinfo->handshake_timeout = 2;
        o.c.address(loopback(port));
        ASSERT_EQ(connector_connect(o.cc), 0) << sink_.text();
        EXPECT_EQ(sink_.count("using SSL protocol", "pdu.tlsout"), 1) << sink_.text("pdu.tlsout");
        // The length -1 sends the whole string. Finding the text in the server's output shows that
        // the data arrived decrypted, not just that the handshake worked.
        ASSERT_EQ(fd_write(o.cc->FD, "hello over tls\n", -1), 0);
        EXPECT_TRUE(poll_until([&] { return server.out().find("hello over tls") != std::string::npos; }));
    }
    fdinfo_t plain = {};
    int plain_port = zektest::listen_loopback(&plain);
    Outgoing o("tlsplain");
    o.c->sslinfo = ssl_init(keys.path().c_str(), nullptr, nullptr, 0);
    // The plain listener takes the connection but never answers the handshake, so this one second
    // time-out is what ends the attempt.
    o.c->sslinfo->handshake_timeout = 1;
    o.c.address(loopback(plain_port));
    EXPECT_EQ(connector_connect(o.cc), -1);
    auto failures = FailureLog::get().seen();
    // One record for the whole test also shows that the successful TLS session above reported no
    // failure.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].status, 13);
    EXPECT_EQ(sink_.count("failed with XLP error 13", "pdu.tlsplain"), 1) << sink_.text("pdu.tlsplain");
    // Starting at -1 makes sure that the 0 is written by the call. An attempt that fails in the
    // handshake must not leave its instance counted as in use.
    int inuse = -1;
    connector_instances_inuse(o.c, &inuse, nullptr);
    EXPECT_EQ(inuse, 0);
    close(plain.fds[0]);
    fdinfo_clear(&plain);
}

/* openssl s_client logs in to an incoming connector with TLS; a plain
 * client that never starts the handshake is dropped at the login
 * deadline, as a refused connection. */
TEST_F(ConnectTest, ServerTls)
{
    KeyFile keys;
    ASSERT_TRUE(keys.ok());
    // The tunables are global, so the old value is kept and put back after the connector has
    // stopped.
    int saved = connectorconnect_tunables.connect_timeout;
    connectorconnect_tunables.connect_timeout = 1;
    // With two instances the plain client can get one even if the TLS session has not quite
    // finished.
    LineConnector c("tlsin", CONNECTOR_TYPE_INCOMING, 2);
    c->logintimeout = 1;
    c->sslinfo = ssl_init(keys.path().c_str(), nullptr, nullptr, 0);
    ASSERT_NE(c->sslinfo, nullptr);
    int port = c.start_incoming();
    ASSERT_GT(port, 0);
    {
        Peer client({"sh", "-c",
                     "(echo 'LOGIN a b'; sleep 5) | openssl s_client -quiet -connect 127.0.0.1:" +
                         std::to_string(port)});
        EXPECT_EQ(client.wait_for("OK", 1, 15s).size(), 1u) << client.err();
    }
    {
        Client plain(port);
        ASSERT_TRUE(plain.connected());
        bool closed = false;
        // The client must see the connection close without having received a single byte in clear
        // text.
        EXPECT_EQ(plain.read_until_closed(&closed, 10s), "");
        EXPECT_TRUE(closed);
    }
    // The log line may come a moment after the client sees the close, so the test polls for it
    // instead of checking once.
    EXPECT_TRUE(poll_until([&] { return sink_.count("rejected with XLP error 10", "pdu.tlsin") == 1; }))
        << sink_.text("pdu.tlsin");
    c.stop();
    connectorconnect_tunables.connect_timeout = saved;
}

/* MX connectors try the hosts of the entry's mail domain in turn; when
 * none answers the domain is dead and the connect fails once. A domain
 * that is not mail came from a client's DLRADDRESS: an address the
 * road's check refuses, or any address without that check, is never
 * connected to. */
TEST_F(ConnectTest, MailDomainHostsInTurn)
{
    static const connector_road_queues_t accepting = [] {
        connector_road_queues_t r = {};
        // This check accepts each address it is asked about, so the last case shows that its
        // answer alone decides: the records are those of the case before, which has no check and
        // is refused.
        r.domain_addr_ok = [](const zek_ipaddr_t*) { return 1; };
        return r;
    }();
    struct Case {
        const char* label;
        std::vector<std::string> records;
        protocol_t protocol;
        const connector_road_queues_t* road; // the check of a client's domain
        int rc;
        int refused_local; // "resolves to a local address" lines
    } cases[] = {
        {"the next host after a refused one",
         {"--mx-host=mail.test,mx1.test,10", "--mx-host=mail.test,mx2.test,20", "--host-record=mx1.test,127.0.0.2",
          "--host-record=mx2.test,127.0.0.1"},
         PROTOCOL_SMTP, nullptr, 0, 0},
        {"every host refused", {"--mx-host=mail.test,mx1.test,10", "--host-record=mx1.test,127.0.0.2"},
         PROTOCOL_SMTP, nullptr, -1, 0},
        {"a client's domain without the road's check",
         {"--mx-host=mail.test,mx1.test,10", "--host-record=mx1.test,127.0.0.1"}, PROTOCOL_SMPP, nullptr, -1, 1},
        {"a client's domain the road's check accepts",
         {"--mx-host=mail.test,mx1.test,10", "--host-record=mx1.test,127.0.0.1"}, PROTOCOL_SMPP, &accepting, 0, 0},
    };
    zektest::KeepRoadQueues kept;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        zektest::use_road_queues(k.road);
        record_failures();
        // The sink collects over all cases of the test, so the counts are taken before and after
        // and only the difference is checked.
        int dead_before = sink_.count("Domain mail.test is dead, disabling for 30 seconds", "debug");
        int local_before = sink_.count("resolves to a local address", "debug");
        fdinfo_t listener = {};
        int port = zektest::listen_loopback(&listener);
        zektest::Dnsmasq server(k.records);
        ASSERT_TRUE(server.ready()) << server.errors();
        zektest::nameserver_port = server.port();
        dns_set_query_func(zektest::query_local);
        // The 30 is the number of seconds in the "disabling for 30 seconds" line. MX records carry
        // no port, so the listener's port is given here with the domain.
        dnsdomainconf_t domain = {"mail.test", DNSCONF_UNSET, DNSCONF_UNSET, DNSCONF_UNSET, 30, port};
        dnsdomainconf_t defaults = {"*", DNSCONF_UNSET, DNSCONF_UNSET, DNSCONF_UNSET, DNSCONF_UNSET, DNSCONF_UNSET};
        // conf points at the local domain record, which lives until after dns_destroy at the end
        // of the same case.
        dnsconf_t conf = {1, defaults, &domain, 1};
        dns_setup(&conf);
        {
            // The inner block makes the instance go away before DNS is shut down, since it refers
            // to a domain record held there.
            Outgoing o("mx");
            o.c->flags |= CONNECTOR_FLAGBIT_MX;
            o.c->protocol = k.protocol;
            o.c->protodriver = &zektest::linedriver_quiet_ops;
            o.c->loglevel = LOG_DEBUG;
            o.cc->domaininfo = dns_getlockeddomain("mail.test", nullptr);
            ASSERT_NE(o.cc->domaininfo, nullptr);
            // The domain comes back locked. The lock is released before connector_connect, which
            // works with the same domain on this thread.
            dns_domainunlock(o.cc->domaininfo);
            EXPECT_EQ(connector_connect(o.cc), k.rc);
            auto failures = FailureLog::get().seen();
            if (k.rc == 0) {
                EXPECT_TRUE(failures.empty());
                // The quiet driver gets no login answer, so the instance is connected but not
                // bound.
                EXPECT_EQ(cc_getstate(o.cc), ZEKTHREADSTATE_CONNECTED);
            } else {
                ASSERT_EQ(failures.size(), 1u);
                EXPECT_EQ(failures[0].event, CONNECTOR_EVENT_CONNECT);
                EXPECT_EQ(failures[0].status, 1);
                // After a failure the instance has let go of the domain, so a later connect does
                // not start from a dead one.
                EXPECT_EQ(o.cc->domaininfo, nullptr);
            }
        }
        EXPECT_EQ(sink_.count("Domain mail.test is dead, disabling for 30 seconds", "debug") - dead_before,
                  k.rc == 0 ? 0 : 1);
        EXPECT_EQ(sink_.count("resolves to a local address", "debug") - local_before, k.refused_local);
        FailureLog::get().clear();
        dns_shutdown();
        dns_destroy();
        dns_set_query_func(nullptr);
        close(listener.fds[0]);
        fdinfo_clear(&listener);
    }
}

}  // namespace

/* An outstanding request past its expiry is dropped and its entry handed
 * back for a retry; the session closes when OPS_MAXEXPIRED is 0 or the
 * sum of expiries reaches it, unless NO_DISCONNECT_ON_EXPIRE holds it. */
TEST_F(ConnectTest, ExpiredOperations)
{
    constexpr int kNoDisconnectOnExpire = 0x100;
    struct Case {
        const char* label;
        int maxexpired;
        int flags3;
        int age;      /* seconds since the request was written */
        int expired;  /* connector_handle_expired's result */
        int closes;
    } cases[] = {
        {"OPS_MAXEXPIRED 0 closes at the first expiry", 0, 0, 10, 1, 1},
        {"below OPS_MAXEXPIRED the session stays", 3, 0, 10, 1, 0},
        {"the sum reaching OPS_MAXEXPIRED closes", 2, 0, 10, 1, 1},
        {"NO_DISCONNECT_ON_EXPIRE keeps the session", 0, kNoDisconnectOnExpire, 10, 1, 0},
        {"a request still in time expires nothing", 0, 0, 1, 0, 0},
    };
    zekd.persistfiles = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        Outgoing o("expiry");
        // Requests expire after 3 seconds, so an age of 10 is past the limit and an age of 1 is
        // not.
        o.c->opsentexpires = 3;
        o.c->opsmaxexpired = k.maxexpired;
        o.c->flags3 = k.flags3;
        // Together with this earlier expiry the one below makes 2: a limit of 3 keeps the session
        // open, a limit of 2 closes it.
        o.cc->nexpired = 1; /* one expiry earlier on the session */
        cc_setstate(o.cc, ZEKTHREADSTATE_BOUND);
        QE* qe = qe_create_at2(1000, 0);
        ct_update(o.ct);
        oppending_t* op = oppending_create(OP_FLAG_MESSAGE | OP_FLAG_REQUEST, 7, 0x04, qepdu_create(qe));
        // The write time is set back by the age of the case, so nothing has to wait for the
        // expiry.
        cc_save_opsent(o.cc, op, o.ct->now.tv_sec - k.age);
        // The window keeps what it needs: after this call the request is still counted as
        // outstanding in the case that does not expire.
        oppending_free(op);

        EXPECT_EQ(connector_handle_expired(o.ct), k.expired);
        EXPECT_EQ(cc_getstate(o.cc) == ZEKTHREADSTATE_IDLE, k.closes == 1) << "the session was closed";
        EXPECT_EQ(o.cc->nexpired, 1 + k.expired);
        // The expired request leaves the window whether or not the session closes.
        EXPECT_EQ(cc_opssent_count(o.cc), k.expired ? 0 : 1);
        // Empties the window for the case in which the request is still in it. The entry itself
        // survives, as the test frees it below.
        cc_window_clear(o.cc);
        int status = 0;
        QE* back = connector_queue_extractid(o.c, nullptr, nullptr, 1, &status);
        // The same pointer must come back, so the entry was returned to the queue and not copied.
        // Without an expiry the queue stays empty.
        EXPECT_EQ(back, k.expired ? qe : nullptr) << "the expired request's entry is back in the queue";
        // Either way the entry belongs to the test by now and is freed once: through back when it
        // came from the queue, otherwise through qe.
        qe_free2(k.expired ? back : qe, 0);
    }
    zekd.persistfiles = 1;
}
