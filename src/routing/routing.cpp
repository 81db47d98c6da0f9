#include "routing/routing.h"

#include "connector/connector.h"
#include "routing/accesstype.h"
#include "routing/routelisttype.h"
#include "routing/routelog.h"
#include "routing/satpool.h"

namespace {

/* The connector layer's release, installed before this layer's. */
void (*earlier_release_services)(void) = nullptr;

}  // namespace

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
    earlier_release_services = hooks->release_services;
    hooks->release_services = [] {
        if (earlier_release_services != nullptr)
            earlier_release_services();
        routelog_destroy();
    };
    hooks->routelist_init = routelist_init;
    hooks->routelist_refresh = routelist_refresh;
    hooks->release_tables = routelist_shutdown;

    storerecord_hooks_t records = {};
    records.target_addout = [](routetarget_t* target, const char* name, const char* origin) {
        rle_addout(target, name, origin);
    };
    storerecord_hooks_install(&records);

    connector_hooks_t connector = {};
    connector.accessuserholder_free = accessuserholder_free;
    connector.accessuser_verify = accessuser_verify;
    connector.accessuser_info = accessuser_info;
    connector.accessuser_release = accessuser_release;
    connector.access_getpermission = access_getpermission;
    connector_install_hooks(&connector);
}
