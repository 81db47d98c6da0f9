#include "routing/routing.h"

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
}
