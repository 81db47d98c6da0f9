// The partner a message of a proxied client goes out through: the slaves
// in turn, the parts of one concatenated message through one slave.
#include "road/roadproxy.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "connector/connectorparse.h"
#include "connector/orphans.h"
#include "road/roadproxytype.h"
#include "connector/queuetest.h"
#include "routing/cmr.h"
#include "support/testsupport.h"

namespace {

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

class RoadProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zektest::start_queue_test();
        connector_hooks_t h = {};
        connector_install_hooks(&h);
        out1 = zektest::registered("out1", CONNECTOR_TYPE_OUTGOING);
        out2 = zektest::registered("out2", CONNECTOR_TYPE_OUTGOING);
        in = zektest::registered("in", CONNECTOR_TYPE_INCOMING);
        in->proxies = proxy_parse(in, "out1 out2/MULTI");
        connector_setflags(in, 0, CONNECTOR_FLAGBIT_CMR);
    }
    void TearDown() override
    {
        instances.clear();
        cmr_destroy();
        for (connector_t* c : {out1, out2, in})
            zektest::drop_queues(c);
        orphans_cleanup();
        connector_registry_clear();
    }

    // An instance waiting idle for work.
    connectorchild_t* instance(connector_t* c, int n)
    {
        instances.push_back(std::make_unique<zektest::FakeInstance>(c, n, c == in ? "client" : nullptr));
        connectorchild_t* cc = instances.back()->cc;
        cc_setstate(cc, ZEKTHREADSTATE_IDLE);
        if (c->proxies != nullptr)
            cc->proxyinfo->flags = c->proxies->flags & (PROXY_FLAG_RAW | PROXY_FLAG_MULTI);
        return cc;
    }

    // A master linked to a slave on out1 and one on out2, both bound.
    connectorchild_t* master_of_two()
    {
        connectorchild_t* s1 = instance(out1, 0);
        connectorchild_t* s2 = instance(out2, 0);
        connectorchild_t* master = instance(in, 0);
        EXPECT_EQ(1, connector_getproxyinstance(master));
        cc_setproxystate(s1, PROXY_SLAVE);
        cc_setproxystate(s2, PROXY_SLAVE);
        slaves = {s1, s2};
        return master;
    }

    // A message, or part (1 to 3) of a three-part one.
    static QE* message(int part)
    {
        QE* qe = qe_create();
        if (part > 0) {
            qe_option_replace(qe, QE_KEY_DESTADDR, "4670000001");
            qe->udh = udh_create(0);
            qe->udh->concatref = 77;
            qe->udh->concatmax = 3;
            qe->udh->concatseq = part;
        }
        return qe;
    }

    connector_t* out1 = nullptr;
    connector_t* out2 = nullptr;
    connector_t* in = nullptr;
    std::vector<connectorchild_t*> slaves;
    std::vector<std::unique_ptr<zektest::FakeInstance>> instances;
};

TEST_F(RoadProxyTest, MessagesTakeTheSlavesInTurnButPartsKeepTogether)
{
    connectorchild_t* master = master_of_two();
    struct Step {
        int part; // the part of a three-part message, 0 for a whole one
        connector_t* wanted;
        connector_t* expected;
    };
    // The first part takes the next slave in turn; the later parts keep
    // to it although the turn has moved on.
    const Step steps[] = {
        {0, nullptr, out1}, {0, nullptr, out2}, {0, nullptr, out1}, {1, nullptr, out2},
        {2, nullptr, out2}, {3, nullptr, out2}, {0, out2, out2},    {0, nullptr, out1},
    };
    for (const Step& s : steps) {
        QE* qe = message(s.part);
        int n = -1;
        EXPECT_EQ(s.expected, proxy_nextroutingtarget(master, qe, &n, s.wanted));
        EXPECT_EQ(0, n);
        qe_free2(qe, 0);
    }
    // A disconnecting slave takes nothing more.
    cc_setproxyflag(slaves[1], PROXY_FLAG_DISCONNECTING);
    QE* qe = message(0);
    int n = -1;
    EXPECT_EQ(nullptr, proxy_nextroutingtarget(master, qe, &n, out2));
    EXPECT_EQ(out1, proxy_nextroutingtarget(master, qe, &n, nullptr));
    qe_free2(qe, 0);
}

/* A session that is no proxy master has no partner; a master's message
 * goes to the partner's instance. */
TEST_F(RoadProxyTest, OnlyAMasterRoutesToAPartnerInstance)
{
    connectorchild_t* lone = instance(in, 1);
    QE* qe = message(0);
    EXPECT_EQ(nullptr, proxy_route(lone, qe));
    connectorchild_t* master = master_of_two();
    EXPECT_EQ(slaves[0], proxy_route(master, qe));
    EXPECT_EQ(slaves[1], proxy_route(master, qe));
    qe_free2(qe, 0);
}

}  // namespace
