#include "road/roadexpire.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/timeutil.h"
#include "connector/connectorrequeue.h"
#include "connector/queuetest.h"
#include "connector/requeuetest.h"
#include "support/testsupport.h"

namespace {

using zektest::make_entry;
using zektest::RequeueTest;
using zektest::clock_now;
using zektest::moved_clock;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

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
    EXPECT_EQ(-1, logged_status("1")) << "still queued at t + 60";
    EXPECT_EQ(t + 60, out->expire_at);

    clock_now = t + 61;
    connector_checkexpire();
    EXPECT_EQ(XLP_STATUS_EXPIRED, logged_status("1"));
    EXPECT_EQ(INT32_MAX, out->expire_at) << "nothing left that expires";

    clock_now = t + 86400 * 365;
    connector_checkexpire();
    EXPECT_EQ(-1, logged_status("2")) << "entries without VP never expire";
    EXPECT_EQ(-1, logged_status("3"));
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

}  // namespace
