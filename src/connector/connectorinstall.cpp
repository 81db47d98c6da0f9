#include "connector/connectorinstall.h"

#include "base/log.h"
#include "base/periodic.h"
#include "base/timeutil.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"
#include "connector/proxytype.h"
#include "model/queuetype.h"

/* Of the framework's start-up steps, the check of every connector's
 * users and the rerouting of removed connectors' queues are built. */
void connector_install(server_hooks_t* hooks)
{
    connector_init();
    if (hooks != nullptr) {
        hooks->connector_verifyall = connector_verifyall;
        hooks->connector_reroute_if_needed = connector_reroute_if_needed;
    }

    qe_hooks_t qe = {};
    qe.entryinfo_free = [](void* entryinfo) { proxyentryinfo_free(static_cast<proxyentryinfo_t*>(entryinfo)); };
    qe_hooks_install(&qe);

    timeutil_hooks_t timeutil = {};
    timeutil.protocol_name = connector_getprotocolstr;
    timeutil_hooks_install(&timeutil);

    log_hooks_t log = {};
    log.rotate_connectors = connector_log_rotate_walk;
    log_hooks_install(&log);

    periodic_hooks_t periodic = {};
    periodic.instance_log = connectorchild_periodic_log;
    periodic_hooks_install(&periodic);
}
