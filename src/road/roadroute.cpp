#include "road/roadroute.h"

#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "connector/cclog.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/orphans.h"
#include "connector/roadhooks.h"
#include "daemon/zekd.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"
#include "road/roadproxy.h"
#include "road/roadproxytype.h"
#include "road/roadqueue.h"
#include "road/roadqueuelimit.h"
#include "road/roadreceive.h"
#include "road/roadterminate.h"
#include "routing/accesstype.h"
#include "routing/cmr.h"
#include "routing/connectorgroup.h"
#include "routing/groupselect.h"
#include "routing/routelisttype.h"
#include "routing/routeselect.h"
#include "store/qedb.h"

namespace {

bool has_text(const char* s) { return s != nullptr && s[0] != '\0'; }

/* The route name is resolved; a connector that resolves is noted for the
 * later parts of a concatenated message unless it came from that memory. */
connector_t* resolve(connectorchild_t* cc, QE* qe, const char* name, bool remember, int* error)
{
    connector_t* target = connector_get_routing_target(name, qe, error);
    if (target != nullptr && remember)
        cmr_add(qe, cc->connector, target);
    return target;
}

void set_error(int* error, int value)
{
    if (error != nullptr)
        *error = value;
}

/* Global ROUTEDLR, copied into name; false when it is not set. */
bool global_routedlr(vbuf_t* name)
{
    vbuf_t* value = nullptr;
    dynconf3_get_string_value(nullptr, CONF_ROUTEDLR, &value);
    bool found = value != nullptr && vbuf_length(value) > 0;
    if (found)
        vbuf_appendbuf(name, value);
    vbuf_destroy(value);
    return found;
}

connector_t* route_dlr(connectorchild_t* cc, QE* qe, int* error)
{
    connector_t* c = cc->connector;
    vbuf_t name;
    vbuf_init0(&name);
    const char* reason = nullptr;
    if (const char* route = qe_option_get(qe, QE_KEY_ROUTE); has_text(route)) {
        vbuf_append(&name, route);
        reason = "ROUTE on dlr";
    } else if (const char* cr = c != nullptr ? connector_option_get(c, QE_KEY_ROUTEDLR) : nullptr; has_text(cr)) {
        vbuf_append(&name, cr);
        reason = "ROUTEDLR on connector";
    } else if (global_routedlr(&name)) {
        reason = "global ROUTEDLR";
    } else if (const char* own = qe_option_get(qe, QE_KEY_ROUTEDLR); has_text(own)) {
        vbuf_append(&name, own);
        reason = "ROUTEDLR on dlr";
    }
    connector_t* target = nullptr;
    if (reason == nullptr) {
        CCLOG(cc, LOG_DEBUG, "unroutable dlr `%s'\n", qe_id_s(qe));
    } else {
        target = connector_get_routing_target(vbuf_tostring(&name), qe, error);
        CCLOG(cc, LOG_DEBUG, "dlr `%s' routed to `%s' (\"%s\")\n", qe_id_s(qe), vbuf_tostring(&name), reason);
    }
    vbuf_freeptr(&name);
    return target;
}

void append_text(vbuf_t* out, const char* text)
{
    if (text != nullptr)
        vbuf_append(out, text);
}

/* The user's routes, under the user's own lock. */
void user_routes(accessuser_t* au, vbuf_t* route, vbuf_t* routelist, vbuf_t* routesat)
{
    mutex_guard guard(au->lock);
    append_text(route, au->route);
    append_text(routelist, routelist_filename(au->routelist));
    append_text(routesat, au->routesat);
}

/* Copies the routes of the user into AUROUTE, AUROUTELIST and ROUTESAT:
 * the given user, else the session's (under the instance's userlock). */
void copy_user_routes(connectorchild_t* cc, QE* qe, accessuser_t* user)
{
    vbuf_t route, routelist, routesat;
    vbuf_init0(&route);
    vbuf_init0(&routelist);
    vbuf_init0(&routesat);
    if (user != nullptr) {
        user_routes(user, &route, &routelist, &routesat);
    } else {
        mutex_guard guard(cc->userlock);
        if (cc->au != nullptr)
            user_routes(cc->au, &route, &routelist, &routesat);
    }
    qe_option_set_vbuf(qe, QE_KEY_AUROUTE, &route);
    qe_option_set_vbuf(qe, QE_KEY_AUROUTELIST, &routelist);
    qe_option_set_vbuf(qe, QE_KEY_ROUTESAT, &routesat);
    vbuf_freeptr(&route);
    vbuf_freeptr(&routelist);
    vbuf_freeptr(&routesat);
}

/* The table of a routing file, read when it is new. */
routelist_t* file_table(const char* filename)
{
    routelist_t* table = routelist_load(nullptr, filename);
    routelist_loadit(table);
    return table;
}

connector_t* route_table(connectorchild_t* cc, QE* qe, int allow_default, int* error)
{
    connector_t* c = cc->connector;
    routelist_t* table = nullptr;
    const char* userfile = qe_option_get(qe, QE_KEY_AUROUTELIST);
    if (has_text(userfile)) {
        table = file_table(userfile);
    } else {
        if (allow_default && c != nullptr && c->route != nullptr && vbuf_length(c->route) > 0)
            return resolve(cc, qe, vbuf_tostring(c->route), true, error);
        table = c != nullptr ? c->routelist : nullptr;
        if (table == nullptr)
            table = routelist_global();
    }
    if (table == nullptr)
        return nullptr;
    return routelist_route(cc, table, qe, error);
}

connector_t* route_message(connectorchild_t* cc, QE* qe, int allow_default, int* error, accessuser_t* user)
{
    copy_user_routes(cc, qe, user);
    connector_t* kept = cmr_route(cc, qe);
    if (kept != nullptr)
        qe_option_replace(qe, QE_KEY_ROUTE, kept->name);
    bool remember = kept == nullptr;

    int plugin_error = 0;
    auto plugin_route = connector_plugins()->route;
    char* name = plugin_route != nullptr ? plugin_route(cc, qe, &plugin_error) : nullptr;
    if (plugin_error != 0) {
        zek_free(name);
        set_error(error, plugin_error);
        CCLOG(cc, LOG_WARNING, "plugin rejected the message with error code %d\n", plugin_error);
        return nullptr;
    }
    if (name != nullptr) {
        connector_t* target = resolve(cc, qe, name, remember, error);
        if (target == nullptr)
            CCLOG(cc, LOG_WARNING, "plugin routed to %s, which doesn't exist\n", name);
        zek_free(name);
        return target;
    }
    if (const char* route = qe_option_get(qe, QE_KEY_ROUTE); has_text(route))
        return resolve(cc, qe, route, remember, error);
    if (const char* route = qe_option_get(qe, QE_KEY_AUROUTE); has_text(route))
        return resolve(cc, qe, route, true, error);
    return route_table(cc, qe, allow_default, error);
}

}  // namespace

/* Routing. */

connector_t* connector_get_routing_target(const char* name, QE* qe, int* err)
{
    set_error(err, 0);
    if (qe != nullptr) {
        if (qe_preferredroute(qe) != nullptr)
            pbuf_clear(qe_preferredroute(qe));
        qe_option_delete(qe, QE_KEY_GROUP);
    }
    if (!has_text(name))
        return nullptr;
    connector_t* c = connector_getbyname(name);
    if (c != nullptr) {
        xlog(LOG_DEBUG2, "%s: found connector `%s'\n", __func__, name);
        bool report = qe != nullptr && qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL) == XLP_MSGTYPE_DLR;
        if ((report ? connector_report_queue_full(c, qe, nullptr) : connector_maxqueuesize_reached(c, nullptr)) != 0)
            set_error(err, RECEIVE_REFUSED_FULL);
        return c;
    }
    connectorgroup_t* group = connectorgroup_get(name);
    if (group == nullptr)
        return nullptr;
    xlog(LOG_DEBUG2, "%s: found group `%s' at %p\n", __func__, name, static_cast<void*>(group));
    return connectorgroup_get_next_target(group, qe, err);
}

namespace {

/* A target being removed gives none; otherwise its redirect. */
connector_t* usable(connectorchild_t* cc, connector_t* target, QE* qe)
{
    if (target == nullptr || (connector_getflags(target, 1) & CONNECTOR_FLAGBIT_REMOVED) != 0)
        return nullptr;
    return connector_follow_redirect(cc, target, qe);
}

}  // namespace

connector_t* road_queue_target(connectorchild_t* cc, QE* qe, int allow_default, int* error)
{
    return usable(cc, connector_xroute2(cc, qe, allow_default, error), qe);
}

namespace {

bool is_report(const QE* qe) { return qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL) == XLP_MSGTYPE_DLR; }

}  // namespace

connector_t* connector_xroute2(connectorchild_t* cc, QE* qe, int allow_default, int* error)
{
    set_error(error, 0);
    if (cc == nullptr || qe == nullptr)
        return nullptr;
    if (is_report(qe))
        return route_dlr(cc, qe, error);
    return route_message(cc, qe, allow_default, error, nullptr);
}

connector_t* connector_xroute(connectorchild_t* cc, QE* qe, int allow_default)
{
    return road_queue_target(cc, qe, allow_default, nullptr);
}

connector_t* connector_route2(connector_t* connector, QE* qe, int allow_default)
{
    connectorchild_t* dummy = connector != nullptr ? connector_getdummychild(connector) : nullptr;
    if (dummy == nullptr || qe == nullptr)
        return nullptr;
    /* The stand-by instance is shared and has no session user: the
     * entry's user is passed along instead of being made the instance's. */
    const char* name = qe_option_get(qe, QE_KEY_USERNAME);
    accessuser_t* user = has_text(name) ? accessuser_getau(dummy, name) : nullptr;
    connector_t* routed =
        is_report(qe) ? route_dlr(dummy, qe, nullptr) : route_message(dummy, qe, allow_default, nullptr, user);
    connector_t* target = usable(dummy, routed, qe);
    if (user != nullptr)
        accessuser_release(dummy, user);
    return target;
}

namespace {

/* The client is answered as soon as the routing worker has the entry, so
 * the entry is stored first, as waiting for routing, and a crash before
 * it is routed does not lose it. Where queued entries are not stored as
 * they come (PERSISTFILES off, a queue service, an answer that waits for
 * a proxy partner) neither is this one. 0, or the refusal (the entry is
 * then still the caller's). */
int store_waiting(connectorchild_t* cc, QE* qe)
{
    qe->flags |= QE_FLAG_UNROUTED;
    if (!zekd.persistfiles || !qe_db_queue_internally() || qe_post_response(qe) != nullptr)
        return 0;
    /* The id is the record's key; an entry without one is not stored. */
    qe_db_getid(qe);
    if (qe_db_save(cc->connector, qe, nullptr) != 0) {
        CCLOG(cc, LOG_ERROR, "could not save qe `%s' for routing, refused\n", qe_id_s(qe));
        return ADDQE_FAILED;
    }
    return 0;
}

/* An entry of a route connector's queue, or one a routing worker or the
 * orphan queue hands back, was acknowledged long ago: a full target
 * cannot refuse it any more, it is queued all the same (or orphaned). */
bool already_taken(const connector_t* c) { return c != nullptr && c->protocol == PROTOCOL_ROUTE; }

int route_entry(connectorchild_t* cc, QE* qe, int flags, qeid_t* id, bool taken)
{
    connector_t* c = cc->connector;
    /* Out of the routing worker's list: stored from now on as queued
     * wherever it goes, or no more when it is refused. */
    bool waited = (qe->flags & QE_FLAG_UNROUTED) != 0;
    qe->flags &= ~QE_FLAG_UNROUTED;
    connectorchild_t* partner = proxy_route(cc, qe);
    connector_t* target = nullptr;
    int error = 0;
    if (partner != nullptr) {
        const char* routedlr = c != nullptr ? connector_option_get(c, QE_KEY_ROUTEDLR) : nullptr;
        if (qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL) == XLP_MSGTYPE_DLR && has_text(routedlr)) {
            target = connector_getbyname(routedlr);
        } else {
            target = partner->connector;
            qe_option_replaceint(qe, QE_KEY_INSTANCE, partner->instance);
            qe->flags |= QE_FLAG_PROXIED;
        }
    } else {
        target = connector_xroute2(cc, qe, 1, &error);
    }
    /* An orphan is kept until it is routed, expires or is deleted: once
     * ORPHANSSIZE of them wait, a new message without target is refused
     * as a full queue is. */
    if (target == nullptr && error == 0 && !taken && orphans_full()) {
        CCLOG(cc, LOG_DEBUG, "orphan queue full, entry `%s' without route refused\n", qe_id_s(qe));
        error = RECEIVE_REFUSED_FULL;
    }
    if (error == RECEIVE_REFUSED_FULL && taken) {
        CCLOG(cc, LOG_DEBUG, "queues full, entry `%s' was taken already and is queued all the same\n", qe_id_s(qe));
        error = 0;
    }
    if (error != 0) {
        qe_free2(qe, waited ? 1 : 0);
        return error;
    }
    if (target != nullptr && target == c && c->protocol == PROTOCOL_ROUTE) {
        CCLOG(cc, LOG_ERROR, "message `%s' routed back to the same connector and is therefore killed to avoid a loop\n",
              qe_id_s(qe));
        connector_terminateqe(cc, qe, CONNECTOR_EVENT_REJECT, 0, XLP_STATUS_REJECTED, ROUTE_ERROR_NOROUTE);
        return ROUTE_ERROR_NOROUTE;
    }
    return connector_addqe_and_log(cc, connector_follow_redirect(cc, target, qe), qe, flags, id);
}

}  // namespace

int connector_doroute(connectorchild_t* cc, QE* qe, int flags, qeid_t* id)
{
    connector_t* c = cc->connector;
    if (c == nullptr || c->unrouted == nullptr)
        return route_entry(cc, qe, flags, id, already_taken(c));
    if (int rc = store_waiting(cc, qe); rc != 0) {
        qe_free2(qe, 0);
        return rc;
    }
    CCLOG(cc, LOG_DEBUG2, "Queueing %s for routing\n", qe_id_s(qe));
    list_insert(c->unrouted, qe);
    return 0;
}

int connector_doroute2(connectorchild_t* cc, QE* qe, int flags, qeid_t* id)
{
    return route_entry(cc, qe, flags, id, true);
}

void road_route_install(void)
{
    connector_road_hooks_t queue = {};
    queue.doroute = [](connectorchild_t* cc, QE* qe, int flags) { return connector_doroute2(cc, qe, flags, nullptr); };
    connector_install_road_hooks(&queue);
}
