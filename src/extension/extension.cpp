#include "extension/extension.h"

#include "base/log.h"
#include "connector/connector.h"
#include "extension/dll.h"
#include "extension/hlrlookup.h"
#include "extension/plugintype.h"

/* Of the extensions, the loading of driver libraries for connectors and
 * the answer to HLR look-ups are built; none of the layer's start-up steps is, so it fills no slot of
 * the server's hooks. */
void extension_install(server_hooks_t*)
{
    log_hooks_t log = {};
    log.rotate_plugins = plugin_log_rotate_walk;
    log_hooks_install(&log);

    connector_hooks_t connector = {};
    connector.library_open = dll_open;
    connector.library_close = dll_close;
    connector.hlrlookup_reply = hlrlookup_reply;
    connector_install_hooks(&connector);
}
