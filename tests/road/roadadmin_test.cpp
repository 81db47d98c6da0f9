/*
 * Checks what users and administrators may do with queued messages: list, query, delete,
 * reschedule and move them. Each test queues entries with known ids and owners, acts through a
 * fake instance that carries a user name and sometimes a permission, and then checks both the
 * answer and where the entries are. Two outgoing connectors serve as source and target, with the
 * orphan queue beside them. Queues, orphans and the connector registry are shared beyond a single
 * test, so the fixture empties them afterwards.
 */
#include "road/roadadmin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/mem.h"
#include "connector/connectorqueue.h"
#include "connector/orphans.h"
#include "connector/queuetest.h"
#include "daemon/zekd.h"
#include "support/hookclear.h"
#include "support/routelogstore.h"
#include "support/testsupport.h"

namespace {

using zektest::FakeInstance;
using zektest::make_entry;
using zektest::recorder;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

class AdminTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zektest::start_queue_test();
        out = zektest::registered("out", CONNECTOR_TYPE_OUTGOING);
        other = zektest::registered("other", CONNECTOR_TYPE_OUTGOING);
    }
    void TearDown() override
    {
        // The queues are dropped while both connectors are still registered; after the registry is
        // cleared the two pointers must not be used again.
        zektest::drop_queues(out);
        zektest::drop_queues(other);
        orphans_cleanup();
        connector_registry_clear();
        // A global setting, put back to 1 so that a test which changes it cannot affect the next.
        zekd.persistfiles = 1;
    }

    // An entry of a user queued on a connector.
    static void queue(connector_t* c, long long id, const char* user = nullptr, int type = XLP_MSGTYPE_NORMAL)
    {
        // A report gets its user through make_entry, any other message through the user name
        // option set below. That difference lets the listing test tell the two kinds of ownership
        // apart.
        QE* qe = make_entry(id, 3, type == XLP_MSGTYPE_DLR ? user : nullptr);
        if (user != nullptr && type != XLP_MSGTYPE_DLR)
            qe_option_replace(qe, QE_KEY_USERNAME, user);
        if (type != XLP_MSGTYPE_NORMAL)
            qe_option_replaceint(qe, QE_KEY_MSGTYPE, type);
        // A fatal assertion leaves only this helper, not the test that called it, so a failed
        // insertion shows up again in the checks that follow.
        ASSERT_EQ(0, connector_addqe(c, qe));
    }

    // The ids a listing hands to its function, in order, and its count.
    struct Listing {
        int count = 0;
        std::vector<std::string> ids;
    };
    // Builds the thread context that the collector expects, with the caller's instance and the
    // current time. The lambda captures nothing, so it can be passed as a plain function; the
    // Listing travels through its argument pointer. The count comes from the return value and may
    // be larger than the number of ids handed over.
    static Listing list(FakeInstance& who, const char* connectorname, const char* username, int most)
    {
        connectorthread_t ct{};
        ct.cc = who.cc;
        gettimeofday(&ct.now, nullptr);
        Listing l;
        l.count = connectorqueue_collect(
            &ct, connectorname, username, most,
            [](QE* qe, void* arg) { static_cast<Listing*>(arg)->ids.emplace_back(qe_id_s(qe)); }, &l);
        return l;
    }

    // Finds out by taking the entry off the queue and putting it back, so this is no read-only
    // check. A test that cares about queue order or size should look at those first.
    static bool queued_on(connector_t* c, const char* id)
    {
        int status = 0;
        QE* qe = connector_queue_extractid(c, id, nullptr, 1, &status);
        if (qe == nullptr)
            return false;
        // Without this the entry would be gone from the queue after a successful check.
        connector_add_to_user(c, qe, 0, 0);
        return true;
    }

    connector_t* out = nullptr;
    connector_t* other = nullptr;
    /* The route log the road writes an entry's end to. */
    zektest::RouteLogStore route_log;
};

// Ids 1000 to 1249 are queued and at most 100 may be listed. The last hundred are kept, so the
// first id is 1250 - 100 = 1150, while the count still reports all 250 matches. The queue size
// afterwards shows that listing removes nothing.
TEST_F(AdminTest, ListingKeepsTheLastMatchesInQueueOrderAndCountsAll)
{
    for (long long id = 1000; id < 1250; id++)
        queue(out, id, "A");
    FakeInstance admin(out, 0, "root");
    admin.permission = ADMIN_PERMISSION_LIST;
    Listing l = list(admin, "out", "", 100);
    EXPECT_EQ(250, l.count);
    ASSERT_EQ(100u, l.ids.size());
    EXPECT_EQ("1150", l.ids.front());
    EXPECT_EQ("1249", l.ids.back());
    EXPECT_EQ(250, connector_queuesize(out, 0, 0));
}

TEST_F(AdminTest, WhoSeesWhatInAListing)
{
    queue(out, 1, "A");
    queue(out, 2, "B");
    queue(out, 3, "A", XLP_MSGTYPE_DLR);  // a report for A, by XUSERNAME
    queue(out, 4, "B", XLP_MSGTYPE_DLR);
    FakeInstance a(out, 0, "A");
    FakeInstance admin(out, 1, "root");
    // The list permission is what opens other users' messages; the instance named A has been given
    // none.
    admin.permission = ADMIN_PERMISSION_LIST;
    struct Case {
        const char* label;
        FakeInstance* who;
        const char* connector;
        const char* user;
        std::vector<std::string> ids;
    };
    // When A asks for B's messages the request is not refused: A simply gets its own, 1 and 3, as
    // if no name had been given.
    const Case cases[] = {
        {"a user sees its own messages and reports", &a, "out", "", {"1", "3"}},
        {"a user cannot ask for another user's", &a, "out", "B", {"1", "3"}},
        {"an administrator sees everything", &admin, "out", "", {"1", "2", "3", "4"}},
        {"an unknown connector lists nothing", &admin, "nosuch", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The limit of 10 is above the four queued entries, so here the count must equal the
        // number of ids.
        Listing l = list(*c.who, c.connector, c.user, 10);
        EXPECT_EQ(c.ids, l.ids);
        EXPECT_EQ(static_cast<int>(c.ids.size()), l.count);
    }
}

// A null connector name selects the orphan queue. Ownership applies there too: the entry belongs
// to A, so B counts none.
TEST_F(AdminTest, ListingTheOrphanQueue)
{
    QE* qe = make_entry(7);
    qe_option_replace(qe, QE_KEY_USERNAME, "A");
    orphan_add(qe, 0);
    FakeInstance a(out, 0, "A");
    FakeInstance b(out, 1, "B");
    EXPECT_EQ(std::vector<std::string>{"7"}, list(a, nullptr, "", 5).ids);
    EXPECT_EQ(0, list(b, nullptr, "", 5).count);
    EXPECT_EQ(1, orphans_size());
}

TEST_F(AdminTest, QueryAnswersTheStatusAndLeavesTheMessage)
{
    queue(out, 1, "A");
    QE* orphan = make_entry(2);
    qe_option_replace(orphan, QE_KEY_USERNAME, "A");
    orphan_add(orphan, 0);
    FakeInstance a(out, 0, "A");
    struct Case {
        const char* id;
        const char* user;
        int result;
        int status;
    };
    // Asking for message 1 as B gives the same answer as asking for the unknown id 9, so the
    // caller cannot tell that the message exists. The status stays unset in both.
    for (const Case& c : {Case{"2", "A", ADMIN_OK, XLP_STATUS_ORPHANED}, Case{"1", "B", ADMIN_NOTFOUND, -1},
                          Case{"9", "A", ADMIN_NOTFOUND, -1}}) {
        SCOPED_TRACE(c.id);
        // A new option set for each case, so a status from an earlier answer cannot be mistaken
        // for this one.
        xlp_oh_t* oh = xlp_options_alloc(8);
        EXPECT_EQ(c.result, connector_query(a.cc, c.id, oh, c.user, 0));
        EXPECT_EQ(c.status, xlp_oh_getint(oh, XLP_KEY_STATUS, -1));
        if (c.result == ADMIN_OK) {
            EXPECT_STREQ(c.id, xlp_oh_get(oh, XLP_KEY_ID));
        }
        xlp_options_free(oh);
    }
    // Both messages are still where they were, and no save was recorded: a query only reads.
    EXPECT_EQ(1, orphans_size());
    EXPECT_TRUE(queued_on(out, "1"));
    EXPECT_EQ(0, recorder().saves.load());
}

// The user name passed to the call decides, not the instance's own. B's instance fails with "B"
// and succeeds with "A" on the same message.
TEST_F(AdminTest, DeleteEndsOnlyTheCallersMessage)
{
    queue(out, 1, "A");
    FakeInstance b(out, 0, "B");
    EXPECT_EQ(ADMIN_NOTFOUND, connector_delete_message(b.cc, "1", "B", 0));
    EXPECT_TRUE(queued_on(out, "1"));
    // The failed attempt wrote no end to the route log; after the real delete the status there is
    // XLP_STATUS_DELETED.
    EXPECT_EQ(-1, route_log.status("1"));
    EXPECT_EQ(ADMIN_OK, connector_delete_message(b.cc, "1", "A", 0));
    EXPECT_FALSE(queued_on(out, "1"));
    EXPECT_EQ(XLP_STATUS_DELETED, route_log.status("1"));
}

TEST_F(AdminTest, RescheduleMovesTheHoldAndDeferredTime)
{
    FakeInstance a(out, 0, "A");
    connectorthread_t ct{};
    ct.cc = a.cc;
    // A fixed time makes the results exact: a delay of 60 gives 5000 + 60 = 5060, for the hold and
    // for the deferred time where there was one.
    ct.now = {5000, 0};
    struct Case {
        const char* label;
        int delay;
        time_t deltime;          // before
        time_t hold;             // after
        time_t deltime_after;    // 0: gone
    };
    const Case cases[] = {
        {"delay 0 sends at once and drops the deferred time", 0, 9000, 5000, 0},
        {"a positive delay moves the deferred time along", 60, 9000, 5060, 5060},
        {"without a deferred time only the hold moves", 30, 0, 5030, 0},
    };
    long long id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QE* qe = make_entry(id);
        qe_option_replace(qe, QE_KEY_USERNAME, "A");
        if (c.deltime != 0)
            qe_option_replacetime(qe, QE_KEY_DELTIME, c.deltime);
        ASSERT_EQ(0, connector_addqe(out, qe));
        // Takes the current id as text and moves the counter on for the next case.
        std::string ids = std::to_string(id++);
        EXPECT_EQ(ADMIN_OK, ct_reschedule_message(&ct, 0, ids.c_str(), c.delay, "out"));
        int status = 0;
        // Takes the entry off the queue to inspect it. From here on the test owns it, hence the
        // free at the end of the loop.
        QE* back = connector_queue_extractid(out, ids.c_str(), nullptr, 1, &status);
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(c.hold, qe_holduntil_secs(back));
        // A dropped deferred time must be absent from the entry, not stored as 0.
        if (c.deltime_after == 0) {
            EXPECT_EQ(nullptr, qe_option_get(back, QE_KEY_DELTIME));
        } else {
            EXPECT_EQ(c.deltime_after, qe_option_gettime(back, QE_KEY_DELTIME, 0));
        }
        qe_free2(back, 0);
    }
    EXPECT_EQ(ADMIN_NOTFOUND, ct_reschedule_message(&ct, 0, "1", 0, "nosuch"));
}

TEST_F(AdminTest, MoveTakesEachGivenIdOnce)
{
    queue(out, 1, "A");
    queue(out, 2, "A");
    FakeInstance admin(out, 0, "root");
    admin.permission = ADMIN_PERMISSION_ALL;
    // The list does not own its strings, because they are literals that must never be freed.
    pbuf_t* ids = pbuf_create(2, 2, PBUF_NOTOWNED);
    pbuf_append(ids, const_cast<char*>("1"));
    pbuf_append(ids, const_cast<char*>("99"));
    // Id 99 is not queued, so it is passed over without an error and only one move is counted.
    // Message 2 was not named and stays where it is.
    EXPECT_EQ(1, connector_movemessages(admin.cc, out, other, ids));
    pbuf_free(ids);
    EXPECT_TRUE(queued_on(other, "1"));
    EXPECT_TRUE(queued_on(out, "2"));
}

TEST_F(AdminTest, MoveAllTakesOnlyWhatTheUserMayActOn)
{
    queue(out, 1, "A");
    queue(out, 2, "B");
    FakeInstance a(out, 0, "A");
    // With no target and no ids, a user without permission moves nothing: both messages stay
    // queued and none becomes an orphan. With a target, the next call moves only the user's own
    // message.
    EXPECT_EQ(0, connector_movemessages(a.cc, out, nullptr, nullptr));
    EXPECT_EQ(2, connector_queuesize(out, 0, 0));
    EXPECT_EQ(0, orphans_size());
    EXPECT_EQ(1, connector_movemessages(a.cc, out, other, nullptr));
    EXPECT_TRUE(queued_on(other, "1"));
    EXPECT_TRUE(queued_on(out, "2"));
}

/* Messages an operator moves count in the total of all queues on their
 * way, so MAXTOTALQUEUESIZE still holds while a large queue moves. Each
 * insertion on the target sees the total. */
TEST_F(AdminTest, MovedMessagesCountInTheTotalOnTheirWay)
{
    constexpr int kQueued = 3;
    for (long long id = 1; id <= kQueued; id++)
        queue(out, id, "A");
    FakeInstance admin(out, 0, "root");
    admin.permission = ADMIN_PERMISSION_ALL;
    std::vector<int> seen;
    {
        // The watch starts after the messages are queued, so it sees only the insertions made by
        // the move. Its totals are copied out before the block ends.
        zektest::TotalsAtInsertion watch;
        EXPECT_EQ(kQueued, connector_movemessages(admin.cc, out, other, nullptr));
        seen = watch.totals();
    }
    // Three insertions must each see a total of 3. A message left out of the count between the two
    // queues would show up as a lower number.
    EXPECT_EQ(std::vector<int>(kQueued, kQueued), seen);
    EXPECT_EQ(kQueued, connectors_totalqueuesize(0)) << "placed, each counts once";
}

}  // namespace
