#include "routing/routing.h"

#include "connector/connector.h"
#include "routing/accesstype.h"
#include "routing/routelog.h"
#include "routing/satpool.h"

void routing_install(server_hooks_t* hooks)
{
    satpool_setup();
    hooks->satpool_createall = satpool_createall;
    hooks->routelog_init = routelog_init;
    hooks->expire_records = satpools_expire;
    hooks->release_sessions = [] {
        satpools_shutdown();
        satpools_free();
    };
    hooks->release_services = routelog_destroy;

    connector_hooks_t connector = {};
    connector.accessuserholder_free = accessuserholder_free;
    connector.accessuser_verify = accessuser_verify;
    connector.accessuser_info = accessuser_info;
    connector.accessuser_release = accessuser_release;
    connector.access_getpermission = access_getpermission;
    connector_install_hooks(&connector);
}
