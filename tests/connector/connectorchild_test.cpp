/*
 * Tests connector instances mostly without a network peer: their flags, states, bind types and
 * failure marks, the per-thread view that copies them, and the connector's list of instance slots.
 * Fixture tests start with an empty registry and emptied recorders; the installed hooks write into
 * alerts and verified, which the tests then read. A view is a snapshot, so a test changes the
 * instance, refreshes the view and only then checks it. The last test runs outside the fixture and
 * makes many of the same calls from three threads while the instance list grows.
 */
#include "connector/connectorchild.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "connector/connectorsend.h"
#include "routing/notifier.h"
#include "connector/connectorcreate.h"
#include "connector/connectorqueue.h"
#include "road/roadretry.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/qeentry.h"
#include "support/testsupport.h"
#include "connector/roadhooks.h"

namespace {

using zektest::Connector;
using zektest::Entry;
using zektest::Instance;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

/* What the installed hooks saw. */
std::vector<std::string> alerts;
int verified = 0;
// The road hook takes over the entry it is given: it copies the message text, frees the entry and
// answers ADDQE_OK. The access hooks go in with two calls, and
// StartUpWalksSkipRemovedUsersAndMayLookUp depends on the users of the first call surviving the
// second, whose users field is null.
void install_recorders()
{
    connector_road_hooks_t queue = {};
    queue.addqe = [](connectorchild_t*, connector_t*, QE* qe, int, qeid_t*) {
        alerts.emplace_back(qe_option_get(qe, QE_KEY_MESSAGE));
        qe_free(qe);
        return ADDQE_OK;
    };
    connector_install_road_hooks(&queue);
    // access_hooks carries only a pointer to this table, so it has static storage; a plain local
    // would be gone once install_recorders returns.
    static const connector_users_t users = [] {
        connector_users_t u = {};
        u.verify = [](accessuserholder_t*) { verified++; };
        return u;
    }();
    connector_hooks_t access_hooks = {};
    access_hooks.users = &users;
    connector_install_hooks(&access_hooks);
    /* A removed connector's queue moves on the road. */
    connector_hooks_t hooks = {};
    hooks.outcome = road_outcome;
    connector_install_hooks(&hooks);
}

std::vector<csm_event_t> events_of(connectorchild_t* cc) { return zektest::posted_events(cc); }

class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        /* Tests of other suites of the program may leave connectors in the
         * registry; the walks below count every connector there. */
        connector_registry_clear();
        install_recorders();
        // The recorders are shared by the whole program. Without this reset, checks such as
        // alerts.size() == 1 or verified == 1 would also count what an earlier test left behind.
        alerts.clear();
        verified = 0;
    }
    void TearDown() override { connector_registry_clear(); }

    /* What starting the connector's threads does to its instance list. */
    static void start_instances(connector_t* c)
    {
        connector_children_create(c);
        // current_instances is the length of the list, empty slots included, not the number of
        // live instances. With 3 slots of which the middle one is empty, 3 < 3 is false and
        // nothing is created.
        while (c->current_instances < c->instances)
            connector_createchild(c);
    }
};

TEST_F(InstanceTest, NewRecordTakesItsConnectorsSettings)
{
    Connector c("smsc1");
    c->first_trn = 7;
    c->error_limit_interval = 60;
    c->error_limit_maxcount = 3;
    c->proxies = static_cast<proxyconfig_t*>(zek_calloc(1, sizeof(proxyconfig_t)));
    // Both bits are set, yet the instance must report exactly PROXY_FLAG_RAW, so the LB bit must
    // not show up in its proxy flags.
    c->proxies->flags = PROXYCONFIG_FLAG_RAW | PROXYCONFIG_FLAG_LB;
    Instance cc(c, 2);
    EXPECT_STREQ(cc->nameno, "(smsc1,2)");
    EXPECT_EQ(cc->trn, 7);
    EXPECT_NE(cc->error_limit, nullptr);
    EXPECT_EQ(cc_getproxyflags(cc), PROXY_FLAG_RAW);
    // A new record has neither a bind type nor a running reader; -1 is the value for "not bound".
    EXPECT_EQ(cc_getbindtype(cc), -1);
    EXPECT_EQ(cc_getreaderstate(cc), ZEKTHREADSTATE_DEAD);

    // An instance may exist without a connector. Its name then falls back to <unknown> and it gets
    // no error limit, as there are no settings to take one from.
    Instance orphan(nullptr, 0);
    EXPECT_STREQ(orphan->nameno, "(<unknown>,0)");
    EXPECT_EQ(orphan->error_limit, nullptr);
}

/* The view of an instance that is not bound holds a valid bind type. */
TEST_F(InstanceTest, ViewOfAnUnboundInstanceHasNoBindType)
{
    Connector c("smsc1");
    Instance cc(c, 0);
    connectorthread_t* ct = connectorthread_create(cc);
    // -1 must come out of the view as BINDTYPE_INVALID, while the three real types pass through
    // unchanged. The braces convert the enum values to int, so that the list has one element type.
    for (int type : {-1, int{BINDTYPE_TX}, int{BINDTYPE_RX}, int{BINDTYPE_TRX}}) {
        cc_setbindtype(cc, type);
        ct_update2(ct, CT_UPDATE_STATE);
        EXPECT_EQ(static_cast<int>(ct->bindtype), type < 0 ? BINDTYPE_INVALID : type) << type;
    }
    connectorthread_free(ct);
}

TEST_F(InstanceTest, AbortMakesReadsAndWritesReportClosedAtOnce)
{
    Connector c("smsc1");
    Instance cc(c, 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_fb_create(cc->FD, sv[0]);
    // This write shows that the socket works, so the -2 results below come from the abort flag and
    // not from a broken connection. The peer end stays open until the end of the test for the same
    // reason.
    ASSERT_EQ(fd_write(cc->FD, "x", 1), 0);

    cc_setflags(cc, CC_FLAG_ABORT);
    vbuf_t in;
    vbuf_init0(&in);
    EXPECT_EQ(fd_write(cc->FD, "y", 1), -2);
    EXPECT_EQ(fd_read_vbuf(cc->FD, &in, nullptr), -2);
    // Unlike bounce, kick and terminate, abort posts no event; it takes effect through the failing
    // reads and writes.
    EXPECT_TRUE(events_of(cc).empty());
    vbuf_freeptr(&in);
    close(sv[0]);
    close(sv[1]);
}

// The events are the complete list expected after the bits are set on a new instance, so an extra
// event fails a case just as a missing one does.
struct FlagCase {
    const char* label;
    int bits;
    std::vector<csm_event_t> events;
};

TEST_F(InstanceTest, FlagsPostTheirEventsAfterTheLock)
{
    const FlagCase cases[] = {
        {"bounce", CC_FLAG_BOUNCE, {CSM_EVENT_UNBIND}},
        {"kick", CC_FLAG_KICK, {CSM_EVENT_UNBIND}},
        {"terminate", CC_FLAG_TERMINATE, {CSM_EVENT_TERMINATE}},
        {"terminate wins over bounce", CC_FLAG_TERMINATE | CC_FLAG_BOUNCE, {CSM_EVENT_TERMINATE}},
        {"locked posts nothing", CC_FLAG_LOCKED, {}},
        {"failed posts nothing", CC_FLAG_FAILED, {}},
    };
    Connector c("smsc1");
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        // A new instance for each case starts with no flags and no events, so nothing carries over
        // from the case before.
        Instance cc(c, 0);
        cc_setflags(cc, tc.bits);
        EXPECT_EQ(cc_getflags(cc), tc.bits);
        EXPECT_EQ(events_of(cc), tc.events);
        EXPECT_EQ(cc_clearflags(cc, tc.bits), tc.bits);
        EXPECT_EQ(cc_getflags(cc), 0);
    }
}

TEST_F(InstanceTest, WakeupReachesEveryInstance)
{
    Connector c("smsc1");
    c->instances = 2;
    start_instances(c);
    // Each instance has its own events. Comparing with a list of one element also catches an event
    // that is posted twice to the same instance.
    connector_wakeup(c, CSM_EVENT_ENTRY_IN_QUEUE);
    EXPECT_EQ(events_of(connector_getchild(c, 0)), std::vector<csm_event_t>{CSM_EVENT_ENTRY_IN_QUEUE});
    EXPECT_EQ(events_of(connector_getchild(c, 1)), std::vector<csm_event_t>{CSM_EVENT_ENTRY_IN_QUEUE});
}

TEST_F(InstanceTest, FirstIdleNotifiesNobodyLaterChangesDo)
{
    notifier_install();
    // The notifier rule below refers to this connector by name, so it is put into the registry
    // before the rules are used.
    connector_add(connector_create("carrier"));
    Connector c("smsc1");
    // The list holds a string literal, which must never be freed; PBUF_NOTOWNED lets pbuf_free
    // release the list without its elements.
    pbuf_t* rules = pbuf_create(1, 0, PBUF_NOTOWNED);
    pbuf_append(rules, const_cast<char*>("STATECHANGE:0:carrier:4711"));
    c->notifiers = notifier_create_from_list(rules);
    pbuf_free(rules);
    ASSERT_NE(c->notifiers, nullptr);
    c->instances = 1;
    start_instances(c);
    connectorchild_t* cc = connector_getchild(c, 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc_getstate(cc), ZEKTHREADSTATE_IDLE);
    EXPECT_EQ(cc_getreaderstate(cc), ZEKTHREADSTATE_DEAD);
    // Starting the instance has already brought it to IDLE, and that first change must not raise
    // an alert.
    EXPECT_TRUE(alerts.empty());

    cc_setstate(cc, ZEKTHREADSTATE_CONNECTED);
    // Setting the state it already has is not a change: two calls, one alert.
    cc_setstate(cc, ZEKTHREADSTATE_CONNECTED);
    ASSERT_EQ(alerts.size(), 1u);
    // cc_setidle returns 0 when it changed the state and 1 when the instance was idle already.
    // Only the change notifies, so the alerts go from 1 to 2 and then stay at 2.
    EXPECT_EQ(cc_setidle(cc), 0);
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_NE(alerts[1].find("has new state IDLE"), std::string::npos);
    EXPECT_EQ(cc_setidle(cc), 1);
    EXPECT_EQ(alerts.size(), 2u);
}

// A bounce asks for the current session to end. The states without a session drop the flag, so
// that it does not hit the next session, while CONNECTED and BOUND keep it pending.
TEST_F(InstanceTest, IdleErrorAndDeadClearBounce)
{
    const struct {
        thread_state_t state;
        bool kept;
    } cases[] = {
        {ZEKTHREADSTATE_IDLE, false},      {ZEKTHREADSTATE_ERROR, false},    {ZEKTHREADSTATE_DEAD, false},
        {ZEKTHREADSTATE_CONNECTED, true}, {ZEKTHREADSTATE_BOUND, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(connector_getstatestr(tc.state));
        Instance cc(nullptr, 0);
        cc_setstate(cc, ZEKTHREADSTATE_BOUND);
        cc_bounce(cc);
        cc_setstate(cc, tc.state);
        EXPECT_EQ((cc_getflags(cc) & CC_FLAG_BOUNCE) != 0, tc.kept);
    }
}

TEST_F(InstanceTest, StateSummaryOfAConnector)
{
    // A single bound instance among idle ones decides the summary (8), but 3 needs all of them in
    // error: idle mixed with error gives 4. Having no instances also gives 4, the same as a null
    // connector. Forced close changes the all-idle 2 into 0x1004, so it replaces the low part as
    // well as adding a bit.
    const struct {
        const char* label;
        std::vector<thread_state_t> states;
        int flags;
        int flags2;
        int summary;
    } cases[] = {
        {"two idle one bound", {ZEKTHREADSTATE_IDLE, ZEKTHREADSTATE_IDLE, ZEKTHREADSTATE_BOUND}, 0, 0, 8},
        {"all in error", {ZEKTHREADSTATE_ERROR, ZEKTHREADSTATE_ERROR, ZEKTHREADSTATE_ERROR}, 0, 0, 3},
        {"idle and error", {ZEKTHREADSTATE_IDLE, ZEKTHREADSTATE_ERROR}, 0, 0, 4},
        {"all idle", {ZEKTHREADSTATE_IDLE, ZEKTHREADSTATE_IDLE}, 0, 0, 2},
        {"force-closed and idle", {ZEKTHREADSTATE_IDLE, ZEKTHREADSTATE_IDLE}, 0, CONNECTOR_FLAGBIT_FORCED_CLOSE,
         0x1004},
        {"held with one connected", {ZEKTHREADSTATE_CONNECTED, ZEKTHREADSTATE_IDLE}, CONNECTOR_FLAGBIT_HOLD, 0, 0x11},
        {"without instances", {}, 0, 0, 4},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        Connector c("smsc1");
        c->instances = static_cast<int>(tc.states.size());
        start_instances(c);
        for (size_t i = 0; i < tc.states.size(); i++)
            cc_setstate(connector_getchild(c, static_cast<int>(i)), tc.states[i]);
        // The two flag sets live in different words of the connector: HOLD in word 0 and
        // FORCED_CLOSE in word 1. Setting a bit in the wrong word would mean something else.
        connector_setflags(c, 0, tc.flags);
        connector_setflags(c, 1, tc.flags2);
        EXPECT_EQ(connector_getstate(c), tc.summary);
    }
    EXPECT_EQ(connector_getstate(nullptr), 4);
}

TEST_F(InstanceTest, EndedInstancesLeaveTheirSlotsForReuse)
{
    Connector c("smsc1");
    c->instances = 3;
    start_instances(c);
    connectorchild_t* first = connector_getchild(c, 1);

    /* A middle slot ends: the list keeps its length and nothing is made. */
    cc_setstate(first, ZEKTHREADSTATE_DEAD);
    // Removing an instance from the middle empties its slot but keeps the length at 3, so the
    // numbers of the instances after it stay valid.
    connector_removechild(first);
    EXPECT_EQ(c->current_instances, 3);
    EXPECT_EQ(connector_getchild(c, 1), nullptr);
    start_instances(c);
    EXPECT_EQ(connector_getchild(c, 1), nullptr);
    // The removed record waits on deathrow. If it were freed at once, a new instance could get the
    // same address, and the later comparison with first would prove nothing.
    EXPECT_EQ(pbuf_size(c->deathrow), 1);

    /* More instances fill the empty slot first, under its number. */
    c->instances = 4;
    start_instances(c);
    connectorchild_t* refill = connector_getchild(c, 1);
    ASSERT_NE(refill, nullptr);
    EXPECT_NE(refill, first);
    EXPECT_EQ(refill->instance, 1);
    EXPECT_STREQ(refill->nameno, "(smsc1,1)");
    EXPECT_EQ(c->current_instances, 4);

    /* The last slot ends: the list shrinks and the next start remakes it. */
    Connector d("smsc2");
    d->instances = 3;
    start_instances(d);
    connectorchild_t* last = connector_getchild(d, 2);
    // Here the length drops from 3 to 2, so the loop in start_instances sees 2 < 3 and makes
    // instance 2 again. An empty slot in the middle does not have this effect.
    connector_removechild(last);
    EXPECT_EQ(d->current_instances, 2);
    start_instances(d);
    connectorchild_t* again = connector_getchild(d, 2);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->instance, 2);
    // The caller gets a list of its own and frees just that list; the instances still belong to
    // the connector.
    pbuf_t* children = connector_get_children(d);
    EXPECT_EQ(pbuf_size(children), 3);
    pbuf_free(children);
}

TEST_F(InstanceTest, InstancesInUseAreCountedOnce)
{
    Connector c("smsc1");
    Instance a(c, 0);
    Instance b(c, 1);
    // Registering is idempotent: a, a and b give 2 in use, not 3.
    cc_register_instance(a);
    cc_register_instance(a);
    cc_register_instance(b);
    int inuse = 0;
    int maxinuse = 0;
    connector_instances_inuse(c, &inuse, &maxinuse);
    EXPECT_EQ(inuse, 2);
    // The result tells whether the instance was registered: 1 the first time, 0 for a repeat and 0
    // for null.
    EXPECT_EQ(cc_unregister_instance(b), 1);
    EXPECT_EQ(cc_unregister_instance(b), 0);
    connector_instances_inuse(c, &inuse, nullptr);
    EXPECT_EQ(inuse, 1);
    // The maximum is a high-water mark, so it stays 2 after the current count has fallen to 1.
    // Either output pointer may be null.
    connector_instances_inuse(c, nullptr, &maxinuse);
    EXPECT_EQ(maxinuse, 2);
    EXPECT_EQ(cc_unregister_instance(nullptr), 0);
}

TEST_F(InstanceTest, ReaderFailureWaitsForTheWorkerOnce)
{
    Connector c("smsc1");
    Instance cc(c, 0);
    Entry qe;
    connectorthread_t* ct = connectorthread_create(cc);
    // Status 0 is not a failure: the call must leave no mark, even after the view is refreshed.
    connector_mark_fail(cc, qe, 2, CONNECTOR_EVENT_SEND, 0);
    ct_update(ct);
    EXPECT_EQ(ct_isfailed(ct), 0);

    connector_mark_fail(cc, qe, 2, CONNECTOR_EVENT_SEND, 17);
    EXPECT_EQ(ct_isfailed(ct), 0) << "the view is stale until refreshed";
    ct_update(ct);
    // Asking consumes the mark. The first call answers yes and clears CC_FLAG_FAILED on the
    // instance, so the second answers no and the worker handles a failure once. The status, entry
    // and event stay on the instance for the worker to read.
    EXPECT_NE(ct_isfailed(ct), 0);
    EXPECT_EQ(ct_isfailed(ct), 0);
    EXPECT_EQ(cc_getflags(cc) & CC_FLAG_FAILED, 0);
    EXPECT_EQ(cc->failedstatus, 17);
    EXPECT_EQ(cc->failedqe, static_cast<QE*>(qe));
    EXPECT_EQ(cc->failedevent, CONNECTOR_EVENT_SEND);
    connectorthread_free(ct);
}

TEST_F(InstanceTest, ViewCopiesStateWindowAndCounts)
{
    Connector c("smsc1");
    c->opsmaxoutstanding = 5;
    c->opsmaxpending = 9;
    connector_setflags(c, 2, 0x4);
    Instance cc(c, 0);
    connectorthread_t* ct = connectorthread_create(cc);
    EXPECT_EQ(ct->flags, CT_FLAG_READER | CT_FLAG_WRITER);
    EXPECT_EQ(ct->next.tv_sec, ct->now.tv_sec + 1);
    EXPECT_EQ(ct->opsmaxoutstanding, 0) << "creation refreshes only the times";

    // CT_UPDATE_STATE copies the state, bind type, window limits and connector flags but not the
    // counts, which is why opssent is still 0 below although one operation is listed.
    ct_update2(ct, CT_UPDATE_STATE);
    EXPECT_EQ(ct->bindtype, BINDTYPE_INVALID) << "an instance not bound shows no bind type";

    cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    cc_setbindtype(cc, BINDTYPE_TRX);
    // The address of this int stands in for an operation, as only the list sizes matter here. Both
    // lists are cleared before the instance goes away, so that nothing treats it as a real
    // operation.
    int dummy = 0;
    pbuf_append(cc->opssent, &dummy);
    pbuf_append(cc->pending_replies, &dummy);
    ct_update2(ct, CT_UPDATE_STATE);
    EXPECT_EQ(ct->state, ZEKTHREADSTATE_BOUND);
    EXPECT_EQ(ct->bindtype, BINDTYPE_TRX);
    EXPECT_EQ(ct->opsmaxoutstanding, 5);
    EXPECT_EQ(ct->opsmaxpending, 9);
    EXPECT_EQ(ct->connector_flags[2], 0x4);
    EXPECT_EQ(ct->opssent, 0);

    // A window on the instance overrides the connector's limits: with ws 3, both the 5 and the 9
    // become 3.
    cc->wsinfo = static_cast<cc_windowsize_t*>(zek_calloc(1, sizeof(cc_windowsize_t)));
    cc->wsinfo->ws = 3;
    ct_update(ct);
    EXPECT_EQ(ct->opsmaxoutstanding, 3);
    EXPECT_EQ(ct->opsmaxpending, 3);
    EXPECT_EQ(ct->opssent, 1);
    EXPECT_EQ(ct->pending_replies, 1);
    EXPECT_EQ(ct->pending_messages, 0);
    EXPECT_TRUE(ct_should_connect(ct) == 0);
    pbuf_clear(cc->opssent);
    pbuf_clear(cc->pending_replies);
    connectorthread_free(ct);
}

TEST_F(InstanceTest, TerminationTests)
{
    Connector c("smsc1");
    Instance cc(c, 0);
    connectorthread_t* ct = connectorthread_create(cc);
    EXPECT_EQ(connector_shouldterminate(cc), 0);
    // Each bit has to be enough by itself, so it is cleared again before the next one is tried.
    for (int bit : {CC_FLAG_ABORT, CC_FLAG_LOCKED, CC_FLAG_TERMINATE}) {
        cc_setflags(cc, bit);
        EXPECT_EQ(connector_shouldterminate(cc), 1) << bit;
        cc_clearflags(cc, bit);
    }
    // This flag sits on the connector, not on the instance. connector_shouldterminate sees it at
    // once, while the view needs ct_update first.
    connector_setflags(c, 1, CONNECTOR_FLAGBIT_REMOVED);
    EXPECT_EQ(connector_shouldterminate(cc), 1);
    ct_update(ct);
    EXPECT_EQ(ct_is_terminating(ct), 1);
    EXPECT_EQ(connector_shouldterminate(nullptr), 0);
    connectorthread_free(ct);
}

TEST_F(InstanceTest, ConnectorFlagWords)
{
    Connector c("smsc1");
    // There are three flag words, 0 to 2. 0x30 without 0x10 leaves 0x20; setting word 3 has no
    // visible effect, and reading word 3 or -1 gives 0.
    connector_setflags(c, 1, 0x30);
    connector_clearflags(c, 1, 0x10);
    connector_setflags(c, 3, 0x1);
    EXPECT_EQ(connector_getflags(c, 1), 0x20);
    EXPECT_EQ(connector_getflags(c, 3), 0);
    EXPECT_EQ(connector_getflags(c, -1), 0);
    int all[3] = {-1, -1, -1};
    connector_get_all_flags(c, all);
    EXPECT_EQ(all[1], 0x20);
    int none[3] = {-1, -1, -1};
    // For a null connector only the first element is written, so a caller must not rely on the
    // others having been set to 0.
    connector_get_all_flags(nullptr, none);
    EXPECT_EQ(none[0], 0);
    EXPECT_EQ(none[1], -1);
}

TEST_F(InstanceTest, StartUpWalksSkipRemovedUsersAndMayLookUp)
{
    connector_t* kept = connector_create("kept");
    connector_t* gone = connector_create("gone");
    connector_add(kept);
    connector_add(gone);
    // The removed connector stays in the registry, so both walks meet it: verification has to skip
    // it, and rerouting has to pick it.
    connector_setflags(gone, 1, CONNECTOR_FLAGBIT_REMOVED);
    EXPECT_EQ(connector_verifyall(), 0);
    EXPECT_EQ(verified, 1);
    /* A reroute looks connectors up by name: the walk must not hold the
     * registry's lock. Only the removed connector's queue moves. */
    zektest::LogSink log{LOG_DEBUG};
    connector_reroute_if_needed();
    EXPECT_EQ(log.count("connector_reroute_queue: gone moved"), 1);
    EXPECT_EQ(log.count("connector_reroute_queue: kept "), 0);
}

TEST_F(InstanceTest, NamesOrderByteWise)
{
    Connector a("Alpha");
    Connector b("alpha");
    // 'A' is 0x41 and 'a' is 0x61, so "Alpha" sorts first; an order that ignored case would call
    // the two equal.
    EXPECT_LT(connector_order_by_name(a, b), 0);
    EXPECT_EQ(connector_order_by_name(a, a), 0);
    EXPECT_EQ(connector_name(nullptr), nullptr);
    EXPECT_STREQ(connector_name(b), "alpha");
}

TEST(InstanceConcurrency, SettersViewsAndWakeupsWhileInstancesAreMade)
{
    // This is a plain TEST without the fixture's SetUp, so it installs the hooks itself.
    install_recorders();
    Connector c("smsc1");
    c->instances = 1;
    connector_children_create(c);
    // Slot 0 must exist before the workers start, because they use connector_getchild(c, 0)
    // without checking for null.
    connector_createchild(c);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; t++)
        workers.emplace_back([&, t] {
            while (!stop.load()) {
                connectorchild_t* cc = connector_getchild(c, 0);
                connectorthread_t* ct = connectorthread_create(cc);
                // The shift gives each thread a bit of its own, so one thread's clear does not
                // undo what another has just set.
                cc_setflags(cc, CC_FLAG_NEW_CONNECTION << t);
                ct_update(ct);
                cc_setstate(cc, t == 0 ? ZEKTHREADSTATE_CONNECTED : ZEKTHREADSTATE_IDLE);
                cc_clearflags(cc, CC_FLAG_NEW_CONNECTION << t);
                connector_wakeup(c, CSM_EVENT_ENTRY_IN_QUEUE);
                connector_getstate(c);
                connectorthread_free(ct);
            }
        });
    // The list grows from 1 to 12 while the workers walk it in connector_wakeup and
    // connector_getstate; a walk must cope with the list changing under it.
    for (int n = 2; n <= 12; n++) {
        c->instances = n;
        while (c->current_instances < c->instances)
            connector_createchild(c);
    }
    // The workers hold references to c and stop, so they have to be joined before the results are
    // read and before these locals go out of scope.
    stop = true;
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(c->current_instances, 12);
    pbuf_t* children = connector_get_children(c);
    EXPECT_EQ(pbuf_size(children), 12);
    pbuf_free(children);
}

}  // namespace
