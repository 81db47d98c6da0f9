// What the routing layer gives the connector layer through its hooks:
// what a session's user imposes on the addresses and validity of its
// messages.
#include "routing/routing.h"

#include <gtest/gtest.h>

#include "base/mem.h"
#include "routing/accesstype.h"
#include "routing/routelisttype.h"
#include "support/connectors.h"
#include "support/testsupport.h"

namespace {

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

class RoutingHooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The three hook tables are emptied before routing_install, so the hooks the test reads
        // afterwards are those routing put there and not some left over from another test.
        connector_install_hooks(nullptr);
        connector_install_access_hooks(nullptr);
        connector_install_config_hooks(nullptr);
        routing_install();
        routelist_init(0);
    }
    void TearDown() override
    {
        // The route list goes down while routing's hooks are still installed, the reverse of the
        // order in SetUp.
        routelist_shutdown();
        connector_install_hooks(nullptr);
        connector_install_access_hooks(nullptr);
        connector_install_config_hooks(nullptr);
    }
};

TEST_F(RoutingHooks, WhatAUserImposesOnItsMessagesIsGivenAsItIs)
{
    accessuser_t* au = accessuser_create("alice", "secret", 0);
    au->forcesourceaddr = xstrdup("777");
    au->min_vp = 60;
    au->max_vp = 7200;
    vbuf_t forced;
    vbuf_init0(&forced);
    const connector_access_hooks_t* h = connector_get_access_hooks();
    h->au_forcesourceaddr(au, &forced);
    EXPECT_STREQ("777", vbuf_tostring(&forced));
    int min_vp = 0, max_vp = 0;
    h->au_vp_limits(au, &min_vp, &max_vp);
    EXPECT_EQ(60, min_vp);
    EXPECT_EQ(7200, max_vp);

    // Emptying the buffer takes out "777", so a length of 0 for bob shows that the hook appended
    // nothing.
    vbuf_init(&forced);
    accessuser_t* bare = accessuser_create("bob", "secret", 0);
    h->au_forcesourceaddr(bare, &forced);
    EXPECT_EQ(0, vbuf_length(&forced)) << "no forced source";
    // min_vp and max_vp still hold 60 and 7200 from alice, so the zeros must come from the hook:
    // for a user without limits it writes 0 and does not leave the variables untouched.
    h->au_vp_limits(bare, &min_vp, &max_vp);
    EXPECT_EQ(0, min_vp);
    EXPECT_EQ(0, max_vp);
    EXPECT_EQ(h->au_validate_source, au_validate_source);
    accessuser_free(bare);
    accessuser_free(au);
    vbuf_freeptr(&forced);
}

}  // namespace
