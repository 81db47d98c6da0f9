#include "extension/extension.h"

#include "base/log.h"
#include "extension/plugintype.h"

/* None of the extensions' start-up steps is built yet, so the layer fills
 * no slot of the server's hooks. */
void extension_install(server_hooks_t*)
{
    log_hooks_t log = {};
    log.rotate_plugins = plugin_log_rotate_walk;
    log_hooks_install(&log);
}
