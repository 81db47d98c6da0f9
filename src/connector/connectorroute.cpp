#include "connector/connectorroute.h"

#include <cstring>

#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "connector/connectorgroup.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"

#define CCLOG(cc, level, fmt, ...)                                                                               \
    xlog_cb(connectorchild_logcheck, (cc), (cc)->connector != nullptr ? (cc)->connector->rotate_params : nullptr, \
            (level), "%s: %s " fmt, __func__, (cc)->nameno, ##__VA_ARGS__)

namespace {

const connector_hooks_t& hooks() { return *connector_get_hooks(); }

bool has_text(const char* s) { return s != nullptr && s[0] != '\0'; }

/* The route name is resolved; a connector that resolves is noted for the
 * later parts of a concatenated message unless it came from that memory. */
connector_t* resolve(connectorchild_t* cc, QE* qe, const char* name, bool remember, int* error)
{
    connector_t* target = connector_get_routing_target(name, qe, error);
    if (target != nullptr && remember && hooks().cmr_add != nullptr)
        hooks().cmr_add(qe, cc->connector, target);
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

/* Copies the routes of the user into AUROUTE, AUROUTELIST and ROUTESAT:
 * the given user, else the session's. */
void copy_user_routes(connectorchild_t* cc, QE* qe, accessuser_t* user)
{
    if (hooks().au_routes == nullptr)
        return;
    vbuf_t route, routelist, routesat;
    vbuf_init0(&route);
    vbuf_init0(&routelist);
    vbuf_init0(&routesat);
    if (user != nullptr) {
        hooks().au_routes(user, &route, &routelist, &routesat);
    } else {
        mutex_guard guard(cc->userlock);
        if (cc->au != nullptr)
            hooks().au_routes(cc->au, &route, &routelist, &routesat);
    }
    qe_option_set_vbuf(qe, QE_KEY_AUROUTE, &route);
    qe_option_set_vbuf(qe, QE_KEY_AUROUTELIST, &routelist);
    qe_option_set_vbuf(qe, QE_KEY_ROUTESAT, &routesat);
    vbuf_freeptr(&route);
    vbuf_freeptr(&routelist);
    vbuf_freeptr(&routesat);
}

connector_t* route_table(connectorchild_t* cc, QE* qe, int allow_default, int* error)
{
    connector_t* c = cc->connector;
    routelist_t* table = nullptr;
    const char* userfile = qe_option_get(qe, QE_KEY_AUROUTELIST);
    if (has_text(userfile)) {
        if (hooks().routelist_get != nullptr)
            table = hooks().routelist_get(userfile);
    } else {
        if (allow_default && c != nullptr && c->route != nullptr && vbuf_length(c->route) > 0)
            return resolve(cc, qe, vbuf_tostring(c->route), true, error);
        table = c != nullptr ? c->routelist : nullptr;
        if (table == nullptr && hooks().routelist_get != nullptr)
            table = hooks().routelist_get(nullptr);
    }
    if (table == nullptr || hooks().routelist_route == nullptr)
        return nullptr;
    return hooks().routelist_route(cc, table, qe, error);
}

connector_t* route_message(connectorchild_t* cc, QE* qe, int allow_default, int* error, accessuser_t* user)
{
    copy_user_routes(cc, qe, user);
    connector_t* kept = hooks().cmr_route != nullptr ? hooks().cmr_route(cc, qe) : nullptr;
    if (kept != nullptr)
        qe_option_replace(qe, QE_KEY_ROUTE, kept->name);
    bool remember = kept == nullptr;

    int plugin_error = 0;
    char* name = connector_plugin_route(cc, qe, &plugin_error);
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

/* Moves a plug-in answer's route into the carried state and keeps the
 * answer in the slot. */
void carry_answer(pluginarg_t* pa, pluginresponse_t* response, char* kept_route)
{
    if (response != nullptr && response->route == nullptr) {
        response->route = kept_route;
        kept_route = nullptr;
    }
    zek_free(kept_route);
    if (response != nullptr) {
        vbuf_init(&pa->route);
        if (response->route != nullptr)
            vbuf_append(&pa->route, response->route);
        if (vbuf_length(&response->route_data) > 0) {
            vbuf_init(&pa->route_data);
            vbuf_appendbuf(&pa->route_data, &response->route_data);
        }
    }
    if (pa->responsep != nullptr)
        *pa->responsep = response;
    else
        pluginresponse_free(response);
}

constexpr vbuf_t pluginrequest_t::*kRequestBuffers[] = {&pluginrequest_t::text, &pluginrequest_t::arg,
                                                        &pluginrequest_t::route, &pluginrequest_t::route_data};

void request_init(pluginrequest_t* r, int function, connectorchild_t* cc, QE* qe)
{
    *r = pluginrequest_t{};
    r->function = function;
    r->cc = cc;
    r->qe = qe;
    for (auto member : kRequestBuffers)
        vbuf_init0(&(r->*member));
}

void request_release(pluginrequest_t* r)
{
    for (auto member : kRequestBuffers)
        vbuf_freeptr(&(r->*member));
}

void copy_buffer(vbuf_t* to, const vbuf_t* from)
{
    vbuf_init(to);
    vbuf_appendbuf(to, from);
}

}  // namespace

/* Plug-in records. */

pluginrequest_t* pluginrequest_create(int function, connectorchild_t* cc, QE* qe)
{
    auto* r = static_cast<pluginrequest_t*>(zek_malloc(sizeof(pluginrequest_t)));
    request_init(r, function, cc, qe);
    return r;
}

pluginrequest_t* pluginrequest_dup(const pluginrequest_t* request)
{
    pluginrequest_t* r = pluginrequest_create(request->function, request->cc, request->qe);
    r->dlr = request->dlr;
    r->result = request->result;
    vbuf_appendbuf(&r->text, &request->text);
    return r;
}

void pluginrequest_free(pluginrequest_t* request)
{
    if (request == nullptr)
        return;
    request_release(request);
    zek_free(request);
}

pluginresponse_t* pluginresponse_create(void)
{
    auto* r = static_cast<pluginresponse_t*>(zek_calloc(1, sizeof(pluginresponse_t)));
    vbuf_init0(&r->errormessage);
    vbuf_init0(&r->route_data);
    return r;
}

void pluginresponse_free(pluginresponse_t* response)
{
    if (response == nullptr)
        return;
    vbuf_freeptr(&response->errormessage);
    vbuf_freeptr(&response->route_data);
    zek_free(response->route);
    zek_free(response);
}

/* Routing. */

connector_t* connector_get_routing_target(const char* name, QE* qe, int* err)
{
    set_error(err, 0);
    if (qe != nullptr) {
        if (qe->preferredroute != nullptr)
            pbuf_clear(qe->preferredroute);
        qe_option_delete(qe, QE_KEY_GROUP);
    }
    if (!has_text(name))
        return nullptr;
    connector_t* c = connector_getbyname(name);
    if (c != nullptr) {
        xlog(LOG_DEBUG2, "%s: found connector `%s'\n", __func__, name);
        return c;
    }
    connectorgroup_t* group = connectorgroup_get(name);
    if (group == nullptr)
        return nullptr;
    xlog(LOG_DEBUG2, "%s: found group `%s' at %p\n", __func__, name, static_cast<void*>(group));
    return connectorgroup_get_next_target(group, qe, err);
}

namespace {

/* The target for an entry of user (NULL: the session's user). */
connector_t* xroute_for(connectorchild_t* cc, QE* qe, int allow_default, int* error, accessuser_t* user)
{
    set_error(error, 0);
    if (cc == nullptr || qe == nullptr)
        return nullptr;
    if (qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL) == XLP_MSGTYPE_DLR)
        return route_dlr(cc, qe, error);
    return route_message(cc, qe, allow_default, error, user);
}

/* A target being removed gives none; otherwise its redirect. */
connector_t* usable(connectorchild_t* cc, connector_t* target, QE* qe)
{
    if (target == nullptr || (connector_getflags(target, 1) & CONNECTOR_FLAG2_REMOVED) != 0)
        return nullptr;
    return connector_follow_redirect(cc, target, qe);
}

}  // namespace

connector_t* connector_xroute2(connectorchild_t* cc, QE* qe, int allow_default, int* error)
{
    return xroute_for(cc, qe, allow_default, error, nullptr);
}

connector_t* connector_xroute3(connectorchild_t* cc, QE* qe, int allow_default, int* error)
{
    return usable(cc, connector_xroute2(cc, qe, allow_default, error), qe);
}

connector_t* connector_xroute(connectorchild_t* cc, QE* qe, int allow_default)
{
    return connector_xroute3(cc, qe, allow_default, nullptr);
}

connector_t* connector_route2(connector_t* connector, QE* qe, int allow_default)
{
    connectorchild_t* dummy = connector_getdummychild(connector);
    if (dummy == nullptr || qe == nullptr)
        return nullptr;
    /* The stand-by instance is shared and has no session user: the
     * entry's user is passed along instead of being made the instance's. */
    const char* name = qe_option_get(qe, QE_KEY_USERNAME);
    accessuser_t* user =
        has_text(name) && hooks().accessuser_getau != nullptr ? hooks().accessuser_getau(dummy, name) : nullptr;
    connector_t* target = usable(dummy, xroute_for(dummy, qe, allow_default, nullptr, user), qe);
    if (user != nullptr && hooks().accessuser_release != nullptr)
        hooks().accessuser_release(dummy, user);
    return target;
}

int connector_routeto(connectorchild_t* cc, QE* qe, int flags, connector_t* target, qeid_t* id)
{
    if (qe == nullptr)
        return 0;
    return connector_addqe_and_log(cc, connector_follow_redirect(cc, target, qe), qe, flags, id);
}

int connector_doroute(connectorchild_t* cc, QE* qe, int flags, qeid_t* id)
{
    connector_t* c = cc->connector;
    if (c != nullptr && c->unrouted != nullptr) {
        CCLOG(cc, LOG_DEBUG2, "Queueing %s for routing\n", qe_id_s(qe));
        list_insert(c->unrouted, qe);
        return 0;
    }
    return connector_doroute2(cc, qe, flags, id);
}

int connector_doroute2(connectorchild_t* cc, QE* qe, int flags, qeid_t* id)
{
    connector_t* c = cc->connector;
    connectorchild_t* partner = hooks().proxy_route != nullptr ? hooks().proxy_route(cc, qe) : nullptr;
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
    if (error != 0) {
        qe_free2(qe, 0);
        return error;
    }
    if (target != nullptr && target == c && c->protocol == PROTOCOL_ROUTE) {
        CCLOG(cc, LOG_ERROR, "message `%s' routed back to the same connector and is therefore killed to avoid a loop\n",
              qe_id_s(qe));
        auto terminate = connectorqueue_get_hooks()->terminateqe;
        if (terminate != nullptr)
            terminate(cc, qe, CONNECTOR_EVENT_REJECT, 0, XLP_STATUS_REJECTED, ROUTE_ERROR_NOROUTE);
        else
            qe_free2(qe, 1);
        return ROUTE_ERROR_NOROUTE;
    }
    return connector_routeto(cc, qe, flags, target, id);
}

/* Plug-in hooks. */

void connector_plugincall(void* usage, void* arg)
{
    auto* pa = static_cast<pluginarg_t*>(arg);
    auto* use = static_cast<pluginusage_t*>(usage);
    if (pa->ret != 0 || hooks().plugin_have == nullptr || hooks().plugin_call == nullptr ||
        !hooks().plugin_have(use, pa->request.function))
        return;
    char* kept_route = nullptr;
    if (pa->responsep != nullptr && *pa->responsep != nullptr) {
        kept_route = (*pa->responsep)->route;
        (*pa->responsep)->route = nullptr;
        pluginresponse_free(*pa->responsep);
        *pa->responsep = nullptr;
    }
    pluginrequest_t* request = pluginrequest_dup(&pa->request);
    if (vbuf_length(&pa->route) > 0)
        copy_buffer(&request->route, &pa->route);
    if (vbuf_length(&pa->route_data) > 0) {
        copy_buffer(&request->route_data, &pa->route_data);
        if (pa->request.cc != nullptr)
            CCLOG(pa->request.cc, LOG_DEBUG2, "route data `%s'\n", vbuf_tostring(&pa->route_data));
    }
    pluginresponse_t* response = nullptr;
    pa->ret = hooks().plugin_call(use, request, &response);
    carry_answer(pa, response, kept_route);
    connectorchild_t* cc = pa->request.cc;
    if (pa->responsep != nullptr && cc != nullptr && pa->ret != 0 && pa->request.qe != nullptr) {
        const char* name = hooks().plugin_name != nullptr ? hooks().plugin_name(use) : "plugin";
        connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, pa->request.qe, logdata_create2(0, pa->ret, name));
    }
}

namespace {

/* Runs the hook over the connector's plug-ins; the request's extra fields
 * are set by fill. */
template <typename Fill>
int run_plugins(connectorchild_t* cc, int function, QE* qe, pluginresponse_t** responsep, Fill fill)
{
    if (cc == nullptr || cc->connector == nullptr || pbuf_size(cc->connector->plugins) == 0)
        return 0;
    pluginarg_t pa{};
    request_init(&pa.request, function, cc, qe);
    vbuf_init0(&pa.route);
    vbuf_init0(&pa.route_data);
    fill(pa.request);
    pa.responsep = responsep;
    pbuf_t* plugins = cc->connector->plugins;
    for (int i = 0; i < pbuf_size(plugins); i++)
        connector_plugincall(pbuf_getat(plugins, i), &pa);
    request_release(&pa.request);
    vbuf_freeptr(&pa.route);
    vbuf_freeptr(&pa.route_data);
    return pa.ret;
}

/* Runs the hook with a slot of its own; the answer is handed to take and
 * then freed. */
template <typename Take>
int run_with_answer(connectorchild_t* cc, int function, QE* qe, Take take)
{
    pluginresponse_t* response = nullptr;
    int ret = run_plugins(cc, function, qe, &response, [](pluginrequest_t&) {});
    take(ret, response);
    pluginresponse_free(response);
    return ret;
}

}  // namespace

int connector_plugin(connectorchild_t* cc, int function, QE* qe, pluginresponse_t** response)
{
    if (response != nullptr)
        return run_plugins(cc, function, qe, response, [](pluginrequest_t&) {});
    return run_with_answer(cc, function, qe, [](int, pluginresponse_t*) {});
}

char* connector_plugin_route(connectorchild_t* cc, QE* qe, int* error)
{
    set_error(error, 0);
    char* route = nullptr;
    run_with_answer(cc, PLUGIN_FUNC_ROUTE, qe, [&](int ret, pluginresponse_t* response) {
        if (response == nullptr)
            return;
        CCLOG(cc, LOG_DEBUG2, "return %d, outconnector `%s'\n", ret,
              response->route != nullptr ? response->route : "");
        if (ret != 0 && response->errorcode != 0)
            set_error(error, response->errorcode);
        if (ret == 0) {
            route = response->route;
            response->route = nullptr;
        }
    });
    return route;
}

int connector_plugin_before_send(connectorchild_t* cc, QE* qe, vbuf_t* errortext)
{
    if (errortext != nullptr)
        vbuf_init(errortext);
    int errorcode = 0;
    int ret = run_with_answer(cc, PLUGIN_FUNC_BEFORE_SEND, qe, [&](int result, pluginresponse_t* response) {
        if (result == 0 || response == nullptr || response->errorcode == 0)
            return;
        if (errortext != nullptr)
            vbuf_appendbuf(errortext, &response->errormessage);
        errorcode = response->errorcode;
    });
    return errorcode != 0 ? errorcode : ret;
}

int connector_plugin_before_send2(connectorchild_t* cc, QE* qe)
{
    vbuf_t text;
    vbuf_init0(&text);
    int result = connector_plugin_before_send(cc, qe, &text);
    if (result != 0) {
        auto retry = connectorqueue_get_hooks()->retry_or_terminate;
        if (retry != nullptr)
            retry(cc, qe, XLP_SMSCOP_BEFORESEND, CONNECTOR_EVENT_PLUGIN, 0, result, vbuf_tostring(&text));
        else
            connector_addqe(cc->connector, qe);
    }
    vbuf_freeptr(&text);
    return result;
}

void connector_plugin_dlr(connectorchild_t* cc, int function, dlrinfo_t* dlr)
{
    pluginresponse_t* response = nullptr;
    run_plugins(cc, function, nullptr, &response, [&](pluginrequest_t& r) { r.dlr = dlr; });
    pluginresponse_free(response);
}

void connector_plugin_result(connectorchild_t* cc, int function, QE* qe, int status, const char* text)
{
    if (cc == nullptr || cc->connector == nullptr || pbuf_size(cc->connector->plugins) == 0)
        return;
    CCLOG(cc, LOG_DEBUG, "enter function %d qe %s status %d\n", function, qe_id_s(qe), status);
    run_plugins(cc, function, qe, nullptr, [&](pluginrequest_t& r) {
        r.result = status;
        if (text != nullptr)
            vbuf_append(&r.text, text);
    });
}
