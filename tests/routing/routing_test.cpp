// What the routing layer gives the receive path through the connector
// hooks: a user's routes and the routing table of a file.
#include "routing/routing.h"

#include <gtest/gtest.h>

#include "base/mem.h"
#include "routing/accesstype.h"
#include "routing/routelisttype.h"
#include "support/connectors.h"

namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new zektest::ConnectorEnvironment);

class RoutingHooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        connector_install_hooks(nullptr);
        server_hooks_t server = {};
        routing_install(&server);
        routelist_init(0);
    }
    void TearDown() override
    {
        routelist_shutdown();
        connector_install_hooks(nullptr);
    }
};

TEST_F(RoutingHooks, AUsersRoutesAreGivenAsTheyAre)
{
    accessuser_t* au = accessuser_create("alice", "secret", 0);
    au->route = xstrdup("out1");
    au->routesat = xstrdup("pool");
    au->routelist = routelist_load(nullptr, "/nonexistent/alice.routes");
    vbuf_t route, routelist, routesat;
    vbuf_init0(&route);
    vbuf_init0(&routelist);
    vbuf_init0(&routesat);
    connector_get_hooks()->au_routes(au, &route, &routelist, &routesat);
    EXPECT_STREQ("out1", vbuf_tostring(&route));
    EXPECT_STREQ("/nonexistent/alice.routes", vbuf_tostring(&routelist));
    EXPECT_STREQ("pool", vbuf_tostring(&routesat));

    vbuf_init(&route);
    vbuf_init(&routelist);
    vbuf_init(&routesat);
    accessuser_t* bare = accessuser_create("bob", "secret", 0);
    connector_get_hooks()->au_routes(bare, &route, &routelist, &routesat);
    EXPECT_EQ(0, vbuf_length(&route) + vbuf_length(&routelist) + vbuf_length(&routesat));
    accessuser_free(bare);
    accessuser_free(au);
    vbuf_freeptr(&route);
    vbuf_freeptr(&routelist);
    vbuf_freeptr(&routesat);
}

TEST_F(RoutingHooks, ARoutingFileIsOneSharedTable)
{
    auto get = connector_get_hooks()->routelist_get;
    routelist_t* table = get("/nonexistent/users.routes");
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(table, get("/nonexistent/users.routes"));
    EXPECT_STREQ("/nonexistent/users.routes", routelist_filename(table));
    EXPECT_EQ(routelist_global(), get(nullptr));
}

}  // namespace
