/*
 * Each connector_outcome_ call here is expected to hand one connector_outcome_t to the installed
 * outcome hook, and to leave the instance untouched when no hook is installed. The hook appends
 * what it receives to a static vector, which the first test compares with a table in call order.
 * SetUp empties the vector and clears the hooks, so a test that wants to see outcomes must call
 * install_recorder before its first outcome call.
 */
#include "connector/connectoroutcome.h"

#include <gtest/gtest.h>

#include <vector>

#include "model/qeutil.h"
#include "support/connectors.h"
#include "support/testsupport.h"
#include "support/hookclear.h"

namespace {

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

std::vector<connector_outcome_t>& told()
{
    // The hook lambda captures nothing, so it reaches its results through this static. It outlives
    // a single test, which is why SetUp has to clear it.
    static std::vector<connector_outcome_t> outcomes;
    return outcomes;
}

class OutcomeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        told().clear();
        zektest::clear_framework_hooks();
    }
    void TearDown() override { zektest::clear_framework_hooks(); }
    void install_recorder()
    {
        connector_hooks_t hooks = {};
        hooks.outcome = [](const connector_outcome_t* o) {
            told().push_back(*o);
            // The hook takes over the entry and has to free it. The recorded qe pointer therefore
            // dangles afterwards and may only be compared by address.
            if (o->qe != nullptr)
                qe_free2(o->qe, 0);
        };
        connector_install_hooks(&hooks);
    }
};

TEST_F(OutcomeTest, EachKindCarriesItsFieldsToTheRoad)
{
    install_recorder();
    zektest::Connector c("outcome");
    zektest::Instance cc(c, 0);
    QE* refused = qe_create();
    QE* broken = qe_create();
    QE* ended = qe_create();
    QE* retried = qe_create();
    connector_outcome_retries(cc.cc, 1, XLP_SMSCOP_SEND, 77);
    connector_outcome_refused(cc.cc, refused, XLP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 3, 42, "no");
    connector_outcome_broken(cc.cc, broken, 0, CONNECTOR_EVENT_CONNECT, AFTERSEND_FLAG_NOCONNFAIL, 5);
    connector_outcome_failed(cc.cc, CONNECTOR_EVENT_CONNECT, 0, 6);
    connector_outcome_ended(cc.cc, ended, CONNECTOR_EVENT_DELETE, AFTERSEND_FLAG_SILENT, XLP_STATUS_DELETED, 8, "gone");
    connector_outcome_retry(cc.cc, retried);
    connector_outcome_reroute(c, 1);
    // Fatal on purpose: the loop below indexes want by the position in told(), so an eighth
    // outcome would read past the table.
    ASSERT_EQ(told().size(), 7u);

    struct Want {
        connector_outcome_kind_t kind;
        bool instance;
        connector_t* connector;
        QE* qe;
        int level, command;
        connector_event_t event;
        int flags, status, error;
        const char* errtext;
    };
    // Rows follow the call order above. The final number of a call lands in different fields: 77
    // of the retries call is an error, 42 of the refused call a status, 1 of the reroute call a
    // flag. REROUTE is the row that carries a connector instead of an instance.
    const Want want[] = {
        {CONNECTOR_OUTCOME_RETRIES, true, nullptr, nullptr, 1, XLP_SMSCOP_SEND, CONNECTOR_EVENT_CONNECT, 0, 0, 77, nullptr},
        {CONNECTOR_OUTCOME_REFUSED, true, nullptr, refused, 0, XLP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 3, 42, 0, "no"},
        {CONNECTOR_OUTCOME_BROKEN, true, nullptr, broken, 0, 0, CONNECTOR_EVENT_CONNECT, AFTERSEND_FLAG_NOCONNFAIL, 5, 0, nullptr},
        {CONNECTOR_OUTCOME_FAILED, true, nullptr, nullptr, 0, 0, CONNECTOR_EVENT_CONNECT, 0, 0, 6, nullptr},
        {CONNECTOR_OUTCOME_ENDED, true, nullptr, ended, 0, 0, CONNECTOR_EVENT_DELETE, AFTERSEND_FLAG_SILENT,
         XLP_STATUS_DELETED, 8, "gone"},
        {CONNECTOR_OUTCOME_RETRY, true, nullptr, retried, 0, 0, CONNECTOR_EVENT_CONNECT, 0, 0, 0, nullptr},
        {CONNECTOR_OUTCOME_REROUTE, false, c, nullptr, 0, 0, CONNECTOR_EVENT_CONNECT, 1, 0, 0, nullptr},
    };
    for (size_t i = 0; i < told().size(); i++) {
        const connector_outcome_t& o = told()[i];
        const Want& w = want[i];
        SCOPED_TRACE(static_cast<int>(w.kind));
        EXPECT_EQ(o.kind, w.kind);
        EXPECT_EQ(o.cc, w.instance ? cc.cc : nullptr);
        EXPECT_EQ(o.connector, w.connector);
        EXPECT_EQ(o.qe, w.qe);
        EXPECT_EQ(o.level, w.level);
        EXPECT_EQ(o.command, w.command);
        EXPECT_EQ(o.event, w.event);
        EXPECT_EQ(o.flags, w.flags);
        EXPECT_EQ(o.status, w.status);
        EXPECT_EQ(o.error, w.error);
        // EXPECT_STREQ takes two null pointers as equal but null and an empty string as different.
        EXPECT_STREQ(o.errtext, w.errtext);
    }
}

// Without a road an entry is still consumed (the leak checker of the test
// build would see it kept) and an outcome without one changes nothing.
TEST_F(OutcomeTest, WithoutARoadTheEntryIsDroppedAndNothingElseHappens)
{
    zektest::Connector c("outcome");
    zektest::Instance cc(c, 0);
    connector_outcome_ended(cc.cc, qe_create(), CONNECTOR_EVENT_SEND, 0, XLP_STATUS_DELIVERED, 0, nullptr);
    connector_outcome_refused(cc.cc, qe_create(), XLP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, 1, nullptr);
    connector_outcome_broken(cc.cc, nullptr, 0, CONNECTOR_EVENT_CONNECT, 0, 1);
    connector_outcome_retries(cc.cc, 0, CONNECTOR_EVENT_CONNECT, 111);
    connector_outcome_failed(cc.cc, CONNECTOR_EVENT_CONNECT, 0, 1);
    connector_outcome_retry(cc.cc, qe_create());
    connector_outcome_reroute(c, 1);
    // The calls above passed non-zero errors such as 111, so a value stored without a hook would
    // show here.
    EXPECT_EQ(cc.cc->lasterror, 0);
    EXPECT_EQ(cc.cc->failedconnects, 0);
    EXPECT_EQ(cc.cc->retryflags, 0);
}

}  // namespace
