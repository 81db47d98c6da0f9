/*
 * Exercises the serving side of a connector: taking entries off its queue, sending them within the
 * window, deciding when an instance ends, and the loops that drive this. A shared fixture prepares
 * one outgoing connector with a bound session, and the tests change one condition at a time before
 * calling the serve functions. What the driver and the receive path were given lands in a shared
 * recorder, which the checks compare with queue size, session counters and logged status. The
 * loops run on the test's own thread, so a test that enters one needs a condition that ends it,
 * often a hook or step that sets the terminate flag on the instance.
 */
#include "connector/connectorserve.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "connector/connectorentry.h"
#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"
#include "connector/servetest.h"
#include "daemon/zekd.h"
#include "extension/plugin/pluginhook.h"
#include "support/testsupport.h"
#include "support/hookclear.h"

namespace {

using zektest::FakeInstance;
using zektest::make_entry;
using zektest::recorder;
using zektest::serve_recorder;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// Starts each test with a two-way session that is BOUND, so a test only states how its case
// differs. The limit of two outstanding operations is what the window tests count against.
class ServeTest : public zektest::OutgoingFixture {
protected:
    void SetUp() override
    {
        OutgoingFixture::SetUp();
        out->protocol = PROTOCOL_UCP;
        out->instances = 1;
        out->messagelength = 160;
        out->longmessage = 3;
        out->supported_output_encodings = 0x39;
        out->force_charcode = INT_MIN;
        out->force_dlr_out = -1;
        out->force_vp = INT_MIN;
        out->default_vp = INT_MIN;
        out->max_vp = -1;
        out->opsmaxoutstanding = 2;
        out->opsmaxpending = 2;
        cc_setstate2(cc(), ZEKTHREADSTATE_BOUND, nullptr);
        cc_setbindtype(cc(), BINDTYPE_TRX);
        // Created after the connector and session are set up. Tests that change either one
        // afterwards call ct_update before relying on the view, as its time and state are taken at
        // that moment.
        ct = connectorthread_create(cc());
    }
    void TearDown() override
    {
        // The view was made for the fixture's instance, so it goes before the base class tears
        // down.
        connectorthread_free(ct);
        // One test moves the clock forward by four seconds; without the reset that shift would
        // carry over into later tests.
        set_time_offset(0);
        OutgoingFixture::TearDown();
    }
    // A failed assertion here returns from this helper only; the calling test goes on, with the
    // failure recorded.
    void queue(long long id) { ASSERT_EQ(connector_addqe(out, message(id)), 0); }
    // An entry the send path can cut into PDUs.
    static QE* message(long long id, const std::string& text = "hello")
    {
        QE* qe = make_entry(id);
        qe_option_replace(qe, QE_KEY_SOURCEADDR, "12345");
        qe_option_replace(qe, QE_KEY_DESTADDR, "4670000002");
        qe_option_replace(qe, QE_KEY_MESSAGE, text.c_str());
        return qe;
    }

    connectorthread_t* ct = nullptr;
};

// One row gives a session's bind type, state and flags, and whether a queued entry may leave under
// them. The rows that send nothing each differ from the first one in a single condition, so a
// failure points at that condition.
struct SendCase {
    const char* label;
    int bindtype;
    thread_state_t state;
    int connector_flags;
    int instance_flags;
    bool sends;
};

class ServeQueueMessage : public ServeTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(ServeQueueMessage, SendsOnlyWhenTheSessionMay)
{
    const SendCase& c = GetParam();
    cc_setstate2(cc(), c.state, nullptr);
    cc_setbindtype(cc(), c.bindtype);
    connector_setflags(out, 0, c.connector_flags);
    if (c.instance_flags != 0)
        cc_setflags(cc(), c.instance_flags);
    queue(10);
    ct_update(ct);
    // Starts at -1, a value the call is not expected to leave, so the check for 0 also proves that
    // the call wrote it.
    int docontinue = -1;
    EXPECT_EQ(connector_queue_message(ct, &docontinue), c.sends ? 1 : 0);
    EXPECT_EQ(docontinue, 0);
    EXPECT_EQ(serve_recorder().sent.size(), c.sends ? 1u : 0u);
    // An entry that may not be sent has to stay in the queue; neither sending it nor losing it
    // would pass.
    EXPECT_EQ(queued(), c.sends ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, ServeQueueMessage,
    ::testing::Values(SendCase{"bound_trx_sends", BINDTYPE_TRX, ZEKTHREADSTATE_BOUND, 0, 0, true},
                      SendCase{"bound_tx_sends", BINDTYPE_TX, ZEKTHREADSTATE_BOUND, 0, 0, true},
                      SendCase{"bound_rx_sends_nothing", BINDTYPE_RX, ZEKTHREADSTATE_BOUND, 0, 0, false},
                      SendCase{"on_hold_sends_nothing", BINDTYPE_TRX, ZEKTHREADSTATE_BOUND, CONNECTOR_FLAGBIT_HOLD, 0,
                               false},
                      SendCase{"bouncing_sends_nothing", BINDTYPE_TRX, ZEKTHREADSTATE_BOUND, 0, CC_FLAG_BOUNCE, false},
                      SendCase{"connected_not_bound_sends_nothing", BINDTYPE_TRX, ZEKTHREADSTATE_CONNECTED, 0, 0,
                               false}),
    zektest::case_name<SendCase>);

TEST_F(ServeTest, CurrentEntryGoesFirst)
{
    // Entry 11 waits in the queue while 12 is already the current entry. One call sends 12 and
    // clears the current entry, and the queue still holds 11.
    queue(11);
    cc()->qe = message(12);
    ct_update(ct);
    EXPECT_EQ(connector_queue_message(ct, nullptr), 1);
    EXPECT_EQ(serve_recorder().sent, std::vector<std::string>{"12"});
    EXPECT_EQ(cc()->qe, nullptr);
    EXPECT_EQ(queued(), 1);
}

TEST_F(ServeTest, FullWindowSendsNothing)
{
    // Only the number of outstanding operations matters here, so two addresses stand for them and
    // fill the window of two.
    int dummy[2];
    pbuf_append(cc()->opssent, &dummy[0]);
    pbuf_append(cc()->opssent, &dummy[1]);
    queue(13);
    ct_update(ct);
    EXPECT_EQ(connector_queue_message(ct, nullptr), 0);
    EXPECT_TRUE(serve_recorder().sent.empty());
    // The list still holds addresses of local variables, so it is emptied before they go out of
    // scope and before the teardown could meet them.
    while (pbuf_extractfirst(cc()->opssent) != nullptr) {
    }
}

TEST_F(ServeTest, DelayFirstMessageHoldsTheFirstEntryAfterAConnect)
{
    // The hold is counted from the last operation: with a delay of 3, holduntil becomes lastop +
    // 3. The serve call with the looping driver is what sets it, and the driver's loop has to be
    // entered once for that.
    out->delayfirstmessage = 3;
    cc()->lastop = xgetsecs2(nullptr);
    out->protocol = PROTOCOL_HTTP;
    out->protodriver = &zektest::serve_loop_driver;
    connector_sms_serve(ct);
    EXPECT_EQ(serve_recorder().driver_loops, 1);
    EXPECT_EQ(out->holduntil.tv_sec, cc()->lastop + 3);

    // Back to the plain driver, so that the queue can be stepped by hand. The hold set above stays
    // on the connector and is what stops entry 14.
    out->protocol = PROTOCOL_UCP;
    out->protodriver = &zektest::serve_driver;
    queue(14);
    ct_update(ct);
    EXPECT_EQ(connector_queue_message(ct, nullptr), 0);
    EXPECT_TRUE(serve_recorder().sent.empty());
    // Four seconds is past the three-second hold. The view has to be updated afterwards, or it
    // would still compare with the old time.
    set_time_offset(4);
    ct_update(ct);
    EXPECT_EQ(connector_queue_message(ct, nullptr), 1);
    EXPECT_EQ(serve_recorder().sent, std::vector<std::string>{"14"});
}

TEST_F(ServeTest, DriverWithoutLoopWaitsAndReturns)
{
    out->protocol = PROTOCOL_SMTP;
    // Nothing sets a terminate flag here, so the call has to come back by itself.
    connector_sms_serve(ct);
    EXPECT_EQ(serve_recorder().driver_loops, 0);
}

TEST_F(ServeTest, RefusedSendGoesToTheRetryHandling)
{
    serve_recorder().send_result = 13;
    QE* qe = message(15);
    // Gives the entry a request that is still waiting, so the test can see that a final failure
    // clears it along with the entry.
    zektest::add_pending_request(cc(), qe, 7);
    EXPECT_EQ(ct_send_qe(ct, qe), 13);
    EXPECT_EQ(serve_recorder().sent, std::vector<std::string>{"15"});
    EXPECT_EQ(route_log.status("15"), XLP_STATUS_FAILED);
    /* The failed entry's waiting requests are gone with it. */
    EXPECT_EQ(pbuf_size(cc()->pending_messages), 0);
    // With the session still BOUND, result 13 is final: the entry is not queued again, and the
    // session's count of sent operations stays at 0.
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(cc()->nopssentsession, 0);
}

/* A send that failed because the session ended is not the entry's fault:
 * the entry goes back for the next session instead of failing. */
TEST_F(ServeTest, AnEntryWhoseSessionEndedWhileItWasSentGoesBack)
{
    // The two rows reach the same outcome by different signs. A result of -2 sends the entry back
    // although the state still reads BOUND, while -1 comes with a session that is already IDLE.
    // The refused send in the test above has neither sign and fails for good.
    struct Case {
        const char* label;
        int driver_result;    /* what the driver answers */
        int result;           /* the send path's result */
        thread_state_t state; /* the session's state when it answered */
    } cases[] = {
        {"the connection broke during the write", -2, SEND_CONNECTION_LOST, ZEKTHREADSTATE_BOUND},
        {"the session was no longer up", -1, SEND_DRIVER_FAILED, ZEKTHREADSTATE_IDLE},
    };
    long long id = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the sent list as well, so each round can expect exactly its own id.
        zektest::reset_serve_recorder();
        serve_recorder().send_result = c.driver_result;
        cc_setstate2(cc(), c.state, nullptr);
        // Taken before the id is incremented in the send call: the first round uses 30, the second
        // 31.
        std::string key = std::to_string(id);
        EXPECT_EQ(ct_send_qe(ct, message(id++)), c.result);
        EXPECT_EQ(serve_recorder().sent, std::vector<std::string>{key});
        /* Back in the queue as a counted try, not failed. */
        QE* back = zektest::take_queued(out, key);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->tries, 1);
        EXPECT_NE(route_log.status(key), XLP_STATUS_FAILED);
        EXPECT_EQ(cc()->nopssentsession, 0);
        // Taking the entry off the queue left it with the test, which frees it.
        qe_free2(back, 0);
    }
}

TEST_F(ServeTest, SentEntryCountsForTheSession)
{
    EXPECT_EQ(ct_send_qe(ct, message(16)), 0);
    EXPECT_EQ(serve_recorder().sent, std::vector<std::string>{"16"});
    EXPECT_EQ(cc()->nopssentsession, 1);
}

// Follows the window of two. Request 1 is written and stays outstanding, then 2, 3 and 4 are
// added. The next call has room for one, so two are outstanding and two wait. A further call finds
// the window full, returns -1 and writes nothing, yet does not ask the loop to break.
TEST_F(ServeTest, PendingRequestsAreWrittenWithinTheWindow)
{
    QE* qe = message(17);
    zektest::add_pending_request(cc(), qe, 1);
    ct_update(ct);
    dobreak_t db = {0, 0};
    ASSERT_EQ(connector_send_all_messages(ct, &db), 1);
    ASSERT_EQ(pbuf_size(cc()->opssent), 1);
    /* One outstanding of a window of two: one more goes, two wait. */
    for (int trn = 2; trn <= 4; trn++)
        zektest::add_pending_request(cc(), qe, trn);
    EXPECT_EQ(connector_send_all_messages(ct, &db), 1);
    EXPECT_EQ(serve_recorder().written, 2);
    EXPECT_EQ(pbuf_size(cc()->opssent), 2);
    EXPECT_EQ(pbuf_size(cc()->pending_messages), 2);
    EXPECT_EQ(connector_send_all_messages(ct, &db), -1);
    EXPECT_EQ(serve_recorder().written, 2);
    EXPECT_EQ(db.dobreak, 0);
    // The outstanding and waiting requests were made for this entry, so the instance has to forget
    // them before the entry is freed.
    connector_forget_qe(cc(), qe);
    qe_free2(qe, 0);
}

// One row describes an instance and how busy it is. Instance 0 lies within the configured count of
// one; higher numbers are surplus.
struct ExitCase {
    const char* label;
    int instance;
    int isidle;
    int seconds_since_lastop;
    int pending_replies;
    bool exits;
};

class ServeEarlyExit : public ServeTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ServeEarlyExit, InstancesAboveTheCountEnd)
{
    const ExitCase& c = GetParam();
    out->instances = 1;
    // The rows for instance 0 use the fixture's own instance; number 5 is then only a bystander,
    // so that the object can be built in either case.
    FakeInstance other(out, c.instance == 0 ? 5 : c.instance);
    connectorchild_t* target = c.instance == 0 ? cc() : other.cc;
    connectorthread_t* view = connectorthread_create(target);
    ct_update(view);
    // Counted back from the view's own time, so the age is exact: at time 1000 with 6 seconds,
    // lastop is 994. This needs the update above, which fills in that time.
    target->lastop = view->now.tv_sec - c.seconds_since_lastop;
    view->pending_replies = c.pending_replies;
    EXPECT_EQ(ct_early_exit(view, c.isidle), c.exits ? 1 : 0);
    connectorthread_free(view);
}

// A surplus instance with a session stays one second after its last operation and leaves after
// six, unless a reply is still waiting. An instance within the count stays even after sixty idle
// seconds.
INSTANTIATE_TEST_SUITE_P(
    Instances, ServeEarlyExit,
    ::testing::Values(ExitCase{"surplus_without_session", 2, 1, 0, 0, true},
                      ExitCase{"surplus_recently_busy", 1, 0, 1, 0, false},
                      ExitCase{"surplus_quiet_six_seconds", 1, 0, 6, 0, true},
                      ExitCase{"surplus_with_reply_waiting", 1, 0, 6, 1, false},
                      ExitCase{"within_count_idle", 0, 1, 60, 0, false}),
    zektest::case_name<ExitCase>);

TEST_F(ServeTest, TerminatingInstanceEndsEvenWhenBusy)
{
    cc_setflags(cc(), CC_FLAG_TERMINATE);
    // Both forms of the question have to agree; the second goes through the view, which is updated
    // first so that it sees the flag.
    EXPECT_EQ(connector_early_exit(cc(), 0), 1);
    ct_update(ct);
    EXPECT_EQ(ct_early_exit(ct, 0), 1);
}

TEST_F(ServeTest, HeldConnectorAsksTheDriverLoopToWait)
{
    tv_assign2(&out->holduntil, xgetsecs2(nullptr) + 100, 0);
    // Both outputs start at -1, so the checks show that the call wrote each of them.
    int dobreak = -1;
    int docontinue = -1;
    EXPECT_EQ(ct_update_for_outgoing(ct, &dobreak, &docontinue), 1);
    EXPECT_EQ(dobreak, 0);
    EXPECT_EQ(docontinue, 1);
    // The break output may be left out; the hold is still reported through the other one.
    EXPECT_EQ(ct_update_for_incoming(ct, nullptr, &docontinue), 1);
    EXPECT_EQ(docontinue, 1);
    // A kick outranks the hold: the loop is told to break and no longer to continue, although the
    // hold still has about 100 seconds to run.
    cc_setflags(cc(), CC_FLAG_KICK);
    EXPECT_EQ(ct_update_for_incoming(ct, &dobreak, &docontinue), 1);
    EXPECT_EQ(dobreak, 1);
    EXPECT_EQ(docontinue, 0);
}

TEST_F(ServeTest, SmscLoopSendsAndEndsWithoutSessionOrCurrentEntry)
{
    queue(20);
    /* The session's reader is taken as running, so the loop starts none. */
    cc_setreaderstate(cc(), ZEKTHREADSTATE_CONNECTED);
    // Ends the loop from within the send of entry 20. The flag is set during that send, so the
    // checks below also cover the clean-up after the loop.
    serve_recorder().on_send = [](connectorthread_t* view, QE*) { cc_setflags(view->cc, CC_FLAG_TERMINATE); };
    connector_sms_serve(ct);
    EXPECT_EQ(serve_recorder().sent, std::vector<std::string>{"20"});
    EXPECT_EQ(cc_getstate(cc()), ZEKTHREADSTATE_IDLE);
    EXPECT_EQ(cc()->qe, nullptr);
    EXPECT_EQ(cc_getproxystate(cc()), PROXY_FREE);
    EXPECT_EQ(ct->flags & CT_FLAG_READER, 0);
}

TEST_F(ServeTest, RouteConnectorRoutesItsQueueAgain)
{
    connector_t* router = zektest::registered("router", CONNECTOR_TYPE_OUTGOING);
    router->protocol = PROTOCOL_ROUTE;
    router->instances = 1;
    FakeInstance routing(router, 0);
    QE* qe = make_entry(40);
    qe_option_replace(qe, QE_KEY_ROUTE, "router");
    ASSERT_EQ(connector_addqe(router, qe), 0);
    static bool had_route;
    // Starts as true, so the check below fails if the handler never ran. The variable is static
    // because the handler captures nothing.
    had_route = true;
    serve_recorder().on_received = [](connectorchild_t* cc, QE* received) {
        had_route = qe_option_get(received, QE_KEY_ROUTE) != nullptr;
        cc_setflags(cc, CC_FLAG_TERMINATE);
    };
    router_serve(routing.cc);
    EXPECT_EQ(serve_recorder().received, std::vector<std::string>{"40"});
    // The route option that led the entry here is gone by the time it is received again.
    EXPECT_FALSE(had_route);
    EXPECT_EQ(connector_queuesize(router, 0, 0), 0);
    EXPECT_EQ(cc_getstate(routing.cc), ZEKTHREADSTATE_IDLE);
    zektest::drop_queues(router);
}

}  // namespace

namespace {

TEST_F(ServeTest, RouteConnectorSkipsWhatTheBeforeSendPluginRefused)
{
    connector_t* router = zektest::registered("router2", CONNECTOR_TYPE_OUTGOING);
    router->protocol = PROTOCOL_ROUTE;
    router->instances = 1;
    FakeInstance routing(router, 0);
    QE* refused = make_entry(41);
    // Entry 41 must be taken before 42, because receiving 42 sets the terminate flag and would end
    // the loop before the refusal was seen. Only 41 is given a priority.
    qe_option_replaceint(refused, QE_KEY_QPRIORITY, 1);
    ASSERT_EQ(connector_addqe(router, refused), 0);
    ASSERT_EQ(connector_addqe(router, make_entry(42)), 0);
    /* One before_send plug-in on the route connector refuses entry 41. */
    static int plugin;
    // The list holds the address of a static variable, so it must not own, and later free, its
    // element.
    router->plugins = pbuf_create(1, 0, PBUF_NOTOWNED);
    pbuf_append(router->plugins, &plugin);
    // The first function says which plug-in functions are in use, here only before_send. The
    // second answers a request, and the last gives a name for it. The registry is static because
    // the installed hooks keep a pointer to it.
    static const connector_plugins_t refuser = pluginhook_registry(
        [](const pluginusage_t*, int function) { return function == PLUGIN_FUNC_BEFORE_SEND ? 1 : 0; },
        [](pluginusage_t*, pluginrequest_t* request, pluginresponse_t** response) {
            // Decided before the request is freed, as the entry is reached through it.
            bool refuse = std::string(qe_id_s(request->qe)) == "41";
            pluginrequest_free(request);
            pluginresponse_t* r = pluginresponse_create();
            r->result = refuse ? 1 : 0;
            r->errorcode = refuse ? 17 : 0;
            *response = r;
            return r->result;
        },
        [](const pluginusage_t*) { return "refuser"; });
    connector_hooks_t h = {};
    h.plugins = &refuser;
    connector_install_hooks(&h);
    /* Without a retry scheme a refusal on the message level is final:
     * the entry ends as FAILED. */
    serve_recorder().on_received = [](connectorchild_t* cc, QE*) { cc_setflags(cc, CC_FLAG_TERMINATE); };
    router_serve(routing.cc);
    EXPECT_EQ(route_log.status("41"), XLP_STATUS_FAILED);
    EXPECT_EQ(route_log.status("42"), -1) << "the entry the plug-in let pass goes on";
    EXPECT_EQ(serve_recorder().received, std::vector<std::string>{"42"});
    EXPECT_EQ(connector_queuesize(router, 0, 0), 0) << "the refused entry is not queued again";
    pbuf_free(router->plugins);
    router->plugins = nullptr;
    // Later tests would otherwise still reach the refusing plug-in.
    zektest::clear_extension_hooks();
    zektest::drop_queues(router);
}

}  // namespace

namespace {

/* One run of the outgoing loop with steps that note what they were
 * given, pass by pass, and tell the instance to stop after so many
 * notes. */
struct OutgoingLoopCase {
    const char* label;
    int flags;
    int hold_seconds;              /* the connector holds this long from the start; 0: not */
    std::vector<long long> queued; /* entries queued before the loop starts */
    bool with_before;              /* a before_take is given */
    bool before_skips_first;       /* it ends its first pass itself */
    // Returned by the entry step on every call.
    int step_result;
    size_t stop_after;             /* notes after which the instance is told to stop; 0: never */
    std::vector<std::string> seen; /* the notes, in order */
    int left;                      /* entries still queued afterwards */
};

// Passed to both steps as their argument. The case pointer has to be set before the loop starts,
// because every note reads it.
struct LoopNotes {
    const OutgoingLoopCase* c = nullptr;
    std::vector<std::string> seen;
    struct timeval first = {}; /* the view's time at the first note */
    int befores = 0;

    void note(connectorthread_t* ct, std::string what)
    {
        if (seen.empty())
            first = ct->now;
        seen.push_back(std::move(what));
        // The flag does not cut the pass short: a before step that reaches the limit still
        // returns, and the loop decides what follows.
        if (c->stop_after != 0 && seen.size() >= c->stop_after)
            cc_setflags(ct->cc, CC_FLAG_TERMINATE);
    }
};

int note_before(connectorthread_t* ct, void* arg)
{
    auto* notes = static_cast<LoopNotes*>(arg);
    notes->note(ct, "before");
    // The counter moves only in the case that skips. There the first pass returns NEXT and the
    // second TAKE, which gives the notes before, before, entry 43.
    return notes->c->before_skips_first && ++notes->befores == 1 ? SERVE_STEP_NEXT : SERVE_STEP_TAKE;
}

int note_entry(connectorthread_t* ct, QE* qe, domaininfo_t* /*domain*/, int held, void* arg)
{
    auto* notes = static_cast<LoopNotes*>(arg);
    // A held pass is noted as such even though it brings no entry. The id is copied into the text
    // first, because the step owns the entry and frees it next.
    std::string what = held ? "held" : qe == nullptr ? "empty" : std::string("entry ") + qe_id_s(qe);
    if (qe != nullptr)
        qe_free2(qe, 0);
    notes->note(ct, what);
    return notes->c->step_result;
}

class ServeOutgoing : public ServeTest, public ::testing::WithParamInterface<OutgoingLoopCase> {};

TEST_P(ServeOutgoing, PassesReachTheStepsAsTheFlagsSay)
{
    const OutgoingLoopCase& c = GetParam();
    for (long long id : c.queued)
        queue(id);
    struct timeval hold = {};
    // The hold starts from the view's fresh time, including its microseconds, so that it can be
    // compared exactly with the time of the first note.
    if (c.hold_seconds > 0) {
        ct_update(ct);
        tv_assign2(&hold, ct->now.tv_sec + c.hold_seconds, ct->now.tv_usec);
        out->holduntil = hold;
    }
    LoopNotes notes;
    notes.c = &c;
    serve_steps_t steps = {c.with_before ? note_before : nullptr, note_entry, c.flags, &notes};
    connector_serve_outgoing(ct, &steps);
    EXPECT_EQ(notes.seen, c.seen);
    EXPECT_EQ(queued(), c.left);
    // With SERVE_STEPS_EVERY_PASS the step also sees held passes, so its first note may come
    // before the hold ends. Without it, no step may run until the hold is over.
    if (c.hold_seconds > 0 && (c.flags & SERVE_STEPS_EVERY_PASS) == 0) {
        EXPECT_GE(tv_compare(&notes.first, &hold), 0) << "a held pass ended before the steps";
    }
    zektest::drop_queues(out);
}

// In the leave row nothing sets the terminate flag: the step's result alone ends the loop, with 42
// still queued. In the row held for 100 seconds the step gets the held pass without the before
// step having run, and 44 stays. In the row held for one second both steps run, but only after
// that second.
INSTANTIATE_TEST_SUITE_P(
    Loop, ServeOutgoing,
    ::testing::Values(
        OutgoingLoopCase{"an_entry_goes_to_the_step_and_a_stop_ends_the_loop", 0, 0, {40}, false, false,
                         SERVE_STEP_NEXT, 1, {"entry 40"}, 0},
        OutgoingLoopCase{"leave_ends_the_loop_at_once", 0, 0, {41, 42}, false, false, SERVE_STEP_LEAVE, 0,
                         {"entry 41"}, 1},
        OutgoingLoopCase{"before_take_may_end_a_pass_before_the_wait", 0, 0, {43}, true, true, SERVE_STEP_NEXT, 3,
                         {"before", "before", "entry 43"}, 0},
        OutgoingLoopCase{"a_wait_without_entry_ends_the_pass_before_the_step", 0, 0, {}, true, false,
                         SERVE_STEP_NEXT, 1, {"before"}, 0},
        OutgoingLoopCase{"every_pass_gives_the_step_an_empty_wait", SERVE_STEPS_EVERY_PASS, 0, {}, true, false,
                         SERVE_STEP_NEXT, 2, {"before", "empty"}, 0},
        OutgoingLoopCase{"every_pass_gives_the_step_a_held_pass_without_before_or_take", SERVE_STEPS_EVERY_PASS, 100,
                         {44}, true, false, SERVE_STEP_NEXT, 1, {"held"}, 1},
        OutgoingLoopCase{"a_held_connector_ends_its_passes_before_the_steps", 0, 1, {45}, true, false,
                         SERVE_STEP_NEXT, 2, {"before", "entry 45"}, 0}),
    zektest::case_name<OutgoingLoopCase>);

}  // namespace
