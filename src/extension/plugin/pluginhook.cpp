/*
 * Runs one plug-in function over a connector's plug-ins and manages the request and answer records
 * this takes. The named hooks go through run_plugins, which builds a pluginarg_t on the stack and
 * calls connector_plugincall for each plug-in. Each plug-in gets its own copy of the request,
 * while route and route data travel onward in the pluginarg_t. A non-zero result is kept there and
 * turns the remaining steps into no-ops. Hooks that read the answer do so through run_with_answer,
 * which frees it afterwards.
 */
#include "extension/plugin/pluginhook.h"

#include <cstring>

#include "base/listtype.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "connector/cclog.h"
#include "connector/connectorlog.h"
#include "connector/connectoroutcome.h"
#include "connector/connectorqueue.h"

namespace {

void set_error(int* error, int value)
{
    if (error != nullptr)
        *error = value;
}

/* Moves a plug-in answer's route into the carried state and keeps the
 * answer in the slot. */
void carry_answer(pluginarg_t* pa, pluginresponse_t* response, char* kept_route)
{
    // An answer that names no route inherits the one taken from the previous answer, so the final
    // answer still holds it. If the new answer has its own route, or there is no answer, the old
    // text is freed below.
    if (response != nullptr && response->route == nullptr) {
        response->route = kept_route;
        kept_route = nullptr;
    }
    zek_free(kept_route);
    if (response != nullptr) {
        vbuf_init(&pa->route);
        if (response->route != nullptr)
            vbuf_append(&pa->route, response->route);
        // Route data is replaced only by non-empty data, so what an earlier plug-in answered stays
        // in force when a later one leaves it empty.
        if (vbuf_length(&response->route_data) > 0) {
            vbuf_init(&pa->route_data);
            vbuf_appendbuf(&pa->route_data, &response->route_data);
        }
    }
    // Ownership ends here: the answer goes to the caller's slot or, without a slot, is freed once
    // its route has been copied into the carried state.
    if (pa->responsep != nullptr)
        *pa->responsep = response;
    else
        pluginresponse_free(response);
}

// Initialising and clearing both loop over this table, so a buffer held by value in the request
// has to be listed here to be set up and released.
constexpr vbuf_t pluginrequest_t::*kRequestBuffers[] = {&pluginrequest_t::route, &pluginrequest_t::route_data};

void copy_buffer(vbuf_t* to, const vbuf_t* from)
{
    vbuf_init(to);
    vbuf_appendbuf(to, from);
}

}  // namespace

/* Plug-in records. */

void pluginrequest_init(pluginrequest_t* request, int function, connectorchild_t* cc, QE* qe)
{
    *request = pluginrequest_t{};
    request->function = function;
    request->cc = cc;
    request->qe = qe;
    // A new request counts as waited for. The lock that goes with this flag stays null until
    // someone sets one.
    request->still_waiting = 1;
    for (auto member : kRequestBuffers)
        vbuf_init0(&(request->*member));
}

void pluginrequest_clear(pluginrequest_t* request)
{
    if (request == nullptr)
        return;
    for (auto member : kRequestBuffers)
        vbuf_freeptr(&(request->*member));
    vbuf_destroy(request->vbuf);
    vbuf_destroy(request->ccarg);
    list_destroy(static_cast<list_t*>(request->responseq));
    mutex_destroy(request->still_waiting_lock);
    // The pointers are reset because the record may sit inside another one and outlive this call;
    // without it they would point at freed memory.
    request->vbuf = nullptr;
    request->ccarg = nullptr;
    request->responseq = nullptr;
    request->still_waiting_lock = nullptr;
}

pluginrequest_t* pluginrequest_create(int function, connectorchild_t* cc, QE* qe)
{
    auto* r = static_cast<pluginrequest_t*>(zek_malloc(sizeof(pluginrequest_t)));
    pluginrequest_init(r, function, cc, qe);
    return r;
}

// The copy owns its own text, so it can be freed independently of the original. Entry, instance
// and report are shared pointers and must outlive both.
pluginrequest_t* pluginrequest_dup(const pluginrequest_t* request)
{
    pluginrequest_t* r = pluginrequest_create(request->function, request->cc, request->qe);
    r->dlrinfo = request->dlrinfo;
    r->result = request->result;
    if (request->vbuf != nullptr)
        r->vbuf = vbuf_createbuf2(vbuf_tostring(request->vbuf), vbuf_length(request->vbuf));
    return r;
}

void pluginrequest_free(pluginrequest_t* request)
{
    if (request == nullptr)
        return;
    pluginrequest_clear(request);
    zek_free(request);
}

void pluginresponse_init(pluginresponse_t* response)
{
    *response = pluginresponse_t{};
    vbuf_init0(&response->route_data);
}

void pluginresponse_clear(pluginresponse_t* response)
{
    // The route is left alone here, because a caller may have taken it; pluginresponse_free is
    // what releases it.
    if (response == nullptr)
        return;
    pbuf_free(response->data);
    pbuf_free(response->data2);
    zek_free(response->errormessage);
    vbuf_freeptr(&response->route_data);
    response->data = nullptr;
    response->data2 = nullptr;
    response->errormessage = nullptr;
}

pluginresponse_t* pluginresponse_create(void)
{
    auto* r = static_cast<pluginresponse_t*>(zek_malloc(sizeof(pluginresponse_t)));
    pluginresponse_init(r);
    return r;
}

void pluginresponse_free(pluginresponse_t* response)
{
    if (response == nullptr)
        return;
    pluginresponse_clear(response);
    zek_free(response->route);
    zek_free(response);
}

/* Plug-in hooks. */

void connector_plugincall(void* usage, void* arg)
{
    auto* pa = static_cast<pluginarg_t*>(arg);
    auto* use = static_cast<pluginusage_t*>(usage);
    const connector_plugins_t* h = connector_plugins();
    // This test comes before the slot is touched. A plug-in that lacks the function, or one that
    // follows a non-zero result, therefore leaves the previous answer in place.
    if (pa->ret != 0 || h->have == nullptr || h->call == nullptr || !h->have(use, pa->request.function))
        return;
    char* kept_route = nullptr;
    if (pa->responsep != nullptr && *pa->responsep != nullptr) {
        // The route is detached before the old answer is freed, since pluginresponse_free would
        // free it too. carry_answer then gives it to the new answer or releases it.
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
    // The request is neither read nor freed here after this call; only the answer comes back.
    pa->ret = h->call(use, request, &response);
    carry_answer(pa, response, kept_route);
    connectorchild_t* cc = pa->request.cc;
    // Logged only with a slot, an instance and an entry at hand. Result hooks pass no slot and
    // report hooks pass no entry, so their non-zero results leave no event.
    if (pa->responsep != nullptr && cc != nullptr && pa->ret != 0 && pa->request.qe != nullptr) {
        const char* name = h->name != nullptr ? h->name(use) : "plugin";
        connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, pa->request.qe, logdata_create2(0, pa->ret, name));
    }
}

namespace {

/* Runs the hook over the connector's plug-ins; the request's extra fields
 * are set by fill. */
template <typename Fill>
int run_plugins(connectorchild_t* cc, int function, QE* qe, pluginresponse_t** responsep, Fill fill)
{
    // Returns before the slot is written, so a caller has to set its answer pointer to null
    // beforehand.
    if (cc == nullptr || cc->connector == nullptr || pbuf_size(cc->connector->plugins) == 0)
        return 0;
    pluginarg_t pa{};
    pluginrequest_init(&pa.request, function, cc, qe);
    vbuf_init0(&pa.route);
    vbuf_init0(&pa.route_data);
    // Has to follow pluginrequest_init, which resets the whole record and would wipe the extra
    // fields.
    fill(pa.request);
    pa.responsep = responsep;
    pbuf_t* plugins = cc->connector->plugins;
    // The loop does not stop at a non-zero result; connector_plugincall returns at once for the
    // remaining plug-ins.
    for (int i = 0; i < pbuf_size(plugins); i++)
        connector_plugincall(pbuf_getat(plugins, i), &pa);
    pluginrequest_clear(&pa.request);
    vbuf_freeptr(&pa.route);
    vbuf_freeptr(&pa.route_data);
    return pa.ret;
}

/* Runs the hook with a slot of its own; the answer is handed to take and
 * then freed. */
template <typename Take>
int run_with_answer(connectorchild_t* cc, int function, QE* qe, Take take)
{
    // The slot is always supplied, which also makes a non-zero result eligible for the log. take
    // may be handed a null answer, and it keeps a text by setting the answer's field to null
    // before the answer is freed.
    pluginresponse_t* response = nullptr;
    int ret = run_plugins(cc, function, qe, &response, [](pluginrequest_t&) {});
    take(ret, response);
    pluginresponse_free(response);
    return ret;
}

}  // namespace

int connector_plugin(connectorchild_t* cc, int function, QE* qe, pluginresponse_t** response)
{
    // The caller's slot must hold null or a valid answer on entry, because the first plug-in that
    // has the function frees what it finds there.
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
        // A non-zero result with error code 0 leaves *error at 0 and returns null, so the caller
        // sees neither a route nor a refusal.
        if (ret != 0 && response->errorcode != 0)
            set_error(error, response->errorcode);
        if (ret == 0) {
            route = response->route;
            // Taking the route out of the answer keeps run_with_answer from freeing the text that
            // is returned.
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
            vbuf_append(errortext, response->errormessage != nullptr ? response->errormessage : "");
        errorcode = response->errorcode;
    });
    // The plug-in's error code wins over its result: result 1 with code 88 returns 88, result 1
    // with code 0 returns 1 and leaves the text empty. With result 0 the code is ignored and 0 is
    // returned.
    return errorcode != 0 ? errorcode : ret;
}

int connector_plugin_before_send2(connectorchild_t* cc, QE* qe)
{
    vbuf_t text;
    vbuf_init0(&text);
    int result = connector_plugin_before_send(cc, qe, &text);
    if (result != 0) {
        // The refusal is dealt with here, so a caller that gets a non-zero value must not report
        // the same refusal again.
        connector_outcome_refused(cc, qe, XLP_SMSCOP_BEFORESEND, CONNECTOR_EVENT_PLUGIN, 0, result,
                                  vbuf_tostring(&text));
    }
    vbuf_freeptr(&text);
    return result;
}

void connector_plugin_dlr(connectorchild_t* cc, int function, dlrinfo_t* dlr)
{
    pluginresponse_t* response = nullptr;
    run_plugins(cc, function, nullptr, &response, [&](pluginrequest_t& r) { r.dlrinfo = dlr; });
    pluginresponse_free(response);
}

void connector_plugin_result(connectorchild_t* cc, int function, QE* qe, int status, const char* text)
{
    // Tested here as well as in run_plugins, because the log line below needs an instance and
    // would otherwise appear for connectors without plug-ins.
    if (cc == nullptr || cc->connector == nullptr || pbuf_size(cc->connector->plugins) == 0)
        return;
    CCLOG(cc, LOG_DEBUG, "enter function %d qe %s status %d\n", function, qe_id_s(qe), status);
    run_plugins(cc, function, qe, nullptr, [&](pluginrequest_t& r) {
        r.result = status;
        // The text belongs to the shared request and is released by pluginrequest_clear after the
        // last plug-in; each plug-in receives its own copy through pluginrequest_dup.
        if (text != nullptr)
            r.vbuf = vbuf_createbuf(text);
    });
}

connector_plugins_t pluginhook_registry(int (*have)(const pluginusage_t*, int),
                                        int (*call)(pluginusage_t*, pluginrequest_t*, pluginresponse_t**),
                                        const char* (*name)(const pluginusage_t*))
{
    // The values are matched by position, so their order must follow the members of
    // connector_plugins_t.
    return {have,
            call,
            name,
            connector_plugin,
            connector_plugin_route,
            connector_plugin_before_send,
            connector_plugin_before_send2,
            connector_plugin_dlr,
            connector_plugin_result};
}
