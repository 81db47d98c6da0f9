#include "connector/connectorinstall.h"

#include "base/log.h"
#include "base/periodic.h"
#include "base/timeutil.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "connector/proxytype.h"
#include "model/queuetype.h"

/* None of the framework's start-up steps is built yet, so it fills no
 * slot of the server's hooks. */
void connector_install(server_hooks_t* hooks)
{
    (void)hooks;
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
