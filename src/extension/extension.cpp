#include "extension/extension.h"

#include "base/log.h"
#include "connector/connector.h"
#include "extension/dll.h"
#include "extension/ebe/ebe.h"
#include "extension/hlrlookup.h"
#include "extension/pluginconfig.h"
#include "extension/plugintype.h"
#include "extension/xlp/xlpserver.h"

/* Of the extensions, the loading of driver libraries for connectors, the
 * answer to HLR look-ups, the URL-handler records of incoming HTTP
 * connectors, the XLP server and EBE connectors with their fork helper
 * are built. */
void extension_install(server_hooks_t* hooks)
{
    hooks->ebehelper_init = ebehelper_init;
    hooks->ebehelper_shutdown = ebehelper_shutdown;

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
    connector.driver_setup[PROTOCOL_EBE] = ebe_func_setup;
    connector_install_hooks(&connector);

    connector_config_hooks_t config = {};
    config.urlhandler_create = http_pluginconfig_urlhandler;
    connector_install_config_hooks(&config);

    connector_extension_hooks_t extension = {};
    extension.hlrlookup_reply = hlrlookup_reply;
    connector_install_extension_hooks(&extension);
}
