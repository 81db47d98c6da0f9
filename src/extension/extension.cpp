#include "extension/extension.h"

#include "base/log.h"
#include "connector/connector.h"
#include "extension/dll.h"
#include "extension/hlrlookup.h"
#include "extension/pluginconfig.h"
#include "extension/plugintype.h"
#include "extension/xlp/xlpserver.h"

/* Of the extensions, the loading of driver libraries for connectors, the
 * answer to HLR look-ups, the URL-handler records of incoming HTTP
 * connectors and the XLP server are built; none of the layer's start-up
 * steps is, so it fills no slot of the server's hooks. */
void extension_install(server_hooks_t*)
{
    log_hooks_t log = {};
    log.rotate_plugins = plugin_log_rotate_walk;
    log_hooks_install(&log);

    connector_hooks_t connector = {};
    connector.library_open = dll_open;
    connector.library_close = dll_close;
    connector.pluginconfig_free = http_pluginconfig_free;
    connector.set_pluginconfigs = connector_set_pluginconfigs;
    connector.driver_setup[PROTOCOL_XLP] = xlp_func_setup;
    connector.session_server[PROTOCOL_XLP] = xlp_server;
    connector_install_hooks(&connector);

    connector_config_hooks_t config = {};
    config.urlhandler_create = http_pluginconfig_urlhandler;
    connector_install_config_hooks(&config);

    connector_extension_hooks_t extension = {};
    extension.hlrlookup_reply = hlrlookup_reply;
    connector_install_extension_hooks(&extension);
}
