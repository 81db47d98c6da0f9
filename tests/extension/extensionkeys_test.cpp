// The extensions' parsers of connector keys: plug-in lists.
#include "extension/extensionkeys.h"

#include <gtest/gtest.h>

#include <string>

#include "connector/connector.h"
#include "support/connectors.h"
#include "support/hookclear.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

using zektest::Connector;
using zektest::ValueList;

// Feeds plug-in lists to connector_loadplugins and checks the connector's list, the before_route
// flag and the log. A local lookup function supplies the plug-ins, so no real one is needed.
const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

struct FakePlugin {
    int unused;
};
// Only the addresses matter; nothing may read these through the http_pluginconfig_t pointers they
// are cast to.
FakePlugin plugin_a, plugin_b;

TEST(Plugins, KnownNamesWithArguments)
{
    connector_hooks_t hooks = {};
    connector_pluginfind_fn find = [](const char* name, int* before_route) -> http_pluginconfig_t* {
        if (std::string(name) == "a")
            return reinterpret_cast<http_pluginconfig_t*>(&plugin_a);
        if (std::string(name) == "b") {
            *before_route = 1;
            return reinterpret_cast<http_pluginconfig_t*>(&plugin_b);
        }
        return nullptr;
    };
    connector_install_hooks(&hooks);
    zektest::LogSink log;
    Connector c("out");
    ValueList values{"a:x=1,b", "a"};
    int before_route = 0;
    ASSERT_EQ(connector_loadplugins(c, values.list, &before_route, find), 0);
    // The first value gives a and b, the second gives a again: three entries, so a repeated name
    // is kept.
    ASSERT_EQ(pbuf_size(c->plugins), 3);
    EXPECT_STREQ(vbuf_tostring(&static_cast<pluginusage_t*>(pbuf_getat(c->plugins, 0))->arg), "x=1");
    EXPECT_EQ(before_route, 1);

    ValueList unknown{"a,zz"};
    EXPECT_EQ(connector_loadplugins(c, unknown.list, &before_route, find), -1);
    // Although a is known, the list "a,zz" adds nothing: one unknown name leaves the count at 3.
    EXPECT_EQ(pbuf_size(c->plugins), 3);
    EXPECT_NE(log.text("connector.out").find("Connector out, can't load plugin zz"), std::string::npos);
    zektest::clear_framework_hooks();

    // Without a lookup function even the list that loaded before fails.
    EXPECT_EQ(connector_loadplugins(c, values.list, &before_route, nullptr), -1);
}

}  // namespace
