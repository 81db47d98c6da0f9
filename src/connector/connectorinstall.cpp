/*
 * Joins the connector framework to the layers below it through tables of function pointers, so
 * that those layers can reach connectors without naming connector code. The exported layer record
 * gives the daemon's lifecycle its callbacks: init fills the hook tables, and start is called with
 * a start point and does the work of that point alone. Each table begins zeroed on the stack, gets
 * the entries this layer answers and goes to its owner's install call, so an entry that is not set
 * stays null. The hooks are in place before the start steps load queues or verify connectors.
 */
#include "connector/connectorinstall.h"

#include <cstdio>

#include "base/hooks.h"
#include "base/log.h"
#include "base/periodic.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorchild.h"
#include "connector/connectorconnect.h"
#include "connector/connectorcreate.h"
#include "connector/connectorentry.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/connectorrefresh.h"
#include "connector/connectorregistry.h"
#include "connector/connectorsend.h"
#include "connector/connectorserve.h"
#include "connector/connectorstate.h"
#include "connector/connectorthreads.h"
#include "connector/orphans.h"
#include "connector/proxystate.h"
#include "connector/roadhooks.h"
#include "daemon/refresh.h"
#include "db/service.h"
#include "model/qeutil.h"
#include "model/queuetype.h"
#include "store/qedb.h"
#include "store/qeservice.h"
#include "store/storerecords.h"

namespace {

/* At start-up the configuration is current by the time the queue file is
 * read, so the orphan queue takes its size first. */
int load_queues()
{
    orphans_refresh(nullptr);
    // Loading is optional: a queue file driver without a load function makes the step return 0, as
    // the steps without a result of their own do.
    auto load = connector_queuefile()->load;
    return load != nullptr ? load() : 0;
}

/* The main loop's expiry of the connector queues and of the orphans. */
void expire_queues(int queues)
{
    // One switch covers both: with queues 0 the orphans are not expired either.
    if (queues == 0)
        return;
    const connector_road_queues_t* road = connector_road_queues();
    hook_call_void(road->expire_queued);
    hook_call_void(road->expire_orphans);
}

// The caller decides the order of the points, not this switch. Steps that can fail hand back their
// callee's result; the others, and points this layer has no work for, return 0.
int start_step(layer_start_t point, const layer_args_t* args)
{
    switch (point) {
    case LAYER_START_ORPHANS:
        orphans_init();
        return 0;
    case LAYER_START_STATE:
        return connectorstate_init(args->backend);
    case LAYER_START_VERIFY:
        return connector_verifyall();
    case LAYER_START_QUEUES:
        return load_queues();
    case LAYER_START_QUEUE_SIZES:
        connector_totalqueuesize_init();
        return 0;
    case LAYER_START_STARTED:
        connector_reroute_if_needed();
        return 0;
    default:
        return 0;
    }
}

constexpr conf_section_no_t kSections[] = {CONF_SECTION_CONNECTOR, CONF_SECTION_CONNECTORGROUP,
                                           CONF_SECTION_GENERAL};

/* What the external services reach of an instance: whether its requests
 * are to be aborted, its name and log levels for the service's log, and
 * what its search for work asks of a message store kept on a service. */
void install_service_steps()
{
    service_hooks_t service = {};
    // The hook passes a const instance while connector_shouldterminate takes a plain pointer,
    // hence the cast.
    service.terminating = [](const connectorchild_t* cc) {
        return connector_shouldterminate(const_cast<connectorchild_t*>(cc));
    };
    service.logname = [](const connectorchild_t* cc) -> const char* { return cc->nameno; };
    service.logcheck = connectorchild_logcheck;
    service_hooks_install(&service);

    // These answers are borrowed from the match, not copied, so they last no longer than what the
    // match refers to.
    qe_service_hooks_t queue = {};
    queue.match_connector = [](const qe_match_t* match) { return match->cc->connector; };
    queue.match_instance = [](const qe_match_t* match) { return match->cc; };
    queue.match_username = [](const qe_match_t* match) { return match->username; };
    qe_service_hooks_install(&queue);
}

}  // namespace

// Designated initialisers have to follow the member order of layer_t, so a new callback goes in at
// its declared place.
const layer_t connector_layer = {
    .name = "connector",
    .init = connector_install,
    .start = start_step,
    .refresh = connector_refresh_step,
    .loop = [] {
        connector_queuesize_recount();
        connector_retry_listeners();
    },
    .expire = expire_queues,
    .stop = connector_stop_step,
    .release = nullptr,
    .keys = kSections,
};

void connector_install(void)
{
    // Comes before the hooks, so no lower layer can call into the connectors ahead of their own
    // set-up.
    connector_init();
    refresh_hooks_t refresh = {};
    // A lambda converts to a function pointer only if the return types agree, so the cast states
    // const char*.
    refresh.instance_name = [](connectorchild_t* cc) { return static_cast<const char*>(cc->nameno); };
    refresh_hooks_install(&refresh);

    qe_db_hooks_t store = {};
    store.foreach_queue = connector_foreach_queue;
    // The store's hook carries only a function and its argument; the lambda supplies the fixed
    // third argument, 1.
    store.foreach_orphan = [](qe_db_entry_func_t func, void* arg) { orphans_foreach(func, arg, 1); };
    qe_db_hooks_install(&store);

    connector_ctservices_install();
    install_service_steps();

    storerecord_hooks_t records = {};
    records.connector_name = connector_name;
    storerecord_hooks_install(&records);

    qe_hooks_t qe = {};
    qe.entryinfo_free = [](void* entryinfo) { proxyentryinfo_free(static_cast<proxyentryinfo_t*>(entryinfo)); };
    qe_hooks_install(&qe);

    timeutil_hooks_t timeutil = {};
    timeutil.protocol_name = connector_getprotocolstr;
    timeutil_hooks_install(&timeutil);

    log_hooks_t log = {};
    log.rotate_connectors = connector_log_rotate_walk;
    log_hooks_install(&log);

    periodic_hooks_t periodic = {};
    periodic.instance_log = connectorchild_periodic_log;
    periodic_hooks_install(&periodic);
}

void connector_ctservices_install(void)
{
    qe_ctservices_t services = {};
    services.settings = [](connectorthread_t* ct, qe_ctsettings_t* s) {
        const connector_t* c = ct->cc->connector;
        const int* flags = ct->connector_flags;
        s->logname = ct->cc->nameno;
        s->protocol = c->protocol;
        s->force_dcs = c->force_dcs;
        s->force_dcs_text = c->force_dcs_text;
        s->dcs_for_ia5 = c->dcs_for_ia5;
        s->dcs_for_latin1 = c->dcs_for_latin1;
        // Gathers bits from two flag words into one QE_CT_ set. The mask 0x18 covers two bits and
        // either is enough: 0x08 alone gives QE_CT_CDMA. The cast of 0x80000000 is there because
        // that bit is the sign bit of an int.
        s->flags = ((flags[0] & 0x18) ? QE_CT_CDMA : 0) | ((flags[0] & 0x2000000) ? QE_CT_USESUBUNIT : 0) |
                   ((flags[1] & 0x4) ? QE_CT_USE_DCS4_FOR_8BIT : 0) |
                   ((flags[0] & static_cast<int>(0x80000000u)) ? QE_CT_SYSTEM_OPTIONS : 0) |
                   ((flags[1] & CONNECTOR_FLAGBIT_ALLOW_CUSTOM_OPTIONS_OUT) ? QE_CT_ALLOW_CUSTOM_OPTIONS_OUT : 0) |
                   ((flags[0] & 0x4) ? QE_CT_PRESERVESAR : 0);
    };
    /* The detailed lines of the choices go to the instance's own log. */
    services.log = [](connectorthread_t* ct, int level, const char* fmt, va_list ap) {
        if (!connectorchild_logcheck(ct->cc, level))
            return;
        // vsnprintf cuts the text at 4095 characters and always ends it. The result goes on as an
        // argument of "%s", so a percent sign in it is not read as a format again.
        char line[4096];
        std::vsnprintf(line, sizeof line, fmt, ap);
        xlog_cb(connectorchild_logcheck, ct->cc, cclog_rotate(ct->cc), level, "%s", line);
    };
    qe_ctservices_install(&services);
}
