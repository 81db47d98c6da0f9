/*
 * Tests the path of a message from the moment a session hands it over until it is queued, orphaned
 * or refused, and the way back from a queued entry to an outgoing message. Input arrives either as
 * a ready entry or as a message_t that is first turned into one; both yield a result code, 0 for
 * accepted, and an id that stays cleared on refusal. The base fixture supplies an incoming
 * connector "in" with a session and the targets "out1" and "out2". Limits, default bounds and
 * hooks are process-wide, so tests that change them put them back or rely on the fixture to do so.
 * Later fixtures add the conversion of web addresses into pushes and the unpacking and splitting
 * of entries.
 */
#include "road/roadreceive.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/charset.h"
#include "base/mem.h"
#include "road/roadqueuelimit.h"
#include "road/roadaccept.h"
#include "road/roadsplit.h"
// The support headers call POSIX access(), which the fixture's own
// access() would hide inside namespace zektest: they come first.
#include "connector/connectorsend.h"
#include "support/confbuilder.h"
#include "support/jsonservice.h"
#include "support/routelogstore.h"
#include "connector/receivetest.h"
#include "base/matcher.h"
#include "model/confkeys.h"
#include "daemon/refresh.h"
#include "db/db.h"
#include "db/service.h"
#include "routing/accesstype.h"
#include "routing/dlr.h"
#include "routing/dlrstate.h"
#include "support/testsupport.h"
#include "connector/roadhooks.h"

namespace {

using zektest::recorder;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// Its members are public because the arrange functions of the case table are free functions that
// change the fixture through a reference.
class ReceiveTest : public zektest::ReceiveFixture {
public:
    void SetUp() override
    {
        ReceiveFixture::SetUp();
        in->route = vbuf_createbuf("out1");
        // The soft limit's delay is added up instead of slept, so a test can check its length
        // without waiting for it.
        connector_receive_set_pause([](unsigned int ms) { paused_ms() += static_cast<int>(ms); });
        paused_ms() = 0;
    }
    void TearDown() override
    {
        connector_receive_set_pause(nullptr);
        // The report store is torn down only if this test made it. Clearing the flag matters
        // because table tests run TearDown and SetUp repeatedly on the same object.
        if (made_report_store) {
            dlr_state_destroy();
            dlr_settings.dlrssize_reject = -1;
            made_report_store = false;
        }
        ReceiveFixture::TearDown();
    }
    // A report store that takes no new record.
    void report_store_full()
    {
        dlr_db_setbackend(BACKEND_NONE);
        dlr_state_create();
        dlr_settings.dlrssize_reject = 0;
        made_report_store = true;
    }
    bool made_report_store = false;
    // Static because the pause hook is a plain function pointer: its lambda can capture nothing
    // and so cannot reach the fixture object.
    static int& paused_ms()
    {
        static int ms = 0;
        return ms;
    }
    // Fills out1 to a MAXQUEUESIZE of one.
    void out1_full()
    {
        out1->maxqueuesize = 1;
        connector_add_to_user(out1, zektest::make_entry(800), 0, 1);
    }
    // Puts n entries on out2 so that the total of all queues is n.
    void fill_queues(int n)
    {
        for (int i = 0; i < n; i++)
            connector_add_to_user(out2, zektest::make_entry(900 + i), 0, 1);
        // The limit is checked against a cached total, so it has to be counted anew after the
        // filling; otherwise the check would work with the old number.
        connector_totalqueuesize_init();
    }
};

// Where an entry ends up: on the queue of out1, among the orphans, or in neither after a refusal.
enum class Lands { Out1, Orphan, Nowhere };

// One row of the table. arrange runs on a fresh fixture, then either message or entry shapes the
// input: a non-null message wins, and entry is then left null.
struct ReceiveCase {
    const char* label;
    void (*arrange)(ReceiveTest& t);
    void (*entry)(QE* qe);         // for a driver's entry
    void (*message)(message_t* m); // for a message_t instead, when set
    int result;
    Lands lands;
};

void nothing(ReceiveTest&) {}
void plain(QE*) {}

// Rows come in pairs where a rule has an exception, such as a VP of 0 that is refused with 19 but
// passes with NOEXPIRE. A row that is accepted still has to say where the entry lands, since
// result 0 covers both out1 and the orphans.
const ReceiveCase kReceive[] = {
    {"accepted and queued on the connector's route", nothing, plain, nullptr, 0, Lands::Out1},
    {"an unset VP passes", nothing, [](QE* qe) { qe_option_delete(qe, QE_KEY_VP); }, nullptr, 0, Lands::Out1},
    {"a VP of 0 is over", nothing, [](QE* qe) { qe_option_replaceint(qe, QE_KEY_VP, 0); }, nullptr, 19,
     Lands::Nowhere},
    {"a negative VP is over", nothing, [](QE* qe) { qe_option_replaceint(qe, QE_KEY_VP, -5); }, nullptr, 19,
     Lands::Nowhere},
    {"a VP of 0 passes with NOEXPIRE", [](ReceiveTest& t) { t.use_conf({{CONF_NOEXPIRE, 1}}); },
     [](QE* qe) { qe_option_replaceint(qe, QE_KEY_VP, 0); }, nullptr, 0, Lands::Out1},
    {"flood control refuses with its code", [](ReceiveTest& t) { t.refuse_by_flood(); }, plain, nullptr, 8,
     Lands::Nowhere},
    {"the proxied session is closing",
     [](ReceiveTest& t) {
         proxyinfo_t* p = t.session->cc->proxyinfo;
         // The flags of the proxy record are shared, so they are changed under their own lock,
         // which is released when the lambda returns.
         mutex_guard guard(p->flaglock);
         p->flags |= 0x100;
     },
     plain, nullptr, 10, Lands::Nowhere},
    {"the report store takes no record", [](ReceiveTest& t) { t.report_store_full(); },
     [](QE* qe) { qe_option_replaceint(qe, QE_KEY_DLR, 1); }, nullptr, 17, Lands::Nowhere},
    {"a full report store does not matter without a report", [](ReceiveTest& t) { t.report_store_full(); }, plain,
     nullptr, 0, Lands::Out1},
    {"no route goes to the orphans", [](ReceiveTest& t) { vbuf_destroy(t.in->route); t.in->route = nullptr; },
     plain, nullptr, 0, Lands::Orphan},
    {"no route while orphans are refused",
     [](ReceiveTest& t) {
         vbuf_destroy(t.in->route);
         t.in->route = nullptr;
         // With orphans refused, the missing route that gave result 0 in the row above now becomes
         // a refusal with 20.
         t.use_conf({{CONF_ORPHANSSIZE, -1}});
     },
     plain, nullptr, 20, Lands::Nowhere},
    {"a route naming no connector goes to the orphans",
     [](ReceiveTest& t) { vbuf_destroy(t.in->route); t.in->route = vbuf_createbuf("nosuch"); }, plain, nullptr, 0,
     Lands::Orphan},
    {"a ROUTE connector routing to itself is a loop",
     [](ReceiveTest& t) {
         // The loop is found for a connector of this protocol whose route names itself; the result
         // is a refusal, not an orphan.
         t.in->protocol = PROTOCOL_ROUTE;
         vbuf_destroy(t.in->route);
         t.in->route = vbuf_createbuf("in");
     },
     plain, nullptr, 20, Lands::Nowhere},
    {"a full queue of the direct route refuses", [](ReceiveTest& t) { t.out1_full(); }, plain, nullptr, 17,
     Lands::Nowhere},
    {"a queue below its MAXQUEUESIZE takes the entry", [](ReceiveTest& t) { t.out1->maxqueuesize = 2; }, plain,
     nullptr, 0, Lands::Out1},
    {"a ROUTE connector's entry was taken already and is queued on a full target",
     [](ReceiveTest& t) {
         // Same full queue as two rows above, but the protocol makes the difference: whoever sent
         // the entry was told it was taken, so nobody is left to refuse it to.
         t.in->protocol = PROTOCOL_ROUTE;
         t.out1_full();
     },
     plain, nullptr, 0, Lands::Out1},
    {"message: accepted", nothing, nullptr, [](message_t*) {}, 0, Lands::Out1},
    {"message: a full queue of the direct route refuses", [](ReceiveTest& t) { t.out1_full(); }, nullptr,
     [](message_t*) {}, 17, Lands::Nowhere},
    {"message: a header that does not parse", nothing, nullptr,
     [](message_t* m) { vbuf_append2(&m->udh, "\x09\x00\x03", 3); }, 15, Lands::Nowhere},
    {"message: empty text on REJECT_EMPTY",
     [](ReceiveTest& t) { connector_setflags(t.in, 0, CONNECTOR_FLAGBIT_REJECT_EMPTY); }, nullptr,
     [](message_t* m) { vbuf_init(&m->message); }, 11, Lands::Nowhere},
    {"message: empty text without REJECT_EMPTY", nothing, nullptr, [](message_t* m) { vbuf_init(&m->message); }, 0,
     Lands::Out1},
    {"message: the total of all queues is over the limit",
     [](ReceiveTest& t) {
         // The limit is 1 and the queues hold 2, so the total is already above it when the message
         // comes.
         t.use_conf({{CONF_MAXTOTALQUEUESIZE, 1}});
         t.fill_queues(2);
     },
     nullptr, [](message_t*) {}, 17, Lands::Nowhere},
    {"message: MAXTOTALQUEUESIZE unset, the default bound refuses past it",
     [](ReceiveTest& t) {
         // No configured value here, so the default bound decides. The loop over the table resets
         // it after each row.
         connector_set_total_queue_default(1);
         t.fill_queues(2);
     },
     nullptr, [](message_t*) {}, 17, Lands::Nowhere},
    {"message: MAXTOTALQUEUESIZE 0 lifts the default bound",
     [](ReceiveTest& t) {
         connector_set_total_queue_default(1);
         // An explicit 0 differs from an unset value: it switches the limit off, while unset falls
         // back to the default bound of the row above.
         t.use_conf({{CONF_MAXTOTALQUEUESIZE, 0}});
         t.fill_queues(2);
     },
     nullptr, [](message_t*) {}, 0, Lands::Out1},
    {"message: IGNOREMAXTOTALQUEUESIZE is never limited",
     [](ReceiveTest& t) {
         t.use_conf({{CONF_MAXTOTALQUEUESIZE, 1}});
         t.fill_queues(2);
         connector_setflags(t.in, 0, CONNECTOR_FLAGBIT_IGNOREMAXTOTALQUEUESIZE);
     },
     nullptr, [](message_t*) {}, 0, Lands::Out1},
};

TEST_F(ReceiveTest, ResultsOfTheReceivePath)
{
    for (const ReceiveCase& c : kReceive) {
        SCOPED_TRACE(c.label);
        // Each row gets a fresh fixture. The framework has already called SetUp once and will call
        // TearDown once at the end, so the order here keeps the calls in pairs.
        TearDown();
        SetUp();
        c.arrange(*this);
        qeid_t id;
        // Filled with a pattern so that a refusal which merely leaves the id alone is told apart
        // from one that clears it.
        std::memset(&id, 0x5a, sizeof id);
        int rc = 0;
        if (c.message != nullptr) {
            message_t* m = message_create();
            vbuf_append(&m->destaddr, "4670000001");
            vbuf_append(&m->message, "hello");
            c.message(m);
            // The message stays with the caller and is freed here. An entry, in the other branch,
            // is given away: the test does not free it even when it is refused.
            rc = connector_handle_message(session->cc, m, &id);
            message_free(m);
        } else {
            QE* qe = received();
            c.entry(qe);
            rc = connector_handle_received(session->cc, qe, &id);
        }
        connector_set_total_queue_default(CONNECTOR_TOTAL_QUEUE_DEFAULT);
        EXPECT_EQ(c.result, rc);
        // An id is needed for the look-up, so after a refusal there is nothing to search for and
        // the pointer stays null.
        QE* on_out1 = id.s[0] != '\0' ? queued(out1, id) : nullptr;
        EXPECT_EQ(c.lands == Lands::Out1, on_out1 != nullptr);
        EXPECT_EQ(c.lands == Lands::Orphan ? 1 : 0, orphans_size());
        if (c.lands == Lands::Nowhere) {
            qeid_t zero{};
            EXPECT_EQ(0, std::memcmp(&zero, &id, sizeof id)) << "a refusal leaves the id cleared";
        } else {
            EXPECT_NE('\0', id.s[0]);
            // The id is held both as number and as text, and the two must agree.
            EXPECT_EQ(std::to_string(id.i), id.s);
        }
        qe_free2(on_out1, 0);
    }
}

/* The total is counted again at most once a second; what is accepted
 * between two counts counts against MAXTOTALQUEUESIZE all the same, so a
 * second's submits cannot pass the bound. Refused once the total is above
 * it, the queues hold at most one more than the bound; the next count
 * finds them where they wait and counts none twice. */
TEST_F(ReceiveTest, AcceptancesBetweenRecountsCountAgainstTheBound)
{
    constexpr int kBound = 5;
    // A message is refused once the total is above the bound, not at it. With a bound of 5 the
    // totals 0 to 5 let six messages in, and the other 14 of the 20 are refused.
    use_conf({{CONF_MAXTOTALQUEUESIZE, kBound}});
    connector_totalqueuesize_init();
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 4 * kBound; i++) {
        message_t* m = message_create();
        vbuf_append(&m->destaddr, "4670000001");
        vbuf_append(&m->message, "hello");
        qeid_t id{};
        int rc = connector_handle_message(session->cc, m, &id);
        message_free(m);
        if (rc == 0)
            accepted++;
        else if (rc == 17)
            refused++;
    }
    EXPECT_EQ(kBound + 1, accepted);
    EXPECT_EQ(3 * kBound - 1, refused);
    EXPECT_EQ(kBound + 1, connector_queuesize(out1, 0, 1));
    // Forces the count that otherwise comes with time. If the entries accepted since the last
    // count were added to the fresh one, the cached total would exceed 6.
    connector_queuesize_recount();
    EXPECT_EQ(kBound + 1, connectors_totalqueuesize_cached(0));
}

/* A message of a user without credit is refused by the credit check's
 * code and lands nowhere. */
TEST_F(ReceiveTest, AMessageOfAUserWithoutCreditIsRefused)
{
    ZEK_REQUIRE_MARIADB(credit.server());
    ASSERT_TRUE(credit.open(session->cc));
    credit.answer(zektest::SessionCredit::kNoCredit);
    qeid_t id;
    // The pattern makes sure that the id is cleared by the refusal and was not zero beforehand.
    std::memset(&id, 0x5a, sizeof id);
    message_t* m = message_create();
    vbuf_append(&m->destaddr, "4670000001");
    vbuf_append(&m->message, "hello");
    EXPECT_EQ(16, connector_handle_message(session->cc, m, &id));
    message_free(m);
    qeid_t zero{};
    EXPECT_EQ(0, std::memcmp(&zero, &id, sizeof id)) << "a refusal leaves the id cleared";
    EXPECT_TRUE(zektest::take_queued(out1).empty());
    EXPECT_EQ(0, orphans_size());
}

TEST_F(ReceiveTest, TheLoopIsEndedAsRejected)
{
    in->protocol = PROTOCOL_ROUTE;
    vbuf_destroy(in->route);
    in->route = vbuf_createbuf("in");
    // Has to exist before the entry is handled, as it records the status that is looked up
    // afterwards under the fixed id 4242.
    zektest::RouteLogStore route_log;
    QE* looped = received();
    zektest::set_id(looped, 4242);
    // The id argument may be null when the caller has no use for it.
    ASSERT_EQ(20, connector_handle_received(session->cc, looped, nullptr));
    EXPECT_EQ(XLP_STATUS_REJECTED, route_log.status("4242"));
}

/* An entry that the routing worker or the orphan queue routes again was
 * answered for long ago: a full target takes it all the same. */
TEST_F(ReceiveTest, AnEntryTakenAlreadyIsNeverRefusedForAFullQueue)
{
    // Calls the routing through the hook the connector layer uses, which skips the checks made
    // when a session first hands an entry in.
    auto route = connector_get_road_hooks()->doroute;
    ASSERT_NE(nullptr, route);
    out1_full();
    EXPECT_EQ(0, route(session->cc, received(), ROUTE_LOGFLAGS_OK));
    // The entry that filled the queue plus the new one: the queue goes past its limit of 1 instead
    // of the entry becoming an orphan.
    EXPECT_EQ(2, connector_queuesize(out1, 0, 0));
    EXPECT_EQ(0, orphans_size());
}

/* Without MAXQUEUESIZE a report for a client whose queue holds the report
 * bound is refused with 17 (its sender is to send it again), while the
 * reports of other clients pass and a report nobody can send again waits
 * in the queue all the same; MAXQUEUESIZE, when set, is the limit. Reports
 * held back until later (DLR_DELAY) are no backlog of the client. */
TEST_F(ReceiveTest, ReportsForAClientStopAtTheReportBound)
{
    // maxqueuesize of -1 means unset, which is when the report bound applies. user is the client
    // the report is for, while the waiting entries belong to bob. owed selects the call for a
    // report that its sender cannot repeat.
    struct Case {
        const char* label;
        int maxqueuesize;
        const char* user;
        bool owed;
        int due, held; /* bob's entries due now and held until later */
        int result;
    };
    constexpr int kBound = 3;
    // With two due and two held entries bob's queue holds four, more than the bound of 3, yet the
    // report passes because only the two due ones count. In the row with MAXQUEUESIZE 3 carol is
    // refused because of bob's entries: that limit looks at the whole connector, not at one
    // client.
    const Case cases[] = {
        {"a report for the client at the bound", -1, "bob", false, kBound, 0, RECEIVE_REFUSED_FULL},
        {"a report for another client", -1, "carol", false, kBound, 0, 0},
        {"a report nobody can send again", -1, "bob", true, kBound, 0, 0},
        {"MAXQUEUESIZE above the client's queue", 10, "bob", false, kBound, 0, 0},
        {"MAXQUEUESIZE reached by the connector", 3, "carol", false, kBound, 0, RECEIVE_REFUSED_FULL},
        {"reports held back by DLR_DELAY", -1, "bob", false, 0, kBound, 0},
        {"held ones and due ones below the bound", -1, "bob", false, kBound - 1, 2, 0},
        {"due ones at the bound besides held ones", -1, "bob", false, kBound, 2, RECEIVE_REFUSED_FULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        connector_set_report_queue_default(kBound);
        for (int i = 0; i < c.due + c.held; i++) {
            QE* entry = zektest::make_entry(700 + i, 3, "bob");
            // The first entries are due at once, the remaining ones are held for a minute, long
            // enough to stay held for the whole round.
            if (i >= c.due)
                qe_set_holduntil(entry, time(nullptr) + 60, 0);
            connector_add_to_user(in, entry, 0, 1);
        }
        in->maxqueuesize = c.maxqueuesize;
        QE* report = received();
        qe_option_replaceint(report, QE_KEY_MSGTYPE, XLP_MSGTYPE_DLR);
        // Directs the report back to "in", so the queue that was just filled is the one it has to
        // enter.
        qe_option_replace(report, QE_KEY_ROUTEDLR, "in");
        qe_option_replace(report, QE_KEY_XUSERNAME, c.user);
        qeid_t id{};
        int rc = c.owed ? road_report_owed(session->cc, report, &id)
                        : connector_handle_received(session->cc, report, &id);
        EXPECT_EQ(c.result, rc);
        // The queue size includes held entries, so two due and two held ones with an accepted
        // report give 5.
        EXPECT_EQ(c.due + c.held + (c.result == 0 ? 1 : 0), connector_queuesize(in, 0, 0));
        // The bound is process-wide; left at 3 it would reach into later tests.
        connector_set_report_queue_default(CONNECTOR_REPORT_QUEUE_DEFAULT);
    }
}

TEST_F(ReceiveTest, OnlyTheSoftLimitSlowsAndAccepts)
{
    // The total of 2 is over the soft limit of 1 while no hard limit is configured, so the message
    // is delayed and then accepted.
    use_conf({{CONF_MAXTOTALQUEUESIZE_SOFT, 1}});
    fill_queues(2);
    message_t* m = message_create();
    vbuf_append(&m->destaddr, "4670000001");
    vbuf_append(&m->message, "hello");
    qeid_t id{};
    EXPECT_EQ(0, connector_handle_message(session->cc, m, &id));
    message_free(m);
    // Equality also shows that the delay is applied once per message.
    EXPECT_EQ(RECEIVE_SOFT_LIMIT_DELAY_MS, paused_ms());
    qe_free2(queued(out1, id), 0);
}

// Keeping the DLR option and asking for a report record are separate: a MODIFY does the first
// without the second.
struct WishCase {
    const char* label;
    int msgtype;
    bool keeps_dlr;
    bool report_record;
};

const WishCase kWish[] = {
    {"a normal message asks for its report", XLP_MSGTYPE_NORMAL, true, true},
    {"a DELETE keeps no DLR and wants none", XLP_MSGTYPE_DELETE, false, false},
    {"a QUERY keeps no DLR", XLP_MSGTYPE_QUERY, false, false},
    {"a MODIFY keeps its DLR but wants none", XLP_MSGTYPE_MODIFY, true, false},
};

TEST_F(ReceiveTest, TheReportWishFollowsTheMessageType)
{
    zektest::ReportStore records;
    for (const WishCase& c : kWish) {
        SCOPED_TRACE(c.label);
        QE* qe = received();
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, c.msgtype);
        qe_option_replaceint(qe, QE_KEY_DLR, 1);
        qeid_t id{};
        ASSERT_EQ(0, connector_handle_received(session->cc, qe, &id));
        QE* got = queued(out1, id);
        ASSERT_NE(nullptr, got);
        // The default -1 makes a removed option differ from one that is present with the value 1.
        EXPECT_EQ(c.keeps_dlr, qe_option_getint(got, QE_KEY_DLR, -1) == 1);
        EXPECT_EQ(c.report_record ? 1 : 0, got->wants_dlr);
        // The wish must also show in the report store, under the same id that the caller received.
        EXPECT_EQ(c.report_record, zektest::has_record(id.s));
        qe_free2(got, 0);
    }
}


/* A database user of the session pays the reserve when a message is
 * taken, but not for an HLR look-up, which is charged once answered. The
 * charges go to a credit service stub, one request each. */
TEST_F(ReceiveTest, HlrLookupsAreNotCharged)
{
    // The stub must be running before the service is configured, because its address goes into the
    // configuration.
    zektest::JsonService credits;
    ASSERT_GT(credits.port(), 0) << "the python3 stub did not start";
    services_init();
    zektest::ConfBuilder conf;
    conf.section(CONF_SECTION_SERVICE, "credits").address(CONF_SERVICE_URL, credits.url().c_str()).end();
    ASSERT_EQ(services_create_all(conf.get()), 0);
    // Lives on the stack and is only pointed to by the holder, so the holder has to be freed and
    // cleared before this test returns. The name matches the holder's dbname, and the service name
    // matches the configured section.
    dbprofile_t profile{};
    profile.name = const_cast<char*>("users");
    profile.credit_service_name = const_cast<char*>("credits");
    connector_t* c = session->cc->connector;
    c->auh = accessuserholder_create();
    c->auh->dbname = xstrdup("users");
    c->auh->dbprofile = &profile;
    vbuf_init(&server_settings.default_charge);
    vbuf_append(&server_settings.default_charge, "0.0001");
    accessuser_t* au = accessuser_create("anna", "pw", ACCESSUSER_PERMS_USER);
    au->flags = ACCESSUSER_FLAG_CHARGE_BALANCE;
    au->userid = 7;
    session->cc->au = au;
    // requests is the running total of the stub, not the number per round, so the order matters:
    // still 0 after the look-up, then 1 after the normal message.
    struct {
        int msgtype;
        int requests;
    } cases[] = {{XLP_MSGTYPE_HLR_LOOKUP, 0}, {XLP_MSGTYPE_NORMAL, 1}};
    for (const auto& k : cases) {
        QE* qe = received();
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, k.msgtype);
        qeid_t id{};
        ASSERT_EQ(0, connector_handle_received(session->cc, qe, &id));
        EXPECT_EQ(k.requests, credits.request_count()) << k.msgtype;
        qe_free2(queued(out1, id), 0);
    }
    // Looks for the amount itself, since a request count alone would also be right for a wrong
    // charge. The quotes appear escaped in the recorded text.
    EXPECT_NE(std::string::npos, credits.requests().find(R"(\"subs\": \" + 0.0001\")")) << credits.requests();
    // Taken off the session before it is freed, so that the fixture's teardown does not meet a
    // dangling user.
    session->cc->au = nullptr;
    accessuser_free(au);
    accessuserholder_free(c->auh);
    c->auh = nullptr;
    vbuf_freeptr(&server_settings.default_charge);
    services_stop_all();
    services_cleanup();
}

TEST_F(ReceiveTest, ARoutingWorkerTakesTheEntryAndTheIdStaysCleared)
{
    // The presence of this list stands for a routing worker: the entry is put there instead of
    // being routed during the call.
    in->unrouted = list_create2(LISTTYPE_LL, nullptr, nullptr, __func__);
    qeid_t id{};
    // Result 0 with an empty id means taken but not yet routed; callers cannot treat an empty id
    // as a refusal.
    EXPECT_EQ(0, connector_handle_received(session->cc, received(), &id));
    EXPECT_EQ('\0', id.s[0]);
    EXPECT_EQ(0, id.i);
    QE* waiting = static_cast<QE*>(list_extractfirst(in->unrouted));
    EXPECT_NE(nullptr, waiting);
    qe_free2(waiting, 0);
    list_destroy(in->unrouted);
    in->unrouted = nullptr;
}

TEST_F(ReceiveTest, TheEntryCarriesTheSessionAndTheConnector)
{
    // Options and defaults set on the connector must turn up in every entry created for its
    // sessions, so they are set before the entry is made.
    connector_option_add(in, QE_KEY_ORIGIN, "web");
    in->qpriority = 1;
    in->default_vp = 3600;
    QE* qe = connector_createqe(session->cc);
    EXPECT_STREQ("in", qe_option_get(qe, QE_KEY_CONNECTOR));
    EXPECT_STREQ("alice", qe_option_get(qe, QE_KEY_USERNAME));
    EXPECT_STREQ("127.0.0.1", qe_option_get(qe, QE_KEY_REMOTEIP));
    EXPECT_STREQ("web", qe_option_get(qe, QE_KEY_ORIGIN));
    // The fallback values passed here and below differ from the expected ones, so a missing option
    // makes the test fail.
    EXPECT_EQ(1, qe_option_getint(qe, QE_KEY_QPRIORITY, 3));
    EXPECT_EQ(3600, qe_option_getint(qe, QE_KEY_VP, INT_MIN));
    EXPECT_NE('\0', qe_id_s(qe)[0]);
    EXPECT_GT(qe_option_getint(qe, QE_KEY_STARTSECS, 0), 0);
    qe_free2(qe, 0);

    // A null instance is allowed and gives an entry without connector data, which the caller still
    // has to free.
    QE* bare = connector_createqe(nullptr);
    EXPECT_EQ('\0', qe_id_s(bare)[0]) << "no id without an instance";
    EXPECT_EQ(nullptr, qe_option_get(bare, QE_KEY_CONNECTOR));
    qe_free2(bare, 0);
}

TEST_F(ReceiveTest, AMessageBecomesAnEntry)
{
    message_t* m = message_create();
    vbuf_append(&m->sourceaddr, "sender");
    vbuf_append(&m->destaddr, "4670000001");
    vbuf_append(&m->message, "hi");
    m->dlr = 1;
    m->vp = 600;
    xlp_option_addint(&m->oh, QE_KEY_DESTPORT, 2948);
    xlp_option_add(&m->oh, QE_KEY_SUBJECT, "subject");
    // A sender must not choose the route through an option of the message, so this one has to be
    // dropped on the way while the subject is kept.
    xlp_option_add(&m->oh, QE_KEY_ROUTE, "out2");
    accept_fields_t fields;
    // The conversion has two steps: the message is first described as a set of fields, then the
    // entry is built from them for the session.
    road_message_fields(m, &fields);
    QE* qe = nullptr;
    int result = road_accept(session->cc, &fields, &qe);
    // Freed before the entry is examined, so the entry must hold its own copies of the addresses,
    // text and options.
    message_free(m);
    ASSERT_NE(nullptr, qe);
    EXPECT_EQ(0, result);
    EXPECT_STREQ("sender", qe_option_get(qe, QE_KEY_SOURCEADDR));
    EXPECT_STREQ("hi", qe_option_get(qe, QE_KEY_MESSAGE));
    EXPECT_EQ(1, qe_option_getint(qe, QE_KEY_DLR, -1));
    EXPECT_EQ(600, qe_option_getint(qe, QE_KEY_VP, INT_MIN));
    EXPECT_EQ(2948, qe_option_getint(qe, QE_KEY_DESTPORT, -1));
    EXPECT_STREQ("subject", qe_option_get(qe, QE_KEY_SUBJECT));
    EXPECT_EQ(nullptr, qe_option_get(qe, QE_KEY_ROUTE)) << "a system keyword is not copied";
    qe_free2(qe, 0);
}

TEST_F(ReceiveTest, KeywordParsingRewritesTheEntry)
{
    // The pattern names the parts in order: the first word, "PIZZA", becomes the keyword and the
    // remaining text is the message. The string is allocated because the connector keeps it.
    in->parsemessage = xstrdup("KEYWORD MESSAGE");
    QE* qe = received();
    qe_option_replace(qe, QE_KEY_MESSAGE, "PIZZA two large");
    connector_parse_message(session->cc, qe);
    EXPECT_STREQ("PIZZA", qe_option_get(qe, QE_KEY_KEYWORD));
    EXPECT_EQ(CHARCODE_LATIN1, qe_option_getint(qe, QE_KEY_CHARCODE, 0));
    qe_free2(qe, 0);
}

// Eight sessions on eight incoming connectors receive at once into one
// outgoing connector's queue.
TEST_F(ReceiveTest, EightReceiversAtOnce)
{
    // Eight threads with 50 entries each must leave exactly 400 in the queue; a lost update in the
    // shared queue would show as a smaller number.
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    std::vector<std::unique_ptr<zektest::FakeInstance>> sessions;
    for (int i = 0; i < kThreads; i++) {
        std::string name = "rx" + std::to_string(i);
        connector_t* c = zektest::configured(name.c_str(), CONNECTOR_TYPE_INCOMING);
        c->route = vbuf_createbuf("out1");
        sessions.push_back(std::make_unique<zektest::FakeInstance>(c, 0, "alice"));
        // The sessions have their own connectors but share one user, which puts that user under
        // concurrent use as well.
        sessions.back()->cc->au = user;
    }
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    // The index is captured by value, since the loop variable changes while the threads are
    // running.
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            for (int n = 0; n < kEach; n++) {
                QE* qe = connector_createqe(sessions[i]->cc);
                qe_option_replace(qe, QE_KEY_DESTADDR, "4670000001");
                qe_option_replace(qe, QE_KEY_MESSAGE, "load");
                // Failures are counted in an atomic and checked after the join.
                if (connector_handle_received(sessions[i]->cc, qe, nullptr) != 0)
                    refused++;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, refused.load());
    EXPECT_EQ(kThreads * kEach, connector_queuesize(out1, 0, 0));
    // The connectors are reached through the sessions, so their queues are dropped before the
    // sessions are cleared.
    for (int i = 0; i < kThreads; i++)
        zektest::drop_queues(sessions[i]->cc->connector);
    sessions.clear();
}


// The WAP push slot: what it was given; it writes "SI" as the body.
struct PushSeen {
    std::string url;
    std::string description;
    int calls = 0;
};

PushSeen& push_seen()
{
    static PushSeen seen;
    return seen;
}

class AutoWapTest : public ReceiveTest {
public:
    void SetUp() override
    {
        ReceiveTest::SetUp();
        push_seen() = PushSeen{};
        in->wap_regexp_in = static_cast<regexp_matcher_t*>(zek_calloc(1, sizeof(regexp_matcher_t)));
        ASSERT_EQ(0, matcher_init_regexp(in->wap_regexp_in, "(\\s|^)(https?://[\\S]+)"));
    }
    void install_push()
    {
        connector_hooks_t h = {};
        /* The other services installed earlier stay. */
        static connector_internet_t internet;
        internet = *connector_internet();
        connector_hooks_t extension_hooks = {};
        extension_hooks.internet = &internet;
        internet.wap_push_si = [](QE*, int, const char* url, const char* description, vbuf_t* body) {
            push_seen().url = url;
            push_seen().description = description;
            push_seen().calls++;
            vbuf_append(body, "SI");
            return 0;
        };
        connector_install_hooks(&h);
        connector_install_hooks(&extension_hooks);
    }
};

// url and description are what the push hook should receive. An empty url marks a text that must
// pass unchanged.
struct WapCase {
    const char* label;
    const char* text;
    const char* url;         // "" when no push is made
    const char* description;
};

const WapCase kWap[] = {
    {"words before and after", "see http://example.org/a now", "http://example.org/a", "see now"},
    {"only the address", "http://example.org", "http://example.org", "http://example.org"},
    {"words before only", "go to  https://example.org/x  ", "https://example.org/x", "go to"},
    {"no address", "nothing to see here", "", ""},
    {"an address inside a word is none", "xhttp://example.org", "", ""},
};

TEST_F(AutoWapTest, ATextWithAWebAddressBecomesAPush)
{
    install_push();
    for (const WapCase& c : kWap) {
        SCOPED_TRACE(c.label);
        // Reset for each text; otherwise the call count and the last address of an earlier row
        // would be taken for this one's.
        push_seen() = PushSeen{};
        QE* qe = received();
        qe_option_replace(qe, QE_KEY_MESSAGE, c.text);
        qe_option_replaceint(qe, QE_KEY_CHARCODE, CHARCODE_LATIN1);
        EXPECT_EQ(0, connector_autowap(session->cc, qe));
        bool pushed = c.url[0] != '\0';
        EXPECT_EQ(pushed ? 1 : 0, push_seen().calls);
        EXPECT_EQ(c.url, push_seen().url);
        EXPECT_EQ(c.description, push_seen().description);
        // Type, character set and body change together. A body replaced by the encoded push but
        // still marked as Latin-1 text would be sent wrongly.
        EXPECT_EQ(pushed ? XLP_MSGTYPE_WAPPUSH : XLP_MSGTYPE_NORMAL, qe_option_getint(qe, QE_KEY_MSGTYPE, 0));
        EXPECT_EQ(pushed ? CHARCODE_8BIT : CHARCODE_LATIN1, qe_option_getint(qe, QE_KEY_CHARCODE, 0));
        EXPECT_STREQ(pushed ? "SI" : c.text, qe_option_get(qe, QE_KEY_MESSAGE));
        qe_free2(qe, 0);
    }
}

TEST_F(AutoWapTest, WithoutTheWapEncoderTheTextStays)
{
    QE* qe = received();
    qe_option_replace(qe, QE_KEY_MESSAGE, "see http://example.org");
    // The text holds an address and the matcher is set, but no push function is installed here.
    // The result is still 0: the message goes on as plain text.
    EXPECT_EQ(0, connector_autowap(session->cc, qe));
    EXPECT_EQ(XLP_MSGTYPE_NORMAL, qe_option_getint(qe, QE_KEY_MSGTYPE, 0));
    EXPECT_STREQ("see http://example.org", qe_option_get(qe, QE_KEY_MESSAGE));
    qe_free2(qe, 0);
}

TEST_F(AutoWapTest, AMailThatCannotBeReadIsRefused)
{
    QE* qe = received();
    qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_EMAIL);
    qe_option_replace(qe, QE_KEY_MESSAGE, "see http://example.org");
    // The type says mail but the text is not one, so the entry is refused with 11 and must not be
    // left among the orphans.
    EXPECT_EQ(11, connector_handle_received(session->cc, qe, nullptr));
    EXPECT_EQ(0, orphans_size());
}

// An outgoing instance's view on out1 for unpacking.
class UnpackTest : public ReceiveTest {
public:
    void SetUp() override
    {
        ReceiveTest::SetUp();
        sender = std::make_unique<zektest::FakeInstance>(out1, 0);
    }
    void TearDown() override
    {
        // The instance refers to out1, which belongs to the base fixture, so it has to go before
        // the base is torn down.
        sender.reset();
        ReceiveTest::TearDown();
    }
    // Unpacks qe (kept by the caller) on out1 with the connector's
    // current flags.
    int unpack(QE* qe, message_t* m, int* status)
    {
        // Made anew for each call and brought up to date from the connector, so a flag changed
        // between two calls takes effect in the second.
        connectorthread_t* ct = connectorthread_create(sender->cc);
        ct_update2(ct, CT_UPDATE_STATE);
        int rc = qe_unpack(ct, qe, m, status);
        connectorthread_free(ct);
        return rc;
    }
    // The fixed id 77 lets a test check that it reaches the message. The caller owns the entry and
    // frees it.
    QE* outgoing(const char* text)
    {
        QE* qe = zektest::make_entry(77);
        qe_option_replace(qe, QE_KEY_SOURCEADDR, "sender");
        qe_option_replace(qe, QE_KEY_DESTADDR, "4670000001");
        qe_option_replace(qe, QE_KEY_MESSAGE, text);
        return qe;
    }
    std::unique_ptr<zektest::FakeInstance> sender;
};

TEST_F(UnpackTest, AnEntryBecomesAMessage)
{
    QE* qe = outgoing("hi");
    // 5 is binary 101; its low two bits are 01, hence the class 1 expected below.
    qe_option_replaceint(qe, QE_KEY_MSGCLASS, 5);
    qe_option_replaceint(qe, QE_KEY_VP, 600);
    qe_option_replace(qe, QE_KEY_SUBJECT, "subject");
    qe_option_replace(qe, QE_KEY_ROUTE, "out1");
    qe_option_replace(qe, QE_KEY_SMPPOPTION, "x");
    qe_option_replace(qe, QE_KEY_MESSAGEIDIN, "in-1");
    message_t* m = message_create();
    // Starts at -1 so that the 0 checked after the call must have been written by it.
    int status = -1;
    ASSERT_EQ(UNPACK_OK, unpack(qe, m, &status));
    EXPECT_EQ(0, status);
    EXPECT_STREQ("sender", vbuf_tostring(&m->sourceaddr));
    EXPECT_STREQ("4670000001", vbuf_tostring(&m->destaddr));
    EXPECT_STREQ("hi", vbuf_tostring(&m->message));
    EXPECT_EQ(2, m->len);
    EXPECT_STREQ("77", m->id);
    EXPECT_EQ(600, m->vp);
    EXPECT_EQ(1, m->msgclass) << "the class is the low two bits";
    EXPECT_STREQ("in-1", vbuf_tostring(&m->messageid_in));
    // The message just points at its entry and does not own it: the entry is used again after
    // message_free and freed separately at the end.
    EXPECT_EQ(qe, m->qe);
    EXPECT_STREQ("subject", xlp_oh_get(&m->oh, QE_KEY_SUBJECT));
    // The route is internal and the VP already has a field of its own, so neither may appear again
    // among the options.
    EXPECT_EQ(nullptr, xlp_oh_get(&m->oh, QE_KEY_ROUTE));
    EXPECT_EQ(nullptr, xlp_oh_get(&m->oh, QE_KEY_VP));
    EXPECT_EQ(nullptr, xlp_oh_get(&m->oh, QE_KEY_SMPPOPTION)) << "custom options only when allowed";
    message_free(m);

    connector_setflags(out1, 1, CONNECTOR_FLAGBIT_ALLOW_CUSTOM_OPTIONS_OUT);
    m = message_create();
    // The status pointer may be null. The same entry unpacks a second time, now with the custom
    // option let through.
    ASSERT_EQ(UNPACK_OK, unpack(qe, m, nullptr));
    EXPECT_STREQ("x", xlp_oh_get(&m->oh, QE_KEY_SMPPOPTION));
    message_free(m);
    qe_free2(qe, 0);
}

TEST_F(UnpackTest, RefusalsLeaveTheEntry)
{
    message_t* m = message_create();
    int status = 0;
    // A missing entry is reported through the status and does not crash, which lets callers pass
    // on a fetch that found nothing.
    EXPECT_EQ(UNPACK_REFUSED, unpack(nullptr, m, &status));
    EXPECT_EQ(UNPACK_NO_ENTRY, status);

    connector_setflags(out1, 0, CONNECTOR_FLAGBIT_REJECT_EMPTY);
    QE* qe = outgoing("");
    EXPECT_EQ(UNPACK_REFUSED, unpack(qe, m, &status));
    EXPECT_EQ(11, status);
    EXPECT_STREQ("", qe_option_get(qe, QE_KEY_MESSAGE)) << "the entry is untouched";
    message_free(m);
    qe_free2(qe, 0);
}

TEST_F(UnpackTest, SplitEntriesComeAsPdus)
{
    /* 200 characters take two parts; with room for one only, a connector
     * that refuses long messages refuses the entry after its first part. */
    struct Case {
        const char* label;
        int longmessage;
        xlp_longmode_t longmode;
        int result;
        int pdus;
    } const cases[] = {
        {"two parts", 2, XLP_LONGMODE_REJECT, UNPACK_OK, 2},
        {"one part allowed", 1, XLP_LONGMODE_REJECT, SPLIT_TOO_MANY_PARTS, 1},
    };
    connector_setflags(out1, 1, CONNECTOR_FLAGBIT_SPLIT);
    // One entry serves both rounds, so unpacking must not alter it or take it over.
    QE* qe = outgoing(std::string(200, 'a').c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        out1->longmessage = c.longmessage;
        out1->longmode = c.longmode;
        message_t* m = message_create();
        int status = 0;
        // The return value tells just accepted from refused; the reason, such as too many parts,
        // is found in the status.
        EXPECT_EQ(c.result == 0 ? UNPACK_OK : UNPACK_REFUSED, unpack(qe, m, &status));
        EXPECT_EQ(c.result, status);
        // Stops the test here when the count is wrong, because the parts are accessed by position
        // below.
        ASSERT_EQ(c.pdus, pbuf_size(m->pdus)) << "PDUs made stay with the message";
        auto* first = static_cast<qepdu_t*>(pbuf_getat(m->pdus, 0));
        EXPECT_EQ(1, first->seqno);
        // A second part exists only in the accepted case; the refused one stops after its first.
        if (c.result == 0) {
            EXPECT_EQ(2, static_cast<qepdu_t*>(pbuf_getat(m->pdus, 1))->seqno);
            EXPECT_EQ(first->charcode, m->charcode) << "the message takes its first part's character set";
            EXPECT_EQ(first->dlr, m->dlr);
        }
        message_free(m);
    }
    qe_free2(qe, 0);
}

}  // namespace
