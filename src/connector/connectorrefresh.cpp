#include "connector/connectorrefresh.h"

#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorcreate.h"
#include "connector/connectorgroup.h"
#include "connector/connectorpause.h"
#include "connector/orphans.h"

void connector_refresh_install(server_hooks_t* hooks)
{
    hooks->connector_createall = connector_createall;
    hooks->connector_gentlecloseall = connector_gentlecloseall;
    hooks->connector_lockall = connector_lockall;
    hooks->connector_unlockall = connector_unlockall;
    hooks->orphans_refresh = orphans_refresh;
    hooks->orphans_reroute = orphans_reroute;
    hooks->connector_start_threads = connector_start_threads;
    hooks->instance_name = [](connectorchild_t* cc) { return static_cast<const char*>(cc->nameno); };
    hooks->connector_shutdown = connector_shutdown;
    hooks->connectors_clear = [] {
        connectors_clear();
        connectorgroups_cleanup();
    };
}
