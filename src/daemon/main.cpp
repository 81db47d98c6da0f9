// The server program: the layers above the daemon install their parts into
// the lower ones before the server starts.
#include "base/log.h"
#include "base/periodic.h"
#include "connector/connectorlog.h"
#include "connector/proxytype.h"
#include "daemon/run.h"
#include "daemon/zekd.h"
#include "extension/plugintype.h"
#include "internet/mmstype.h"
#include "routing/routelog.h"
#include "routing/satpool.h"
#include "smsc/ucp/ucp.h"
#include "store/qeinfodb.h"
#include "store/satdb.h"
#include "store/sctsdb.h"

namespace {

/* The stores of sessions, statuses and time stamps with the routing and
 * UCP parts that open and close them. */
void install_stores(server_hooks_t* hooks)
{
    satpool_setup();
    hooks->sat_db_setbackend = sat_db_setbackend;
    hooks->satpool_createall = satpool_createall;
    hooks->scts_db_setbackend = scts_db_setbackend;
    hooks->scts_db_init = scts_db_init;
    hooks->qeinfo_db_setbackend = qeinfo_db_setbackend;
    hooks->routelog_init = routelog_init;
    hooks->sat_db_loadall = sat_db_loadall;
    hooks->expire_records = satpools_expire;
    hooks->scts_db_trim = scts_db_trim;
    hooks->release_sessions = satpools_shutdown;
    hooks->release_services = routelog_destroy;
    hooks->release_tables = [] {
        ucp_cleanup();
        satpools_free();
    };
}

void install_layers()
{
    install_stores(&server_hooks);
    proxy_qe_setup();
    mms_qe_setup();
    log_add_rotate_walk(connector_log_rotate_walk);
    log_add_rotate_walk(plugin_log_rotate_walk);
    periodic_set_instance_log(connectorchild_periodic_log);
}

}  // namespace

int main(int argc, char** argv, char** envp)
{
    install_layers();
    zekd_main(argc, argv, envp);
}
