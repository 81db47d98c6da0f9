/*
 * Connects the plug-ins, the drivers and the EBE helper to the rest of the server through tables
 * of function pointers. extension_layer gives the lifecycle its callbacks: extension_install fills
 * the hook tables of the log, connector and database code, while start_step, refresh_step and
 * stop_step switch on the point reached and act just on the points they list. The three usage_
 * functions sit between connector code and a plug-in: they take the connector's usage record and
 * pass its pluginconfig on.
 */
#include "extension/extension.h"

#include "base/log.h"
#include "connector/connector.h"
#include "connector/connectorparse.h"
#include "connector/connectorqueue.h"
#include "db/db_plugin.h"
#include "extension/dll.h"
#include "extension/ebe/ebe.h"
#include "extension/extensionkeys.h"
#include "extension/plugin/dll.h"
#include "extension/plugin/plugin.h"
#include "extension/plugin/plugindb.h"
#include "extension/plugin/plugineei.h"
#include "extension/plugin/pluginhook.h"
#include "extension/plugin/pluginload.h"
#include "extension/pluginconfig.h"
#include "extension/plugintype.h"
#include "extension/protodriver.h"
#include "extension/xlp/xlpserver.h"

/* Of the extensions, the loading of driver libraries for connectors, the
 * answer to HLR look-ups, library plug-ins with their URL handlers, the
 * XLP server and EBE connectors with their fork helper are built. */

namespace {

int usage_have(const pluginusage_t* usage, int function)
{
    return pluginconfig_have(usage->pluginconfig, function);
}

/* The connector's argument text for this plug-in goes with the request. */
int usage_call(pluginusage_t* usage, pluginrequest_t* request, pluginresponse_t** response)
{
    // An argument already in the request wins over the connector's own, and an empty argument
    // leaves ccarg as it was.
    if (vbuf_length(&usage->arg) > 0 && request->ccarg == nullptr)
        request->ccarg = vbuf_createbuf2(vbuf_tostring(&usage->arg), vbuf_length(&usage->arg));
    return plugin_call(usage->pluginconfig, request, response);
}

// A name fit for printing: if the plug-in, its queue or the queue's name is null, the result is
// the fixed text "plugin", so callers need no null test.
const char* usage_name(const pluginusage_t* usage)
{
    const http_pluginconfig_t* plugin = usage->pluginconfig;
    return plugin != nullptr && plugin->queue != nullptr && plugin->queue->name != nullptr ? plugin->queue->name
                                                                                          : "plugin";
}

int start_step(layer_start_t point, const layer_args_t* args)
{
    // The result of ebehelper_init is passed on as the step's own; points without work here answer
    // 0.
    switch (point) {
    case LAYER_START_HELPER:
        return ebehelper_init();
    case LAYER_START_THREADS:
        plugin_count_threads(args->conf, args->estimate);
        return 0;
    default:
        return 0;
    }
}

int refresh_step(layer_refresh_t point, const layer_args_t* args)
{
    // Creating and starting the plug-ins are separate points, and each one's result goes back to
    // the lifecycle.
    switch (point) {
    case LAYER_REFRESH_PLUGINS:
        return plugin_createall(args->conf);
    case LAYER_REFRESH_PLUGINS_START:
        return plugins_start(args->conf);
    default:
        return 0;
    }
}

void stop_step(layer_stop_t point, int)
{
    // Stopping the plug-ins and shutting them down are two points, so the lifecycle can do other
    // work between them.
    switch (point) {
    case LAYER_STOP_PLUGINS:
        plugin_stop_all();
        break;
    case LAYER_STOP_PLUGINS_RELEASE:
        plugin_shutdown();
        break;
    case LAYER_STOP_HELPER:
        ebehelper_shutdown();
        break;
    default:
        break;
    }
}

constexpr conf_section_no_t kSections[] = {CONF_SECTION_PLUGIN, CONF_SECTION_GENERAL};

}  // namespace

const layer_t extension_layer = {
    .name = "extension",
    .init = extension_install,
    .start = start_step,
    .refresh = refresh_step,
    .loop = nullptr,
    .expire = nullptr,
    .stop = stop_step,
    .release = nullptr,
    .keys = kSections,
};

void extension_install(void)
{
    log_hooks_t log = {};
    log.rotate_plugins = plugin_log_rotate_walk;
    log_hooks_install(&log);

    connector_hooks_t connector = {};
    // Static, like the driver rows below, because the hook table holds its address and the server
    // uses it after this function has returned. The closer is stored before the open is tried, so
    // the caller must judge success by the handle, as connector_openlibrary does.
    static const connector_libraries_t libraries = {[](const char* path, void (**close)(void*)) {
                                                        *close = dll_close;
                                                        return dll_open(path);
                                                    },
                                                    dll_protodriver_steps, dll_eei_open, protodriver_unload};
    connector.libraries = &libraries;
    connector.set_pluginconfigs = connector_set_pluginconfigs;
    static const connector_driver_t xlp = {xlp_func_setup, nullptr, xlp_server, &xlp_gate_row, nullptr, nullptr,
                                           xlp_connector_settings, nullptr, nullptr, 0, nullptr};
    static const connector_driver_t ebe = {ebe_func_setup, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           ebe_connector_settings, ebe_connector_address, nullptr, 0, nullptr};
    static const connector_driver_t dll = {dll_func_setup, nullptr, nullptr, nullptr, dll_connector_defaults,
                                           nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    // Rows are indexed by protocol number; entries not set here stay null from the empty
    // initializer.
    connector.driver[PROTOCOL_XLP] = &xlp;
    connector.driver[PROTOCOL_EBE] = &ebe;
    connector.driver[PROTOCOL_DLL] = &dll;
    dll_eei_hooks_t scripts = {};
    scripts.call = dll_eei_call;
    dll_install_eei_hooks(&scripts);
    connector_install_hooks(&connector);

    extension_keys_register();

    connector_hooks_t extension = {};
    static const connector_plugins_t plugins = pluginhook_registry(usage_have, usage_call, usage_name);
    extension.plugins = &plugins;
    connector_install_hooks(&extension);

    db_plugin_hooks_t db = {};
    db.find = plugin_find;
    // A lambda rather than a direct read of the member, so that a null plug-in yields a null
    // queue.
    db.queue = [](http_pluginconfig_t* plugin) { return plugin != nullptr ? plugin->queue : nullptr; };
    db.have = pluginconfig_have;
    db.call = plugin_db_call;
    db_plugin_hooks_install(&db);
}
