/*
 * Tests how the orphan queue reports being full, hands entries to their owner and stores them. The
 * fixture starts each test with an empty queue and fake stores, and its route log shows whether an
 * entry was ended.
 */
#include "connector/orphans.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "connector/connectorqueue.h"
#include "connector/orphanstest.h"
#include "connector/queuetest.h"
#include "daemon/zekd.h"
#include "support/testsupport.h"

namespace {

using zektest::FakeInstance;
using zektest::make_entry;
using zektest::recorder;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

using OrphansTest = zektest::OrphanQueueTest;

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
            // The ids also count the waiting entries: with size 2, id 1 expects 0, while ids 2 and
            // 3 expect 1.
            EXPECT_EQ(id >= c.full_after ? 1 : 0, orphans_full()) << id;
        }
        EXPECT_EQ(3, orphans_size());
        for (const char* id : {"1", "2", "3"})
            EXPECT_EQ(-1, route_log.status(id)) << "no accepted message is ended for room";
        // The flush empties the queue for the next case; size 0 still counts as full with nothing
        // waiting.
        orphans_flush(0);
        EXPECT_EQ(c.full_after == 0 ? 1 : 0, orphans_full());
    }
    size(-1);
    EXPECT_EQ(1, orphans_refuse());
    EXPECT_EQ(0, orphans_full()) << "with orphans off routing refuses on its own";
}

TEST_F(OrphansTest, ExtractionFromTheOrphanQueueByOwner)
{
    QE* qe = make_entry(9);
    qe_option_replace(qe, QE_KEY_USERNAME, "A");
    orphan_add(qe, 0);
    int status = 0;
    // The wrong owner gets no entry and status 10, and the entry stays queued for A.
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
    // These are static because the save callback is a plain function pointer, so its lambda cannot
    // capture locals.
    static std::promise<int>* read;
    static std::thread other;
    static bool others_got_in;
    std::promise<int> size_read;
    read = &size_read;
    others_got_in = false;
    qe_db_ops_t blocking = *qe_db_backend;
    blocking.save = [](connector_t*, QE*, vbuf_t*) {
        other = std::thread([] { read->set_value(orphans_size()); });
        // The wait is bounded so that a queue lock held during the save fails the test instead of
        // hanging it: the wait times out, save returns and the reader can then finish.
        others_got_in = read->get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        return 0;
    };
    const qe_db_ops_t* saved = qe_db_backend;
    qe_db_backend = &blocking;
    orphan_add(make_entry(7), 1);
    // The backend must be restored before blocking, a local, goes out of scope.
    qe_db_backend = saved;
    // The reader uses size_read through the static pointer, so it must end before this function
    // returns. Joining also relies on save having started the thread, since join throws on one
    // that never ran.
    other.join();
    EXPECT_TRUE(others_got_in);
    EXPECT_EQ(1, orphans_size());
    orphans_flush(0);
}

}  // namespace
