#include "routing/routing.h"

#include "connector/connector.h"
#include "connector/connectorqueue.h"
#include "routing/accesstype.h"
#include "routing/kwsession.h"
#include "store/dlrdb.h"
#include "store/kwstoredb.h"
#include "routing/routelisttype.h"
#include "routing/routelog.h"
#include "routing/routeselect.h"
#include "routing/satpool.h"

namespace {

static_assert(ACCESSUSER_FLAG_RX_ONLY == ACCESSUSER_FLAG_RXONLY,
              "the queues read a receive-only user by the users' own flag");

/* The connector layer's release, installed before this layer's. */
void (*earlier_release_services)(void) = nullptr;

}  // namespace

void routing_install(server_hooks_t* hooks)
{
    satpool_setup();
    hooks->satpool_createall = satpool_createall;
    hooks->routelog_init = routelog_init;
    hooks->expire_records = [] {
        satpools_expire();
        cmr_expire();
        kwsessions_expire();
    };
    hooks->release_sessions = [] {
        satpools_shutdown();
        satpools_free();
        kwsessions_shutdown();
        kwstore_db_shutdown();
    };
    earlier_release_services = hooks->release_services;
    hooks->release_services = [] {
        if (earlier_release_services != nullptr)
            earlier_release_services();
        routelog_destroy();
    };
    hooks->routelist_init = routelist_init;
    hooks->kwsession_db_setbackend = kwsession_db_setbackend;
    hooks->kwsessions_load = kwsessions_load;
    hooks->kwstore_db_setbackend = kwstore_db_setbackend;
    hooks->kwstore_init = kwstore_db_init;
    hooks->dlr_db_setbackend = dlr_db_setbackend;
    hooks->routelist_refresh = routelist_refresh;
    hooks->release_tables = [] {
        cmr_destroy();
        routelist_shutdown();
    };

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
    connector.routelist_route = routelist_route;
    connector.accessuser_getflags = [](accessuser_t* au) { return au->flags; };
    connector_install_hooks(&connector);
}
