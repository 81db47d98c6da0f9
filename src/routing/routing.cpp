/*
 * Ties the routing modules to the server's lifecycle and to the layers below. routing_install
 * fills hook tables for the spool, the XML spool, the store records and the connectors, so that
 * those layers can call routing code through function pointers. After that the lifecycle drives
 * routing_layer: start_step, refresh_step and stop_step each switch on the point they are given
 * and do that point's share, while expire_records and the loop slot do the recurring work. The
 * caller decides the order of the points; the order inside a point is fixed here.
 */
#include "routing/routing.h"

#include "base/log.h"
#include "connector/connector.h"
#include "connector/connectorqueue.h"
#include "daemon/spool.h"
#include "daemon/xmlspool.h"
#include "routing/accesstype.h"
#include "routing/acl.h"
#include "routing/cmr.h"
#include "routing/connectorgroup.h"
#include "routing/credit.h"
#include "routing/dlr.h"
#include "routing/dlrexpire.h"
#include "routing/dlrload.h"
#include "routing/filterlist.h"
#include "routing/ipaccess.h"
#include "routing/kwsession.h"
#include "routing/kwstore.h"
#include "routing/notifier.h"
#include "routing/routelisttype.h"
#include "routing/routelog.h"
#include "routing/routetarget.h"
#include "routing/routingkeys.h"
#include "routing/satpool.h"
#include "routing/userops.h"
#include "store/dlrdb.h"
#include "store/kwstoredb.h"

namespace {

static_assert(ACCESSUSER_FLAG_RX_ONLY == ACCESSUSER_FLAG_RXONLY,
              "the queues read a receive-only user by the users' own flag");

// Runs the start-up work of one point and hands the module's own result back to the caller. A
// point this layer has no work for gives 0, the same value as the steps here that cannot fail.
int start_step(layer_start_t point, const layer_args_t* args)
{
    switch (point) {
    case LAYER_START_ROUTES:
        // A test-only run passes 0 instead of 1.
        return routelist_init(args->testonly ? 0 : 1);
    case LAYER_START_REPORTS:
        return dlr_init();
    case LAYER_START_IMPORT:
        return dlr_import(1);
    case LAYER_START_ROUTING:
        ipaccess_refresh(args->conf);
        return routelist_refresh(args->conf);
    case LAYER_START_ROUTELOG:
        return routelog_init(args->conf);
    case LAYER_START_KWSTORE:
        return kwstore_init();
    case LAYER_START_CREDITS:
        return user_ops_init(args->conf);
    case LAYER_START_ROUTELOG_LOAD:
        return routelog_load();
    case LAYER_START_SESSIONS:
        return kwsessions_load();
    default:
        return 0;
    }
}

// Runs the reload work of one point. Two results reach the caller, those of satpool_createall and
// routelist_refresh; the other points return 0 whatever their calls did.
int refresh_step(layer_refresh_t point, const layer_args_t* args)
{
    switch (point) {
    case LAYER_REFRESH_POOLS:
        return satpool_createall(args->conf, args->init_db);
    case LAYER_REFRESH_ROUTES:
        dlr_refresh(args->conf);
        kwstore_refresh(args->conf);
        routelog_refresh(args->conf);
        /* The routing tables and the global IP lists go together. */
        ipaccess_refresh(args->conf);
        return routelist_refresh(args->conf);
    case LAYER_REFRESH_LISTS:
        acl_refresh_global(args->conf);
        return 0;
    case LAYER_REFRESH_FILTERS:
        filterlists_refresh();
        return 0;
    case LAYER_REFRESH_ACCESS:
        /* The credit settings are read at start-up by their own step. */
        if (!args->first)
            user_ops_reload(args->conf);
        return 0;
    default:
        return 0;
    }
}

// Sweeps the four stores of this layer that hold records with a limited life: address pools,
// concatenation memory, keyword sessions and delivery reports. The argument is not used.
void expire_records(int)
{
    satpools_expire();
    cmr_expire();
    kwsessions_expire();
    dlr_checkexpire();
}

// Takes the layer down in stages. The routing tables, IP lists and global address lists go at
// LAYER_STOP_TABLES, apart from the sessions and reports that are closed at points of their own.
void stop_step(layer_stop_t point, int)
{
    switch (point) {
    case LAYER_STOP_SERVICES:
        /* Records are written and freed once nothing can report any more. */
        dlr_shutdown();
        break;
    case LAYER_STOP_SESSIONS:
        satpools_shutdown();
        // The pools are freed after their shutdown, which still needs them.
        satpools_free();
        kwsessions_shutdown();
        kwstore_shutdown();
        user_ops_shutdown();
        break;
    case LAYER_STOP_ROUTELOG:
        routelog_destroy();
        break;
    case LAYER_STOP_TABLES:
        cmr_destroy();
        routelist_shutdown();
        ipaccess_cleanup();
        acl_cleanup_global();
        break;
    default:
        break;
    }
}

constexpr conf_section_no_t kSections[] = {CONF_SECTION_SATPOOL, CONF_SECTION_GENERAL};

}  // namespace

const layer_t routing_layer = {
    .name = "routing",
    .init = routing_install,
    .start = start_step,
    .refresh = refresh_step,
    .loop = [] { user_ops_flush(1); },
    .expire = expire_records,
    .stop = stop_step,
    .release = nullptr,
    .keys = kSections,
};

void routing_install(void)
{
    satpool_setup();
    kwsessions_setup();
    // The tables start zeroed, so a slot not filled below is a null pointer and not garbage.
    spool_hooks_t spool = {};
    spool.kwsession_load = kwsession_load;
    // The spool handles a pool as void* without knowing its type; this adapter restores satpool_t.
    // It captures nothing, which is what lets it become a plain function pointer.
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
    dlr_module_install();

    storerecord_hooks_t records = {};
    // The adapter drops rle_addout's result, which is 0 in every case.
    records.target_addout = [](routetarget_t* target, const char* name, const char* origin) {
        rle_addout(target, name, origin);
    };
    storerecord_hooks_install(&records);

    // Static, because the hooks keep its address: an automatic table would be gone once this
    // function returns.
    static const connector_users_t users = {
        .info = accessuser_info,
        .release = accessuser_release,
        .permission = access_getpermission,
        .flags = [](accessuser_t* au) { return au->flags; },
        .verify = accessuser_verify,
        .idletimeout = [](accessuser_t* au) { return au->idletimeout; },
        .autologin = access_autologin,
    };
    connector_hooks_t access = {};
    access.users = &users;
    access.peer_allowed = ipaccess_peer_allowed;
    access.login_delay_ms = access_login_delay_ms;
    static const connector_groups_t groups = {connectorgroup_create_all, connectorgroup_get, connectorgroups_cleanup};
    access.groups = &groups;
    connector_install_hooks(&access);

    routing_keys_register();
    notifier_install();

    connector_hooks_t connector = {};
    connector.accessuserholder_replace = accessuserholder_replace;
    connector_install_hooks(&connector);
}
