/*
 * Checks what becomes of an entry and of a connector instance when an operation or a connection
 * fails. A typical test loads a row into the retry scheme, lets connector_update_retries copy the
 * matching row or the connector's defaults into the instance, and lets connector_handle_failed act
 * on them: count, pause, close or move the queue. The entry's side goes through
 * connector_retry_or_terminate and connector_terminateqe2, seen in the queue, the tries and the
 * recorded final status. Later fixtures add report records in memory and a credit database, and
 * the last test fails on a reader thread.
 */
#include "road/roadretry.h"
#include "road/roadterminate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/threadtype.h"
#include "base/timeutil.h"
#include "road/roadretryscheme.h"
#include "connector/servetest.h"
#include "daemon/zekd.h"
#include "routing/dlr.h"
#include "routing/dlrstate.h"
#include "store/dlrdb.h"
#include "support/creditdb.h"
#include "support/testsupport.h"

namespace {

using zektest::FakeInstance;
using zektest::make_entry;
using zektest::recorder;
using zektest::serve_recorder;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

class RetryTest : public zektest::OutgoingFixture {
protected:
    void SetUp() override
    {
        OutgoingFixture::SetUp();
        // The pause of 30 and the long sleep of 60 differ from those in the rows of the tests, so
        // a result tells whether it came from a row or from these defaults.
        out->retrytime = 30;
        out->maxfailedconnects = 3;
        out->maxfailedsleep = 60;
        out->retryscheme = list_create2(LISTTYPE_LL, nullptr, nullptr, "test");
        cc()->domaininfo = &domain.d;
    }
    void TearDown() override
    {
        // A test that left the session open still has the address of the fixture's own domain
        // here. It is cleared before the base class takes the instance down.
        cc()->domaininfo = nullptr;
        if (spare != nullptr)
            zektest::drop_queues(spare);
        OutgoingFixture::TearDown();
    }
    // Fields in order: level letter with operations, errors, pause, failed connects allowed, long
    // sleep, hold delay, flags. A failed ASSERT leaves just this helper, so the test body would go
    // on with the row missing.
    void scheme(const char* line) { ASSERT_EQ(connector_retryscheme_load_line(out->retryscheme, line), 0); }
    int final_status(const std::string& id) { return route_log.status(id); }
    // The session of the instance was closed: closing releases its domain.
    bool closed() { return cc()->domaininfo == nullptr; }
    // The instance backs off for seconds from a moment between before and
    // now.
    void expect_paused_for(int seconds, time_t before)
    {
        time_t until = ZEK_RELAXED_LOAD(cc()->maxfailedtime);
        // The clock may tick during the call, so the end is checked against a window: with before
        // at 1000, a pause of 9 and the time now 1001, it must lie from 1009 to 1010.
        EXPECT_GE(until, before + seconds);
        EXPECT_LE(until, xgetsecs2(nullptr) + seconds);
        EXPECT_GE(out->holduntil.tv_sec, until);
    }
    bool paused() { return ZEK_RELAXED_LOAD(cc()->maxfailedtime) != 0; }

    // A failover connector "spare" for out, and one entry queued on out.
    void with_failover()
    {
        spare = zektest::registered("spare", CONNECTOR_TYPE_OUTGOING);
        out->failover_all = xstrdup("spare");
        ASSERT_EQ(connector_addqe(out, make_entry(600)), 0);
    }

    zektest::TestDomain domain;
    connector_t* spare = nullptr;
};

// One value of the flags field and its expected effects. By the cases below, 1 puts the entry
// back, 2 pauses the domain of an MX connector and 4 counts the failure against the connection.
// The bits add up, so 5 does the first and the last.
struct OutcomeCase {
    const char* label;
    int flags;
    bool mx;
    bool retried;
    bool domain_paused;
    bool connection_counted;
};

class RetryOutcome : public RetryTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(RetryOutcome, FlagsDecideEntryAndConnection)
{
    const OutcomeCase& c = GetParam();
    if (c.mx)
        connector_setflags(out, 0, CONNECTOR_FLAGBIT_MX);
    // For flags 5 the row reads M* * 7 2 50 0 5: whatever the operation or error, pause 7 s, allow
    // 2 failed connects, then sleep 50 s. One failure stays below 2, which is why the pause
    // expected further down is 7 and not 50.
    std::string line = "M* * 7 2 50 0 " + std::to_string(c.flags);
    scheme(line.c_str());
    QE* qe = make_entry(501);
    std::string id = qe_id_s(qe);
    time_t before = xgetsecs2(nullptr);
    connector_retry_or_terminate(cc(), qe, XLP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, 42, "peer said no");

    EXPECT_EQ(queued(), c.retried ? 1 : 0);
    EXPECT_NE(final_status(id), c.retried ? XLP_STATUS_FAILED : -1);
    if (c.retried) {
        QE* back = zektest::take_queued(out, id);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->tries, 1);
        EXPECT_EQ(qe_option_getint(back, QE_KEY_REASON, -1), 42);
        qe_free2(back, 0);
    } else {
        EXPECT_EQ(final_status(id), XLP_STATUS_FAILED);
    }
    bool domain_paused = domain.holduntil() > 0;
    EXPECT_EQ(domain_paused, c.domain_paused);
    EXPECT_EQ(cc()->failedconnects, c.connection_counted ? 1 : 0);
    EXPECT_EQ(closed(), c.connection_counted);
    EXPECT_EQ(paused(), c.connection_counted);
    if (c.connection_counted) {
        expect_paused_for(7, before);
        EXPECT_EQ(cc_getstate(cc()), ZEKTHREADSTATE_ERROR);
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, RetryOutcome,
                         ::testing::Values(OutcomeCase{"flags0_fails", 0, false, false, false, false},
                                           OutcomeCase{"flags1_retries", 1, false, true, false, false},
                                           OutcomeCase{"flags2_mx_fails_pauses_domain", 2, true, false, true, false},
                                           OutcomeCase{"flags3_mx_retries_pauses_domain", 3, true, true, true, false},
                                           OutcomeCase{"flags4_fails_counts_connection", 4, false, false, false, true},
                                           OutcomeCase{"flags5_retries_counts_connection", 5, false, true, false,
                                                       true}),
                         zektest::case_name<OutcomeCase>);

// Two requests for the entry still wait for an answer when it fails. They must be dropped before
// it is queued again, or a late answer could reach an entry that is already waiting for its next
// try.
TEST_F(RetryTest, RetriedEntryLosesItsOutstandingOperationsFirst)
{
    scheme("M* * 7 0 0 0 1");
    QE* qe = make_entry(502);
    zektest::add_pending_request(cc(), qe, 1);
    zektest::add_pending_request(cc(), qe, 2);
    connector_retry_or_terminate(cc(), qe, XLP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, 1, nullptr);
    QE* back = zektest::take_queued(out, "502");
    ASSERT_EQ(back, qe);
    EXPECT_EQ(back->tries, 1);
    EXPECT_EQ(zektest::pending_requests_of(cc(), back), 0);
    qe_free2(back, 0);
}

// No scheme() call here. Unlike the connection level, the message level has no default that
// retries, so the entry ends on its first failure.
TEST_F(RetryTest, MessageLevelWithoutRowOrProtocolRuleFailsAtOnce)
{
    QE* qe = make_entry(503);
    zektest::add_pending_request(cc(), qe, 1);
    connector_retry_or_terminate(cc(), qe, XLP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, 1, nullptr);
    EXPECT_EQ(final_status("503"), XLP_STATUS_FAILED);
    EXPECT_EQ(queued(), 0);
    /* No request of the ended entry is left to be written. */
    EXPECT_EQ(pbuf_size(cc()->pending_messages), 0);
}

TEST_F(RetryTest, ProxiedEntryIsNeverRetried)
{
    scheme("M* * 7 0 0 0 1");
    QE* qe = make_entry(504);
    qe->flags |= QE_FLAG_INSTANCE;
    connector_retry_or_terminate(cc(), qe, XLP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, 1, nullptr);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(final_status("504"), XLP_STATUS_FAILED);
}

// Expected flags when no row matches: 5 is retry plus counting the connection failure, 3 is retry
// plus pausing the domain.
struct LevelZeroCase {
    const char* label;
    bool mx;
    int flags;
};

class RetryLevelZero : public RetryTest, public ::testing::WithParamInterface<LevelZeroCase> {};

// Level 0 is the connection level. The pause, limit and sleep come from the fixture's 30, 3 and
// 60, and the hold delay takes the value of the pause, as there is no row to give one.
TEST_P(RetryLevelZero, ConnectionFailureWithoutRowUsesTheDefaults)
{
    if (GetParam().mx)
        connector_setflags(out, 0, CONNECTOR_FLAGBIT_MX);
    time_t before = xgetsecs2(nullptr);
    connector_update_retries(cc(), 0, CONNECTOR_EVENT_CONNECT, 111);
    EXPECT_EQ(cc()->retryflags, GetParam().flags);
    EXPECT_EQ(cc()->retrytime, 30);
    EXPECT_EQ(cc()->maxfailedconnects, 3);
    EXPECT_EQ(cc()->maxfailedsleep, 60);
    EXPECT_EQ(cc()->holddelay.tv_sec, 30);
    EXPECT_EQ(cc()->lasterror, 111);
    if (GetParam().mx) {
        EXPECT_EQ(out->holduntil.tv_sec, 0);
        EXPECT_GT(domain.holduntil(), 0);
    } else {
        EXPECT_GE(out->holduntil.tv_sec, before + 30);
    }
}

INSTANTIATE_TEST_SUITE_P(Defaults, RetryLevelZero,
                         ::testing::Values(LevelZeroCase{"plain_retries_and_counts", false, 5},
                                           LevelZeroCase{"mx_retries_and_pauses_domain", true, 3}),
                         zektest::case_name<LevelZeroCase>);

TEST_F(RetryTest, ConnectionRowHoldsTheOutgoingConnectorForItsDelay)
{
    scheme("C* * 60 3 600 1.5 5");
    struct timeval before;
    time_t secs = 0;
    int usecs = 0;
    xgettime2(&secs, &usecs);
    tv_assign2(&before, secs, usecs);
    connector_update_retries(cc(), 0, CONNECTOR_EVENT_CONNECT, 1);
    EXPECT_EQ(cc()->retrytime, 60);
    EXPECT_EQ(cc()->maxfailedconnects, 3);
    EXPECT_EQ(cc()->maxfailedsleep, 600);
    // Wildcards in the row set flag bits as well; the mask keeps the low byte with the 5 from the
    // line.
    EXPECT_EQ(cc()->retryflags & 0xff, 5);
    struct timeval held;
    tv_diff(&before, &out->holduntil, &held);
    // In microseconds: 1 * 1000000 + 500000 = 1500000, the 1.5 of the row and not its pause of 60
    // s. The upper bound leaves one second for the run itself.
    EXPECT_GE(held.tv_sec * 1000000 + held.tv_usec, 1500000);
    EXPECT_LT(held.tv_sec * 1000000 + held.tv_usec, 2500000);
}

TEST_F(RetryTest, MaxFailedConnectsZeroOnlyEverPauses)
{
    scheme("C* * 9 0 600 0 5");
    with_failover();
    // Five rounds go past the connector's default limit of 3, which would show if the row's 0 were
    // taken as not set.
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        time_t before = xgetsecs2(nullptr);
        // Each round first renews the settings in the instance and then lets the failure act on
        // them; in the other order the first failure would find no settings from the row.
        connector_update_retries(cc(), 0, CONNECTOR_EVENT_CONNECT, 1);
        connector_handle_failed(cc(), CONNECTOR_EVENT_CONNECT, 0, 1);
        expect_paused_for(9, before);
    }
    EXPECT_EQ(queued(), 1) << "the queue stays";
    EXPECT_EQ(connector_queuesize(spare, 0, 0), 0);
    EXPECT_EQ(cc()->failedconnects, 5);
}

// The third failure in a row meets the limit of 3: the instance sleeps 600 s rather than 9, and
// the queue goes to spare.
TEST_F(RetryTest, ReachingMaxFailedConnectsSleepsLongAndReroutes)
{
    scheme("C* * 9 3 600 0 5");
    with_failover();
    const int pauses[] = {9, 9, 600};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        time_t before = xgetsecs2(nullptr);
        connector_update_retries(cc(), 0, CONNECTOR_EVENT_CONNECT, 1);
        connector_handle_failed(cc(), CONNECTOR_EVENT_CONNECT, 0, 1);
        expect_paused_for(pauses[i], before);
        EXPECT_EQ(queued(), i < 2 ? 1 : 0);
    }
    EXPECT_EQ(connector_queuesize(spare, 0, 0), 1) << "the queue went to the failover";
    EXPECT_TRUE(closed());
    // Set back to 0 on reaching the limit, so that counting starts afresh after the long sleep.
    EXPECT_EQ(cc()->failedconnects, 0);
    EXPECT_EQ(cc_getstate(cc()), ZEKTHREADSTATE_ERROR);
}

// Closing and counting are separate: with the flag the session still closes, but the failure adds
// nothing to the count and sets no pause.
TEST_F(RetryTest, FailureMarkedNotToCountLeavesTheConnectionCount)
{
    scheme("C* * 9 3 600 0 5");
    connector_update_retries(cc(), 0, CONNECTOR_EVENT_CONNECT, 1);
    connector_handle_failed(cc(), CONNECTOR_EVENT_SEND, AFTERSEND_FLAG_NOCONNFAIL, 1);
    EXPECT_EQ(cc()->failedconnects, 0);
    EXPECT_FALSE(paused());
    EXPECT_TRUE(closed());
}

// The filter lets two failures pass without closing the session; the third one closes it.
TEST_F(RetryTest, ErrorLimitHoldsFailuresBack)
{
    cc()->error_limit = error_filter_create(60, 3);
    scheme("C* * 9 0 600 0 5");
    for (int i = 0; i < 2; i++) {
        connector_update_retries(cc(), 0, CONNECTOR_EVENT_CONNECT, 1);
        connector_handle_failed(cc(), CONNECTOR_EVENT_CONNECT, 0, 1);
    }
    EXPECT_FALSE(closed());
    connector_handle_failed(cc(), CONNECTOR_EVENT_CONNECT, 0, 1);
    EXPECT_TRUE(closed());
}

// The connected proxy state is written straight into the instance. The failure is then answered by
// setting the partner free, while the instance keeps its session and its count.
TEST_F(RetryTest, ProxiedInstanceDetachesItsPartnerInsteadOfClosing)
{
    scheme("C* * 9 0 600 0 5");
    cc()->proxy_state = PROXY_CONNECTED;
    connector_update_retries(cc(), 0, CONNECTOR_EVENT_CONNECT, 1);
    connector_handle_failed(cc(), CONNECTOR_EVENT_CONNECT, 0, 1);
    EXPECT_EQ(cc_getproxystate(cc()), PROXY_FREE) << "the partner is detached";
    EXPECT_FALSE(closed());
    EXPECT_EQ(cc()->failedconnects, 0);
}

/* Report records kept in memory for one test; the reports the gateway
 * makes go along the receive half, where the test notes their status
 * and the message they report on. */
class ReportingRetryTest : public RetryTest {
protected:
    void SetUp() override
    {
        RetryTest::SetUp();
        // No database backend and no persistence, so the records live in memory, and no delay, so
        // a report is there as soon as the call under test returns. All three are set before the
        // state is created.
        dlr_db_setbackend(BACKEND_NONE);
        dlr_settings.persistdlrs = 0;
        dlr_settings.delay_usecs = 0;
        dlr_state_create();
        reports().clear();
        serve_recorder().on_received = [](connectorchild_t*, QE* report) {
            std::lock_guard<std::mutex> g(serve_recorder().lock);
            const char* origid = qe_option_get(report, QE_KEY_ORIGID);
            reports().push_back({qe_option_getint(report, QE_KEY_MSGTYPE, -1),
                                 qe_option_getint(report, QE_KEY_STATUS, -1), origid != nullptr ? origid : ""});
        };
    }
    void TearDown() override
    {
        dlr_state_destroy();
        dlr_settings.persistdlrs = 1;
        dlr_settings.delay_usecs = 1000000;
        RetryTest::TearDown();
    }
    struct Report {
        int msgtype;
        int status;
        std::string origid;
        bool operator==(const Report&) const = default;
    };
    static std::vector<Report>& reports()
    {
        static std::vector<Report> r;
        return r;
    }
    /* Entry id queued on out as msgtype, with a record wanting its
     * final report. */
    void queue_reported(long long id, int msgtype = XLP_MSGTYPE_NORMAL)
    {
        QE* qe = make_entry(id);
        qe_option_replace(qe, QE_KEY_DESTADDR, "4670000001");
        qe_option_replace(qe, QE_KEY_SOURCEADDR, "4611");
        qe_option_replaceint(qe, QE_KEY_DLR, 1);
        dlr_add(cc(), qe, 1);
        // Set after dlr_add, so that an entry of type delete has a record waiting too. That no
        // report comes for it is then due to its type.
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, msgtype);
        ASSERT_EQ(connector_addqe(out, qe), 0);
    }
};

TEST_F(ReportingRetryTest, DeleteByIdEndsTheQueuedEntryAsDeletedWithAReport)
{
    queue_reported(601);
    ASSERT_EQ(queued(), 1);
    EXPECT_EQ(connector_delete_qe(cc(), "601"), 1);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(final_status("601"), XLP_STATUS_DELETED);
    EXPECT_EQ(reports(), (std::vector<Report>{{XLP_MSGTYPE_DLR, XLP_STATUS_DELETED, "601"}}));
    EXPECT_EQ(connector_delete_qe(cc(), "601"), 0);
}

TEST_F(ReportingRetryTest, DeleteMessageItselfGetsNoReport)
{
    queue_reported(602, XLP_MSGTYPE_DELETE);
    EXPECT_EQ(connector_delete_qe(cc(), "602"), 1);
    EXPECT_EQ(final_status("602"), XLP_STATUS_DELETED);
    EXPECT_TRUE(reports().empty());
}

/* Entries received on "in" from a user of the database, who reserved
 * one credit for each when it was accepted and pays the real price when
 * it ends on out. */
class ChargedRetryTest : public RetryTest {
protected:
    void SetUp() override
    {
        RetryTest::SetUp();
        ZEK_REQUIRE_MARIADB(credit.server());
        ASSERT_TRUE(credit.open());
        in = zektest::registered("in", CONNECTOR_TYPE_INCOMING);
        // Entries name this connector as their origin, so the credit database is tied to it and
        // not to out.
        credit.bind(in);
        credit.add_user(1, "payer", 10);
    }
    void TearDown() override
    {
        credit.close();
        RetryTest::TearDown();
    }
    /* An entry of payer's, received on "in". */
    static QE* paid_entry(long long id)
    {
        QE* qe = make_entry(id);
        qe_option_replace(qe, QE_KEY_CONNECTOR, "in");
        qe_option_replace(qe, QE_KEY_USERNAME, "payer");
        return qe;
    }
    zektest::CreditDb credit;
    connector_t* in = nullptr;
};

struct PartsCase {
    const char* label;
    bool charge_sent;
    int error;
    const char* credits; /* what payer has left of 10 */
};

class RetryParts : public ChargedRetryTest, public ::testing::WithParamInterface<PartsCase> {};

/* The parts of a split entry end with it. The first carries the counts of
 * the whole (the real ones with CHARGE_SENT_PDUS, else every part taken
 * or every part refused as the end says), so that with NOCHARGEFAILED
 * payer pays for what the centre took: each part taken beyond the one
 * the first part reserved costs a credit; a part without counts gives
 * its reserve back. */
TEST_P(RetryParts, FirstPartCarriesTheCounts)
{
    const PartsCase& c = GetParam();
    connector_setflags(out, CONNECTOR_FLAGWORD_NOCHARGEFAILED, CONNECTOR_FLAGBIT_NOCHARGEFAILED);
    if (c.charge_sent)
        connector_setflags(out, CONNECTOR_FLAGWORD_CHARGE_SENT_PDUS, CONNECTOR_FLAGBIT_CHARGE_SENT_PDUS);
    QE* merged = paid_entry(700);
    qe_set_parts(merged, pbuf_create(3, 3, reinterpret_cast<pbuf_func_free_t>(qe_free)));
    for (int i = 1; i <= 3; i++)
        pbuf_append(qe_parts(merged), paid_entry(700 + i));
    // Two parts taken and one refused. These counts are set in each case but matter only with
    // charge_sent; the other two cases must come out as if they were not there.
    merged->npdusacked = 2;
    merged->npdusnaked = 1;
    connector_terminateqe2(cc(), merged, CONNECTOR_EVENT_SEND, 0, c.error ? XLP_STATUS_FAILED : XLP_STATUS_DELIVERED,
                           c.error, nullptr);
    EXPECT_EQ(credit.credits(1), c.credits);
    for (int i = 1; i <= 3; i++)
        EXPECT_NE(final_status(std::to_string(700 + i)), -1);
    EXPECT_EQ(final_status("700"), -1);
}

// Each of the three parts reserved one credit. With 2 taken, the first part pays 1 more and the
// other two give back 1 each: 10 - 1 + 2 = 11. With all refused, three reserves come back: 13.
// With all taken, the first pays 2 more: 10 - 2 + 2 = 10.
INSTANTIATE_TEST_SUITE_P(Charges, RetryParts,
                         ::testing::Values(PartsCase{"charge_sent_pdus_real_counts", true, 5, "11"},
                                           PartsCase{"error_refuses_every_part", false, 5, "13"},
                                           PartsCase{"success_acknowledges_every_part", false, 0, "10"}),
                         zektest::case_name<PartsCase>);

/* The parts joined into an entry end silently before it: they are never
 * charged (each would give its reserve back), the entry alone is. */
TEST_F(ChargedRetryTest, MergedPartsEndSilentlyBeforeTheEntry)
{
    QE* merged = paid_entry(800);
    qe_set_merged_parts(merged, pbuf_create(2, 2, PBUF_NOTOWNED));
    pbuf_append(qe_merged_parts(merged), paid_entry(801));
    pbuf_append(qe_merged_parts(merged), paid_entry(802));
    // Entry 800 carries no counts, so it gives back its own reserve, 10 + 1 = 11, while 801 and
    // 802 leave the balance alone.
    connector_terminateqe2(cc(), merged, CONNECTOR_EVENT_SEND, 0, XLP_STATUS_DELIVERED, 0, nullptr);
    EXPECT_EQ(final_status("801"), XLP_STATUS_DELIVERED);
    EXPECT_EQ(final_status("802"), XLP_STATUS_DELIVERED);
    EXPECT_EQ(final_status("800"), XLP_STATUS_DELIVERED);
    /* Charged one by one, each part would give its reserve back (13). */
    EXPECT_EQ(credit.credits(1), "11");
}

// cc()->qe points at the entry in hand. Without the clearing, the instance would go on holding an
// entry that has ended.
TEST_F(RetryTest, EndingTheCurrentEntryClearsIt)
{
    QE* qe = make_entry(900);
    cc()->qe = qe;
    connector_terminateqe(cc(), qe, CONNECTOR_EVENT_SEND, 0, XLP_STATUS_DELIVERED, 0);
    EXPECT_EQ(cc()->qe, nullptr);
}

// For a connection that breaks with an entry in hand: the entry goes back to the queue with its
// tries unchanged, as the fault is the connection's, and the failure is counted there.
TEST_F(RetryTest, UpdateAndFailPutsTheEntryBackUncounted)
{
    QE* qe = make_entry(901);
    cc()->qe = qe;
    connector_update_and_fail(cc(), qe, 0, CONNECTOR_EVENT_CONNECT, 0, 1);
    EXPECT_EQ(cc()->qe, nullptr);
    EXPECT_EQ(queued(), 1);
    QE* back = zektest::take_queued(out, "901");
    ASSERT_EQ(back, qe);
    EXPECT_EQ(back->tries, 0) << "not counted as a try";
    qe_free2(back, 0);
    EXPECT_EQ(cc()->failedconnects, 1);
}

// What the framework tells through its one slot reaches the road's step
// of each kind.
TEST_F(RetryTest, TheFrameworksOutcomesReachTheRoadsSteps)
{
    // Each call below mirrors a function tested above; the first takes up this row like
    // connector_update_retries at message level.
    scheme("M* * 7 0 0 0 1");
    connector_outcome_retries(cc(), 1, XLP_SMSCOP_SEND, 77);
    EXPECT_EQ(cc()->lasterror, 77);
    EXPECT_NE(cc()->retryflags & RETRY_FLAG_RETRY, 0);

    QE* refused = make_entry(910);
    connector_outcome_refused(cc(), refused, XLP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, 42, "peer said no");
    QE* back = zektest::take_queued(out, "910");
    ASSERT_EQ(back, refused);
    EXPECT_EQ(back->tries, 1);
    EXPECT_EQ(qe_option_getint(back, QE_KEY_REASON, -1), 42);
    qe_free2(back, 0);

    QE* broken = make_entry(911);
    cc()->qe = broken;
    connector_outcome_broken(cc(), broken, 0, CONNECTOR_EVENT_CONNECT, AFTERSEND_FLAG_NOCONNFAIL, 1);
    EXPECT_EQ(cc()->qe, nullptr);
    back = zektest::take_queued(out, "911");
    ASSERT_EQ(back, broken);
    EXPECT_EQ(back->tries, 0);
    qe_free2(back, 0);
    EXPECT_EQ(cc()->failedconnects, 0);

    connector_outcome_failed(cc(), CONNECTOR_EVENT_CONNECT, 0, 1);
    EXPECT_EQ(cc()->failedconnects, 1);

    QE* ended = make_entry(912);
    connector_outcome_ended(cc(), ended, CONNECTOR_EVENT_SEND, 0, XLP_STATUS_DELIVERED, 0, nullptr);
    EXPECT_EQ(final_status("912"), XLP_STATUS_DELIVERED);
}

TEST_F(RetryTest, ForwardDeleteCarriesTheKeyAndAddresses)
{
    dlr_t fake{};
    fake.flags = DLR_FLAG_FAKE;
    dlr_messageinfo_t* info = dlr_messageinfo_create_full(&fake, "12345", "4670000001", "SMSC-77");
    // With -1 for both numbers the source address is left out; with 1 and 1 it is carried along
    // with its type.
    QE* untyped = connector_build_forward_delete_qe(cc(), info, -1, -1);
    EXPECT_EQ(qe_option_getint(untyped, QE_KEY_MSGTYPE, 0), XLP_MSGTYPE_DELETE);
    EXPECT_STREQ(qe_option_get(untyped, QE_KEY_MESSAGEID), "SMSC-77");
    EXPECT_STREQ(qe_option_get(untyped, QE_KEY_DESTADDR), "4670000001");
    EXPECT_EQ(qe_option_get(untyped, QE_KEY_SOURCEADDR), nullptr);
    qe_free2(untyped, 0);
    QE* typed = connector_build_forward_delete_qe(cc(), info, 1, 1);
    EXPECT_STREQ(qe_option_get(typed, QE_KEY_SOURCEADDR), "12345");
    EXPECT_EQ(qe_option_getint(typed, QE_KEY_SOURCEADDRTON, -1), 1);
    qe_free2(typed, 0);
    dlr_messageinfo_free(info);
}

}  // namespace

namespace {

// The reader thread of the test's instance: it registers itself as the
// instance's reader and reports a connection failure.
struct ReaderProbe {
    connectorchild_t* cc;
    std::atomic<bool> done{false};
};

// Runs on a thread of its own. The instance must know its reader before the failure is reported,
// since being the reader is what makes the failure be marked instead of handled.
int failing_reader(void* ptr, zekthread_t* self)
{
    auto* probe = static_cast<ReaderProbe*>(ptr);
    {
        mutex_guard guard(probe->cc->readerlock);
        probe->cc->readerthread = self;
    }
    connector_update_retries(probe->cc, 0, CONNECTOR_EVENT_CONNECT, 5);
    connector_handle_failed(probe->cc, CONNECTOR_EVENT_SEND, 0, 5);
    {
        mutex_guard guard(probe->cc->readerlock);
        probe->cc->readerthread = nullptr;
    }
    probe->done = true;
    return 1;
}

TEST_F(RetryTest, FailureOnTheReaderThreadIsOnlyMarkedForTheWorker)
{
    zekthread_init();
    ReaderProbe probe{cc()};
    ASSERT_EQ(zekthread_create(failing_reader, &probe), 0);
    // Seeing done set also makes the reader's earlier writes visible, so the plain fields can be
    // read below.
    ASSERT_TRUE(zektest::poll_until([&] { return probe.done.load(); }));
    zekthread_shutdown();
    EXPECT_FALSE(closed());
    EXPECT_EQ(cc()->failedconnects, 0);
    EXPECT_TRUE(cc_getflags(cc()) & CC_FLAG_FAILED);
    EXPECT_EQ(cc()->failedstatus, 5);
}

}  // namespace
