/*
 * Sets up the source-address pools, then puts the pool, message info and route log functions into
 * the caller's hooks; slots not named here keep their values.
 */
#include "routing/routinginstall.h"

#include "routing/routelog.h"
#include "routing/satpool.h"
#include "store/qeinfodb.h"
#include "store/satdb.h"

void routing_install(server_hooks_t* hooks)
{
    satpool_setup();
    hooks->sat_db_setbackend = sat_db_setbackend;
    hooks->satpool_createall = satpool_createall;
    hooks->sat_db_loadall = sat_db_loadall;
    hooks->qeinfo_db_setbackend = qeinfo_db_setbackend;
    hooks->routelog_init = routelog_init;
    hooks->expire_records = satpools_expire;
    hooks->release_sessions = satpools_shutdown;
    hooks->release_services = routelog_destroy;
}
