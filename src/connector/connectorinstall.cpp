#include "connector/connectorinstall.h"

#include "base/log.h"
#include "base/periodic.h"
#include "base/timeutil.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/orphans.h"
#include "connector/proxytype.h"
#include "connector/queuefile.h"
#include "store/qedb.h"

namespace {

/* At start-up the configuration is current by the time the queue file is
 * read, so the orphan queue takes its size first. */
int load_queues()
{
    orphans_refresh(nullptr);
    return queues_load();
}

}  // namespace

void connector_install(server_hooks_t* hooks)
{
    proxy_qe_setup();
    set_protocol_name_func(connector_getprotocolstr);
    log_add_rotate_walk(connector_log_rotate_walk);
    periodic_set_instance_log(connectorchild_periodic_log);

    hooks->orphans_init = orphans_init;
    hooks->queues_load = load_queues;
    hooks->queues_flush = queues_flush;
    hooks->expire_queues = orphans_expire;
    hooks->connector_totalqueuesize_init = connector_totalqueuesize_init;
    hooks->release_services = orphans_cleanup;

    qe_db_hooks_t store = {};
    store.load_one = [](QE* qe, const char* connectorname, void*) { return connector_load_one(qe, connectorname, nullptr); };
    store.foreach_queue = connector_foreach_queue;
    store.foreach_orphan = [](qe_db_entry_func_t func, void* arg) { orphans_foreach(func, arg, 1); };
    qe_db_install_hooks(&store);
}
