/*
 * Checks how orphaned entries expire, get rerouted and are cleared by a user session. Time is a
 * plain variable that the fixture installs as the orphans' clock, so a test moves it by
 * assignment. TearDown takes that clock out before the base fixture cleans up.
 */
#include "road/roadorphans.h"

#include <gtest/gtest.h>

#include "connector/connectorqueue.h"
#include "connector/orphans.h"
#include "connector/orphanstest.h"
#include "connector/queuetest.h"
#include "support/testsupport.h"

namespace {

using zektest::FakeInstance;
using zektest::make_entry;
using zektest::recorder;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

time_t fake_now = 0;

class OrphansTest : public zektest::OrphanQueueTest {
protected:
    void SetUp() override
    {
        OrphanQueueTest::SetUp();
        orphans_set_clock([] { return fake_now; });
    }
    void TearDown() override
    {
        orphans_set_clock(nullptr);
        OrphanQueueTest::TearDown();
    }
    zektest::RouteToRecorder routing;
};

TEST_F(OrphansTest, ExpiryRunsOnTheFirstAndEveryEleventhCall)
{
    QE* qe = make_entry(1);
    qe_option_replaceint(qe, QE_KEY_STARTSECS, 1000);
    qe_option_replaceint(qe, QE_KEY_VP, 30);
    orphan_add(qe, 0);
    fake_now = 1000;
    orphans_expire(); /* first call: runs, nothing due */
    // The entry started at 1000 with a period of 30, so at 1031 it is one second overdue.
    fake_now = 1031;
    // These are calls 2 to 11. The entry is already due, so its survival shows that they did no
    // work; call 12 removes it.
    for (int i = 0; i < ORPHANS_EXPIRE_EVERY - 1; i++)
        orphans_expire();
    EXPECT_EQ(1, orphans_size()) << "ten calls are skipped";
    orphans_expire();
    EXPECT_EQ(0, orphans_size());
    EXPECT_EQ(XLP_STATUS_EXPIRED, route_log.status("1"));
}

TEST_F(OrphansTest, RerouteQueuesWhatNowHasARoute)
{
    fake_now = 2000;
    orphan_add(make_entry(1), 0);
    QE* held = make_entry(2);
    // Held until 2100 while the clock stands at 2000, so the reroute must pass it over.
    qe_set_holduntil(held, 2100, 0);
    orphan_add(held, 0);
    recorder().route_to = out;
    orphans_reroute();
    EXPECT_EQ(1, connector_queuesize(out, 0, 0));
    EXPECT_EQ(1, orphans_size()) << "the held orphan waits for the next reload";
}

TEST_F(OrphansTest, ANonAdministratorClearsOnlyItsOwn)
{
    FakeInstance user(out, 0, "A");
    QE* mine = make_entry(1);
    qe_option_replace(mine, QE_KEY_USERNAME, "A");
    orphan_add(mine, 0);
    // This entry gets "A" through make_entry and not through the username option, yet it has to go
    // with the user's own.
    orphan_add(make_entry(2, 3, "A"), 0);
    QE* other = make_entry(3);
    qe_option_replace(other, QE_KEY_USERNAME, "B");
    orphan_add(other, 0);
    EXPECT_EQ(0, orphans_clear(user.cc));
    EXPECT_EQ(1, orphans_size());
    user.permission = 0xbffff;
    orphans_clear(user.cc);
    EXPECT_EQ(0, orphans_size());
}

}  // namespace
