/*
 * Checks where queue entries end up after a failed send, or when the whole queue of a connector
 * has to move: held on the same queue, passed to a failover, routed again, orphaned or ended as
 * failed. The tests put entries on the fixture's connectors, call connector_retryqe() for one
 * entry or connector_reroute_queue() for a queue, then drain the queues and look at ids, tries,
 * hold times and logged statuses. Entries obtained from drain() belong to the test, which frees
 * them or queues them again. Several tests change connector settings between calls, so their steps
 * depend on order.
 */
#include "road/roadrequeue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/timeutil.h"
#include "road/roadmerge.h"
#include "road/roadsplit.h"
#include "connector/connectoroutcome.h"
#include "connector/connectorqueue.h"
#include "connector/orphans.h"
#include "connector/queuetest.h"
#include "connector/requeuetest.h"
#include "daemon/zekd.h"
#include "support/hookclear.h"
#include "support/testsupport.h"

namespace {

using zektest::FakeInstance;
using zektest::make_entry;
using zektest::recorder;
using zektest::RequeueTest;
using zektest::add_sent;
using zektest::add_waiting;
using zektest::clock_now;
using zektest::count_ops;
using zektest::kForgetting;
using zektest::moved_clock;
using zektest::pdu_of;
using zektest::slots;

// Registered by a static initializer, so that the environment is known before the tests start
// running.
const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

struct RetryCase {
    const char* label;
    int maxtries;
    int tries;       /* before this failure */
    int messagemode; /* -1: none */
    int msgtype;
    int flags;
    bool requeued;
};

// This failure counts towards the limit: with MAXTRIES 3, one earlier try makes 2 and the entry is
// queued again, two earlier tries make 3 and it ends. The last three cases have MAXTRIES 0, so it
// is the message mode, the message type or the flag alone that stops the retry.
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
        // The log keeps growing over the cases, so the check below compares with the count taken
        // here.
        const int gave_up = out_lines("maxtries reached");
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
            // The id was advanced when the entry was made, so id - 1 names the entry of this case.
            // The entry itself is not touched again once the retry has ended it.
            EXPECT_EQ(XLP_STATUS_FAILED, logged_status(std::to_string(id - 1)));
            EXPECT_EQ(gave_up + 1, out_lines("maxtries reached")) << log_.text("connector.out");
            continue;
        }
        ASSERT_EQ(1u, queued.size());
        EXPECT_EQ(c.tries + 1, queued[0]->tries);
        EXPECT_GE(qe_holduntil_secs(queued[0]), before + 30);
        // One second more than the 30 of holddelay, because its fractional part can carry the hold
        // time into the next second.
        EXPECT_LE(qe_holduntil_secs(queued[0]), xgetsecs2(nullptr) + 31);
        EXPECT_EQ(XLP_STATUS_QUEUED, logged_status(qe_id_s(queued[0])));
        qe_free2(queued[0], 0);
    }
}

TEST_F(RequeueTest, RetryTellsPluginsAndHoldsOnTheServerClock)
{
    FakeInstance cc(out, 0);
    cc.cc->holddelay = {10, 0};
    // The server clock now runs an hour ahead of time(), so a hold computed from the system clock
    // would come out 3600 seconds too early and miss the lower bound below.
    set_time_offset(3600);
    /* The system clock read before and after: a second may begin
     * between the retry and the check. */
    time_t before = time(nullptr);
    connector_retryqe(cc.cc, make_entry(1));
    EXPECT_EQ(1, slots().after_send);
    std::vector<QE*> queued = drain(out);
    ASSERT_EQ(1u, queued.size());
    EXPECT_GE(qe_holduntil_secs(queued[0]), before + 3600 + 10);
    EXPECT_LE(qe_holduntil_secs(queued[0]), time(nullptr) + 3600 + 11);
    qe_free2(queued[0], 0);
}

// The framework's retry and reroute outcomes reach the road's steps.
TEST_F(RequeueTest, TheFrameworksRetryAndRerouteReachTheRoad)
{
    FakeInstance cc(out, 0);
    connector_outcome_retry(cc.cc, make_entry(1));
    EXPECT_EQ(1, slots().after_send);
    std::vector<QE*> queued = drain(out);
    ASSERT_EQ(1u, queued.size());
    EXPECT_EQ(1, queued[0]->tries);
    // Draining took the entry off the queue; it goes back so that the reroute outcome has
    // something to move.
    queue(out, queued[0]);

    out->failover_all = xstrdup("other");
    connector_outcome_reroute(out, 1);
    EXPECT_EQ("", drain_ids(out));
    EXPECT_EQ("1", drain_ids(other));
}

TEST_F(RequeueTest, FailoverFollowsItsRedirectAndRerouteOnFailRoutesAgain)
{
    FakeInstance cc(out, 0);
    out->failover = xstrdup("other");
    other->redirect = xstrdup("spare");
    connector_retryqe(cc.cc, make_entry(1));
    EXPECT_EQ("1", drain_ids(spare)) << "FAILOVER, then its REDIRECT";

    // The connector's names are heap strings, so the old one is released before a new one is set.
    zek_free(out->failover);
    out->failover = xstrdup("nowhere");
    connector_retryqe(cc.cc, make_entry(2));
    EXPECT_EQ("2", drain_ids(out)) << "a FAILOVER naming nothing keeps the entry";

    zek_free(out->failover);
    // With FAILOVER and the REDIRECT of other both cleared, entry 3 can reach other only through
    // its ROUTE option; a REDIRECT left in place would send it on to spare.
    out->failover = nullptr;
    zek_free(other->redirect);
    other->redirect = nullptr;
    connector_setflags(out, 1, CONNECTOR_FLAGBIT_REROUTE_ON_FAIL);
    QE* routed = make_entry(3);
    qe_option_replace(routed, QE_KEY_ROUTE, "other");
    connector_retryqe(cc.cc, routed);
    EXPECT_EQ("3", drain_ids(other)) << "REROUTE_ON_FAIL";
}

TEST_F(RequeueTest, EntriesRetriedEarlierAreSentFirst)
{
    FakeInstance cc(out, 0);
    cc.cc->holddelay = {0, 0};
    // The larger id is retried first, so that ordering by id would give the opposite of the
    // expected result.
    QE* first = make_entry(9);
    QE* second = make_entry(5);
    connector_retryqe(cc.cc, first);
    connector_retryqe(cc.cc, second);
    std::vector<QE*> queued = drain(out);
    ASSERT_EQ(2u, queued.size());
    EXPECT_EQ(queued[0]->retry_offset + 1, queued[1]->retry_offset);
    // Equal hold times leave the retry offset to decide the order; the times set by the two
    // retries could differ.
    for (QE* qe : queued)
        qe_set_holduntil(qe, 2000, 0);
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
    // The parts outlive the joined entry, since each is retried or ended on its own, so the list
    // is created as not owning them. At a limit of 3, fresh goes from 0 to 1 try and is queued,
    // while tired goes from 2 to 3 and ends. The joined entry, id 100, does not return to the
    // queue.
    qe_set_parts(joined, pbuf_create(2, 2, PBUF_NOTOWNED));
    pbuf_append(qe_parts(joined), fresh);
    pbuf_append(qe_parts(joined), tired);
    connector_retryqe(cc.cc, joined);
    std::vector<QE*> queued = drain(out);
    ASSERT_EQ(1u, queued.size());
    EXPECT_STREQ("1", qe_id_s(queued[0]));
    EXPECT_EQ(1, queued[0]->tries);
    EXPECT_EQ(XLP_STATUS_FAILED, logged_status("2")) << "the part at its third try ends";
    EXPECT_EQ(XLP_STATUS_QUEUED, logged_status("1"));
    qe_free2(queued[0], 0);
}

TEST_F(RequeueTest, RerouteMovesTheQueueAtMostOnceInFourSeconds)
{
    out->failover_all = xstrdup("other");
    connector_requeue_set_clock(moved_clock);
    // Sets the replaced clock, queues one more entry and asks for a reroute, so an ignored request
    // shows as an entry left on out.
    auto reroute_at = [&](time_t secs, long long id) {
        clock_now = 1700000000 + secs;
        queue(out, make_entry(id));
        connector_reroute_queue(out, 0);
    };
    reroute_at(0, 1);
    reroute_at(4, 2);
    EXPECT_EQ("1", drain_ids(other)) << "the second request within 4 s is ignored";
    // The ignored request at 4 s does not restart the interval: counted from there only 1 s would
    // have passed, but counted from the move at 0 s it is 5. Entry 2, left behind earlier, moves
    // along with entry 3.
    reroute_at(5, 3);
    EXPECT_EQ("2,3", drain_ids(other)) << "5 s after the first the queue moves again";
}

/* Routing a large queue again takes seconds: its entries count in the
 * total of all queues the whole way, so MAXTOTALQUEUESIZE still holds
 * while they move. Each insertion on the failover sees the total. */
TEST_F(RequeueTest, EntriesOnTheirWayToTheFailoverCountInTheTotal)
{
    constexpr int kQueued = 5;
    for (long long id = 1; id <= kQueued; id++)
        queue(out, make_entry(id));
    out->failover_all = xstrdup("other");
    std::vector<int> seen;
    {
        // The watch lasts for this block only, so its totals are copied to seen before it goes
        // away.
        zektest::TotalsAtInsertion watch;
        connector_reroute_queue(out, 0);
        seen = watch.totals();
    }
    // A vector of five elements, each 5: one reading per insertion, with the total never dipping
    // while entries are between queues.
    EXPECT_EQ(std::vector<int>(kQueued, kQueued), seen);
    EXPECT_EQ(kQueued, connectors_totalqueuesize(0)) << "placed, each counts once";
    EXPECT_EQ("1,2,3,4,5", drain_ids(other));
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
    ASSERT_EQ(1, pbuf_size(qe_preferredroute(moved[0])));
    // The move records the connector the entry came from as its preferred route, which is what
    // later takes it back.
    EXPECT_EQ(out, pbuf_getat(qe_preferredroute(moved[0]), 0));
    queue(other, moved[0]);

    cc_setstate2(failed.cc, ZEKTHREADSTATE_BOUND, nullptr);
    struct timeval now = {xgetsecs2(nullptr) + 100000, 0};
    struct timeval next = {now.tv_sec + 1, 0};
    // Asking on behalf of other yields no entry: with out bound, entry 1 goes back to its
    // preferred connector instead of being handed to the serving instance.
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
    // The flag wins over FAILOVER_ALL and the REDIRECT behind it, both of which are still set
    // here.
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
    // Unlike a move to another connector, a move to itself adds no preferred route.
    EXPECT_EQ(nullptr, qe_preferredroute(back[0]));
    qe_free2(back[0], 0);
}

TEST_F(RequeueTest, RerouteWithoutTargetRoutesAgainOrOrphans)
{
    out->failover_all = xstrdup("missing");
    QE* routed = make_entry(1);
    qe_option_replace(routed, QE_KEY_CONNECTOR, "spare");
    // ROUTE decides where the entry goes: it lands on other although CONNECTOR names spare.
    qe_option_replace(routed, QE_KEY_ROUTE, "other");
    queue(out, routed);
    connector_reroute_queue(out, 1);
    EXPECT_EQ("1", drain_ids(other));

    queue(out, make_entry(2));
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
    // CONNECTOR alone gives routing no destination, so this entry stays just like the one without
    // options.
    qe_option_replace(routed, QE_KEY_CONNECTOR, "spare");
    queue(out, routed);
    connector_reroute_queue(out, 0);
    EXPECT_EQ("1,2", drain_ids(out));
    EXPECT_EQ(0, orphans_size());
    EXPECT_EQ(-1, logged_status("1"));
    EXPECT_EQ(-1, logged_status("2"));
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
    // Part 1 of 2 cannot be joined yet, so connector_merge() holds it and returns null. The
    // reroute has to collect such held parts as well as the queued entries, or this one would stay
    // behind on out.
    ASSERT_EQ(nullptr, connector_merge(cc.cc, part, xgetsecs2(nullptr)));
    out->failover_all = xstrdup("other");
    connector_reroute_queue(out, 0);
    std::vector<QE*> moved = drain(other);
    ASSERT_EQ(1u, moved.size());
    EXPECT_FALSE(qe_ismerging(moved[0])) << "the joining mark is cleared";
    qe_free2(moved[0], 0);
}

}  // namespace
