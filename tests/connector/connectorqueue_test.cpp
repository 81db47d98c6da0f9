#include "connector/connectorqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/dns.h"
#include "base/profiling.h"
#include "base/util.h"
#include "connector/connectorinstall.h"
#include "connector/connectorrefresh.h"
#include "connector/connectorsend.h"
#include "connector/orphans.h"
#include "connector/roadhooks.h"
#include "connector/queuetest.h"
#include "daemon/zekd.h"
#include "store/qedb.h"
#include "store/seqno.h"
#include "support/idcounter.h"
#include "support/logsink.h"
#include "support/routelogstore.h"
#include "support/testsupport.h"

namespace {

using zektest::FakeInstance;
using zektest::make_entry;
using zektest::recorder;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

struct timeval at(long sec, long usec = 0) { return {sec, usec}; }

class QueueTest : public zektest::QueueFixture {
protected:
    /* Selects for cc at a fixed time well after every test entry. */
    QE* take(connectorchild_t* cc, struct timeval now = at(5000))
    {
        struct timeval next = {now.tv_sec + 1, now.tv_usec};
        return connector_getqeorwait(cc, 0, nullptr, &now, nullptr, &next);
    }
    std::string take_id(connectorchild_t* cc)
    {
        QE* qe = take(cc);
        std::string id = qe != nullptr ? qe_id_s(qe) : "";
        qe_free2(qe, 0);
        return id;
    }
    void queue(connector_t* c, QE* qe) { ASSERT_EQ(0, connector_add_to_user(c, qe, 0, 1)); }

    /* The route log the road writes an entry's end to. */
    zektest::RouteLogStore route_log;
};

struct OrderCase {
    const char* label;
    struct Entry {
        long long id;
        int priority;
        long holduntil;
        long long retry_offset;
    } entries[3];
    const char* expected; /* ids in selection order */
};

const OrderCase kOrder[] = {
    {"lower priority first though queued later", {{1, 3, 0, 0}, {2, 1, 0, 0}, {3, 3, 0, 0}}, "2,1,3"},
    {"never held before held in the past", {{1, 3, 100, 0}, {2, 3, 0, 0}, {3, 3, 50, 0}}, "2,3,1"},
    {"smaller retry offset first", {{1, 3, 0, 9}, {2, 3, 0, 4}, {3, 3, 0, 0}}, "3,2,1"},
    {"smaller id among equals", {{3, 3, 0, 0}, {1, 3, 0, 0}, {2, 3, 0, 0}}, "1,2,3"},
};

TEST_F(QueueTest, SelectionFollowsQueueOrder)
{
    FakeInstance cc(out, 0);
    for (const auto& c : kOrder) {
        SCOPED_TRACE(c.label);
        for (const auto& e : c.entries) {
            QE* qe = make_entry(e.id, e.priority);
            qe_set_holduntil(qe, e.holduntil, 0);
            qe->retry_offset = e.retry_offset;
            queue(out, qe);
        }
        std::string got;
        for (int i = 0; i < 3; i++)
            got += (i ? "," : "") + take_id(cc.cc);
        EXPECT_EQ(c.expected, got);
    }
}

/* The queue time is logged while profiling is on; an entry queued while
 * it is off keeps no start for it and makes no side record for one. */
TEST_F(QueueTest, QueueTimeIsKeptOnlyWhileProfiling)
{
    zektest::LogSink sink;
    FakeInstance cc(out, 0);
    profiling_threshold = 0;
    for (int on : {0, 1}) {
        SCOPED_TRACE(on);
        ZEK_RELAXED_STORE(profiling_enabled, on);
        QE* qe = make_entry(41 + on, 3);
        queue(out, qe);
        EXPECT_EQ(qe_extra_of(qe) != nullptr, on == 1);
        EXPECT_EQ(take_id(cc.cc), std::to_string(41 + on));
    }
    ZEK_RELAXED_STORE(profiling_enabled, 0);
    profiling_threshold = -1;
    EXPECT_EQ(sink.count("queue time for message 41 ", "profiling"), 0);
    EXPECT_EQ(sink.count("queue time for message 42 ", "profiling"), 1) << sink.text("profiling");
}

TEST_F(QueueTest, UserQueuesKeepEachUsersEntries)
{
    FakeInstance a(in, 0, "A");
    FakeInstance b(in, 1, "B");
    queue(in, make_entry(1, 3, "B"));
    EXPECT_EQ("", take_id(a.cc)) << "A never gets B's entry";
    EXPECT_EQ("1", take_id(b.cc));
    queue(in, make_entry(2));
    EXPECT_EQ("2", take_id(a.cc)) << "the shared queue serves anyone";
    EXPECT_EQ(0, connector_queuesize(in, 0, 0));
}

TEST_F(QueueTest, BoundEntryGoesOnlyToItsInstance)
{
    FakeInstance i0(out, 0);
    FakeInstance i2(out, 2);
    QE* qe = make_entry(1);
    qe_option_replaceint(qe, QE_KEY_INSTANCE, 2);
    queue(out, qe);
    EXPECT_EQ(1, i2.wakes());
    EXPECT_EQ(0, i0.wakes()) << "only the bound instance is woken";
    EXPECT_EQ("", take_id(i0.cc));
    EXPECT_EQ("1", take_id(i2.cc));
}

struct WakeCase {
    const char* label;
    bool incoming;           // the incoming connector, else the outgoing one
    const char* user;        // the entries' user ("" none)
    int entries;             // queued one after the other
    bool receive_only[3];    // bound TX (incoming) or RX (outgoing)
    bool window_full[3];
    int wakes[3];            // of the sessions of A (0), B (1) and A again (2)
};

/* An entry wakes one instance that can send it now, in turn: on an
 * incoming connector only a session of the entry's user reads a user's
 * list; a session that cannot send (bound to receive only, or with its
 * window full) is passed over, so the entry does not wait for it. */
const WakeCase kWakes[] = {
    {"entries for A wake A's sessions in turn", true, "A", 2, {}, {}, {1, 0, 1}},
    {"an entry for B wakes the session of B", true, "B", 1, {}, {}, {0, 1, 0}},
    {"entries of nobody's wake one session each in turn", true, "", 3, {}, {}, {1, 1, 1}},
    {"an entry for a user without session wakes none", true, "C", 1, {}, {}, {0, 0, 0}},
    {"outgoing entries wake one instance each in turn", false, "A", 3, {}, {}, {1, 1, 1}},
    {"a session of A bound to receive only is passed over", true, "A", 2, {true, false, false}, {}, {0, 0, 2}},
    {"a session of A with a full window is passed over", true, "A", 2, {}, {false, false, true}, {2, 0, 0}},
    {"outgoing instances that cannot send are passed over", false, "", 3, {true, false, false},
     {false, false, true}, {0, 3, 0}},
    {"no instance can send: none is woken", false, "", 2, {}, {true, true, true}, {0, 0, 0}},
};

TEST_F(QueueTest, WakesOneSessionThatCanSendTheEntry)
{
    long long id = 1;
    int dummy = 0;
    for (const WakeCase& c : kWakes) {
        SCOPED_TRACE(c.label);
        connector_t* target = c.incoming ? in : out;
        target->opsmaxpending = 2; /* the window its settings give it */
        FakeInstance a(target, 0, "A");
        FakeInstance b(target, 1, "B");
        FakeInstance a2(target, 2, "A");
        FakeInstance* all[3] = {&a, &b, &a2};
        for (int i = 0; i < 3; i++) {
            if (c.receive_only[i])
                cc_setbindtype(all[i]->cc, c.incoming ? BINDTYPE_TX : BINDTYPE_RX);
            for (int n = 0; c.window_full[i] && n < target->opsmaxpending; n++) {
                mutex_guard guard(all[i]->cc->pending_messages_lock);
                pbuf_append(all[i]->cc->pending_messages, &dummy);
            }
        }
        for (int n = 0; n < c.entries; n++)
            queue(target, c.user[0] != '\0' ? make_entry(id++, 3, c.user) : make_entry(id++));
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(c.wakes[i], all[i]->wakes()) << "instance " << i;
            mutex_guard guard(all[i]->cc->pending_messages_lock);
            pbuf_remove2(all[i]->cc->pending_messages, &dummy, PBUF_NOTOWNED);
        }
        zektest::drop_queues(target);
    }
}

/* A thread that defers its wake-ups (a reader in a pass of requests)
 * wakes nobody while it queues, then one instance per queue it filled:
 * however many entries went to A's list, or to the shared lists of the
 * incoming and the outgoing connector. Ending the deferral flushes too. */
TEST_F(QueueTest, DeferredWakesComeOncePerQueueAtTheFlush)
{
    in->opsmaxpending = 8;
    out->opsmaxpending = 8;
    FakeInstance a(in, 0, "A");
    FakeInstance b(in, 1, "B");
    FakeInstance o0(out, 0);
    FakeInstance o1(out, 1);
    connector_defer_wakes(1);
    for (long long id = 1; id <= 3; id++)
        queue(in, make_entry(id, 3, "A"));
    for (long long id = 4; id <= 6; id++)
        queue(out, make_entry(id));
    EXPECT_EQ(0, a.wakes() + b.wakes() + o0.wakes() + o1.wakes()) << "nobody is woken before the flush";
    connector_flush_wakes();
    EXPECT_EQ(1, a.wakes());
    EXPECT_EQ(0, b.wakes()) << "B has no entry";
    EXPECT_EQ(1, o0.wakes() + o1.wakes()) << "one outgoing instance for the three entries";
    connector_flush_wakes();
    EXPECT_EQ(1, a.wakes()) << "a flush wakes for what was queued since the last one only";
    queue(in, make_entry(7, 3, "B"));
    EXPECT_EQ(0, b.wakes());
    connector_defer_wakes(0);
    EXPECT_EQ(1, b.wakes()) << "ending the deferral flushes";
    queue(in, make_entry(8, 3, "B"));
    EXPECT_EQ(2, b.wakes()) << "without deferral each entry wakes at once";
    zektest::drop_queues(in);
    zektest::drop_queues(out);
}

/* A connector released while another thread holds it in its deferred
 * wake-ups (a reader in a pass of requests, a connector a reload took
 * away) leaves that thread's list: the thread's flush wakes the
 * connectors still there and never reads the one that went. */
TEST_F(QueueTest, AReleasedConnectorLeavesTheWakesOtherThreadsDeferred)
{
    out->opsmaxpending = 8;
    FakeInstance o0(out, 0);
    connector_t* gone = connector_create("gone");
    gone->type = CONNECTOR_TYPE_OUTGOING;
    std::promise<void> queued;
    std::promise<void> released;
    std::shared_future<void> release_done = released.get_future().share();
    std::atomic<int> rc{0};
    std::thread reader([&] {
        connector_defer_wakes(1);
        rc += connector_add_to_user(gone, make_entry(1), 0, 1);
        rc += connector_add_to_user(out, make_entry(2), 0, 1);
        queued.set_value();
        release_done.wait();
        connector_flush_wakes();
        connector_defer_wakes(0);
    });
    queued.get_future().wait();
    EXPECT_EQ(0, rc.load());
    zektest::drop_queues(gone);
    connector_free(gone);
    released.set_value();
    reader.join();
    EXPECT_EQ(1, o0.wakes()) << "the connector still there is woken";
    zektest::drop_queues(out);
}

/* A session that logs in again as another user is woken for that user's
 * entries only; one that lost its user is woken for nobody's. */
TEST_F(QueueTest, WakesFollowTheSessionsCurrentUser)
{
    in->opsmaxpending = 2; /* the window its settings give it */
    FakeInstance session(in, 0, "A");
    connector_set_username(session.cc, "B");
    queue(in, make_entry(1, 3, "A"));
    EXPECT_EQ(0, session.wakes());
    queue(in, make_entry(2, 3, "B"));
    EXPECT_EQ(1, session.wakes());
    connector_set_username(session.cc, nullptr);
    queue(in, make_entry(3, 3, "B"));
    EXPECT_EQ(1, session.wakes());
    zektest::drop_queues(in);
}

TEST_F(QueueTest, ReceiveOnlyUserGetsOneEntryPerOneFlag)
{
    FakeInstance rx(in, 0, "A");
    rx.set_rxonly();
    queue(in, make_entry(1, 3, "A"));
    queue(in, make_entry(2, 3, "A"));
    EXPECT_EQ("", take_id(rx.cc));
    cc_setflags(rx.cc, CC_FLAG_ONE);
    EXPECT_EQ("1", take_id(rx.cc));
    EXPECT_EQ(0, cc_getflags(rx.cc) & CC_FLAG_ONE) << "ONE is cleared after one entry";
    EXPECT_EQ("", take_id(rx.cc));
}

struct IpCase {
    const char* label;
    const char* my_ip;
    std::vector<std::string> other_ips; /* sessions of the same user */
    bool gets;
};

const IpCase kIp[] = {
    {"same address", "10.0.0.1", {"10.0.0.2"}, true},
    {"the entry's address has its own session", "10.0.0.2", {"10.0.0.1"}, false},
    {"no session from the entry's address", "10.0.0.2", {}, true},
};

TEST_F(QueueTest, ReportsFollowTheRemoteAddressOfTheirSession)
{
    for (const auto& c : kIp) {
        SCOPED_TRACE(c.label);
        FakeInstance cc(in, 0, "A", c.my_ip);
        cc_add_session(cc.cc);
        std::vector<std::unique_ptr<FakeInstance>> others;
        for (const auto& ip : c.other_ips) {
            others.push_back(std::make_unique<FakeInstance>(in, 1 + static_cast<int>(others.size()), "A", ip.c_str()));
            cc_add_session(others.back()->cc);
        }
        QE* qe = make_entry(1, 3, "A");
        qe_option_replace(qe, 218, "10.0.0.1");
        queue(in, qe);
        EXPECT_EQ(c.gets ? "1" : "", take_id(cc.cc));
        zektest::drop_queues(in);
    }
}

/* A sender with room in its window that waits for entries alone has
 * nothing to do with an answer to one of its requests: answers do not
 * wake it, the next entry does. Each return of the waiting thread is a
 * wake-up or the end of its wait (a second at most), so without the
 * waiting mark the thousand answers would bring it back again and again. */
TEST_F(QueueTest, AnAnswerDoesNotWakeASenderThatWaitsForEntriesAlone)
{
    out->opsmaxpending = 8;
    FakeInstance sender(out, 0);
    std::atomic<int> returns{0};
    std::atomic<QE*> got{nullptr};
    std::thread waiting([&] {
        while (got.load() == nullptr) {
            struct timeval now;
            gettimeofday(&now, nullptr);
            struct timeval next = {now.tv_sec + 10, now.tv_usec};
            QE* qe = connector_getqeorwait(sender.cc, QE_MATCH_WAIT | QE_MATCH_ENTRIES_ONLY, nullptr, &now, nullptr,
                                           &next);
            returns++;
            if (qe != nullptr)
                got = qe;
        }
    });
    ASSERT_TRUE(zektest::poll_until([&] { return ZEK_ACQUIRE_LOAD(sender.cc->waits_for_entries) != 0; },
                                    std::chrono::seconds(30)));
    auto start = std::chrono::steady_clock::now();
    int before = returns.load();
    for (int i = 0; i < 1000; i++) {
        cc_wakeup(sender.cc, CSM_EVENT_GOT_MSG_RESPONSE);
        std::this_thread::yield();
    }
    int after_answers = returns.load();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    queue(out, make_entry(1));
    bool taken = zektest::poll_until([&] { return got.load() != nullptr; }, std::chrono::seconds(30));
    if (!taken)
        got = reinterpret_cast<QE*>(1); /* ends the thread's loop */
    waiting.join();
    ASSERT_TRUE(taken);
    EXPECT_LE(after_answers - before, 1 + static_cast<int>(seconds)) << "only the end of a wait may bring it back";
    EXPECT_EQ(0, ZEK_ACQUIRE_LOAD(sender.cc->waits_for_entries)) << "the mark ends with the wait";
    EXPECT_EQ(1000, cc_events_posted(sender.cc, CSM_EVENT_GOT_MSG_RESPONSE)) << "the answers are still counted";
    qe_free2(got.load(), 0);
}

/* The id counter's rounds held open by the test: the thread that stores
 * a window stops in the hook until the test lets it go. */
struct HeldRound {
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false;
    int in_round = 0;
};
HeldRound held_round;

void hold_round()
{
    std::unique_lock<std::mutex> guard(held_round.lock);
    held_round.in_round++;
    held_round.changed.notify_all();
    held_round.changed.wait(guard, [] { return !held_round.holding; });
    held_round.in_round--;
}

/* A receipt worker answers the centre without waiting for the ids of the
 * report entries it queued. Whoever takes such an entry to send it (and
 * may quote its id) gets it only once the counter on disk covers the id;
 * holding the instance's lock it owes the id instead, for the writer of
 * its bytes. An ordinary entry is taken at once: the thread that drew its
 * id waits for it. */
TEST_F(QueueTest, AReportEntryIsTakenOnceItsIdIsOnDisk)
{
    zektest::IdCounter counter;
    ASSERT_TRUE(counter.started());
    FakeInstance cc(out, 0);
    auto entry = [this](int64_t id, int type) {
        QE* qe = make_entry(id);
        qe->id_private = id;
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, type);
        queue(out, qe);
    };

    const int64_t message = zektest::IdCounter::uncovered_id();
    entry(message, XLP_MSGTYPE_NORMAL);
    std::thread([&] {
        QE* qe = take(cc.cc);
        ASSERT_NE(qe, nullptr);
        EXPECT_EQ(qe_id_i(qe), message);
        qe_free2(qe, 0);
    }).join();
    EXPECT_EQ(seqno_covered(message), 0) << "an ordinary entry is taken without a wait";

    for (int type : {XLP_MSGTYPE_DLR, XLP_MSGTYPE_TUNNEL_DLR}) {
        SCOPED_TRACE(type);
        const int64_t report = zektest::IdCounter::uncovered_id();
        entry(report, type);
        {
            std::lock_guard<std::mutex> guard(held_round.lock);
            held_round.holding = true;
        }
        seqno_set_round_hook(hold_round);
        std::atomic<bool> returned{false};
        int covered_at_return = -1;
        std::thread taker([&] {
            QE* qe = take(cc.cc);
            covered_at_return = qe != nullptr ? seqno_covered(qe_id_i(qe)) : -1;
            returned = true;
            qe_free2(qe, 0);
        });
        const bool in_round = zektest::poll_until([] {
            std::lock_guard<std::mutex> guard(held_round.lock);
            return held_round.in_round > 0;
        });
        EXPECT_TRUE(in_round) << "the taker stores the window of the report's id";
        EXPECT_FALSE(returned) << "the entry is not given out while its window is being stored";
        {
            std::lock_guard<std::mutex> guard(held_round.lock);
            held_round.holding = false;
            held_round.changed.notify_all();
        }
        taker.join();
        seqno_set_round_hook(nullptr);
        EXPECT_EQ(covered_at_return, 1) << "the report entry came with its id on disk";
    }

    const int64_t locked = zektest::IdCounter::uncovered_id();
    entry(locked, XLP_MSGTYPE_DLR);
    std::thread([&] {
        struct timeval now = at(5000);
        struct timeval next = at(5001);
        zekcond_lock(cc.cc->cond);
        QE* qe = connector_getqeorwait(cc.cc, QE_MATCH_LOCKED, nullptr, &now, nullptr, &next);
        zekcond_unlock(cc.cc->cond);
        ASSERT_NE(qe, nullptr);
        EXPECT_EQ(seqno_covered(locked), 0) << "no wait under the instance's lock";
        EXPECT_EQ(seqno_owed(), locked) << "the id goes with the thread's bytes to their writer";
        seqno_await_deferred();
        EXPECT_EQ(seqno_covered(locked), 1);
        qe_free2(qe, 0);
    }).join();
}

TEST_F(QueueTest, HeldEntryShortensTheWait)
{
    FakeInstance cc(out, 0);
    struct timeval now = at(5000, 200000);
    QE* qe = make_entry(1);
    qe_set_holduntil(qe, 5000, 500000);
    queue(out, qe);
    struct timeval next = at(5001, 200000);
    EXPECT_EQ(nullptr, connector_getqeorwait(cc.cc, 0, nullptr, &now, nullptr, &next));
    EXPECT_EQ(5000, next.tv_sec);
    EXPECT_EQ(500000, next.tv_usec);
    EXPECT_EQ(301, connector_waittime(&now, &next)) << "woken after about 300 ms, not 1000";
    struct timeval later = at(5000, 500001);
    next = at(5001, 500001);
    QE* got = connector_getqeorwait(cc.cc, 0, nullptr, &later, nullptr, &next);
    ASSERT_NE(nullptr, got);
    qe_free2(got, 0);
    struct timeval far = at(5010);
    EXPECT_EQ(1000, connector_waittime(&now, &far));
}

TEST_F(QueueTest, DeferredEntryWaitsOnUseDeltimeConnector)
{
    FakeInstance cc(out, 0);
    out->flags |= CONNECTOR_FLAGBIT_USEDELTIME;
    QE* qe = make_entry(1);
    qe_option_replacetime(qe, QE_KEY_DELTIME, 6000);
    queue(out, qe);
    EXPECT_EQ("", take_id(cc.cc));
    QE* got = take(cc.cc, at(6000));
    ASSERT_NE(nullptr, got);
    qe_free2(got, 0);
}

TEST_F(QueueTest, ThreadViewSelectsWithItsOwnTimeAndFlags)
{
    FakeInstance cc(out, 0);
    connectorthread_t* ct = connectorthread_create(cc.cc);
    QE* qe = make_entry(1);
    qe_set_holduntil(qe, 5000, 500000);
    queue(out, qe);
    ct->now = at(5000, 200000);
    ct->next = at(5001, 200000);
    EXPECT_EQ(nullptr, ct_getqeorwait(ct, 0, nullptr));
    EXPECT_EQ(5000, ct->next.tv_sec) << "the view's next is lowered to the hold time";
    EXPECT_EQ(500000, ct->next.tv_usec);
    ct->now = at(5001);
    ct->next = at(5002);
    ct->connector_flags[0] |= CONNECTOR_FLAGBIT_HOLD;
    EXPECT_EQ(nullptr, ct_getqeorwait(ct, 0, nullptr)) << "the view's HOLD counts, not a fresh read";
    ct->connector_flags[0] &= ~CONNECTOR_FLAGBIT_HOLD;
    QE* got = ct_getqeorwait(ct, 0, nullptr);
    ASSERT_NE(nullptr, got);
    EXPECT_STREQ("1", qe_id_s(got));
    qe_free2(got, 0);
    connectorthread_free(ct);
}

TEST_F(QueueTest, FindTakesOnlyMatchingEntries)
{
    QE* without = make_entry(1);
    qe_option_replace(without, QE_KEY_SOURCEADDR, "111");
    queue(out, without);
    qe_match_t m = {};
    m.flags = QE_MATCH_NEEDIDIN;
    m.id = "x1";
    m.source = "111";
    connector_find_qe(&m);
    EXPECT_EQ(nullptr, m.qe) << "an entry without MESSAGEIDIN does not match";
    QE* with = make_entry(2);
    qe_option_replace(with, 163, "x1");
    qe_option_replace(with, QE_KEY_SOURCEADDR, "111");
    queue(out, with);
    connector_find_qe(&m);
    ASSERT_NE(nullptr, m.qe);
    EXPECT_STREQ("2", qe_id_s(m.qe));
    EXPECT_EQ(out, m.target);
    qe_free2(m.qe, 0);
}

TEST_F(QueueTest, ExtractionByIdRespectsTheOwner)
{
    QE* qe = make_entry(7);
    qe_option_replace(qe, QE_KEY_USERNAME, "A");
    queue(out, qe);
    int status = 0;
    EXPECT_EQ(nullptr, connector_queue_extractid(out, "7", "B", 0, &status));
    EXPECT_EQ(10, status);
    EXPECT_EQ(1, connector_queuesize(out, 0, 0)) << "the entry stays queued";
    connector_t* where = nullptr;
    status = 0;
    EXPECT_EQ(nullptr, connector_queue_extractid_anywhere("7", "A", 0, &status, &where, "nosuch"));
    EXPECT_EQ(5, status);
    QE* got = connector_queue_extractid_anywhere("7", "A", 0, &status, &where, nullptr);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(out, where);
    qe_free2(got, 0);
}

TEST_F(QueueTest, DeleteMessagesFinishesTheUsersEntries)
{
    for (long long id : {1, 2, 3}) {
        QE* qe = make_entry(id);
        qe_option_replace(qe, QE_KEY_USERNAME, id == 2 ? "B" : "A");
        queue(out, qe);
    }
    EXPECT_EQ(-1, connector_deletemessages(nullptr, "A", 0));
    EXPECT_EQ(0, connector_deletemessages(out, "A", 0));
    EXPECT_EQ(XLP_STATUS_DELETED, route_log.status("1"));
    EXPECT_EQ(-1, route_log.status("2"));
    EXPECT_EQ(XLP_STATUS_DELETED, route_log.status("3"));
    EXPECT_EQ(1, connector_queuesize(out, 0, 0));
}

TEST_F(QueueTest, InsertSelectAndExtractAtOnce)
{
    constexpr int kInserters = 4;
    constexpr int kEach = 500;
    FakeInstance i0(out, 0);
    FakeInstance i1(out, 1);
    std::atomic<int> taken{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kInserters; t++)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; i++)
                connector_addqe(out, make_entry(1 + t * kEach + i));
        });
    auto selector = [&](connectorchild_t* cc) {
        while (!done || connector_queuesize(out, 0, 0) > 0) {
            struct timeval now = at(5000);
            struct timeval next = at(5001);
            QE* qe = connector_getqeorwait(cc, 0, nullptr, &now, nullptr, &next);
            if (qe != nullptr) {
                taken++;
                qe_free2(qe, 0);
            }
        }
    };
    std::thread s0(selector, i0.cc);
    std::thread s1(selector, i1.cc);
    std::thread extractor([&] {
        while (!done) {
            int status = 0;
            QE* qe = connector_queue_extractid(out, nullptr, nullptr, 1, &status);
            if (qe != nullptr) {
                taken++;
                qe_free2(qe, 0);
            }
        }
    });
    for (auto& t : threads)
        t.join();
    done = true;
    s0.join();
    s1.join();
    extractor.join();
    EXPECT_EQ(kInserters * kEach, taken.load());
    EXPECT_EQ(0, connector_queuesize(out, 0, 0));
}

// A store that keeps the queues itself (the service back end) is asked for
// its counts by the recount of the main loop, never on the message path.
TEST_F(QueueTest, StoreCountsAreAskedOnlyByTheRecount)
{
    static std::atomic<int> asked{0};
    asked = 0;
    qe_db_ops_t remote = *qe_db_backend;
    remote.queued_internally = 0;
    remote.queuesize = [](connector_t*) {
        asked++;
        return 7;
    };
    const qe_db_ops_t* saved = qe_db_backend;
    qe_db_backend = &remote;
    for (int i = 0; i < 100; i++)
        connector_queuesize(out, 5000 + i, 1);
    EXPECT_EQ(asked.load(), 0) << "the message path never asks the store";
    connector_queuesize_recount();
    EXPECT_EQ(asked.load(), 2) << "once for each connector";
    EXPECT_EQ(connector_queuesize(out, 0, 1), 7);
    EXPECT_EQ(connectors_totalqueuesize_cached(0), 7 + 7);
    qe_db_backend = saved;
}

/* Entries waiting for a connector's routing worker are held in memory
 * like queued ones, count towards MAXTOTALQUEUESIZE and are walked with
 * the queues. */
TEST_F(QueueTest, TheRoutingWorkersListCountsInTheTotal)
{
    queue(out, zektest::make_entry(1));
    in->unrouted = list_create2(LISTTYPE_LL, nullptr, PBUF_NOTOWNED, "test");
    list_insert(in->unrouted, zektest::make_entry(2));
    list_insert(in->unrouted, zektest::make_entry(3));
    EXPECT_EQ(connectors_totalqueuesize(0), 3);
    connector_queuesize_recount();
    EXPECT_EQ(connectors_totalqueuesize_cached(0), 3);
    /* A store written anew from the queues keeps them too. */
    int entries = 0;
    connector_foreach_queue([](connector_t*, list_t* list, void* arg) { *static_cast<int*>(arg) += list_size(list); },
                            &entries);
    EXPECT_EQ(entries, 3);
    for (QE* qe; (qe = static_cast<QE*>(list_extractfirst(in->unrouted))) != nullptr;)
        qe_free2(qe, 0);
    list_destroy(in->unrouted);
    in->unrouted = nullptr;
}

/* Orphans were accepted and wait like queued entries: they count in the
 * total that MAXTOTALQUEUESIZE bounds, so a gateway full of orphans
 * refuses new input instead of ending what it holds. */
TEST_F(QueueTest, OrphansCountInTheTotal)
{
    queue(out, zektest::make_entry(1));
    for (long long id : {2, 3, 4})
        orphan_add(zektest::make_entry(id), 0);
    EXPECT_EQ(connectors_totalqueuesize(0), 4);
    connector_queuesize_recount();
    EXPECT_EQ(connectors_totalqueuesize_cached(0), 4);
    orphans_flush(0);
}

/* A domain-mode instance takes what the road's choice hands it, with the
 * domain reserved for it; without that choice it takes nothing, since no
 * host was chosen for any entry, and its entries wait. */
TEST_F(QueueTest, DomainModeSelectionIsTheRoads)
{
    static domaininfo_t other = {};
    struct Choice {
        const char* label;
        QE* (*mail_entry)(connectorchild_t*, list_t*, qe_match_t*);
        const char* taken;
        domaininfo_t* domain;
        int waiting;
    };
    const Choice kChoices[] = {
        {"no choice: nothing is taken", nullptr, "", nullptr, 1},
        {"an entry of the current domain", [](connectorchild_t*, list_t* list, qe_match_t*) {
             return static_cast<QE*>(list_extractfirst(list));
         },
         "1", nullptr, 0},
        {"an entry for another domain with its session", [](connectorchild_t*, list_t* list, qe_match_t* match) {
             QE* qe = static_cast<QE*>(list_extractfirst(list));
             match->result.anotherdomain = qe;
             match->result.domaininfo = &other;
             return qe;
         },
         "1", &other, 0},
        {"nothing fits", [](connectorchild_t*, list_t*, qe_match_t*) -> QE* { return nullptr; }, "", nullptr, 1},
    };
    connector_road_queues_t road = {};
    zektest::KeepRoadQueues kept;
    zektest::use_road_queues(&road);
    FakeInstance cc(out, 0);
    connector_setflags(out, 0, CONNECTOR_FLAGBIT_MX);
    for (const auto& c : kChoices) {
        SCOPED_TRACE(c.label);
        road.mail_entry = c.mail_entry;
        queue(out, make_entry(1));
        struct timeval now = at(5000);
        struct timeval next = at(5001);
        domaininfo_t* domain = nullptr;
        QE* qe = connector_getqeorwait(cc.cc, 0, &domain, &now, nullptr, &next);
        EXPECT_EQ(c.taken, std::string(qe != nullptr ? qe_id_s(qe) : ""));
        qe_free2(qe, 0);
        EXPECT_EQ(c.domain, domain);
        EXPECT_EQ(c.waiting, connector_queuesize(out, 0, 0));
        zektest::drop_queues(out);
    }
}

/* Without the road the start loads no queue file and the stop still
 * empties every queue and routing list, saving nothing: what is stored
 * stays stored as it was. */
TEST_F(QueueTest, WithoutTheRoadTheStartLoadsNothingAndTheStopSavesNothing)
{
    ASSERT_EQ(nullptr, connector_get_road_hooks()->queuefile);
    zektest::TempDir dir;
    dir.write("queues.dat", "1 9\n8 123\n");
    char* saved = zekdir;
    std::string path = dir.path();
    zekdir = path.data();
    layer_args_t args = {};
    EXPECT_EQ(0, connector_layer.start(LAYER_START_QUEUES, &args));
    zekdir = saved;
    EXPECT_EQ(0, access(dir.file("queues.dat").c_str(), F_OK)) << "the file stays";
    EXPECT_EQ(0, connector_queuesize(out, 0, 0));

    queue(out, make_entry(1));
    queue(in, make_entry(2));
    in->unrouted = list_create2(LISTTYPE_LL, nullptr, PBUF_NOTOWNED, __func__);
    list_insert(in->unrouted, make_entry(3));
    connector_stop_step(LAYER_STOP_QUEUES, 1);
    EXPECT_EQ(0, recorder().saves.load());
    EXPECT_EQ(0, connector_queuesize(out, 0, 0));
    EXPECT_EQ(0, connector_queuesize(in, 0, 0));
    EXPECT_EQ(0, list_size(in->unrouted));
    list_destroy(in->unrouted);
    in->unrouted = nullptr;
}

}  // namespace
