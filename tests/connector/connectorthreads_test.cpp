#include "connector/connectorthreads.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connector/connectorsend.h"
#include "support/logsink.h"
#include "extension/plugin/pluginhook.h"
#include "support/qeentry.h"
#include "connector/connectorpause.h"
#include "connector/connectorentry.h"
#include "connector/sessiontest.h"
#include "support/testsupport.h"
#include "support/hookclear.h"
#include "connector/roadhooks.h"

namespace {

using namespace std::chrono_literals;
using zektest::Client;
using zektest::FailureLog;
using zektest::LineConnector;
using zektest::poll_until;

const auto* environment = zektest::add_environment(new zektest::SessionEnvironment);

/* The stand-in of the access layer's answer for a peer. */
int peer_answer = 1;

class ThreadsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zektest::clear_framework_hooks();
        zektest::clear_access_hooks();
        zektest::clear_extension_hooks();
        zektest::linedriver_install(PROTOCOL_UCP);
        connector_hooks_t hooks = {};
        connector_hooks_t access_hooks = {};
        access_hooks.peer_allowed = [](const pbuf_t*, const zek_ipaddr_t*) { return peer_answer; };
        connector_install_hooks(&hooks);
        connector_install_hooks(&access_hooks);
        FailureLog::get().clear();
        zektest::linedriver_on_failure = FailureLog::record;
        zektest::linedriver_reset_stats();
        peer_answer = 1;
    }
    void TearDown() override
    {
        zektest::linedriver_on_failure = nullptr;
        zektest::clear_framework_hooks();
        zektest::clear_access_hooks();
        zektest::clear_extension_hooks();
        connectorthreads_tunables.max_pending_replies = 256;
        connectorthreads_tunables.reader_deadline_ms = 1000;
        connectorthreads_tunables.idle_sleep_ms = 20;
        io_tunables.write_timeout = 300;
    }
    zektest::LogSink sink_{LOG_INFO};
};

/* The instances waiting for the connector's lock, or -1 when one changed
 * while they were read: the flags are read one after another, so a
 * single pass can see the poller start waiting again after an earlier
 * instance was counted that has since taken the lock. */
int waiting_for_lock(connector_t* c)
{
    auto read = [c] {
        std::vector<bool> waiting;
        for (int i = 0; i < c->instances; i++)
            waiting.push_back((cc_getflags(connector_getchild(c, i)) & CC_FLAG_WAITLOCK) != 0);
        return waiting;
    };
    std::vector<bool> first = read();
    if (read() != first)
        return -1;
    return static_cast<int>(std::count(first.begin(), first.end(), true));
}

TEST_F(ThreadsTest, OneIncomingInstancePollsWhileTheOthersWaitForTheLock)
{
    LineConnector c("in3", CONNECTOR_TYPE_INCOMING, 3);
    ASSERT_GT(c.start_incoming(), 0);
    /* The poll ends and starts again every pass: two waiting is seen
     * again and again, never three. */
    int seen_two = 0;
    ASSERT_TRUE(poll_until([&] {
        int n = waiting_for_lock(c);
        EXPECT_LE(n, 2);
        seen_two += n == 2;
        return seen_two >= 5;
    }));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(cc_getstate(c.child(i)), ZEKTHREADSTATE_IDLE) << i;
}

/* A force-closed listener idles without the connector's lock: another
 * thread that takes it twenty times, leaving the listener room between
 * takes, never waits out an idle pause (twenty of them would be twenty
 * seconds). */
TEST_F(ThreadsTest, AForceClosedListenerIdlesWithoutTheLock)
{
    connectorthreads_tunables.idle_sleep_ms = 1000;
    LineConnector c("closed", CONNECTOR_TYPE_INCOMING, 1);
    connector_setflags(c, 1, CONNECTOR_FLAGBIT_FORCED_CLOSE);
    ASSERT_GT(c.start_incoming(), 0);
    auto taken = std::async(std::launch::async, [&] {
        for (int i = 0; i < 20; i++) {
            mutex_lock(c->lock);
            mutex_unlock(c->lock);
            std::this_thread::sleep_for(50ms);
        }
    });
    EXPECT_TRUE(poll_until([&] { return taken.wait_for(0s) == std::future_status::ready; }, 15s));
    taken.wait();
    c.stop();
}

TEST_F(ThreadsTest, RefusedPeerIsClosedWithNothingWritten)
{
    struct Case {
        const char* label;
        bool admitted;
    } cases[] = {
        {"refused by the access lists", false},
        {"admitted by them", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        peer_answer = k.admitted ? 1 : 0;
        std::string name = "gate" + std::to_string(&k - cases);
        LineConnector c(name.c_str(), CONNECTOR_TYPE_INCOMING, 1);
        c->aah = pbuf_create(1, 0, nullptr);
        int port = c.start_incoming();
        ASSERT_GT(port, 0);
        Client client(port);
        ASSERT_TRUE(client.connected());
        if (k.admitted) {
            ASSERT_TRUE(client.send("LOGIN a b\n"));
            EXPECT_EQ(client.read_line(), "OK");
        } else {
            bool closed = false;
            EXPECT_EQ(client.read_until_closed(&closed), "");
            EXPECT_TRUE(closed);
            ASSERT_TRUE(poll_until([&] { return sink_.count("rejected with XLP error 10", "pdu." + name) == 1; }))
                << sink_.text("pdu." + name);
        }
        c.stop();
    }
}

TEST_F(ThreadsTest, AcceptedSessionIsBoundWithoutUsersAndConnectedWithThem)
{
    struct Case {
        const char* label;
        bool users;
        thread_state_t state;
    } cases[] = {
        {"no users", false, ZEKTHREADSTATE_BOUND},
        {"users", true, ZEKTHREADSTATE_CONNECTED},
    };
    static int holder;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        LineConnector c("users", CONNECTOR_TYPE_INCOMING, 1);
        if (k.users)
            c->auh = reinterpret_cast<accessuserholder_t*>(&holder);
        int port = c.start_incoming();
        Client client(port);
        /* A client takes the instance with its first bytes. */
        ASSERT_TRUE(client.send("L"));
        ASSERT_TRUE(poll_until([&] { return cc_getstate(c.child(0)) == k.state; }));
        int inuse = 0;
        connector_instances_inuse(c, &inuse, nullptr);
        EXPECT_EQ(inuse, 1);
        ASSERT_TRUE(client.send("OGIN a b\n"));
        EXPECT_EQ(client.read_line(), "OK");
        EXPECT_EQ(cc_getstate(c.child(0)), ZEKTHREADSTATE_BOUND);
        c.stop();
        c->auh = nullptr;
    }
}

TEST_F(ThreadsTest, UnbindIsAnsweredAndEndsTheSession)
{
    LineConnector c("unbind", CONNECTOR_TYPE_INCOMING, 1);
    int port = c.start_incoming();
    Client client(port);
    ASSERT_TRUE(client.send("LOGIN a b\nPING 7\nUNBIND\n"));
    bool closed = false;
    EXPECT_EQ(client.read_until_closed(&closed), "OK\nPONG 7\nBYE\n");
    EXPECT_TRUE(closed);
    ASSERT_TRUE(poll_until([&] {
        int inuse = -1;
        connector_instances_inuse(c, &inuse, nullptr);
        return inuse == 0;
    }));
    EXPECT_EQ(cc_getbindtype(c.child(0)), BINDTYPE_RX);
    EXPECT_EQ(sink_.count("Disconnected", "pdu.unbind"), 1);
}

TEST_F(ThreadsTest, ClosedConnectionFailsTheCurrentEntryWithMinusTwo)
{
    LineConnector c("reader", CONNECTOR_TYPE_OUTGOING, 1);
    connectorchild_t* cc = connector_createchild(c);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    cc_new_connection(cc, sv[0]);
    cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    QE* qe = qe_create_at2(1000, 0);
    cc->qe = qe;
    connectorthread_t* ct = connectorthread_create(cc);
    ct_update(ct);
    connector_start_reader(ct);
    ASSERT_TRUE(poll_until([&] { return cc_getreaderstate(cc) == ZEKTHREADSTATE_CONNECTED; }));
    close(sv[1]);
    ASSERT_TRUE(poll_until([&] { return cc_getreaderstate(cc) == ZEKTHREADSTATE_DEAD; }));
    auto seen = FailureLog::get().seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, 1);
    EXPECT_EQ(seen[0].event, CONNECTOR_EVENT_SEND);
    EXPECT_EQ(seen[0].status, -2);
    EXPECT_EQ(cc_getstate(cc), ZEKTHREADSTATE_IDLE);
    EXPECT_NE(cc_getflags(cc) & CC_FLAG_ABORT, 0);
    EXPECT_EQ(cc->qe, nullptr);
    cc_close_descriptor(cc);
    connectorthread_free(ct);
}

/* A close right after the reader was started, before the new thread has
 * registered itself, still ends that reader: it never runs on an instance
 * that its owner took for readerless (and may free). */
TEST_F(ThreadsTest, ACloseRightAfterTheStartEndsTheNewReader)
{
    LineConnector c("quick", CONNECTOR_TYPE_OUTGOING, 1);
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        connectorchild_t* cc = connector_createchild(c);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        cc_new_connection(cc, sv[0]);
        cc_setstate(cc, ZEKTHREADSTATE_BOUND);
        connectorthread_t* ct = connectorthread_create(cc);
        ct_update(ct);
        connector_start_reader(ct);
        cc_closereader(cc);
        EXPECT_EQ(cc_getreaderstate(cc), ZEKTHREADSTATE_DEAD);
        {
            mutex_guard guard(cc->readerlock);
            EXPECT_EQ(cc->readerthread, nullptr);
        }
        close(sv[1]);
        cc_close_descriptor(cc);
        connectorthread_free(ct);
    }
}

TEST_F(ThreadsTest, ReaderHoldsWhileTooManyRepliesWaitAndTheWriteDeadlineEndsTheSession)
{
    connectorthreads_tunables.max_pending_replies = 8;
    io_tunables.write_timeout = 5;
    LineConnector c("flood", CONNECTOR_TYPE_INCOMING, 1);
    int port = c.start_incoming();
    Client client(port, 4096);
    ASSERT_TRUE(client.send("LOGIN a b\n"));
    /* Requests until the socket takes no more: the client never reads.
     * Long tokens make long answers, so the answers fill the sockets
     * soon. */
    std::string burst;
    for (int i = 0; i < 200; i++)
        burst += "PING " + std::to_string(i) + std::string(2000, 'x') + "\n";
    int sent_bursts = 0;
    poll_until(
        [&] {
            if (::send(client.fd(), burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
                return true;
            sent_bursts++;
            return false;
        },
        5s);
    EXPECT_GT(sent_bursts, 0);
    ASSERT_TRUE(poll_until([&] {
        int inuse = -1;
        connector_instances_inuse(c, &inuse, nullptr);
        return inuse == 0;
    }));
    EXPECT_GT(zektest::linedriver_stats.pongs.load(), 0);
    EXPECT_LE(zektest::linedriver_stats.max_pending.load(), 9);
}

/* Dropping every instance closes the listening sockets, so the port can
 * be listened on again (a later configuration) and nobody is left with a
 * dead backlog. */
TEST_F(ThreadsTest, NoInstancesClosesTheListeningSockets)
{
    LineConnector c("drop", CONNECTOR_TYPE_INCOMING, 2);
    int port = c.start_incoming();
    ASSERT_GT(port, 0);
    c->instances = 0;
    ASSERT_EQ(connector_register_incoming(c), 0);
    EXPECT_EQ(c->fd.nfd, 0);
    ASSERT_TRUE(poll_until([&] {
        pbuf_t* left = connector_get_children(c);
        int n = pbuf_size(left);
        pbuf_free(left);
        return n == 0;
    }));
    EXPECT_FALSE(Client(port).connected());
    fdinfo_t again = {};
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_appendint(&text, port);
    EXPECT_EQ(tcp_make_listener("127.0.0.1", &text, &again), 0);
    vbuf_freeptr(&text);
    for (int i = 0; i < again.nfd; i++)
        close(again.fds[i]);
    fdinfo_clear(&again);
}

/* With a routing plug-in each instance has a routing thread that takes
 * received entries off the connector's unrouted list: before_route, then
 * routing with the entry's report type. The plug-in is the connector's
 * one use of a plug-in that answers every function. */
std::mutex routed_lock;
std::vector<std::pair<int, int>> routed; /* message type, plug-in function */
int last_plugin = 0;

TEST_F(ThreadsTest, RoutingThreadRoutesReceivedEntries)
{
    connector_hooks_t hooks = {};
    static const connector_plugins_t watcher = pluginhook_registry(
        [](const pluginusage_t*, int) { return 1; },
        [](pluginusage_t*, pluginrequest_t* request, pluginresponse_t** response) {
            std::lock_guard<std::mutex> guard(routed_lock);
            last_plugin = request->function;
            pluginrequest_free(request);
            *response = nullptr;
            return 0;
        },
        nullptr);
    connector_hooks_t extension_hooks = {};
    extension_hooks.plugins = &watcher;
    connector_install_hooks(&hooks);
    connector_install_hooks(&extension_hooks);
    static int usage = 0;
    connector_road_hooks_t queue = {};
    queue.doroute = [](connectorchild_t*, QE* qe, int flags) {
        std::lock_guard<std::mutex> guard(routed_lock);
        routed.emplace_back(flags, last_plugin);
        qe_free(qe);
        return 0;
    };
    connector_install_road_hooks(&queue);
    routed.clear();
    LineConnector c("router", CONNECTOR_TYPE_OUTGOING, 1);
    c->flags2 |= 0x80;
    c->unrouted = list_create2(LISTTYPE_LL, nullptr, PBUF_NOTOWNED, __func__);
    c->plugins = pbuf_create(1, 0, PBUF_NOTOWNED);
    pbuf_append(c->plugins, &usage);
    ASSERT_EQ(c.start_outgoing(), 0);
    for (int msgtype : {1, 5}) {
        QE* qe = qe_create_at2(1000, 0);
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, msgtype);
        list_insert(c->unrouted, qe);
    }
    ASSERT_TRUE(poll_until([] {
        std::lock_guard<std::mutex> guard(routed_lock);
        return routed.size() == 2;
    }));
    c.stop();
    /* The routing thread has ended before its list goes. */
    ASSERT_TRUE(poll_until([] {
        zekthread_joinzombies();
        return zekthread_count() == 0;
    }));
    std::sort(routed.begin(), routed.end());
    EXPECT_EQ(routed, (std::vector<std::pair<int, int>>{{1, 6}, {5, 6}}));
    list_destroy(c->unrouted);
    c->unrouted = nullptr;
    zektest::clear_road_queue_hooks();
}

TEST(InterruptableRead, PiecesDeadlinesAndClose)
{
    struct Case {
        const char* label;
        std::string available;
        int len;
        bool close_after;
        int missing;
    } cases[] = {
        {"nothing asked", "abc", 0, false, 0},
        {"all there, more than one piece", std::string(40, 'x'), 40, false, 0},
        {"short of the deadline", "12345", 10, false, 5},
        {"peer closed", "", 4, true, -2},
    };
    zektest::Connector c("read");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        zektest::Instance cc(c, 0);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_fb_create(cc->FD, sv[0]);
        ASSERT_EQ(write(sv[1], k.available.data(), k.available.size()), (ssize_t)k.available.size());
        if (k.close_after)
            close(sv[1]);
        vbuf_t got;
        vbuf_init0(&got);
        deadline_t deadline;
        deadline_init(3, &deadline);
        EXPECT_EQ(cc_interruptable_read(cc, &got, k.len, &deadline), k.missing);
        if (k.missing >= 0) {
            EXPECT_EQ(std::string(vbuf_tostring(&got)), k.available.substr(0, static_cast<size_t>(k.len - k.missing)));
        }
        vbuf_freeptr(&got);
        cc_close_descriptor(cc);
        if (!k.close_after)
            close(sv[1]);
    }
}

/* The reader hands the answers of what it read to the writer together:
 * requests that arrive at once are all answered, in their order, and a
 * request that arrives alone is answered without waiting for more. */
TEST_F(ThreadsTest, AnswersOfOneReadGoTogetherInOrder)
{
    struct Row {
        const char* label;
        int pings;
        bool at_once;
    } rows[] = {
        {"many requests in one packet", 300, true},
        {"each request alone", 20, false},
    };
    /* A reader that waited for more before handing an answer over would
     * wait longer than the client does. */
    const int deadline_ms = connectorthreads_tunables.reader_deadline_ms;
    connectorthreads_tunables.reader_deadline_ms = 30000;
    LineConnector in("gather", CONNECTOR_TYPE_INCOMING, 1);
    int port = in.start_incoming();
    ASSERT_GT(port, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Client client(port);
        ASSERT_TRUE(client.send("LOGIN a b\n"));
        ASSERT_EQ(client.read_line(), "OK");
        std::string all;
        for (int i = 1; i <= row.pings; i++)
            all += "PING " + std::to_string(i) + "\n";
        if (row.at_once) {
            ASSERT_TRUE(client.send(all));
        }
        for (int i = 1; i <= row.pings; i++) {
            if (!row.at_once) {
                ASSERT_TRUE(client.send("PING " + std::to_string(i) + "\n"));
            }
            ASSERT_EQ(client.read_line(), "PONG " + std::to_string(i)) << sink_.text();
        }
    }
    connectorthreads_tunables.reader_deadline_ms = deadline_ms;
    in.stop();
    EXPECT_TRUE(poll_until([] {
        zekthread_joinzombies();
        return zekthread_count() == 0;
    }));
}

/* Incoming and outgoing instances with their readers start, serve and
 * stop together. */
TEST_F(ThreadsTest, ThreadsStartServeAndStop)
{
    LineConnector in("tsin", CONNECTOR_TYPE_INCOMING, 3);
    /* All three sessions come from this host. */
    in->maxsessionsperip = 3;
    int port = in.start_incoming();
    ASSERT_GT(port, 0);
    LineConnector out("tsout", CONNECTOR_TYPE_OUTGOING, 2);
    out->persistent_instances = 2;
    out->flags |= 0x200; /* STATIC: both instances keep a session */
    out->keepalive = 1;
    out.address("127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(out.start_outgoing(), 0);
    Client client(port);
    ASSERT_TRUE(client.send("LOGIN a b\nPING 1\n"));
    EXPECT_EQ(client.read_line(), "OK");
    /* Each outgoing session counts its login on both sides, the client's
     * once. */
    ASSERT_TRUE(poll_until([] { return zektest::linedriver_stats.logins.load() >= 5; }))
        << sink_.text("connector.tsout") << sink_.text();
    out.stop();
    in.stop();
    EXPECT_TRUE(poll_until([] {
        zekthread_joinzombies();
        return zekthread_count() == 0;
    }));
}

}  // namespace
