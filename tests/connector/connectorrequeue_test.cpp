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
#include "connector/roadhooks.h"
#include "connector/requeuetest.h"
#include "daemon/zekd.h"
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

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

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
    EXPECT_EQ(XLP_STATUS_FAILED, logged_status("1"));
    EXPECT_EQ(XLP_STATUS_FAILED, logged_status("2"));
    /* Each ends with its error and text in its connector-log line. */
    const std::string missing =
        "SEND ERR (info=\"" + std::to_string(CONNECTOR_DOMAIN_MISSING_STATUS) + " Domain Missing\") 001:2 ";
    EXPECT_EQ(1, out_lines("SEND ERR (info=\"0\") 001:1 ")) << log_.text("connector.out");
    EXPECT_EQ(1, out_lines(missing)) << log_.text("connector.out");
    connector_failcurrent(cc.cc);
    EXPECT_EQ(2, out_lines("SEND ERR")) << "nothing current, nothing to do";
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
        SCOPED_TRACE(qe_id_s(qe));
        bool retried = qe != waiting;
        EXPECT_EQ(retried ? 1 : 0, qe->tries);
        if (retried)
            EXPECT_GE(qe_holduntil_secs(qe), before + 45);
        else
            EXPECT_EQ(1000, qe_holduntil_secs(qe)) << "waiting entries go back unchanged";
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

}  // namespace
