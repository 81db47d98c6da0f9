/*
 * Runs the plug-in hooks over fake plug-ins and checks how their answers combine. The tests
 * register fakes with set_plugins, pass a received entry to a hook, and then compare the return
 * value with what the fakes saw. A later plug-in sees the route and route data an earlier one
 * gave, and a nonzero result stops the walk.
 */
#include "extension/plugin/pluginhook.h"

#include <gtest/gtest.h>

#include "base/mem.h"
#include "connector/receivetest.h"
#include "support/routelogstore.h"
#include "support/testsupport.h"

namespace {

using zektest::FakePlugin;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

using PluginHookTest = zektest::ReceiveFixture;

TEST_F(PluginHookTest, ChainedPluginsCarryRouteAndRouteData)
{
    FakePlugin first, second;
    first.route = "out1";
    first.route_data = "tariff=3";
    set_plugins({&first, &second});
    QE* qe = received();
    int error = 0;
    char* route = connector_plugin_route(session->cc, qe, &error);
    EXPECT_STREQ("out1", route) << "the second plug-in answered no route, so the first one's stays";
    zek_free(route);
    EXPECT_EQ("out1", second.seen_route);
    EXPECT_EQ("tariff=3", second.seen_route_data);

    first.result = 3;
    // The route call above was counted too, so both counters start again before the refusal is
    // tried.
    first.calls = second.calls = 0;
    EXPECT_EQ(3, connector_plugin(session->cc, PLUGIN_FUNC_ROUTE, qe, nullptr));
    EXPECT_EQ(1, first.calls);
    EXPECT_EQ(0, second.calls) << "a refusal ends the walk";
    qe_free2(qe, 0);
}

TEST_F(PluginHookTest, WithoutPluginsEveryHookAnswersZero)
{
    QE* qe = received();
    EXPECT_EQ(0, connector_plugin(session->cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr));
    FakePlugin other;
    other.function = PLUGIN_FUNC_BEFORE_SEND;
    other.result = 5;
    set_plugins({&other});
    EXPECT_EQ(0, connector_plugin(session->cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr))
        << "a plug-in without the function is skipped";
    EXPECT_EQ(0, other.calls);
    qe_free2(qe, 0);
}

TEST_F(PluginHookTest, BeforeSendGivesTheCodeAndText)
{
    FakePlugin plugin;
    plugin.function = PLUGIN_FUNC_BEFORE_SEND;
    plugin.result = 1;
    plugin.errorcode = 77;
    set_plugins({&plugin});
    zektest::RouteLogStore route_log;
    QE* qe = received();
    // The id is the key under which the route log is asked for the status at the end.
    zektest::set_id(qe, 503);
    vbuf_t text;
    vbuf_init0(&text);
    // Old text in the buffer shows that the hook clears it even when the plug-in gives no message.
    vbuf_append(&text, "stale");
    // The hook returns the errorcode 77, not the result 1 that made it a refusal.
    EXPECT_EQ(77, connector_plugin_before_send(session->cc, qe, &text));
    EXPECT_EQ(0, vbuf_length(&text)) << "the plug-in gave no message";
    vbuf_freeptr(&text);

    /* The refusal goes to the retry scheme as the plug-in's operation;
     * with no row for it the entry fails. */
    EXPECT_EQ(77, connector_plugin_before_send2(session->cc, qe));
    EXPECT_EQ(XLP_SMSCOP_BEFORESEND, session->cc->lastcommand);
    EXPECT_EQ(77, session->cc->lasterror);
    EXPECT_EQ(XLP_STATUS_FAILED, route_log.status("503"));
}

}  // namespace
