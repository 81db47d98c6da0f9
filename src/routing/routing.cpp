#include "routing/routing.h"

#include "base/log.h"
#include "base/mem.h"
#include "connector/connector.h"
#include "connector/connectorqueue.h"
#include "daemon/spool.h"
#include "daemon/xmlspool.h"
#include "db/db.h"
#include "routing/accesstype.h"
#include "routing/credit.h"
#include "routing/acl.h"
#include "routing/dlr.h"
#include "routing/dlrexpire.h"
#include "routing/filterlist.h"
#include "routing/flood.h"
#include "routing/ipaccess.h"
#include "routing/kwsession.h"
#include "store/dlrdb.h"
#include "store/kwstoredb.h"
#include "routing/routelisttype.h"
#include "routing/kwstore.h"
#include "routing/routelog.h"
#include "routing/routeselect.h"
#include "routing/satpool.h"
#include "routing/userops.h"

namespace {

static_assert(ACCESSUSER_FLAG_RX_ONLY == ACCESSUSER_FLAG_RXONLY,
              "the queues read a receive-only user by the users' own flag");

/* The connector layer's release, installed before this layer's. */
void (*earlier_release_services)(void) = nullptr;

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

void append_text(vbuf_t* out, const char* text)
{
    if (text != nullptr)
        vbuf_append(out, text);
}

/* The source address the user forces on its received messages. */
void user_forced_source(accessuser_t* au, vbuf_t* out)
{
    mutex_guard guard(au->lock);
    append_text(out, au->forcesourceaddr);
}

/* The validity-period bounds of the user's messages. */
void user_vp_limits(accessuser_t* au, int* min_vp, int* max_vp)
{
    mutex_guard guard(au->lock);
    *min_vp = au->min_vp;
    *max_vp = au->max_vp;
}

}  // namespace

void routing_install(server_hooks_t* hooks)
{
    satpool_setup();
    spool_hooks_t spool = {};
    spool.kwsession_load = kwsession_load;
    spool.satentry_load = [](void* pool, const char* path, time_t now) {
        return satentry_load(static_cast<satpool_t*>(pool), path, now);
    };
    spool.satpool_find = [](const char* name) -> void* { return satpool_find(name); };
    spool.satpool_longest_lifetime = satpool_longest_lifetime;
    spool.dlr_load = dlr_load;
    spool_hooks_install(&spool);
    xmlspool_hooks_t xml = {};
    xml.dlr_export = dlr_export;
    xml.kwsession_export = kwsession_export;
    xml.dlr_import = dlr_import_xml;
    xml.kwsession_import = kwsession_import_xml;
    xmlspool_hooks_install(&xml);
    hooks->satpool_createall = satpool_createall;
    hooks->routelog_init = routelog_init;
    hooks->routelog_refresh = routelog_refresh;
    hooks->routelog_load = routelog_load;
    hooks->kwstore_refresh = kwstore_refresh;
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
    hooks->user_ops_init = user_ops_init;
    hooks->user_ops_flush = user_ops_flush;
    hooks->user_ops_reload = user_ops_reload;
    hooks->user_ops_shutdown = user_ops_shutdown;
    hooks->kwsessions_load = kwsessions_load;
    hooks->kwstore_init = kwstore_db_init;
    dlr_module_install(hooks);
    /* Applying a configuration refreshes the routing tables and the global
     * IP lists together. */
    hooks->routelist_refresh = [](dynconf3_t* conf) {
        ipaccess_refresh(conf);
        return routelist_refresh(conf);
    };
    hooks->filterlists_refresh = filterlists_refresh;
    hooks->global_lists_refresh = acl_refresh_global;
    hooks->release_tables = [] {
        cmr_destroy();
        routelist_shutdown();
        ipaccess_cleanup();
        acl_cleanup_global();
    };

    storerecord_hooks_t records = {};
    records.target_addout = [](routetarget_t* target, const char* name, const char* origin) {
        rle_addout(target, name, origin);
    };
    storerecord_hooks_install(&records);

    connector_access_hooks_t access = {};
    access.accessuser_verify = accessuser_verify;
    access.accessuser_info = accessuser_info;
    access.accessuser_release = accessuser_release;
    access.access_getpermission = access_getpermission;
    access.ipaccess_isok = ipaccess_isok;
    access.ipaccess_globally_denied = ipaccess_globally_denied;
    access.ipaccess_globally_allowed = ipaccess_globally_allowed;
    access.routelist_route = routelist_route;
    access.accessuser_getflags = [](accessuser_t* au) { return au->flags; };
    access.au_forcesourceaddr = user_forced_source;
    access.au_validate_source = au_validate_source;
    access.au_vp_limits = user_vp_limits;
    access.throttle_user = accessuser_throttle_receive;
    access.cmr_route = cmr_route;
    access.cmr_add = cmr_add;
    access.access_autologin = access_autologin;
    access.login_delay_ms = access_login_delay_ms;
    access.au_idletimeout = [](accessuser_t* au) { return au->idletimeout; };
    access.access_checkcredit_for_pdus = access_checkcredit_for_pdus;
    access.sat_restore = sat_restore;
    access.sat_create = sat_create;
    access.security_docheck = security_docheck;
    access.flood_isok = flood_isok;
    connector_install_access_hooks(&access);

    connector_config_hooks_t config = {};
    config.accessaddr_parse_to_pbuf = accessaddr_parse_to_pbuf;
    config.ipaccess_add = ipaccess_add;
    config.ipaccess_loopback_list = ipaccess_loopback_list;
    config.accessuser_load = accessuser_load;
    config.connector_set_userdb = set_userdb;
    config.routelist_load = routelist_load;
    config.filterlist_findbyname = filterlist_findbyname;
    config.satpool_find = satpool_find;
    config.acl_load = acl_load;
    config.flood_from_string = flood_from_string;
    connector_install_config_hooks(&config);

    connector_hooks_t connector = {};
    connector.accessuserholder_free = accessuserholder_free;
    connector.accessuserholder_replace = accessuserholder_replace;
    connector.acl_free = acl_destroy;
    connector.flood_free = flood_free;
    connector_install_hooks(&connector);
}
