// The send window: transaction numbers, the window rule, queuing by
// threads that do not write, the adaptive window on the view's clock, the
// expiry of outstanding requests, and the counting used by gentle closes.
#include "connector/connectorwindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "connector/connectorsend.h"
#include "connector/queuetest.h"
#include "daemon/zekd.h"
#include "sendfixture.h"
#include "support/routelogstore.h"
#include "support/testsupport.h"

namespace {

using zektest::Entry;
using zektest::Wire;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

class WindowTest : public zektest::SendFixture {
protected:
    WindowTest()
    {
        zekd.persistfiles = 0;
    }
    ~WindowTest() override
    {
        zektest::drop_queues(c_);
        zekd.persistfiles = 1;
    }
    /* Whether the road logged an end for the entry: a status other than
     * the QUEUED of a retried entry's row. */
    bool ended(const std::string& id) const
    {
        int status = route_log.status(id);
        return status != -1 && status != XLP_STATUS_QUEUED;
    }
    zektest::RouteLogStore route_log;
    // The entries handed back to the connector's queue, taken out in
    // queue order.
    std::vector<QE*> requeued()
    {
        std::vector<QE*> out;
        int status = 0;
        while (QE* qe = connector_queue_extractid(c_, nullptr, nullptr, 1, &status))
            out.push_back(qe);
        return out;
    }
    // The same, each freed after its id was read.
    std::vector<std::string> requeued_ids()
    {
        std::vector<std::string> ids;
        for (QE* qe : requeued()) {
            ids.emplace_back(qe_id_s(qe));
            qe_free2(qe, 0);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // An outstanding request of pdu created at the view's clock.
    void outstanding(int trn, qepdu_t* pdu, int flags = OP_FLAG_MESSAGE | OP_FLAG_REQUEST)
    {
        oppending_t* op = request(trn, pdu, flags);
        cc_save_opsent(cc_, op, ct_->now.tv_sec);
        oppending_free(op);
    }
    void set_now(time_t secs, int msecs)
    {
        ct_->now.tv_sec = secs;
        ct_->now.tv_usec = msecs * 1000;
    }
};

TEST_F(WindowTest, TransactionNumbers)
{
    const int in = CONNECTOR_TYPE_INCOMING, out = CONNECTOR_TYPE_OUTGOING;
    struct Row {
        const char* label;
        protocol_t protocol;
        subprotocol_t sub;
        int type;
        int start;
        std::vector<int> seen;
    } rows[] = {
        {"UCP counts by one", PROTOCOL_UCP, SUBPROTOCOL_DEFAULT, out, 98, {98, 99, 100}},
        {"CIMD2 counts by two and wraps", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, in, 252, {252, 254, 0, 2}},
        {"CIMD2 as the application numbers odd", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, out, 253, {253, 255, 1, 3}},
        {"CIMD2 as the centre numbers even from FIRST_TRN 1", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, in, 1, {2, 4}},
        {"CIMD2 as the application numbers odd from FIRST_TRN 0", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, out, 0,
         {1, 3}},
        {"CIMD2 as the centre after 255", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, in, 255, {0, 2}},
        {"CIMD2 keeps to three digits", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, out, 1001, {233, 235}},
        {"SMSCI counts by two without wrapping", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, in, 254, {254, 256, 258}},
        {"SMSCI as the application numbers odd", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, out, 254, {255, 257}},
        {"SMSCI starts again at FIRST_TRN before the int overflows", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, out,
         INT32_MAX - 2, {INT32_MAX - 2, INT32_MAX, 1, 3}},
        {"SMSCI as the centre starts again on its parity", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, in, INT32_MAX,
         {0, 2}},
        {"SMPP restarts at one", PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, out, INT32_MAX, {INT32_MAX, 1, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        c_->protocol = row.protocol;
        c_->subprotocol = row.sub;
        c_->type = row.type;
        c_->first_trn = 1;
        cc_->trn = row.start;
        for (int expected : row.seen)
            EXPECT_EQ(cc_trninc(cc_), expected);
    }
    EXPECT_EQ(cc_trninc(nullptr), 0);
}

/* A new session on a CIMD2 message centre's side numbers its requests on
 * from the last request any session of such a side drew, whichever
 * instance it runs on: a client that keeps the number of the last
 * request it took across a reconnect never takes a new one for a repeat.
 * Every other side starts at FIRST_TRN. */
TEST_F(WindowTest, ACentresNewSessionNumbersOnFromTheLastRequest)
{
    c_->protocol = PROTOCOL_CIMD2;
    c_->subprotocol = SUBPROTOCOL_DEFAULT;
    c_->type = CONNECTOR_TYPE_INCOMING;
    c_->first_trn = 1;
    cc_->trn = 1;
    EXPECT_EQ(cc_trninc(cc_), 2);
    EXPECT_EQ(cc_trninc(cc_), 4);
    EXPECT_EQ(cc_session_trn(cc_), 6) << "the next session of the instance";
    zektest::Instance other(c_, 1);
    other->trn = cc_session_trn(other);
    EXPECT_EQ(cc_trninc(other), 6) << "a session of another instance";
    cc_->trn = 253;
    EXPECT_EQ(cc_trninc(cc_), 254);
    EXPECT_EQ(cc_session_trn(cc_), 0) << "wrapped";

    struct Row {
        const char* label;
        protocol_t protocol;
        subprotocol_t sub;
        int type;
    } rows[] = {
        {"CIMD2 as the application", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, CONNECTOR_TYPE_OUTGOING},
        {"SMSCI as the centre", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, CONNECTOR_TYPE_INCOMING},
        {"UCP", PROTOCOL_UCP, SUBPROTOCOL_DEFAULT, CONNECTOR_TYPE_INCOMING},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        c_->protocol = row.protocol;
        c_->subprotocol = row.sub;
        c_->type = row.type;
        EXPECT_EQ(cc_session_trn(cc_), 1);
    }
    EXPECT_EQ(cc_session_trn(nullptr), 0);
}

TEST_F(WindowTest, RequestsWaitWhileTheWindowIsFull)
{
    ct_->opsmaxoutstanding = 2;
    for (int trn = 1; trn <= 3; trn++)
        EXPECT_EQ(connector_send_pending(ct_, request(trn, nullptr), 1), 0);
    EXPECT_EQ(Wire::get().take(), (std::vector<std::string>{"PDU 1", "PDU 2"}));
    EXPECT_EQ(cc_opssent_count(cc_), 2);
    EXPECT_EQ(pending_requests(), 1);
    EXPECT_EQ(zektest::posted_events(cc_), std::vector<csm_event_t>{CSM_EVENT_WINDOW_IS_FULL});

    // A logout is never held back by the window.
    EXPECT_EQ(connector_send_pending(ct_, request(9, nullptr, OP_FLAG_REQUEST | OP_FLAG_LOGOUT), 1), 0);
    EXPECT_EQ(Wire::get().take(), std::vector<std::string>{"PDU 9"});

    // Room again, but a request already waits: the new one queues behind it.
    opsent_free(connector_queue_extractopsent(cc_, 1, 1));
    opsent_free(connector_queue_extractopsent(cc_, 9, 1));
    EXPECT_EQ(connector_send_pending(ct_, request(4, nullptr), 1), 0);
    EXPECT_TRUE(Wire::get().take().empty());
    EXPECT_EQ(pending_requests(), 2);

    // The worker writes what the window has room for, in order.
    int close = 0, activity = 0;
    mutex_lock(cc_->pending_messages_lock);
    int left = connector_send_pendings(ct_, cc_->pending_messages, &close, &activity, 0);
    mutex_unlock(cc_->pending_messages_lock);
    EXPECT_EQ(left, 1);
    EXPECT_EQ(activity, 1);
    EXPECT_EQ(Wire::get().take(), std::vector<std::string>{"PDU 3"});
}

TEST_F(WindowTest, ThreadsThatDoNotWriteQueue)
{
    ct_->flags = CT_FLAG_READER;
    EXPECT_EQ(ct_add_pending(ct_, request(1, nullptr)), 0);
    EXPECT_EQ(ct_add_pending(ct_, request(2, nullptr, OP_FLAG_ACTIVITY)), 0);
    EXPECT_TRUE(Wire::get().take().empty());
    EXPECT_EQ(pending_requests(), 1);
    EXPECT_EQ(zektest::posted_events(cc_), (std::vector<csm_event_t>{CSM_EVENT_DATA_TO_SEND, CSM_EVENT_DATA_TO_SEND}));

    // The writer sends the waiting replies before its own PDU.
    ct_->flags = CT_FLAG_WRITER;
    ct_->opsmaxoutstanding = 5;
    EXPECT_EQ(ct_add_pending(ct_, request(3, nullptr, OP_FLAG_ACTIVITY)), 0);
    EXPECT_EQ(Wire::get().take(), (std::vector<std::string>{"PDU 2", "PDU 3"}));
}

TEST_F(WindowTest, AdaptiveWindowFollowsTheRate)
{
    set_flags(1, CONNECTOR_FLAGBIT_WINDOWSIZE_AUTO);
    ASSERT_NE(cc_windowsize_init(cc_, WINDOWSIZE_AUTO), nullptr);
    // Responses per period of ten seconds: the window grows while the
    // rate grows and turns back once it falls.
    struct Period {
        int responses;
        int ws_after;
    } periods[] = {{100, 2}, {200, 3}, {300, 4}, {250, 3}, {400, 2}, {100, 3}, {100, 4}};
    time_t now = 5000;
    for (const Period& p : periods) {
        for (int i = 0; i < p.responses; i++) {
            set_now(now + (10 * i) / p.responses, 0);
            ct_update_windowsize(ct_);
        }
        now += 10;
        set_now(now, 1);
        ct_update_windowsize(ct_);
        now += 1;
        EXPECT_EQ(cc_->wsinfo->ws, p.ws_after) << "after " << p.responses;
    }
    EXPECT_EQ(cc_->wsinfo->wsmax, 4);
    EXPECT_EQ(sink_.count("new window size peak of 4"), 1);

    // The window never grows beyond 99.
    cc_->wsinfo->ws = 99;
    cc_->wsinfo->delta = 1;
    cc_->wsinfo->start = 0;
    cc_->wsinfo->mps[98] = 0;
    set_now(now, 0);
    ct_update_windowsize(ct_);
    set_now(now + 10, 0);
    ct_update_windowsize(ct_);
    EXPECT_EQ(cc_->wsinfo->ws, 99);

    // A fixed window keeps no record.
    set_flags(1, 0);
    EXPECT_EQ(cc_windowsize_init(cc_, 0), nullptr);
    ct_update_windowsize(ct_);
    EXPECT_EQ(cc_->wsinfo, nullptr);
}

TEST_F(WindowTest, ExpiryHandsEachEntryBackOnce)
{
    c_->opsentexpires = 30;
    QE* a = message("a", CHARCODE_GSM7);
    QE* b = message("b", CHARCODE_GSM7);
    QE* c = message("c", CHARCODE_GSM7);
    qe_option_replace(a, QE_KEY_ID, "1");
    qe_option_replace(b, QE_KEY_ID, "2");
    qe_option_replace(c, QE_KEY_ID, "3");
    set_now(1000, 0);
    outstanding(1, qepdu_create(a));
    outstanding(2, qepdu_create(a));
    outstanding(3, qepdu_create(b));
    outstanding(4, nullptr, OP_FLAG_REQUEST | OP_FLAG_LOGOUT);
    set_now(1020, 0);
    outstanding(5, qepdu_create(a)); // a's third part is younger ...
    outstanding(6, qepdu_create(c)); // ... and c is not due at all
    cc_add_pending(cc_, request(7, qepdu_create(a)), CSM_EVENT_DATA_TO_SEND);
    cc_add_pending(cc_, request(8, qepdu_create(c)), CSM_EVENT_DATA_TO_SEND);

    set_now(1031, 0);
    EXPECT_EQ(connector_ccops_expired(ct_), 4);
    EXPECT_EQ(requeued_ids(), (std::vector<std::string>{"1", "2"}));
    // Nothing of a stays behind to answer its next try; c keeps its own.
    EXPECT_EQ(cc_opssent_count(cc_), 1);
    EXPECT_EQ(pending_requests(), 1);
    opsent_t* left = connector_queue_extractopsent(cc_, 6, 0);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->qepdu->qe, c);
    opsent_free(left);

    // Once per second of the view's clock.
    outstanding(9, qepdu_create(c));
    set_now(1031 + 40, 0);
    ct_->last_expire_check = 1031 + 40;
    EXPECT_EQ(connector_ccops_expired(ct_), 0);
    set_now(1031 + 41, 0);
    EXPECT_EQ(connector_ccops_expired(ct_), 1);
    EXPECT_EQ(requeued_ids(), std::vector<std::string>{"3"});
    for (const char* id : {"1", "2", "3"})
        EXPECT_FALSE(ended(id)) << id;
}

/* A request the peer never answers is a failed try: its entry waits
 * RETRYTIME before it goes out again, and the try that reaches MAXTRIES
 * ends it as FAILED. */
TEST_F(WindowTest, AnUnansweredRequestIsAFailedTry)
{
    c_->opsentexpires = 30;
    c_->retrytime = 45;
    c_->qemaxtries = 3;
    struct Case {
        const char* label;
        int tries; /* before this one */
        bool requeued;
    } cases[] = {
        {"first try", 0, true},
        {"second try", 1, true},
        {"the try that reaches MAXTRIES", 2, false},
    };
    time_t now = 1000;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        const std::string id = std::to_string(70 + k.tries);
        QE* qe = message("unanswered", CHARCODE_GSM7);
        qe_option_replace(qe, QE_KEY_ID, id.c_str());
        qe->tries = k.tries;
        set_now(now, 0);
        outstanding(1, qepdu_create(qe));
        now += 31;
        set_now(now, 0);
        time_t before = time(nullptr);
        EXPECT_EQ(connector_ccops_expired(ct_), 1);
        std::vector<QE*> back = requeued();
        if (!k.requeued) {
            EXPECT_TRUE(back.empty());
            EXPECT_EQ(route_log.status(id), XLP_STATUS_FAILED);
            continue;
        }
        ASSERT_EQ(back.size(), 1u);
        EXPECT_FALSE(ended(id));
        EXPECT_EQ(back[0]->tries, k.tries + 1);
        EXPECT_GE(qe_holduntil_secs(back[0]), before + 45);
        EXPECT_LE(qe_holduntil_secs(back[0]), time(nullptr) + 46);
        qe_free2(back[0], 0);
    }
}

TEST_F(WindowTest, AnEndedInstanceFreesItsWindow)
{
    Entry qe(message("parts", CHARCODE_GSM7));
    connectorchild_t* other = connectorchild_create(c_, 1);
    oppending_t* sent = request(1, qepdu_create(qe));
    cc_save_opsent(other, sent, 1000);
    oppending_free(sent);
    cc_add_pending(other, request(2, qepdu_create(qe)), CSM_EVENT_DATA_TO_SEND);
    cc_add_pending(other, request(3, qepdu_create(qe), OP_FLAG_ACTIVITY), CSM_EVENT_DATA_TO_SEND);
    connectorchild_destroy(other);
    SUCCEED() << "the leak check of the sanitizer build has the last word";
}

/* Each walk sees the PDU of every operation it removes. */
int count_walked(qepdu_t*, void* arg)
{
    ++*static_cast<int*>(arg);
    return 1;
}

TEST_F(WindowTest, AFlushKeepsTheRepliesOwedToThePeerWhenAsked)
{
    auto replies = [this] {
        mutex_guard guard(cc_->pending_replies_lock);
        return pbuf_size(cc_->pending_replies);
    };
    cc_add_pending(cc_, request(1, nullptr), CSM_EVENT_DATA_TO_SEND);
    cc_add_pending(cc_, request(2, nullptr, OP_FLAG_ACTIVITY), CSM_EVENT_DATA_TO_SEND);
    int walked = 0;
    cc_pending_flush(cc_, 1, count_walked, &walked);
    EXPECT_EQ(walked, 1);
    EXPECT_EQ(pending_requests(), 0);
    EXPECT_EQ(replies(), 1) << "the reply is still to be written";

    walked = 0;
    cc_pending_flush(cc_, 0, count_walked, &walked);
    EXPECT_EQ(walked, 1);
    EXPECT_EQ(replies(), 0) << "a session's end drops it";
}

TEST_F(WindowTest, CountingForAGentleClose)
{
    outstanding(1, nullptr, OP_FLAG_REQUEST | OP_FLAG_LOGIN);
    outstanding(2, nullptr);
    outstanding(3, nullptr);
    outstanding(4, nullptr, OP_FLAG_REQUEST | OP_FLAG_LOGOUT);
    int count = 10;
    cc_count_outstanding(cc_, &count);
    EXPECT_EQ(count, 12);
    EXPECT_EQ(cc_opssent_count(cc_), 2) << "logins and logouts dropped";
    EXPECT_EQ(zektest::posted_events(cc_), std::vector<csm_event_t>{CSM_EVENT_GOT_UNBIND_RESPONSE});

    cc_setflags(cc_, CC_FLAG_WRITER_PAUSED);
    count = 0;
    cc_count_outstanding(cc_, &count);
    EXPECT_EQ(count, 0) << "a paused instance is not counted";
}

TEST_F(WindowTest, ExtractByIdentity)
{
    list_t* list = list_create2(LISTTYPE_LL, nullptr, PBUF_NOTOWNED, "test");
    Entry a(message("a", CHARCODE_GSM7)), b(message("b", CHARCODE_GSM7)), absent(message("x", CHARCODE_GSM7));
    list_insert(list, a);
    list_insert(list, b);
    EXPECT_EQ(connector_queue_extractqe(list, b), b.qe);
    EXPECT_EQ(connector_queue_extractqe(list, b), nullptr);
    EXPECT_EQ(connector_queue_extractqe(list, absent), nullptr);
    EXPECT_EQ(list_size(list), 1);
    list_extractfirst(list);
    list_destroy(list);
}

TEST_F(WindowTest, WindowRecordLocking)
{
    cc_windowsize_t* w = cc_windowsize_init(cc_, WINDOWSIZE_AUTO | WINDOWSIZE_KEEPLOCK);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->ws, 1);
    EXPECT_EQ(w->delta, 1);
    w->ws = 7;
    mutex_unlock(cc_->threadlock);
    ct_update2(ct_, CT_UPDATE_STATE);
    EXPECT_EQ(ct_->opsmaxoutstanding, 7) << "the view takes the adaptive size";
    EXPECT_EQ(cc_windowsize_init(cc_, WINDOWSIZE_AUTO)->ws, 1) << "reset";
}

}  // namespace
