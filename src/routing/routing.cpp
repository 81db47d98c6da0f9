#include "routing/routing.h"

#include "base/log.h"
#include "base/mem.h"
#include "connector/connector.h"
#include "db/db.h"
#include "routing/accesstype.h"
#include "routing/filterlist.h"
#include "routing/ipaccess.h"
#include "routing/routelog.h"
#include "routing/satpool.h"

namespace {

/* USERDB: the connector's users are read on demand from the profile. */
int set_userdb(connector_t* connector, const char* profile)
{
    dbprofile_t* db = db_findprofile(profile);
    if (db == nullptr) {
        xlog(LOG_ERROR, "%s: connector %s: USERDB profile `%s' not found\n", "connector_set_userdb", connector->name,
             profile);
        return -1;
    }
    if (connector->auh == nullptr)
        connector->auh = accessuserholder_create();
    else
        accessuserholder_clear(connector->auh);
    connector->auh->dbname = xstrdup(profile);
    connector->auh->dbprofile = db;
    return 0;
}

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
    hooks->release_services = routelog_destroy;

    connector_hooks_t connector = {};
    connector.accessuserholder_free = accessuserholder_free;
    connector.accessuser_verify = accessuser_verify;
    connector.accessuser_info = accessuser_info;
    connector.accessuser_release = accessuser_release;
    connector.access_getpermission = access_getpermission;
    connector.accessaddr_parse_to_pbuf = accessaddr_parse_to_pbuf;
    connector.ipaccess_add = ipaccess_add;
    connector.ipaccess_loopback_list = ipaccess_loopback_list;
    connector.accessuser_load = accessuser_load;
    connector.connector_set_userdb = set_userdb;
    connector.filterlist_findbyname = filterlist_findbyname;
    connector.satpool_find = satpool_find;
    connector_install_hooks(&connector);
}
