#include "connector/connector.h"

#include "base/log.h"
#include "base/periodic.h"
#include "connector/connectorlog.h"
#include "connector/proxytype.h"
#include "model/queuetype.h"

/* None of the connector framework's start-up steps is built yet, so it
 * fills no slot of the server's hooks. */
void connector_install(server_hooks_t*)
{
    qe_hooks_t qe = {};
    qe.entryinfo_free = [](void* entryinfo) { proxyentryinfo_free(static_cast<proxyentryinfo_t*>(entryinfo)); };
    qe_hooks_install(&qe);

    log_hooks_t log = {};
    log.rotate_connectors = connector_log_rotate_walk;
    log_hooks_install(&log);

    periodic_hooks_t periodic = {};
    periodic.instance_log = connectorchild_periodic_log;
    periodic_hooks_install(&periodic);
}
