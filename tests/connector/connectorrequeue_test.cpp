#include "connector/connectorrequeue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/timeutil.h"
#include "road/roadmerge.h"
#include "road/roadsplit.h"
#include "connector/connectorwindow.h"
#include "connector/orphans.h"
#include "connector/queuetest.h"
#include "connector/reportevents.h"
#include "daemon/zekd.h"
#include "support/testsupport.h"

namespace {

using zektest::FakeInstance;
using zektest::make_entry;
using zektest::recorder;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

/* What the framework told of the entries it finished, the plug-ins were
 * told, and the driver was asked to forget. */
struct Slots {
    std::vector<std::string> finish_texts;
    int after_send = 0;
    std::vector<int> verdict_status; /* the error of each finished entry */
    std::vector<std::string> verdict_text;
    std::vector<int> cleared_trns;
};

Slots& slots()
{
    static Slots s;
    return s;
}

/* The test's driver: it keeps nothing but the transaction numbers it is
 * asked to forget. */
const protodriver_t kForgetting = [] {
    protodriver_t d = {};
    d.func_clear_trn = [](connectorchild_t*, int trn) { slots().cleared_trns.push_back(trn); };
    return d;
}();

void install_slots()
{
    slots() = Slots{};
    connectorqueue_hooks_t h = {};
    h.plugin_after_send = [](connectorchild_t*, QE*, int status) {
        EXPECT_EQ(CONNECTOR_PLUGIN_STATUS_RETRY, status);
        slots().after_send++;
    };
    connectorqueue_install_hooks(&h);
    report_events_t ev = {};
    ev.entry_ended = [](connectorchild_t*, QE* qe, int status, int error, const char* text, int) {
        zektest::record_finished(qe, status);
        slots().finish_texts.push_back(text != nullptr ? text : "");
        slots().verdict_status.push_back(error);
        slots().verdict_text.push_back(text != nullptr ? text : "");
    };
    report_events_install(&ev);
}

qepdu_t* pdu_of(QE* qe, int seqno = 1)
{
    qepdu_t* pdu = qepdu_create(qe);
    pdu->seqno = seqno;
    return pdu;
}

/* An operation waiting on the instance to be written: a request, or a
 * reply; it owns its PDU (NULL: none). */
void add_waiting(connectorchild_t* cc, qepdu_t* pdu, bool reply = false)
{
    int flags = OP_FLAG_MESSAGE | (reply ? 0 : OP_FLAG_REQUEST);
    oppending_t* op = oppending_create(flags, pdu != nullptr ? pdu->seqno : 0, 0x04, pdu);
    mutex_t* lock = reply ? cc->pending_replies_lock : cc->pending_messages_lock;
    mutex_guard guard(lock);
    pbuf_append(reply ? cc->pending_replies : cc->pending_messages, op);
}

/* A request written and not yet answered, with transaction number trn. */
void add_sent(connectorchild_t* cc, qepdu_t* pdu, int trn)
{
    oppending_t* op = oppending_create(OP_FLAG_MESSAGE | OP_FLAG_REQUEST, trn, 0x04, pdu);
    cc_save_opsent(cc, op, xgetsecs2(nullptr));
    oppending_free(op);
}

int count_ops(mutex_t* lock, pbuf_t* ops)
{
    mutex_guard guard(lock);
    return pbuf_size(ops);
}

/* The moved server clock of the expiry and reroute cases. */
time_t clock_now = 0;
time_t moved_clock() { return clock_now; }

class RequeueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zektest::start_queue_test();
        install_slots();
        set_time_offset(0);
        out = zektest::registered("out", CONNECTOR_TYPE_OUTGOING);
        other = zektest::registered("other", CONNECTOR_TYPE_OUTGOING);
        spare = zektest::registered("spare", CONNECTOR_TYPE_OUTGOING);
    }
    void TearDown() override
    {
        for (connector_t* c : {out, other, spare}) {
            zektest::drop_held(c);
            zektest::drop_queues(c);
        }
        orphans_cleanup();
        connector_registry_clear();
        set_time_offset(0);
        connector_requeue_set_clock(nullptr);
        zekd.persistfiles = 1;
    }
    /* The entries queued on c, taken out in queue order (hold ignored). */
    std::vector<QE*> drain(connector_t* c)
    {
        FakeInstance cc(c, 9);
        std::vector<QE*> got;
        for (;;) {
            struct timeval now = {xgetsecs2(nullptr) + 100000, 0};
            struct timeval next = {now.tv_sec + 1, 0};
            QE* qe = connector_getqeorwait(cc.cc, 0, nullptr, &now, nullptr, &next);
            if (qe == nullptr)
                return got;
            got.push_back(qe);
        }
    }
    std::string drain_ids(connector_t* c)
    {
        std::string ids;
        for (QE* qe : drain(c)) {
            ids += (ids.empty() ? "" : ",") + std::string(qe->id_s);
            qe_free2(qe, 0);
        }
        return ids;
    }
    void queue(connector_t* c, QE* qe) { ASSERT_EQ(0, connector_add_to_user(c, qe, 0, 1)); }

    connector_t* out = nullptr;
    connector_t* other = nullptr;
    connector_t* spare = nullptr;
};

struct RetryCase {
    const char* label;
    int maxtries;
    int tries;       /* before this failure */
    int messagemode; /* -1: none */
    int msgtype;
    int flags;
    bool requeued;
};

const RetryCase kRetry[] = {
    {"MAXTRIES 0 never gives up", 0, 40, -1, XLP_MSGTYPE_NORMAL, 0, true},
    {"MAXTRIES 3, first failure", 3, 0, -1, XLP_MSGTYPE_NORMAL, 0, true},
    {"MAXTRIES 3, second failure", 3, 1, -1, XLP_MSGTYPE_NORMAL, 0, true},
    {"MAXTRIES 3, third failure", 3, 2, -1, XLP_MSGTYPE_NORMAL, 0, false},
    {"transaction mode", 0, 0, 2, XLP_MSGTYPE_NORMAL, 0, false},
    {"login entry", 0, 0, -1, XLP_MSGTYPE_LOGIN, 0, false},
    {"proxied entry", 0, 0, -1, XLP_MSGTYPE_NORMAL, QE_FLAG_INSTANCE, false},
};

TEST_F(RequeueTest, RetryRequeuesWithHoldOrGivesUp)
{
    FakeInstance cc(out, 0);
    cc.cc->holddelay = {30, 250000};
    long long id = 1;
    for (const auto& c : kRetry) {
        SCOPED_TRACE(c.label);
        zektest::reset_recorder();
        slots().finish_texts.clear();
        out->qemaxtries = c.maxtries;
        QE* qe = make_entry(id++);
        qe->tries = c.tries;
        if (c.messagemode >= 0)
            qe_option_replaceint(qe, QE_KEY_MESSAGEMODE, c.messagemode);
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, c.msgtype);
        qe->flags |= c.flags;
        time_t before = xgetsecs2(nullptr);
        connector_retryqe(cc.cc, qe);
        std::vector<QE*> queued = drain(out);
        if (!c.requeued) {
            EXPECT_TRUE(queued.empty());
            ASSERT_EQ(1u, recorder().finished_status.size());
            EXPECT_EQ(XLP_STATUS_FAILED, recorder().finished_status[0]);
            EXPECT_EQ(std::vector<std::string>{"maxtries reached"}, slots().finish_texts);
            continue;
        }
        ASSERT_EQ(1u, queued.size());
        EXPECT_EQ(c.tries + 1, queued[0]->tries);
        EXPECT_GE(queued[0]->holduntil.tv_sec, before + 30);
        EXPECT_LE(queued[0]->holduntil.tv_sec, xgetsecs2(nullptr) + 31);
        EXPECT_EQ(XLP_STATUS_QUEUED, recorder().routelog[queued[0]->id_s]);
        qe_free2(queued[0], 0);
    }
}

TEST_F(RequeueTest, RetryTellsPluginsAndHoldsOnTheServerClock)
{
    FakeInstance cc(out, 0);
    cc.cc->holddelay = {10, 0};
    set_time_offset(3600);
    /* The system clock read before and after: a second may begin
     * between the retry and the check. */
    time_t before = time(nullptr);
    connector_retryqe(cc.cc, make_entry(1));
    EXPECT_EQ(1, slots().after_send);
    std::vector<QE*> queued = drain(out);
    ASSERT_EQ(1u, queued.size());
    EXPECT_GE(queued[0]->holduntil.tv_sec, before + 3600 + 10);
    EXPECT_LE(queued[0]->holduntil.tv_sec, time(nullptr) + 3600 + 11);
    qe_free2(queued[0], 0);
}

TEST_F(RequeueTest, FailoverFollowsItsRedirectAndRerouteOnFailRoutesAgain)
{
    FakeInstance cc(out, 0);
    out->failover = xstrdup("other");
    other->redirect = xstrdup("spare");
    connector_retryqe(cc.cc, make_entry(1));
    EXPECT_EQ("1", drain_ids(spare)) << "FAILOVER, then its REDIRECT";

    zek_free(out->failover);
    out->failover = xstrdup("nowhere");
    connector_retryqe(cc.cc, make_entry(2));
    EXPECT_EQ("2", drain_ids(out)) << "a FAILOVER naming nothing keeps the entry";

    zek_free(out->failover);
    out->failover = nullptr;
    connector_setflags(out, 1, CONNECTOR_FLAGBIT_REROUTE_ON_FAIL);
    recorder().route_to = other;
    connector_retryqe(cc.cc, make_entry(3));
    EXPECT_EQ("3", drain_ids(other)) << "REROUTE_ON_FAIL";
}

TEST_F(RequeueTest, EntriesRetriedEarlierAreSentFirst)
{
    FakeInstance cc(out, 0);
    cc.cc->holddelay = {0, 0};
    QE* first = make_entry(9);
    QE* second = make_entry(5);
    struct timeval same = {2000, 0};
    connector_retryqe(cc.cc, first);
    connector_retryqe(cc.cc, second);
    std::vector<QE*> queued = drain(out);
    ASSERT_EQ(2u, queued.size());
    EXPECT_EQ(queued[0]->retry_offset + 1, queued[1]->retry_offset);
    for (QE* qe : queued)
        qe->holduntil = same;
    for (QE* qe : queued)
        queue(out, qe);
    EXPECT_EQ("9,5", drain_ids(out)) << "the smaller retry offset first despite the larger id";
}

TEST_F(RequeueTest, JoinedEntryIsRetriedPartByPart)
{
    FakeInstance cc(out, 0);
    out->qemaxtries = 3;
    QE* joined = make_entry(100);
    QE* fresh = make_entry(1);
    QE* tired = make_entry(2);
    tired->tries = 2;
    joined->parts = pbuf_create(2, 2, PBUF_NOTOWNED);
    pbuf_append(joined->parts, fresh);
    pbuf_append(joined->parts, tired);
    connector_retryqe(cc.cc, joined);
    std::vector<QE*> queued = drain(out);
    ASSERT_EQ(1u, queued.size());
    EXPECT_STREQ("1", queued[0]->id_s);
    EXPECT_EQ(1, queued[0]->tries);
    EXPECT_EQ(1, recorder().finished.load()) << "the part at its third try ends";
    qe_free2(queued[0], 0);
}

TEST_F(RequeueTest, CurrentEntryGoesToTheRetryScheme)
{
    FakeInstance cc(out, 0);
    QE* current = make_entry(1);
    QE* unrelated = make_entry(2);
    cc.cc->qe = current;
    connector_clearcurrent(cc.cc, unrelated);
    EXPECT_EQ(current, cc.cc->qe) << "another entry leaves the current one";
    connector_clearcurrent(cc.cc, current);
    EXPECT_EQ(nullptr, cc.cc->qe);

    cc.cc->qe = current;
    connector_clearcurrent(cc.cc, nullptr);
    cc.cc->qe = unrelated;
    connector_failcurrent(cc.cc);
    EXPECT_EQ(nullptr, cc.cc->qe);
    EXPECT_EQ((std::vector<int>{0, CONNECTOR_DOMAIN_MISSING_STATUS}), slots().verdict_status);
    EXPECT_EQ((std::vector<std::string>{"", "Domain Missing"}), slots().verdict_text);
    connector_failcurrent(cc.cc);
    EXPECT_EQ(2u, slots().verdict_status.size()) << "nothing current, nothing to do";
}

TEST_F(RequeueTest, FlushRetriesRefusedAndSentEntriesAndRequeuesWaitingOnes)
{
    FakeInstance cc(out, 0);
    out->retrytime = 45;
    cc.cc->holddelay = {0, 0};
    QE* refused = make_entry(1);
    refused->npdusnaked = 1;
    QE* waiting = make_entry(2);
    QE* sent = make_entry(3);
    out->protodriver = &kForgetting;
    for (qepdu_t* pdu : {pdu_of(refused, 1), pdu_of(refused, 2), pdu_of(waiting), pdu_of(sent, 2),
                         static_cast<qepdu_t*>(nullptr)})
        add_waiting(cc.cc, pdu);
    add_waiting(cc.cc, nullptr, true);
    add_sent(cc.cc, pdu_of(sent, 7), 7);
    cc.cc->qe = waiting;
    time_t before = xgetsecs2(nullptr);
    connector_ccops_flush(cc.cc);
    EXPECT_EQ(0, count_ops(cc.cc->pending_messages_lock, cc.cc->pending_messages));
    EXPECT_EQ(0, count_ops(cc.cc->pending_replies_lock, cc.cc->pending_replies))
        << "the session's end drops its replies too";
    EXPECT_EQ(0, cc_opssent_count(cc.cc));
    EXPECT_EQ(nullptr, cc.cc->qe);
    EXPECT_EQ(45, cc.cc->holddelay.tv_sec) << "a sent operation holds by RETRYTIME";
    EXPECT_EQ(std::vector<int>{7}, slots().cleared_trns);
    std::vector<QE*> queued = drain(out);
    ASSERT_EQ(3u, queued.size());
    for (QE* qe : queued) {
        SCOPED_TRACE(qe->id_s);
        bool retried = qe != waiting;
        EXPECT_EQ(retried ? 1 : 0, qe->tries);
        if (retried)
            EXPECT_GE(qe->holduntil.tv_sec, before + 45);
        else
            EXPECT_EQ(1000, qe->holduntil.tv_sec) << "waiting entries go back unchanged";
        qe_free2(qe, 0);
    }
}

TEST_F(RequeueTest, FlushInProxyStateDropsWaitingEntries)
{
    FakeInstance cc(out, 0);
    cc.cc->proxy_state = PROXY_CONNECTED;
    QE* current = make_entry(1);
    cc.cc->qe = current;
    add_waiting(cc.cc, pdu_of(current));
    QE* bound = make_entry(2);
    qe_option_replaceint(bound, QE_KEY_INSTANCE, 0);
    queue(out, bound);
    connector_ccops_flush(cc.cc);
    cc.cc->proxy_state = PROXY_FREE;
    EXPECT_EQ(nullptr, cc.cc->qe) << "a dropped entry is no longer current";
    EXPECT_EQ("", drain_ids(out)) << "the entry is dropped and the instance's queue cleared";
}

TEST_F(RequeueTest, FlushOfRequestsLeavesTheRepliesToBeWritten)
{
    FakeInstance cc(out, 0);
    cc.cc->proxy_state = PROXY_SLAVE;
    QE* entry = make_entry(1);
    add_waiting(cc.cc, pdu_of(entry));
    add_waiting(cc.cc, nullptr, true);
    connector_ccops_flush_requests(cc.cc);
    cc.cc->proxy_state = PROXY_FREE;
    EXPECT_EQ(1, count_ops(cc.cc->pending_replies_lock, cc.cc->pending_replies));
    EXPECT_EQ(0, count_ops(cc.cc->pending_messages_lock, cc.cc->pending_messages))
        << "the waiting requests are given up as by a full flush";
    EXPECT_EQ("", drain_ids(out));
}

TEST_F(RequeueTest, ExpiryFollowsTheValidityPeriod)
{
    const time_t t = 1700000000;
    connector_requeue_set_clock(moved_clock);
    QE* with_vp = make_entry(1);
    qe_option_replaceint(with_vp, QE_KEY_STARTSECS, static_cast<int>(t));
    qe_option_replaceint(with_vp, QE_KEY_VP, 60);
    QE* without_vp = make_entry(2);
    qe_option_replaceint(without_vp, QE_KEY_STARTSECS, static_cast<int>(t));
    QE* zero_vp = make_entry(3);
    qe_option_replaceint(zero_vp, QE_KEY_STARTSECS, static_cast<int>(t));
    qe_option_replaceint(zero_vp, QE_KEY_VP, 0);
    queue(out, with_vp);
    queue(out, without_vp);
    queue(out, zero_vp);
    out->expire_at = 0;

    clock_now = t + 60;
    connector_checkexpire();
    EXPECT_EQ(0, recorder().finished.load()) << "still queued at t + 60";
    EXPECT_EQ(t + 60, out->expire_at);

    clock_now = t + 61;
    connector_checkexpire();
    EXPECT_EQ((std::vector<int>{XLP_STATUS_EXPIRED}), recorder().finished_status);
    EXPECT_EQ(INT32_MAX, out->expire_at) << "nothing left that expires";

    clock_now = t + 86400 * 365;
    connector_checkexpire();
    EXPECT_EQ(1, recorder().finished.load()) << "entries without VP never expire";
    EXPECT_EQ("2,3", drain_ids(out));
}

TEST_F(RequeueTest, ExpiryWaitsForTheConnectorsEarliestExpiry)
{
    time_t t = xgetsecs2(nullptr);
    QE* qe = make_entry(1);
    qe_option_replaceint(qe, QE_KEY_STARTSECS, static_cast<int>(t - 100));
    qe_option_replaceint(qe, QE_KEY_VP, 10);
    queue(out, qe);
    out->expire_at = t + 1000;
    EXPECT_EQ(0, connector_checkexpire_one(out, t));
    EXPECT_EQ(1, connector_checkexpire_one(out, t + 1000));
}

TEST_F(RequeueTest, RerouteMovesTheQueueAtMostOnceInFourSeconds)
{
    out->failover_all = xstrdup("other");
    connector_requeue_set_clock(moved_clock);
    auto reroute_at = [&](time_t secs, long long id) {
        clock_now = 1700000000 + secs;
        queue(out, make_entry(id));
        connector_reroute_queue(out, 0);
    };
    reroute_at(0, 1);
    reroute_at(4, 2);
    EXPECT_EQ("1", drain_ids(other)) << "the second request within 4 s is ignored";
    reroute_at(5, 3);
    EXPECT_EQ("2,3", drain_ids(other)) << "5 s after the first the queue moves again";
}

TEST_F(RequeueTest, RerouteToFailoverPrefersTheFailedConnectorAgain)
{
    out->failover_all = xstrdup("other");
    queue(out, make_entry(1));
    connector_reroute_queue(out, 0);
    FakeInstance failed(out, 0);
    FakeInstance serving(other, 0);
    std::vector<QE*> moved = drain(other);
    ASSERT_EQ(1u, moved.size()) << "out is not usable yet";
    ASSERT_EQ(1, pbuf_size(moved[0]->preferredroute));
    EXPECT_EQ(out, pbuf_getat(moved[0]->preferredroute, 0));
    queue(other, moved[0]);

    cc_setstate2(failed.cc, ZEKTHREADSTATE_BOUND, nullptr);
    struct timeval now = {xgetsecs2(nullptr) + 100000, 0};
    struct timeval next = {now.tv_sec + 1, 0};
    EXPECT_EQ(nullptr, connector_getqeorwait(serving.cc, 0, nullptr, &now, nullptr, &next));
    EXPECT_EQ("1", drain_ids(out)) << "the entry went back once out was usable";
}

TEST_F(RequeueTest, FailoverTargets)
{
    EXPECT_EQ(nullptr, connector_failover_target(out)) << "no FAILOVER_ALL";
    out->failover_all = xstrdup("missing");
    EXPECT_EQ(nullptr, connector_failover_target(out));
    zek_free(out->failover_all);
    out->failover_all = xstrdup("other");
    EXPECT_EQ(other, connector_failover_target(out));
    other->redirect = xstrdup("spare");
    EXPECT_EQ(spare, connector_failover_target(out)) << "the target's REDIRECT";
    connector_setflags(out, 1, CONNECTOR_FLAGBIT_FAILOVER_ALL_TO_SELF);
    EXPECT_EQ(out, connector_failover_target(out));
}

TEST_F(RequeueTest, FailoverAllToSelfKeepsPreferredRoutes)
{
    connector_setflags(out, 1, CONNECTOR_FLAGBIT_FAILOVER_ALL_TO_SELF);
    queue(out, make_entry(1));
    connector_reroute_queue(out, 0);
    std::vector<QE*> back = drain(out);
    ASSERT_EQ(1u, back.size());
    EXPECT_EQ(nullptr, back[0]->preferredroute);
    qe_free2(back[0], 0);
}

TEST_F(RequeueTest, RerouteWithoutTargetRoutesAgainOrOrphans)
{
    out->failover_all = xstrdup("missing");
    QE* routed = make_entry(1);
    qe_option_replace(routed, QE_KEY_CONNECTOR, "spare");
    queue(out, routed);
    recorder().route_to = other;
    connector_reroute_queue(out, 1);
    EXPECT_EQ("1", drain_ids(other));

    queue(out, make_entry(2));
    recorder().route_to = nullptr;
    connector_reroute_queue(out, 1);
    EXPECT_EQ(1, orphans_size()) << "removed-connector reroutes skip the guard; unroutable entries become orphans";
}

/* A connector whose instances sleep after MAXFAILEDCONNECTS (or that an
 * operator closed) keeps what neither a failover target nor routing
 * takes, for when it sends again; nothing is orphaned or ended. */
TEST_F(RequeueTest, RerouteOfAFailedConnectorKeepsWhatNothingTakes)
{
    queue(out, make_entry(1));
    QE* routed = make_entry(2);
    qe_option_replace(routed, QE_KEY_CONNECTOR, "spare");
    queue(out, routed);
    recorder().route_to = nullptr;
    connector_reroute_queue(out, 0);
    EXPECT_EQ("1,2", drain_ids(out));
    EXPECT_EQ(0, orphans_size());
    EXPECT_EQ(0, recorder().finished.load());
}

TEST_F(RequeueTest, RerouteTakesPartsHeldForJoining)
{
    FakeInstance cc(out, 0);
    connector_setflags(out, 1, CONNECTOR_FLAGBIT_MERGE);
    QE* part = make_entry(1);
    part->udh = udh_create(0);
    part->udh->concatref = 7;
    part->udh->concatmax = 2;
    part->udh->concatseq = 1;
    ASSERT_EQ(nullptr, connector_merge(cc.cc, part, xgetsecs2(nullptr)));
    out->failover_all = xstrdup("other");
    connector_reroute_queue(out, 0);
    std::vector<QE*> moved = drain(other);
    ASSERT_EQ(1u, moved.size());
    EXPECT_FALSE(qe_ismerging(moved[0])) << "the joining mark is cleared";
    qe_free2(moved[0], 0);
}

}  // namespace
