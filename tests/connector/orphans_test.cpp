#include "connector/orphans.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "connector/connectorqueue.h"
#include "connector/queuetest.h"
#include "daemon/zekd.h"
#include "support/confbuilder.h"
#include "support/routelogstore.h"
#include "support/testsupport.h"

namespace {

using zektest::FakeInstance;
using zektest::make_entry;
using zektest::recorder;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

time_t fake_now = 0;

class OrphansTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zektest::reset_recorder();
        zektest::install_queue_fakes();
        zekd.persistfiles = 0;
        orphans_init();
        orphans_set_clock([] { return fake_now; });
        out = zektest::registered("out", CONNECTOR_TYPE_OUTGOING);
    }
    void TearDown() override
    {
        orphans_set_clock(nullptr);
        zektest::drop_queues(out);
        orphans_cleanup();
        connector_registry_clear();
        zekd.persistfiles = 1;
    }
    void size(int n)
    {
        zektest::ConfBuilder conf;
        conf.number(CONF_ORPHANSSIZE, n);
        orphans_refresh(conf.get());
    }
    connector_t* out = nullptr;
    /* The route log the road writes an entry's end to. */
    zektest::RouteLogStore route_log;
};

struct SizeCase {
    int size;
    int full_after; /* orphans_full once this many wait */
};

/* An orphan was accepted already: past ORPHANSSIZE it is kept all the
 * same, and the size only says when new messages without a target are
 * refused. */
TEST_F(OrphansTest, NothingIsEndedPastTheMaximum)
{
    for (const SizeCase& c : {SizeCase{2, 2}, SizeCase{0, 0}}) {
        SCOPED_TRACE(c.size);
        zektest::reset_recorder();
        size(c.size);
        EXPECT_EQ(c.full_after == 0 ? 1 : 0, orphans_full());
        for (long long id : {1, 2, 3}) {
            orphan_add(make_entry(id), 0);
            EXPECT_EQ(id >= c.full_after ? 1 : 0, orphans_full()) << id;
        }
        EXPECT_EQ(3, orphans_size());
        for (const char* id : {"1", "2", "3"})
            EXPECT_EQ(-1, route_log.status(id)) << "no accepted message is ended for room";
        orphans_flush(0);
        EXPECT_EQ(c.full_after == 0 ? 1 : 0, orphans_full());
    }
    size(-1);
    EXPECT_EQ(1, orphans_refuse());
    EXPECT_EQ(0, orphans_full()) << "with orphans off routing refuses on its own";
}

TEST_F(OrphansTest, ExpiryRunsOnTheFirstAndEveryEleventhCall)
{
    QE* qe = make_entry(1);
    qe_option_replaceint(qe, QE_KEY_STARTSECS, 1000);
    qe_option_replaceint(qe, QE_KEY_VP, 30);
    orphan_add(qe, 0);
    fake_now = 1000;
    orphans_expire(); /* first call: runs, nothing due */
    fake_now = 1031;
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
    held->holduntil = {2100, 0};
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

TEST_F(OrphansTest, ExtractionFromTheOrphanQueueByOwner)
{
    QE* qe = make_entry(9);
    qe_option_replace(qe, QE_KEY_USERNAME, "A");
    orphan_add(qe, 0);
    int status = 0;
    EXPECT_EQ(nullptr, connector_queue_extractid(nullptr, "9", "B", 0, &status));
    EXPECT_EQ(10, status);
    QE* got = connector_queue_extractid(nullptr, "9", "A", 0, &status);
    ASSERT_NE(nullptr, got);
    qe_free2(got, 0);
}

/* Storing an orphan leaves the orphan queue free: another thread reads
 * its size while the store writes. */
TEST_F(OrphansTest, TheStoreWriteLeavesTheQueueFree)
{
    static std::promise<int>* read;
    static std::thread other;
    static bool others_got_in;
    std::promise<int> size_read;
    read = &size_read;
    others_got_in = false;
    qe_db_ops_t blocking = *qe_db_backend;
    blocking.save = [](connector_t*, QE*, vbuf_t*) {
        other = std::thread([] { read->set_value(orphans_size()); });
        others_got_in = read->get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        return 0;
    };
    const qe_db_ops_t* saved = qe_db_backend;
    qe_db_backend = &blocking;
    orphan_add(make_entry(7), 1);
    qe_db_backend = saved;
    other.join();
    EXPECT_TRUE(others_got_in);
    EXPECT_EQ(1, orphans_size());
    orphans_flush(0);
}

}  // namespace
