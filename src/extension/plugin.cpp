/*
 * Passes a log rotation on to plug-ins by queue name. The callback travels by address through the
 * walk's untyped argument; plug-ins without a named queue are skipped, and the walk itself visits
 * none.
 */
#include "extension/plugintype.h"

namespace {

void rotate_plugin_log(const http_pluginconfig_t* plugin, void* arg)
{
    log_rotate_name_t rotate = *static_cast<log_rotate_name_t*>(arg);
    if (plugin && plugin->queue && plugin->queue->name)
        rotate(LOGFACILITY_PLUGIN, plugin->queue->name);
}

}  // namespace

void plugin_foreach_ro(plugin_foreach_ro_func_t func, void* arg)
{
    /* No plug-in is configured before the plug-in framework exists. */
    (void)func;
    (void)arg;
}

void plugin_log_rotate_walk(log_rotate_name_t rotate)
{
    if (rotate)
        plugin_foreach_ro(rotate_plugin_log, &rotate);
}
