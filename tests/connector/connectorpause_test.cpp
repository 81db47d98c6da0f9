// Pausing instances for a reload, the gentle close, the shutdown, and the
// operator's force-close, bounce and hold, against instance threads
// speaking the test line protocol on loopback.
#include "connector/connectorpause.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "base/mem.h"
#include "model/spooldir.h"
#include "connector/connectorgate.h"
#include "connector/connectorstate.h"
#include "connector/connectorwindow.h"
#include "connector/sessiontest.h"
#include "support/logsink.h"
#include "support/testsupport.h"
#include "support/hookclear.h"

namespace {

using namespace std::chrono_literals;
using zektest::Client;
using zektest::poll_until;

const auto* environment = zektest::add_environment(new zektest::SessionEnvironment);

int count_events(connectorchild_t* cc) { return static_cast<int>(zektest::posted_events(cc).size()); }

/* A line-protocol connector in the registry (the pause and close walk
 * the registry); the registry releases it at the end of the program. */
class RegisteredLine {
public:
    // The record is filled in completely before connector_add makes it visible to the walks over
    // the registry.
    RegisteredLine(const char* name, int type, int instances) : c_(connector_create(name))
    {
        c_->type = type;
        c_->conntype = CONNECTOR_CONNTYPE_TCP;
        c_->protocol = PROTOCOL_UCP;
        c_->instances = instances;
        c_->first_trn = 1;
        c_->opsentexpires = 30;
        zektest::linedriver_setup(c_);
        connector_children_create(c_);
        connector_add(c_);
    }
    ~RegisteredLine()
    {
        // The instance threads must have ended before their records are removed below.
        stop();
        // Instance records without threads leave, so that later pauses
        // do not wait for them.
        pbuf_t* left = connector_get_children(c_);
        // connector_get_children returns a list of its own, which the caller frees, so removing
        // children does not shift the indexes of this loop.
        for (int i = 0; i < pbuf_size(left); i++)
            connector_removechild(static_cast<connectorchild_t*>(pbuf_getat(left, i)));
        pbuf_free(left);
    }
    RegisteredLine(const RegisteredLine&) = delete;
    RegisteredLine& operator=(const RegisteredLine&) = delete;
    connector_t* operator->() const { return c_; }
    operator connector_t*() const { return c_; }
    connectorchild_t* child(int n) const { return connector_getchild(c_, n); }

    // Listens on port 0, so that the system picks a free port, and reads the chosen one back with
    // getsockname. Returns it in host byte order, or -1 when the registration fails; started_ then
    // stays false and stop has nothing to undo.
    int start_incoming()
    {
        url_free(c_->full_url);
        c_->full_url = url_create("127.0.0.1:0");
        if (connector_register_incoming(c_) != 0)
            return -1;
        started_ = true;
        zek_sockaddr_t sa;
        socklen_t len = sizeof sa;
        getsockname(c_->fd.fds[0], &sa.sa, &len);
        return ntohs(sa.sin.sin_port);
    }
    int live_instances() const
    {
        pbuf_t* left = connector_get_children(c_);
        int n = pbuf_size(left);
        pbuf_free(left);
        return n;
    }
    // Ends the instance threads the way the server's stop does.
    void stop()
    {
        // Covers connectors that never listened, such as the outgoing ones here, and a repeated
        // call.
        if (!started_)
            return;
        started_ = false;
        connector_shutdownbytype(c_->type, 0);
        // An instance counts as ended once its record has left the connector, so the wait is for
        // an empty child list.
        EXPECT_TRUE(poll_until([this] { return live_instances() == 0; }, 20s)) << c_->name;
        /* The gate's loop watches the listening sockets until it ends:
         * left running, later tests would count its thread. */
        connectorgate_stop(c_);
        zekthread_joinzombies();
        // The sockets are closed only after the gate has stopped and the threads are joined.
        // Closed earlier, a descriptor number could be reused while a loop still watched it.
        for (int i = 0; i < c_->fd.nfd; i++)
            close(c_->fd.fds[i]);
        fdinfo_clear(&c_->fd);
        zektest::drop_queues(c_);
    }

private:
    connector_t* c_;
    // True from a successful start_incoming until stop.
    bool started_ = false;
};

class PauseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zektest::clear_framework_hooks();
        zektest::linedriver_install(PROTOCOL_UCP);
        zektest::linedriver_close_reader = cc_closereader;
        // lockall waits at most about 100 * 20 ms = 2 s for the instances to pause. The tunables
        // are global, but since SetUp sets these afresh, a test may change them without putting
        // them back.
        connectorpause_tunables.lockall_polls = 100;
        connectorpause_tunables.lockall_poll_ms = 20;
        connectorpause_tunables.closeall_pause_ms = 10;
        connectorpause_tunables.gentleclose_poll_ms = 20;
        connectorpause_tunables.shutdown_poll_ms = 50;
    }
    void TearDown() override
    {
        zektest::linedriver_close_reader = cc_stopreader;
        zektest::clear_framework_hooks();
        // SetUp does not set this one, so the value that the stuck-read test raises has to be put
        // back here.
        connectorthreads_tunables.reader_deadline_ms = 100;
    }

    // Gives every connector a name of its own, since the registry keeps earlier ones until the
    // program ends and the stored state is looked up by name.
    static std::string name(const char* base) { return base + std::to_string(serial_++); }
    static int serial_;
};

int PauseTest::serial_ = 0;

/* Pauses every instance, checks, and resumes them; what lockall said. */
int pause_and_resume(const std::function<void()>& while_paused = [] {})
{
    pbuf_t* list = nullptr;
    int all = connector_lockall(nullptr, &list);
    while_paused();
    connector_unlockall(nullptr, list);
    pbuf_free(list);
    return all;
}

TEST_F(PauseTest, IncomingInstancesWaitingForTheListeningLockCountAsPausedAndResume)
{
    RegisteredLine c(name("in").c_str(), CONNECTOR_TYPE_INCOMING, 3);
    int port = c.start_incoming();
    ASSERT_GT(port, 0);
    // Waits until an instance really is blocked on the listening lock, otherwise the pause might
    // meet them all before that point and the case would go untested.
    ASSERT_TRUE(poll_until([&] { return (cc_getflags(c.child(1)) & CC_FLAG_WAITLOCK) != 0; }));
    int all = pause_and_resume([&] {
        for (int i = 0; i < 3; i++) {
            int flags = cc_getflags(c.child(i));
            EXPECT_NE(flags & CC_FLAG_LOCKED, 0) << i;
            // An instance blocked on the listening lock cannot get to the point where its writer
            // pauses, so the wait itself counts as paused.
            EXPECT_NE(flags & (CC_FLAG_WRITER_PAUSED | CC_FLAG_WAITLOCK), 0) << i;
        }
    });
    EXPECT_EQ(all, 1);
    // Neither the lock mark nor the request to pause may survive the resume, or the writer would
    // stop again.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(cc_getflags(c.child(i)) & (CC_FLAG_LOCKED | CC_FLAG_PAUSE_WRITER | CC_FLAG_WRITER_PAUSED), 0) << i;
    Client client(port);
    ASSERT_TRUE(client.send("LOGIN a b\n"));
    EXPECT_EQ(client.read_line(), "OK") << "the instances serve again after the resume";
}

TEST_F(PauseTest, ReloadKeepsASessionAndTheGentleCloseEndsIt)
{
    RegisteredLine c(name("keep").c_str(), CONNECTOR_TYPE_INCOMING, 1);
    int port = c.start_incoming();
    Client client(port);
    ASSERT_TRUE(client.send("LOGIN a b\n"));
    ASSERT_EQ(client.read_line(), "OK");
    // The client can read its OK before the reader's state has changed, so the state is awaited
    // separately.
    ASSERT_TRUE(poll_until([&] { return cc_getreaderstate(c.child(0)) == ZEKTHREADSTATE_CONNECTED; }));
    int all = pause_and_resume([&] {
        int flags = cc_getflags(c.child(0));
        EXPECT_NE(flags & CC_FLAG_READER_PAUSED, 0) << "the reader pauses between reads";
    });
    EXPECT_EQ(all, 1);
    ASSERT_TRUE(client.send("PING 5\n"));
    EXPECT_EQ(client.read_line(), "PONG 5") << "the session outlives the reload";

    // Unlike the pause above, this call is expected to end the connected session.
    connector_gentlecloseall(0, nullptr);
    bool closed = false;
    client.read_until_closed(&closed, 10s);
    EXPECT_TRUE(closed) << "a refresh closes the session";
}

TEST_F(PauseTest, InstanceThatNeverPausesFailsThePauseUnlessIncoming)
{
    // Cuts the wait to 3 * 20 ms = 60 ms, as the instances below will not answer anyway.
    connectorpause_tunables.lockall_polls = 3;
    struct Case {
        const char* label;
        int type;
        int all;
    } cases[] = {
        {"outgoing", CONNECTOR_TYPE_OUTGOING, 0},
        {"incoming", CONNECTOR_TYPE_INCOMING, 1},
    };
    for (const auto& k : cases) {
        RegisteredLine c(name("stuck").c_str(), k.type, 1);
        // Creates only the record, with no thread behind it, so nobody reacts to the request to
        // pause. For an outgoing connector that fails the pause (0), for an incoming one it does
        // not (1).
        connectorchild_t* cc = connector_createchild(c);
        EXPECT_EQ(pause_and_resume(), k.all) << k.label;
        EXPECT_EQ(cc_getflags(cc) & (CC_FLAG_LOCKED | CC_FLAG_PAUSE_WRITER), 0) << k.label;
        // The refresh lock was given back: another thread can take it.
        std::thread other([cc] {
            mutex_lock(cc->refreshlock);
            mutex_unlock(cc->refreshlock);
        });
        other.join();
    }
}

TEST_F(PauseTest, OperationsOutstandingDuringAPauseDoNotExpire)
{
    RegisteredLine c(name("ops").c_str(), CONNECTOR_TYPE_OUTGOING, 1);
    connectorchild_t* cc = connector_createchild(c);
    time_t now = xgetsecs2(nullptr);
    // The first operation ran out 5 s ago and has to be moved ahead by the pause. The second has
    // an hour left and must keep its exact time.
    struct Op {
        int trn;
        time_t expires;
        bool moved;
    } ops[] = {{1, now - 5, true}, {2, now + 3600, false}};
    for (const auto& o : ops) {
        // Allocated on the heap because the queue holds it until it is extracted below and
        // released with opsent_free.
        auto* op = static_cast<opsent_t*>(zek_calloc(1, sizeof(opsent_t)));
        op->trn = o.trn;
        op->expires = o.expires;
        cc_opssent_append(cc, op);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> pauses{0};
    // Stands in for the instance thread: it keeps calling connector_checkrefresh, which takes part
    // in a requested pause and returns 1 for it, 0 otherwise. Without it the pause would fail as
    // in the test before.
    std::thread worker([&] {
        while (!stop) {
            pauses += connector_checkrefresh(cc, 0);
            std::this_thread::sleep_for(1ms);
        }
    });
    EXPECT_EQ(pause_and_resume(), 1);
    // The worker adds to the counter only after connector_checkrefresh has returned, which can be
    // later than the resume. Exactly 1 also shows that one request is not answered twice.
    ASSERT_TRUE(poll_until([&] { return pauses.load() == 1; }));
    stop = true;
    worker.join();
    // The earliest new expiry allowed: the 30 s of opsentexpires plus the margin, counted from
    // before the pause. The pause itself takes time, so a moved expiry may lie later.
    time_t floor = now + c->opsentexpires + connectorpause_tunables.expiry_margin_secs;
    for (const auto& o : ops) {
        opsent_t* op = connector_queue_extractopsent(cc, o.trn, 0);
        ASSERT_NE(op, nullptr) << o.trn;
        // For a moved operation the max makes this the same lower bound as the next line; for the
        // other one it demands an unchanged value.
        EXPECT_EQ(op->expires, o.moved ? std::max(op->expires, floor) : o.expires) << o.trn;
        EXPECT_GE(op->expires, o.moved ? floor : o.expires) << o.trn;
        opsent_free(op);
    }
    EXPECT_EQ(connector_checkrefresh(cc, 0), 0) << "no pause without a request";
}

TEST_F(PauseTest, StopEndsAReaderStuckInADriverReadInBoundedTime)
{
    RegisteredLine c(name("stuckread").c_str(), CONNECTOR_TYPE_INCOMING, 1);
    int port = c.start_incoming();
    Client client(port);
    ASSERT_TRUE(client.send("LOGIN a b\n"));
    ASSERT_EQ(client.read_line(), "OK");
    ASSERT_TRUE(poll_until([&] { return cc_getreaderstate(c.child(0)) == ZEKTHREADSTATE_CONNECTED; }));
    // The reader's next read waits far longer than the test may take.
    connectorthreads_tunables.reader_deadline_ms = 600000;
    // The log is collected to explain a failure of the last check.
    zektest::LogSink sink(LOG_DEBUG2);
    // The exchange completes the read that began under the old deadline; the one after it runs
    // with the new value.
    client.send("PING 1\n");
    ASSERT_EQ(client.read_line(), "PONG 1");
    connector_gentlecloseall(1, nullptr);
    connector_shutdownbytype(CONNECTOR_TYPE_INCOMING, 0);
    EXPECT_TRUE(poll_until([&] { return c.live_instances() == 0; }, 20s));
    bool closed = false;
    client.read_until_closed(&closed, 5s);
    EXPECT_TRUE(closed) << sink.text() << sink.text(c->name);
}

/* Whether a fresh record of that name reads a force-close from the
 * stored connector state. */
bool stored_forced(const char* name)
{
    connector_t* fresh = connector_create(name);
    connectorstate_load(fresh);
    bool forced = (connector_getflags(fresh, 1) & CONNECTOR_FLAGBIT_FORCED_CLOSE) != 0;
    connector_free(fresh);
    return forced;
}

/* The stored connector state in a spool directory of the test's own. */
struct StoredState {
    zektest::TempDir dir{"zek-pause-state"};
    // Member initialisers run before the constructor body, so this saves the old directory before
    // spooldir is overwritten.
    char* saved_spooldir = spooldir;
    StoredState()
    {
        spooldir = const_cast<char*>(dir.path().c_str());
        EXPECT_EQ(connectorstate_init(BACKEND_TC), 0);
    }
    ~StoredState()
    {
        // The state shuts down while spooldir still points to the temporary directory. dir is a
        // member and goes only after this body, so the directory still exists here.
        connectorstate_shutdown();
        spooldir = saved_spooldir;
    }
};

TEST_F(PauseTest, ForceCloseBounceAndOpen)
{
    StoredState state;
    // Mode 1 closes, 0 opens and 2 bounces. Instance -1 with a null user addresses the whole
    // connector. A missing instance, an unknown mode and, after the loop, a null connector give 5.
    struct Case {
        const char* label;
        bool closed_before;
        int mode, instance;
        const char* user;
        int rc;
        bool closed_after;
        int bounced0, bounced1; // CC_FLAG_BOUNCE afterwards
        int saved;
    } cases[] = {
        {"close", false, 1, -1, nullptr, 0, true, 0, 0, 1},
        {"open", true, 0, -1, nullptr, 0, false, 0, 0, 1},
        {"bounce all", false, 2, -1, nullptr, 0, false, 1, 1, 1},
        {"bounce one user", false, 2, -1, "bob", 0, false, 0, 1, 1},
        {"bounce instance 0", false, 2, 0, nullptr, 0, false, 1, 0, 1},
        {"bounce a missing instance", false, 2, 5, nullptr, 5, false, 0, 0, 1},
        {"bounce keeps a force-close", true, 2, -1, nullptr, 0, true, 1, 1, 1},
        {"unknown mode", false, 7, -1, nullptr, 5, false, 0, 0, 0},
    };
    for (const auto& k : cases) {
        // A new name for each row keeps flags and stored state of one row out of the next.
        RegisteredLine c(name("fc").c_str(), CONNECTOR_TYPE_OUTGOING, 2);
        connectorchild_t* cc0 = connector_createchild(c);
        connectorchild_t* cc1 = connector_createchild(c);
        // Makes cc1 the target of the row that bounces bob, where cc0 must stay unmarked.
        cc1->username = xstrdup("bob");
        if (k.closed_before)
            connector_setflags(c, 1, CONNECTOR_FLAGBIT_FORCED_CLOSE);
        EXPECT_EQ(connector_force_close(c, k.mode, k.instance, k.user), k.rc) << k.label;
        EXPECT_EQ((connector_getflags(c, 1) & CONNECTOR_FLAGBIT_FORCED_CLOSE) != 0, k.closed_after) << k.label;
        EXPECT_EQ((cc_getflags(cc0) & CC_FLAG_BOUNCE) != 0, k.bounced0 != 0) << k.label;
        EXPECT_EQ((cc_getflags(cc1) & CC_FLAG_BOUNCE) != 0, k.bounced1 != 0) << k.label;
        // The stored flag has to agree with the live one: a reload finds the force-close after
        // "close" and not after "open".
        EXPECT_EQ(stored_forced(c->name), k.saved != 0 && k.closed_after) << k.label;
        EXPECT_EQ((connector_getstate(c) & CONNECTOR_STATE_FORCED_CLOSE) != 0, k.closed_after) << k.label;
    }
    EXPECT_EQ(connector_force_close(nullptr, 1, -1, nullptr), 5);
}

TEST_F(PauseTest, HoldAndReleaseWakeOnlyOnAChange)
{
    RegisteredLine c(name("hold").c_str(), CONNECTOR_TYPE_OUTGOING, 1);
    connectorchild_t* cc = connector_createchild(c);
    struct Step {
        int hold;
        bool held_after;
        int wakes; // events posted to the instance by this step
    } steps[] = {{1, true, 0}, {1, true, 0}, {0, false, 1}, {0, false, 0}};
    // Repeating a hold or a release changes nothing and posts nothing. Only the step from held to
    // released, the third, wakes the instance, with a single event.
    for (const auto& s : steps) {
        // Posted events pile up over the steps, so each step is judged by the difference.
        int before = count_events(cc);
        connector_hold(cc, nullptr, s.hold);
        EXPECT_EQ((connector_getflags(c, 0) & CONNECTOR_FLAGBIT_HOLD) != 0, s.held_after) << &s - steps;
        EXPECT_EQ(count_events(cc) - before, s.wakes) << &s - steps;
    }
}

}  // namespace
