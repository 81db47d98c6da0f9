// A test's own plug-in registry joined to the extension's hooks, which run
// a plug-in function over every plug-in of a connector through the
// registry's have, call and name, as extension_install joins them.
#ifndef ZEK_TESTS_SUPPORT_PLUGINHOOKS_H
#define ZEK_TESTS_SUPPORT_PLUGINHOOKS_H

#include "connector/connector.h"
#include "extension/plugin/pluginhook.h"

namespace zektest {

inline connector_plugins_t plugin_registry(int (*have)(const pluginusage_t*, int),
                                           int (*call)(pluginusage_t*, pluginrequest_t*, pluginresponse_t**),
                                           const char* (*name)(const pluginusage_t*))
{
    return {have,
            call,
            name,
            connector_plugin,
            connector_plugin_route,
            connector_plugin_before_send,
            connector_plugin_before_send2,
            connector_plugin_dlr,
            connector_plugin_result};
}

}  // namespace zektest

#endif
