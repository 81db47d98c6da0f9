#include "extension/extensionkeys.h"

#include "base/log.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/connectorflags.h"
#include "connector/connectorkeys.h"
#include "connector/connectorparse.h"
#include "extension/plugin/plugin.h"
#include "extension/pluginconfig.h"
#include "extension/plugintype.h"

namespace {

/* A connector's PLUGIN name: the plug-in, and whether it hooks routing. */
http_pluginconfig_t* find_for_connector(const char* name, int* before_route)
{
    http_pluginconfig_t* plugin = plugin_find(name);
    if (plugin != nullptr && before_route != nullptr && pluginconfig_have(plugin, PLUGIN_FUNC_BEFORE_ROUTE) != 0) {
        mutex_guard guard(plugin->lock);
        *before_route = plugin->functions[PLUGIN_FUNC_BEFORE_ROUTE] != 0 ? 1 : 0;
    }
    return plugin;
}

int read_plugins(connector_keyreader_t& r, conf_name_t key, int, int)
{
    return extension_read_plugins(r, key, find_for_connector);
}

/* URLHANDLER: only an incoming HTTP connector serves URLs. */
int read_urlhandler(connector_keyreader_t& r, conf_name_t key, int, int)
{
    connector_keyvalues_t values(r, key);
    if (values.size() == 0)
        return CONNECTOR_KEY_OK;
    if (r.c->protocol != PROTOCOL_HTTP || r.c->type != CONNECTOR_TYPE_INCOMING) {
        connector_conflog(r.c, LOG_ERROR,
                          "%s: Invalid option URLHANDLER on connector %s, supported for incoming HTTP only\n",
                          "connector_readkeys", r.c->name);
        return r.soft_fail();
    }
    /* The configuration is locked while sections are read: the global
     * comes from the pass's record. */
    const char* perl = r.creation->perl_server != nullptr ? vbuf_tostring(r.creation->perl_server) : nullptr;
    auto release = [](void* handler) { http_pluginconfig_free(static_cast<http_pluginconfig_t*>(handler)); };
    int rc = connector_parse_urlhandler(r.c, values.get(), perl, http_pluginconfig_urlhandler, release);
    return rc == 0 ? CONNECTOR_KEY_OK : CONNECTOR_KEY_FAIL;
}

}  // namespace

int extension_read_plugins(connector_keyreader_t& r, conf_name_t key, connector_pluginfind_fn find)
{
    connector_keyvalues_t values(r, key);
    if (values.size() == 0)
        return CONNECTOR_KEY_OK;
    int before_route = 0;
    if (connector_loadplugins(r.c, values.get(), &before_route, find) != 0)
        return CONNECTOR_KEY_FAIL;
    if (before_route) {
        connector_conflog(r.c, LOG_DEBUG, "%s: Connector %s uses plugin call before_route()\n", "connector_readkeys",
                          r.c->name);
        r.c->flags2 |= CONNECTOR_FLAGBIT_BEFORE_ROUTE;
    }
    return CONNECTOR_KEY_OK;
}

void extension_keys_register(void)
{
    connector_key_reader_register(CONF_CONNECTOR_PLUGIN, read_plugins);
    connector_key_reader_register(CONF_CONNECTOR_URLHANDLER, read_urlhandler);
}
