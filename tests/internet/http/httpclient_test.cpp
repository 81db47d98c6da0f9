// The outgoing HTTP connector's own rules: the retry advice by reply
// status, the keyword batch queues (full batches, old queues under a
// moved clock, one connector's queues never serving another, an old
// queue behind a busy one not starved, the bound under a slow server),
// the reply fields stored in a message, and a request of the
// state-machine mode that could not be written.
#include "internet/http/httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "connector/connectorsend.h"
#include "road/roadsplit.h"
#include "road/roadretryscheme.h"
#include "model/xlpkeys.h"
#include "support/connectors.h"
#include "support/qeentry.h"
#include "support/testsupport.h"

namespace {

using zektest::Connector;
using zektest::Entry;
using zektest::Instance;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

TEST(HttpClient, RetryAdviceByStatus)
{
    const struct {
        int status;
        int per_request;
        int flags;
    } rows[] = {
        {13, 1, RETRY_FLAG_RETRY},
        {301, 1, RETRY_FLAG_RETRY},
        {500, 1, RETRY_FLAG_RETRY | RETRY_FLAG_CONNECTION},
        {503, 1, RETRY_FLAG_RETRY | RETRY_FLAG_CONNECTION},
        {404, 1, RETRY_FLAG_CONNECTION},
        {400, 1, RETRY_FLAG_CONNECTION},
        {0, 1, RETRY_FLAG_CONNECTION},
        {3, 1, 0},
        {8, 1, 0},
        {503, 3, RETRY_FLAG_CONNECTION},
        {301, 3, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + " per request " + std::to_string(row.per_request));
        Connector c{"out"};
        Instance cc{c, 0};
        c->messages_per_request = row.per_request;
        cc->retryflags = 0;
        http_update_retries(cc, RETRYINFO_LEVEL_MESSAGE, 0, row.status);
        EXPECT_EQ(cc->retryflags, row.flags);
        cc->retryflags = 0;
        http_update_retries(cc, RETRYINFO_LEVEL_CONNECTION, 0, row.status);
        EXPECT_EQ(cc->retryflags, 0);
    }
}

TEST(HttpClient, ReplyFieldsGoToTheMessage)
{
    Entry qe;
    qe_option_replace(qe, XLP_KEY_SCTS, "old");
    http_response_t* res = http_response_create();
    vbuf_append(&res->id, "ID77");
    vbuf_append(&res->mcc, "240");
    http_save_response_fields(qe, res);
    EXPECT_STREQ(qe_option_get(qe, XLP_KEY_SCTS), "ID77");
    EXPECT_STREQ(qe_option_get(qe, XLP_KEY_MCC), "240");
    EXPECT_EQ(qe_option_get(qe, XLP_KEY_MNC), nullptr);
    http_response_destroy(res);
    http_response_t* empty = http_response_create();
    http_save_response_fields(qe, empty);
    EXPECT_STREQ(qe_option_get(qe, XLP_KEY_SCTS), "ID77");
    http_response_destroy(empty);
}

/* In the state-machine mode a request that cannot be written (the
 * session is gone) goes back to the framework, which frees the PDU the
 * driver refused; nothing stays outstanding and the session ends. */
TEST(HttpClient, AnUnwrittenRequestLeavesItsPduToTheFramework)
{
    Connector c{"out"};
    c->protocol = PROTOCOL_HTTP;
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->url = xstrdup("/sms");
    c->urlhost = xstrdup("127.0.0.1");
    http_out_setup(c);
    Instance cc{c, 0};
    connectorthread_t* ct = connectorthread_create(cc);
    Entry qe;
    qe_option_replace(qe, XLP_KEY_DESTADDR, "4670000001");
    qe_option_replace(qe, XLP_KEY_MESSAGE, "hello");
    qepdu_t* pdu = qepdu_create(qe);
    EXPECT_EQ(http_send_qepdu(ct, pdu), -2);
    qepdu_free(pdu);
    auto* rec = static_cast<http_out_ct_t*>(ct->protoinfo);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->qe, nullptr);
    EXPECT_EQ(cc_events_posted(cc, CSM_EVENT_READ_FATAL), 1);
    EXPECT_EQ(cc_events_posted(cc, CSM_EVENT_WINDOW_IS_FULL), 0);
    connectorthread_free(ct);
    http_cleanup();
}

time_t fake_now = 1000;
time_t fake_clock() { return fake_now; }

/* Batching connectors with their process-wide queues, emptied after each
 * test. */
class KeywordQueues : public ::testing::Test {
protected:
    Connector a{"a"};
    Connector b{"b"};
    std::vector<message_t*> made;

    void SetUp() override
    {
        http_out_setup(a);
        http_out_setup(b);
        http_kq_clock = fake_clock;
        fake_now = 1000;
    }
    void TearDown() override
    {
        http_kq_clock = nullptr;
        http_cleanup();
    }
    /* A message of keyword kw; the queues own it from kq_add on. */
    message_t* message(const char* kw)
    {
        message_t* m = message_create();
        m->qe = qe_create_at2(1000, 0);
        if (kw != nullptr)
            qe_option_replace(m->qe, XLP_KEY_KEYWORD, kw);
        return m;
    }
    /* Takes n messages of the queue and releases them as a send would. */
    int send_from(keywordqueue_t* kq, int n)
    {
        pbuf_t* list = pbuf_create(4, 4, PBUF_NOTOWNED);
        kq_extractfirst(kq, list, n);
        int got = pbuf_size(list);
        for (int i = 0; i < got; i++) {
            auto* m = static_cast<message_t*>(pbuf_getat(list, i));
            qe_free2(m->qe, 0);
            message_free(m);
        }
        pbuf_free(list);
        kq_release(kq);
        return got;
    }
};

TEST_F(KeywordQueues, FiveMessagesGoAsThreeThenTwoOnceOld)
{
    int refused = 0;
    EXPECT_EQ(kq_add(a, message("A"), 3, fake_now, &refused), nullptr);
    EXPECT_EQ(kq_add(a, message("A"), 3, fake_now, &refused), nullptr);
    EXPECT_EQ(kq_extractold(a, 3, fake_now), nullptr);
    keywordqueue_t* full = kq_add(a, message("A"), 3, fake_now, &refused);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(refused, 0);
    /* Busy while it is sent: more messages wait behind it. */
    EXPECT_EQ(kq_add(a, message("A"), 3, fake_now, &refused), nullptr);
    EXPECT_EQ(kq_add(a, message("A"), 3, fake_now, &refused), nullptr);
    EXPECT_EQ(send_from(full, 3), 3);
    EXPECT_EQ(kq_count("a"), 2);
    fake_now += http_kq_maxage;
    EXPECT_EQ(kq_extractold(a, 3, fake_now), nullptr);
    fake_now += 1;
    keywordqueue_t* old = kq_extractold(a, 3, fake_now);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(send_from(old, 3), 2);
    EXPECT_EQ(kq_count("a"), 0);
}

TEST_F(KeywordQueues, ConnectorsKeepTheirOwnMessages)
{
    int refused = 0;
    EXPECT_EQ(kq_add(a, message("A"), 2, fake_now, &refused), nullptr);
    EXPECT_EQ(kq_add(b, message("A"), 2, fake_now, &refused), nullptr);
    EXPECT_EQ(kq_count("a"), 1);
    EXPECT_EQ(kq_count("b"), 1);
    fake_now += 10;
    keywordqueue_t* q = kq_extractold(b, 2, fake_now);
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q->connector, "b");
    EXPECT_EQ(send_from(q, 2), 1);
    EXPECT_EQ(kq_count("a"), 1);
    EXPECT_EQ(kq_count("b"), 0);
}

TEST_F(KeywordQueues, AnOldQueueBehindABusyOneIsNotStarved)
{
    int refused = 0;
    kq_add(a, message("A"), 5, fake_now, &refused);
    fake_now += 1;
    kq_add(a, message("B"), 5, fake_now, &refused);
    fake_now += 10;
    keywordqueue_t* first = kq_extractold(a, 5, fake_now);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->keyword, "A");
    keywordqueue_t* second = kq_extractold(a, 5, fake_now);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->keyword, "B");
    EXPECT_EQ(send_from(second, 5), 1);
    EXPECT_EQ(send_from(first, 5), 1);
}

TEST_F(KeywordQueues, ABusyQueueHoldsOneBatchBehindIt)
{
    int refused = 0;
    kq_add(a, message(nullptr), 2, fake_now, &refused);
    keywordqueue_t* busy = kq_add(a, message(nullptr), 2, fake_now, &refused);
    ASSERT_NE(busy, nullptr);
    pbuf_t* list = pbuf_create(4, 4, PBUF_NOTOWNED);
    kq_extractfirst(busy, list, 2);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(kq_add(a, message(nullptr), 2, fake_now, &refused), nullptr);
        EXPECT_EQ(refused, 0);
    }
    message_t* extra = message(nullptr);
    EXPECT_EQ(kq_add(a, extra, 2, fake_now, &refused), nullptr);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(kq_count("a"), 4);
    qe_free2(extra->qe, 0);
    message_free(extra);
    for (int i = 0; i < pbuf_size(list); i++) {
        auto* m = static_cast<message_t*>(pbuf_getat(list, i));
        qe_free2(m->qe, 0);
        message_free(m);
    }
    pbuf_free(list);
    kq_release(busy);
    /* A full queue is taken again at once, old or not. */
    keywordqueue_t* again = kq_extractold(a, 2, fake_now);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(send_from(again, 2), 2);
    again = kq_extractold(a, 2, fake_now);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(send_from(again, 2), 2);
}

/* Instances of two connectors add and send at once: every message is sent
 * exactly once, by an instance of its own connector. */
TEST_F(KeywordQueues, ConcurrentInstancesSendEveryMessageOnce)
{
    constexpr int kPerThread = 200;
    std::atomic<int> sent[2] = {0, 0};
    auto instance = [&](int which) {
        connector_t* c = which == 0 ? a.c : b.c;
        const char* name = which == 0 ? "a" : "b";
        const char* keywords[] = {"X", "Y", "Z"};
        for (int i = 0; i < kPerThread; i++) {
            int refused = 0;
            message_t* m = message(keywords[i % 3]);
            keywordqueue_t* full = kq_add(c, m, 4, fake_now, &refused);
            while (refused) {
                /* Refused messages stay the caller's: offered again. */
                keywordqueue_t* old = kq_extractold(c, 4, fake_now);
                if (old != nullptr)
                    sent[which] += send_from(old, 4);
                full = kq_add(c, m, 4, fake_now, &refused);
            }
            if (full == nullptr)
                full = kq_extractold(c, 4, fake_now);
            if (full != nullptr) {
                EXPECT_STREQ(full->connector, name);
                sent[which] += send_from(full, 4);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back(instance, t % 2);
    for (std::thread& t : threads)
        t.join();
    fake_now += 100;
    for (int which = 0; which < 2; which++) {
        connector_t* c = which == 0 ? a.c : b.c;
        while (keywordqueue_t* old = kq_extractold(c, 4, fake_now))
            sent[which] += send_from(old, 4);
    }
    EXPECT_EQ(sent[0].load(), 2 * kPerThread);
    EXPECT_EQ(sent[1].load(), 2 * kPerThread);
    EXPECT_EQ(kq_count(nullptr), 0);
}

}  // namespace
