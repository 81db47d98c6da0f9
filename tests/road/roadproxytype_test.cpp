/*
 * Links fake client sessions on "in", the masters, to fake sessions on out1 to out3, the slaves,
 * and checks how binds, unbinds and transaction numbers pass between them.
 * connector_getproxyinstance makes the link, proxy_login queues a copy of the bind for each slave,
 * and proxy_login_reply and proxy_disconnect_me carry the outcome back. What the client is told
 * ends up in the shared answers list through record_answer. The proxies must be configured before
 * a master is made, and the slaves must exist before it is linked. The last test does without the
 * fixture and covers the translation of a partner's error codes.
 */
#include "road/roadproxytype.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "connector/connectorchild.h"
#include "connector/connectorparse.h"
#include "connector/connectorqueue.h"
#include "connector/connectorentry.h"
#include "connector/connectorwindow.h"
#include "connector/orphans.h"
#include "connector/queuetest.h"
#include "daemon/zekd.h"
#include "model/map.h"
#include "support/connectors.h"
#include "support/routelogstore.h"
#include "support/testsupport.h"

namespace {

using zektest::FakeInstance;
using zektest::recorder;

// The variable is there for its initialiser: the environment has to be registered before the tests
// start to run.
const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// What the clients of the masters were answered.
struct Answer {
    connectorchild_t* cc;
    int trn;
    int status;    // STATUS of the response, -1 without one
    int instance;  // INSTANCE of the response, -1 without one
};
// Shared by the tests of this file, so SetUp empties it, and bind_two does so again once its own
// bind has been answered.
std::vector<Answer> answers;

// Passed as the callback to proxy_login and proxy_logout. It owns the response and frees it, and
// it accepts null, which is recorded as -1 in both fields.
void record_answer(connectorchild_t* cc, QE* qe, int trn)
{
    answers.push_back({cc, trn, qe != nullptr ? qe_option_getint(qe, QE_KEY_STATUS, -1) : -1,
                       qe != nullptr ? qe_option_getint(qe, QE_KEY_INSTANCE, -1) : -1});
    if (qe != nullptr)
        qe_free2(qe, 0);
}

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zektest::start_queue_test();
        // With persistence on, the zero saves expected after a bind say something about the bind
        // copies and not about the setting.
        zekd.persistfiles = 1;
        answers.clear();
        connector_hooks_t h = {};
        connector_install_hooks(&h);
        out1 = zektest::registered("out1", CONNECTOR_TYPE_OUTGOING);
        out2 = zektest::registered("out2", CONNECTOR_TYPE_OUTGOING);
        out3 = zektest::registered("out3", CONNECTOR_TYPE_OUTGOING);
        in = zektest::registered("in", CONNECTOR_TYPE_INCOMING);
    }
    void TearDown() override
    {
        // The instances go first, while the connectors they were made on are still registered.
        instances.clear();
        for (connector_t* c : {out1, out2, out3, in})
            zektest::drop_queues(c);
        orphans_cleanup();
        connector_registry_clear();
    }

    // Call this before making instances on "in": instance() copies the proxy flags at that moment,
    // and a later change would not reach them.
    void configure(const char* value) { in->proxies = proxy_parse(in, value); }

    // An instance waiting idle for work.
    connectorchild_t* instance(connector_t* c, int n)
    {
        // Sessions on "in" alone get a user name, as they stand for the logged-in clients.
        instances.push_back(std::make_unique<FakeInstance>(c, n, c == in ? "client" : nullptr));
        connectorchild_t* cc = instances.back()->cc;
        cc_setstate(cc, ZEKTHREADSTATE_IDLE);
        // The session carries its own copy of the raw and multi bits, so a session on a connector
        // without proxies keeps the flags it was created with.
        if (c->proxies != nullptr)
            cc->proxyinfo->flags = c->proxies->flags & (PROXY_FLAG_RAW | PROXY_FLAG_MULTI);
        return cc;
    }

    // A master linked to one slave on out1 and one on out2.
    struct Linked {
        connectorchild_t* master;
        connectorchild_t* s1;
        connectorchild_t* s2;
    };
    // The slaves are made idle before the master asks for partners, since it can link just what is
    // free at that moment. A master instance other than 0 lets a test tell the master's number
    // from the slaves'.
    Linked link_two(int master_instance = 0)
    {
        configure("out1 out2/MULTI");
        Linked l{nullptr, instance(out1, 0), instance(out2, 0)};
        l.master = instance(in, master_instance);
        EXPECT_EQ(1, connector_getproxyinstance(l.master));
        return l;
    }

    // link_two with the client's bind accepted by both slaves; the
    // answer to it is forgotten.
    Linked bind_two()
    {
        // The first accepted reply answers the client and the second makes the other slave bound
        // too. Clearing the list afterwards lets a test count the answers to the unbind from zero.
        Linked l = link_two();
        proxy_login(l.master, message(), 1, record_answer);
        proxy_login_reply(l.s1, message(0), 0);
        proxy_login_reply(l.s2, message(0), 0);
        answers.clear();
        return l;
    }

    // Gives the partners as "name,instance" in list order, for example "out1,0". The list is
    // copied under the proxy lock, so the comparison afterwards needs no lock. It works from
    // either side: for a slave it names the master.
    static std::vector<std::string> partner_names(connectorchild_t* cc)
    {
        std::vector<std::string> names;
        mutex_lock(cc->proxyinfo->lock);
        for (int i = 0; i < pbuf_size(cc->proxyinfo->entries); i++) {
            auto* e = static_cast<proxyentryinfo_t*>(pbuf_getat(cc->proxyinfo->entries, i));
            names.push_back(std::string(e->connector->name) + "," + std::to_string(e->instance));
        }
        mutex_unlock(cc->proxyinfo->lock);
        return names;
    }

    // The default of -1 leaves the status out, which makes a request; 0 or more makes a bind
    // result. The password is there because a bind carries one.
    static QE* message(int status = -1)
    {
        QE* qe = qe_create();
        qe_option_replace(qe, QE_KEY_PASSWORD, "secret");
        if (status >= 0)
            qe_option_replaceint(qe, QE_KEY_STATUS, status);
        return qe;
    }

    connector_t* out1 = nullptr;
    connector_t* out2 = nullptr;
    connector_t* out3 = nullptr;
    connector_t* in = nullptr;
    std::vector<std::unique_ptr<FakeInstance>> instances;
    /* The route log, where the road would write a queued entry's row. */
    zektest::RouteLogStore route_log;
};

TEST_F(ProxyTest, LoadBalancingAlternatesTheConnectorsOfNewSessions)
{
    configure("out1, out2/LB");
    for (int i = 0; i < 2; i++) {
        instance(out1, i);
        instance(out2, i);
    }
    // Two connectors with two instances each: the sessions switch connector every time, and the
    // second round has to take instance 1 because instance 0 is in use by then.
    const char* expected[] = {"out1,0", "out2,0", "out1,1", "out2,1"};
    for (int i = 0; i < 4; i++) {
        connectorchild_t* master = instance(in, i);
        ASSERT_EQ(1, connector_getproxyinstance(master)) << i;
        EXPECT_EQ(std::vector<std::string>{expected[i]}, partner_names(master)) << i;
        EXPECT_EQ(PROXY_CONNECTED, cc_getproxystate(master));
    }
    // Linking alone makes the master connected, while its partner is still connecting until its
    // own bind is accepted.
    EXPECT_EQ(PROXY_CONNECTING, cc_getproxystate(connector_getchild(out2, 1)));
}

TEST_F(ProxyTest, ASessionWithoutAFreeInstanceIsRefused)
{
    configure("out1");
    instance(out1, 0);
    instance(out1, 1);
    EXPECT_EQ(1, connector_getproxyinstance(instance(in, 0)));
    EXPECT_EQ(1, connector_getproxyinstance(instance(in, 1)));
    // Both instances of out1 were taken by the first two sessions. The refusal returns 0 and must
    // leave no half-made link in the list.
    connectorchild_t* third = instance(in, 2);
    EXPECT_EQ(0, connector_getproxyinstance(third));
    EXPECT_TRUE(partner_names(third).empty());
}

TEST_F(ProxyTest, MultiLinksEveryConnectorWithAFreeInstance)
{
    configure("out1 out2 out3/MULTI");
    instance(out1, 0);
    connectorchild_t* busy = instance(out2, 0);
    // A slave state means the instance already serves another session. Multi skips out2 and still
    // succeeds with the two partners that are free.
    cc_setproxystate(busy, PROXY_SLAVE);
    instance(out3, 0);
    connectorchild_t* master = instance(in, 0);
    EXPECT_EQ(1, connector_getproxyinstance(master));
    EXPECT_EQ((std::vector<std::string>{"out1,0", "out3,0"}), partner_names(master));
}

TEST_F(ProxyTest, TheFirstBindResultAnswersTheClientAndAFatalOneEndsIt)
{
    // Master instance 3 differs from the slaves' instance 0, so the number in the answer below
    // shows whose it is.
    auto [master, s1, s2] = link_two(3);
    proxy_login(master, message(), 7, record_answer);

    // Each slave's connector holds one copy of the bind, for that slave,
    // which is neither stored nor logged: it carries the password.
    for (connector_t* c : {out1, out2}) {
        EXPECT_EQ(1, connector_queuesize(c, 0, 0)) << c->name;
        int status = 0;
        // Extracting takes the copy out of the queue, and the test then has to free it.
        QE* copy = connector_queue_extractid(c, nullptr, nullptr, 1, &status);
        ASSERT_NE(nullptr, copy);
        EXPECT_EQ(0, qe_option_getint(copy, QE_KEY_INSTANCE, -1));
        EXPECT_NE(0, copy->flags & QE_FLAG_NOSAVE);
        EXPECT_EQ(-1, route_log.status(qe_id_s(copy)));
        qe_free2(copy, 0);
    }
    EXPECT_EQ(0, recorder().saves.load());

    // A fatal result, flagged by the last argument. The client gets status 14 under transaction 7,
    // the number given to proxy_login, and with the master's instance 3. The master starts to
    // disconnect and s1 does not become a bound slave.
    proxy_login_reply(s1, message(14), 1);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(master, answers[0].cc);
    EXPECT_EQ(7, answers[0].trn);
    EXPECT_EQ(14, answers[0].status);
    EXPECT_EQ(3, answers[0].instance);
    EXPECT_NE(0, cc_getproxyflags(master) & PROXY_FLAG_DISCONNECTING);
    EXPECT_NE(PROXY_SLAVE, cc_getproxystate(s1));

    // The bind has been answered, so this later success adds nothing for the client, but it still
    // makes s2 a bound slave.
    proxy_login_reply(s2, message(0), 0);
    EXPECT_EQ(1u, answers.size());
    EXPECT_EQ(PROXY_SLAVE, cc_getproxystate(s2));
}

TEST_F(ProxyTest, TheUnbindIsAnsweredWhenTheLastSlaveHasGone)
{
    auto [master, s1, s2] = bind_two();

    proxy_logout(master, message(), 9, record_answer);
    EXPECT_NE(0, cc_getproxyflags(master) & PROXY_FLAG_DISCONNECTING);
    // The first slave to leave becomes free and drops out of the master's list. The unbind stays
    // unanswered because s2 is still linked.
    proxy_disconnect_me(s1);
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(PROXY_FREE, cc_getproxystate(s1));
    EXPECT_EQ(std::vector<std::string>{"out2,0"}, partner_names(master));
    // With no slave left, the waiting unbind is answered under its own transaction number, 9.
    proxy_disconnect_me(s2);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(9, answers[0].trn);
    EXPECT_TRUE(partner_names(master).empty());
    EXPECT_NE(0, cc_getflags(s2) & CC_FLAG_ABORT);
}

TEST_F(ProxyTest, ReleasedSlavesStayLinkedSoTheirLeavingAnswersTheUnbind)
{
    auto [master, s1, s2] = bind_two();

    proxy_logout(master, nullptr, 4, record_answer);
    // The result is the number of slaves told to leave. Each is marked as disconnecting but keeps
    // its link to the master, because its later proxy_disconnect_me has to find the master to
    // answer the unbind.
    EXPECT_EQ(2, proxy_release_partners(master));
    for (connectorchild_t* slave : {s1, s2}) {
        EXPECT_NE(0, cc_getproxyflags(slave) & PROXY_FLAG_DISCONNECTING);
        EXPECT_EQ(std::vector<std::string>{"in,0"}, partner_names(slave));
    }
    proxy_disconnect_me(s1);
    proxy_disconnect_me(s2);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(4, answers[0].trn);
    // Taking the response is a one-time claim. The last slave's departure used it up, so a caller
    // that asks now gets 0 and must not answer again.
    EXPECT_EQ(0, proxy_take_logout_response(master)) << "answered already";
}

/* The client answered a receipt that came through a slave, then
 * unbinds at once: the answer, queued for the slave, is written before
 * the slave's own unbind, while its waiting messages are given up. */
TEST_F(ProxyTest, AReleasedSlaveKeepsTheRepliesQueuedForItsCentre)
{
    auto [master, s1, s2] = bind_two();
    // Counts under the array's own lock; replies and messages wait in separate arrays, each with a
    // lock of its own.
    auto count = [](pbuf_t* array, mutex_t* lock) {
        mutex_guard guard(lock);
        return pbuf_size(array);
    };
    // Without the request flag this one waits among the replies. The next one has the flag and
    // waits among the messages, which is the array that the release empties.
    cc_add_pending(s1, oppending_create(0, 5, 0x80000005, nullptr), CSM_EVENT_DATA_TO_SEND);
    cc_add_pending(s1, oppending_create(OP_FLAG_REQUEST, 6, 0x15, nullptr), CSM_EVENT_DATA_TO_SEND);

    proxy_logout(master, nullptr, 4, record_answer);
    EXPECT_EQ(2, proxy_release_partners(master));
    EXPECT_EQ(1, count(s1->pending_replies, s1->pending_replies_lock));
    EXPECT_EQ(0, count(s1->pending_messages, s1->pending_messages_lock));
}

TEST_F(ProxyTest, AnUnbindWithoutSlavesIsLeftToTheCaller)
{
    configure("out1");
    connectorchild_t* master = instance(in, 0);
    // No slave will ever leave to trigger the answer. The release reports 0, the first take
    // returns 1 and hands the duty to the caller, and a second take returns 0. The callback itself
    // is not called.
    proxy_logout(master, nullptr, 4, record_answer);
    EXPECT_EQ(0, proxy_release_partners(master));
    EXPECT_EQ(1, proxy_take_logout_response(master));
    EXPECT_EQ(0, proxy_take_logout_response(master));
    EXPECT_TRUE(answers.empty());
}

TEST_F(ProxyTest, AMasterGoingAwayReleasesItsSlaves)
{
    auto [master, s1, s2] = link_two();
    // Here the master itself leaves, without an unbind. Unlike a release after a logout, this cuts
    // the links on both sides, since no answer has to find its way back.
    proxy_disconnect_me(master);
    for (connectorchild_t* slave : {s1, s2}) {
        EXPECT_NE(0, cc_getproxyflags(slave) & PROXY_FLAG_DISCONNECTING);
        EXPECT_TRUE(partner_names(slave).empty());
    }
    EXPECT_TRUE(partner_names(master).empty());
}

TEST_F(ProxyTest, ResponsesFindTheirWayBackThroughTheTransactionMap)
{
    connectorchild_t* cc = instance(out1, 0);
    connectorchild_t* client = instance(in, 1);
    // The key, 5, is the number used towards the partner; the record holds the client's own
    // number, 42, and the session to return to.
    proxy_trn_put(cc, 5, proxytrninfo_create(42, proxyentryinfo_create(client)));
    proxy_trn_put(cc, 6, proxytrninfo_create(43, proxyentryinfo_create(client)));
    // A second put under 6 replaces the record of 43, so the take below must give 44.
    proxy_trn_put(cc, 6, proxytrninfo_create(44, proxyentryinfo_create(client)));
    // Taking removes the record and passes it to the caller, who frees it. A second take of the
    // same number therefore finds nothing.
    proxytrninfo_t* t = proxy_trn_take(cc, 6);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(44, t->trn);
    EXPECT_EQ(in, t->entryinfo->connector);
    EXPECT_EQ(1, t->entryinfo->instance);
    proxytrninfo_free(t);
    EXPECT_EQ(nullptr, proxy_trn_take(cc, 6));
    // The record left under 5 goes with the instance.
}

// A peer that never answers cannot grow the map: a put drops what has
// waited longer than OPSENTEXPIRES (the records are made older here, not
// waited for), and a record replaced under its number keeps its own age.
TEST_F(ProxyTest, TransactionsWithoutResponseAreForgottenAfterOpsentExpires)
{
    connectorchild_t* cc = instance(out1, 0);
    connectorchild_t* client = instance(in, 1);
    out1->opsentexpires = 30;
    // Makes a record that looks the given number of seconds old by moving its creation time back.
    auto aged = [client](int trn, int age) {
        proxytrninfo_t* t = proxytrninfo_create(trn, proxyentryinfo_create(client));
        t->created -= age;
        return t;
    };
    // With a limit of 30, the record aged 31 is dropped by a later put, while the one aged 29
    // under 7 stays. Number 6 is put twice, first aged 10 and then new, and the second record, 43,
    // is the one found.
    proxy_trn_put(cc, 5, aged(41, 31));
    proxy_trn_put(cc, 6, aged(42, 10));
    proxy_trn_put(cc, 6, aged(43, 0));
    proxy_trn_put(cc, 7, aged(44, 29));
    proxy_trn_put(cc, 8, aged(45, 0));
    EXPECT_EQ(nullptr, proxy_trn_take(cc, 5));
    for (auto [trn, first] : {std::pair{6, 43}, std::pair{7, 44}, std::pair{8, 45}}) {
        proxytrninfo_t* t = proxy_trn_take(cc, trn);
        ASSERT_NE(nullptr, t) << trn;
        EXPECT_EQ(first, t->trn);
        proxytrninfo_free(t);
    }
}

}  // namespace

namespace {

// Bind results arriving while slaves detach: the partners are collected
// under one lock and reached after it, so neither side waits on the other
// or touches a partner that has gone.
TEST_F(ProxyTest, BindResultsRaceDetachingSlaves)
{
    configure("out1 out2 out3/MULTI");
    connectorchild_t* slaves[] = {instance(out1, 0), instance(out2, 0), instance(out3, 0)};
    connectorchild_t* master = instance(in, 0);
    ASSERT_EQ(1, connector_getproxyinstance(master));
    proxy_login(master, message(), 1, record_answer);
    std::vector<std::thread> threads;
    // Six threads, a bind result and a detach for each slave, in whatever order they happen to
    // run.
    for (connectorchild_t* slave : slaves) {
        threads.emplace_back([slave] { proxy_login_reply(slave, message(0), 0); });
        threads.emplace_back([slave] { proxy_disconnect_me(slave); });
    }
    for (std::thread& t : threads)
        t.join();
    // A slave may detach before its result comes in, so there may be no answer at all, but never
    // two. Whatever the order, each slave must end without a partner.
    EXPECT_LE(answers.size(), 1u);
    for (connectorchild_t* slave : slaves)
        EXPECT_TRUE(partner_names(slave).empty());
}

TEST(ProxiedError, ByThePartnersProtocol)
{
    zektest::Connector partner("partner");
    partner->instances = 1;
    connector_children_create(partner);
    connector_createchild(partner);
    zektest::Connector c("front");
    zektest::Instance cc(c, 0);
    vbuf_t text;
    vbuf_init0(&text);
    // Old text in the buffer shows that the call empties it even when it has nothing to translate.
    vbuf_append(&text, "stale");
    EXPECT_EQ(connector_proxied_error(cc, 8, 99, &text), 99) << "without a partner";
    EXPECT_EQ(vbuf_length(&text), 0);

    // The partner entry is built by hand, and connector and instance are enough:
    // connector_getmyproxycc looks up the session from these two.
    auto* entry = static_cast<proxyentryinfo_t*>(zek_calloc(1, sizeof(proxyentryinfo_t)));
    entry->connector = partner;
    entry->instance = 0;
    pbuf_append(cc->proxyinfo->entries, entry);
    EXPECT_EQ(connector_getmyproxycc(cc), connector_getchild(partner, 0));

    // Both maps belong to the front connector, not to the partner. One turns 8 into 24 and adds a
    // text, the other turns 24 into 0x45 and has no text to give.
    c->smpp_to_ucp_ec_map = map_create(MAP_INT_STRING);
    map_add_int_string(c->smpp_to_ucp_ec_map, 8, 24, "Message too long");
    c->ucp_to_smpp_map = map_create(MAP_INT);
    map_add(c->ucp_to_smpp_map, 24, 0x45);
    // "mine" is the front connector's protocol and "theirs" the partner's. Equal protocols pass
    // the code through: 8 stays 8. Otherwise the map for that direction decides, so a UCP front
    // turns an SMPP 8 into 24. A code missing from the map, such as 9, or a pair without a map
    // gives the fallback 99.
    const struct {
        const char* label;
        protocol_t mine;
        protocol_t theirs;
        int rc;
        int result;
        const char* text;
    } cases[] = {
        {"same protocol", PROTOCOL_SMPP, PROTOCOL_SMPP, 8, 8, ""},
        {"UCP before SMPP", PROTOCOL_UCP, PROTOCOL_SMPP, 8, 24, "Message too long"},
        {"UCP before SMPP, unmapped", PROTOCOL_UCP, PROTOCOL_SMPP, 9, 99, ""},
        {"SMPP before UCP", PROTOCOL_SMPP, PROTOCOL_UCP, 24, 0x45, ""},
        {"SMPP before UCP, unmapped", PROTOCOL_SMPP, PROTOCOL_UCP, 25, 99, ""},
        {"CIMD2 partner", PROTOCOL_SMPP, PROTOCOL_CIMD2, 8, 99, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        c->protocol = tc.mine;
        partner->protocol = tc.theirs;
        EXPECT_EQ(connector_proxied_error(cc, tc.rc, 99, &text), tc.result);
        EXPECT_STREQ(vbuf_notnull(&text), tc.text);
    }
    // The connector outlives this block's cleanup until the end of the scope, so it must not be
    // left with pointers to freed maps.
    map_free(c->smpp_to_ucp_ec_map);
    c->smpp_to_ucp_ec_map = nullptr;
    map_free(c->ucp_to_smpp_map);
    c->ucp_to_smpp_map = nullptr;
    vbuf_freeptr(&text);
}

}  // namespace
