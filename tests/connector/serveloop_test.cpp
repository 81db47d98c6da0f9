// The serve loop of an outgoing instance over a live session: the
// framework's steps as the server installs them, the test line protocol
// sending through the send window, and a message centre behind socat that
// holds its answers. What matters is what the centre sees: never more
// requests outstanding than the window, and every entry answered once the
// session comes back after the centre dropped it with an entry unanswered.
#include "connector/connectorserve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connector/connectorinstall.h"
#include "road/roadreceive.h"
#include "road/roadretry.h"
#include "road/roadsplit.h"
#include "connector/sessiontest.h"
#include "base/util.h"
#include "daemon/zekd.h"
#include "model/spooldir.h"
#include "store/qedb.h"
#include "store/qeservice.h"
#include "store/store.h"
#include "support/logsink.h"
#include "support/peer.h"
#include "support/routelogstore.h"
#include "road/road.h"
#include "road/roadroute.h"
#include "support/testsupport.h"
#include "support/hookclear.h"

namespace {

using zektest::LineConnector;
using zektest::Peer;
using zektest::poll_until;

const auto* environment = zektest::add_environment(new zektest::SessionEnvironment);

const std::string kPeer = std::string(ZEK_SOURCE_DIR) + "/tests/connector/linepeer.py";

class ServeLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        zektest::clear_framework_hooks();
        zektest::clear_road_queue_hooks();
        connector_install();
        connector_hooks_t road = {};
        road.split = connector_split;
        road.outcome = road_outcome;
        connector_install_hooks(&road);
        zektest::linedriver_reset_stats();
        saved_persistfiles = zekd.persistfiles;
        zekd.persistfiles = 0; /* the queues live in memory only */
    }
    void TearDown() override
    {
        zekd.persistfiles = saved_persistfiles;
        zektest::clear_framework_hooks();
        zektest::clear_road_queue_hooks();
    }

    /* A centre behind socat on a free port, forking one peer per
     * connection; state: see linepeer.py. */
    std::unique_ptr<Peer> centre(int port, const std::string& state = "")
    {
        /* Debian's own interpreter where there is one: it starts fast. */
        std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        std::string program = python + " -u " + kPeer + (state.empty() ? "" : " " + state);
        auto peer = std::make_unique<Peer>(std::vector<std::string>{
            "socat", "-d", "-d", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
            "SYSTEM:'" + program + "'"});
        EXPECT_EQ(peer->wait_for("listening on").size(), 1u) << peer->err();
        return peer;
    }

    /* An outgoing connector of the windowed line protocol with `window`
     * and `count` entries queued, the messages "m1".."m<count>" of ids
     * base + 1 on. */
    void queue_entries(connector_t* c, int count, int base = 100)
    {
        for (int i = 1; i <= count; i++) {
            QE* qe = zektest::make_entry(base + i);
            qe_option_replace(qe, QE_KEY_DESTADDR, "46700000001");
            qe_option_replace(qe, QE_KEY_MESSAGE, ("m" + std::to_string(i)).c_str());
            ASSERT_EQ(connector_addqe(c, qe), 0);
        }
    }

    int saved_persistfiles = 0;
    zektest::LogSink sink_{LOG_INFO};

    /* How many of the entries queue_entries made the road logged as
     * delivered. */
    int delivered(int count, int base = 100) const
    {
        int n = 0;
        for (int i = 1; i <= count; i++)
            n += route_log.status(std::to_string(base + i)) == XLP_STATUS_DELIVERED ? 1 : 0;
        return n;
    }
    /* The route log the road writes each entry's end to. */
    zektest::RouteLogStore route_log;
};

/* The highest "outstanding <n>" the centre reported. */
int most_outstanding(const std::string& err)
{
    int most = 0;
    for (const std::string& line : zektest::lines_with(err, "submit "))
        most = std::max(most, std::stoi(line.substr(line.rfind(' ') + 1)));
    return most;
}

TEST_F(ServeLoop, TheCentreNeverSeesMoreOutstandingThanTheWindow)
{
    struct Case {
        const char* label;
        int window;
    } cases[] = {{"window 1", 1}, {"window 2", 2}};
    int base = 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        int port = zektest::free_port();
        auto peer = centre(port);
        LineConnector c("window", CONNECTOR_TYPE_OUTGOING, 1);
        zektest::linedriver_setup_windowed(c);
        c->opsmaxoutstanding = k.window;
        c->opsmaxpending = k.window;
        c.address("127.0.0.1:" + std::to_string(port));
        queue_entries(c, 8, base);
        ASSERT_EQ(c.start_outgoing(), 0);
        EXPECT_TRUE(poll_until([&] { return delivered(8, base) == 8; }, std::chrono::seconds(20))) << peer->err();
        c.stop();
        EXPECT_EQ(zektest::lines_with(peer->err(), "submit ").size(), 8u) << peer->err();
        EXPECT_EQ(most_outstanding(peer->err()), k.window) << peer->err();
        base += 100;
    }
}

TEST_F(ServeLoop, AnEntryLeftUnansweredByADroppedSessionIsSentAgain)
{
    int port = zektest::free_port();
    zektest::TempDir state("zek-centre");
    auto peer = centre(port, state.file("dropped"));
    LineConnector c("dropped", CONNECTOR_TYPE_OUTGOING, 1);
    zektest::linedriver_setup_windowed(c);
    c->opsmaxoutstanding = 2;
    c->opsmaxpending = 2;
    c->retrytime = 1;
    c.address("127.0.0.1:" + std::to_string(port));
    queue_entries(c, 3);
    ASSERT_EQ(c.start_outgoing(), 0);
    EXPECT_TRUE(poll_until([&] { return delivered(3) == 3; }, std::chrono::seconds(30))) << peer->err();
    c.stop();
    std::vector<std::string> submits = zektest::lines_with(peer->err(), "submit ");
    ASSERT_GE(submits.size(), 4u) << peer->err();
    EXPECT_NE(submits[0].find(" m1 "), std::string::npos) << peer->err();
    size_t m1 = 0;
    for (const std::string& line : submits)
        m1 += line.find(" m1 ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(m1, 2u) << "the unanswered entry goes again on the next session\n" << peer->err();
    EXPECT_EQ(delivered(3), 3) << "m1, m2 and m3 each end delivered";
}

/* The records in the message store. */
int stored()
{
    int count = 0;
    qe_db_loadall_with(
        [](QE* qe, const char*, void* arg) {
            ++*static_cast<int*>(arg);
            qe_free2(qe, 0);
            return 0;
        },
        &count);
    return count;
}

/* The whole road of a message: received on one connector, routed by its
 * default ROUTE to the outgoing one, queued there and stored, sent,
 * acknowledged by the centre, and then gone from the queue and the
 * store. */
TEST_F(ServeLoop, AReceivedMessageGoesByTheDefaultRouteAndIsGoneOnceAcknowledged)
{
    zektest::TempDir spool("zek-spool");
    char* saved_spool = spooldir;
    std::string spool_path = spool.path();
    spooldir = spool_path.data();
    zekd.persistfiles = 1;
    connector_install();
    road_route_install();
    store_install();
    qe_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_init(), 0);

    int port = zektest::free_port();
    auto peer = centre(port);
    LineConnector out("out", CONNECTOR_TYPE_OUTGOING, 1);
    zektest::linedriver_setup_windowed(out);
    out->opsmaxoutstanding = 2;
    out->opsmaxpending = 2;
    out.address("127.0.0.1:" + std::to_string(port));
    LineConnector in("in", CONNECTOR_TYPE_INCOMING, 1);
    in->route = vbuf_createbuf("out");
    ASSERT_EQ(out.registered(), 0);
    ASSERT_EQ(in.registered(), 0);
    connectorchild_t* receiver = connector_createchild(in);

    QE* qe = zektest::make_entry(700);
    qe_option_replace(qe, QE_KEY_DESTADDR, "46700000001");
    qe_option_replace(qe, QE_KEY_MESSAGE, "road");
    ASSERT_EQ(connector_handle_received(receiver, qe, nullptr), 0);
    EXPECT_EQ(connector_queuesize(out, xgetsecs2(nullptr), 0), 1) << "queued on the route's connector";
    EXPECT_EQ(stored(), 1);

    ASSERT_EQ(out.start_outgoing(), 0);
    EXPECT_TRUE(poll_until([&] { return !zektest::lines_with(peer->err(), "submit ").empty(); }))
        << peer->err();
    EXPECT_TRUE(poll_until([&] { return connector_queuesize(out, xgetsecs2(nullptr), 0) == 0 && stored() == 0; }));
    out.stop();
    EXPECT_EQ(zektest::lines_with(peer->err(), "submit "),
              std::vector<std::string>{"submit 1 46700000001 road outstanding 1"});
    EXPECT_EQ(stored(), 0);

    qe_db_shutdown();
    spooldir = saved_spool;
}

}  // namespace
