/*
 * Serves incoming HTTP requests through handlers found by URL prefix, each a C library function or
 * a script reached over EEI. http_call_plugin picks the handler and its record for the instance,
 * then branches on the handler's language. Both paths run the handler on the request, check the
 * credentials it gave back, submit its messages and call it again with the outcome so that it can
 * word the reply. Delivery reports go in after the messages. The C path keeps its state in one
 * http_plugindata_t across the calls, the script path in one argument list.
 */
#include "internet/http/httpplugin.h"

#include <cstring>
#include <map>
#include <string>

#include "base/log.h"
#include "base/mem.h"
#include "base/str.h"
#include "connector/cclog.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorflags.h"
#include "extension/plugin/dll.h"
#include "extension/plugin/plugin.h"
#include "extension/plugin/plugineei.h"
#include "extension/plugin/pluginhook.h"
#include "extension/pluginconfig.h"
#include "extension/xlp/xlpsubmit.h"
#include "internet/http/httpauth.h"
#include "internet/http/httprequest.h"
#include "internet/http/httpserver.h"
#include "road/road.h"
#include "road/roadaccept.h"
#include "routing/dlr.h"
#include "routing/dlrmatch.h"

namespace {

/* An instance's records, one per handler: two handlers of one library
 * file are two functions, each with its own state. A connector keeps its
 * handler records (a dropped one only marked) while its instances live. */
using InfoMap = std::map<const http_pluginconfig_t*, plugininfo_t*>;

// http_plugindata_create and http_plugindata_free both walk this table, so a new embedded vbuf_t
// member must be listed here to be initialised and released. The username and password are
// pointers and do not belong in it.
constexpr vbuf_t http_plugindata_t::*kTexts[] = {
    &http_plugindata_t::document, &http_plugindata_t::body,    &http_plugindata_t::reply,
    &http_plugindata_t::source,   &http_plugindata_t::dest,    &http_plugindata_t::keyword,
    &http_plugindata_t::reason,   &http_plugindata_t::message,
};

}  // namespace

// The zeroed record starts without func_free, so driverinfo falls to zek_free unless a release
// function is set later. The config is borrowed: plugininfo_free does not release it.
plugininfo_t* plugininfo_create(http_pluginconfig_t* config)
{
    auto* info = static_cast<plugininfo_t*>(zek_calloc(1, sizeof(plugininfo_t)));
    info->config = config;
    return info;
}

void plugininfo_free(plugininfo_t* info)
{
    if (info == nullptr)
        return;
    // HTTP_PLUGININFO_KEEP is a marker that is compared and not called: it leaves driverinfo alone
    // because the record does not own it.
    if (info->func_free == nullptr)
        zek_free(info->driverinfo);
    else if (info->func_free != HTTP_PLUGININFO_KEEP)
        info->func_free(info->driverinfo);
    zek_free(info);
}

namespace {

/* An instance's records, by handler. */
void free_infos(void* records)
{
    // Takes void* because the map hangs on the instance as cc->plugininfo, with this function
    // beside it in cc->plugininfo_free. The handlers used as keys are not released here.
    auto* infos = static_cast<InfoMap*>(records);
    for (auto& [handler, info] : *infos)
        plugininfo_free(info);
    delete infos;
}

/* The library's function, loaded (again) when needed; NULL when that
 * failed. Otherwise the call into *library is counted until
 * http_pluginconfig_leave. */
http_plugin_callback_t* loaded_callback(connectorchild_t* cc, http_pluginconfig_t* h, void** library)
{
    // One lock spans the reload, the callback test and the enter, so the library counted is the
    // one the returned callback belongs to. On a NULL return *library is not written and no
    // http_pluginconfig_leave is due.
    mutex_guard guard(h->lock);
    CCLOG(cc, LOG_DEBUG2, "handler `%s' handle %p dead handle %p flags 0x%02x\n", h->filename != nullptr ? h->filename : "",
          h->dllhandle, h->dead_dllhandle, h->flags);
    if (http_pluginconfig_reload(h) == 0 || h->callback == nullptr)
        return nullptr;
    *library = http_pluginconfig_enter(h);
    return h->callback;
}

bool allows_injection(connectorchild_t* cc)
{
    return (connector_getflags(cc->connector, CONNECTOR_FLAGWORD_ALLOW_INJECT_DLR) &
            CONNECTOR_FLAGBIT_ALLOW_INJECT_DLR) != 0;
}

void inject_report(connectorchild_t* cc, http_plugindata_t* data)
{
    if (!allows_injection(cc)) {
        CCLOG(cc, LOG_INFO, "injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)\n");
        return;
    }
    dlrinfo_t* info = dlrinfo_create();
    // The reason and keyword are appended to the report's own buffers, while mess takes the
    // pointer vbuf_tostring gives, so data must stay alive during the call below.
    // http_plugin_call_c frees it only afterwards.
    vbuf_appendbuf(&info->err, &data->reason);
    info->mess = vbuf_tostring(&data->message);
    info->messlen = vbuf_length(&data->message);
    info->ddate = data->donedate;
    info->status = data->dlrstatus;
    vbuf_appendbuf(&info->keyword, &data->keyword);
    info->cc = cc;
    dlr_extract_and_send(cc, vbuf_tostring(&data->source), vbuf_tostring(&data->dest), info, nullptr);
}

}  // namespace

// The zeroed allocation matters to http_plugin_call_c: a handler that sets nothing leaves
// dlrstatus at 0, meaning no report, and the credential pointers NULL.
http_plugindata_t* http_plugindata_create(void)
{
    auto* data = static_cast<http_plugindata_t*>(zek_calloc(1, sizeof(http_plugindata_t)));
    for (auto member : kTexts)
        vbuf_init0(&(data->*member));
    xlp_oh_init(&data->oh, 8);
    return data;
}

http_plugindata_t* http_plugindata_createfrom(http_request_t* req, int prefixlen)
{
    http_plugindata_t* data = http_plugindata_create();
    const char* url = vbuf_tostring(&req->url);
    int len = vbuf_length(&req->url);
    // The document is what follows the handler's prefix: with prefixlen 5, "/sms/send" gives
    // "send". A URL no longer than the prefix leaves it empty, and the test keeps the length
    // passed on above zero.
    if (prefixlen < len)
        vbuf_append2(&data->document, url + prefixlen, len - prefixlen);
    if (req->data != nullptr)
        vbuf_appendbuf(&data->body, req->data);
    return data;
}

void http_plugindata_free(http_plugindata_t* data)
{
    if (data == nullptr)
        return;
    for (auto member : kTexts)
        vbuf_freeptr(&(data->*member));
    xlp_oh_destroy(&data->oh);
    zek_free(data);
}

// The first usable match in list order wins, not the longest: "/a" listed before "/a/b" also takes
// requests for "/a/b". The comparison knows no path borders, so "/sms" matches "/smsc" too, and an
// empty prefix matches any URL. The result is NULL when no handler fits.
http_pluginconfig_t* http_plugin_find_handler(connectorchild_t* cc, const char* url)
{
    pbuf_t* handlers = cc->connector->urlhandlers;
    CCLOG(cc, LOG_DEBUG2, "look amongst %d handles for `%s'\n", pbuf_size(handlers), url);
    for (int i = 0; i < pbuf_size(handlers); i++) {
        auto* h = static_cast<http_pluginconfig_t*>(pbuf_getat(handlers, i));
        /* A handler dropped from the configuration stays listed, marked,
         * but serves no more requests. */
        int unusable = PLUGINCONFIG_FLAG_FAILED | PLUGINCONFIG_FLAG_REMOVE;
        if (h == nullptr || (http_pluginconfig_get_flags(h) & unusable) != 0)
            continue;
        if (std::strncmp(url, vbuf_tostring(&h->prefix), static_cast<size_t>(vbuf_length(&h->prefix))) == 0) {
            CCLOG(cc, LOG_DEBUG2, "using handler for prefix %s\n", vbuf_tostring(&h->prefix));
            return h;
        }
    }
    return nullptr;
}

plugininfo_t* http_plugin_find_or_create_info(connectorchild_t* cc, const char* url)
{
    http_pluginconfig_t* h = http_plugin_find_handler(cc, url);
    if (h == nullptr)
        return nullptr;
    // The map is made on the first request that matches a handler. Its release function is stored
    // with it, so the instance can be torn down without knowing the map's type.
    if (cc->plugininfo == nullptr) {
        cc->plugininfo = new InfoMap;
        cc->plugininfo_free = free_infos;
    }
    auto& infos = *static_cast<InfoMap*>(cc->plugininfo);
    auto it = infos.find(h);
    if (it != infos.end()) {
        CCLOG(cc, LOG_DEBUG2, "use existing plugininfo at %p with config at %p\n", static_cast<void*>(it->second),
              static_cast<void*>(it->second->config));
        return it->second;
    }
    plugininfo_t* info = plugininfo_create(h);
    infos[h] = info;
    CCLOG(cc, LOG_DEBUG2, "create new plugininfo at %p for config at %p\n", static_cast<void*>(info),
          static_cast<void*>(h));
    return info;
}

void http_plugin_info_free(connectorchild_t* cc)
{
    if (cc == nullptr || cc->plugininfo == nullptr)
        return;
    free_infos(cc->plugininfo);
    // Clearing both pointers makes a second call return at once and lets a later request start a
    // new map.
    cc->plugininfo = nullptr;
    cc->plugininfo_free = nullptr;
}

// Returns 0 with the request untouched when the library cannot be loaded, and 1 once the handler
// has run, even if the credentials were refused.
int http_plugin_call_c(connectorchild_t* cc, plugininfo_t* info, http_request_t* req)
{
    http_pluginconfig_t* h = info->config;
    void* library = nullptr;
    http_plugin_callback_t* callback = loaded_callback(cc, h, &library);
    if (callback == nullptr)
        return 0;
    http_plugindata_t* data = http_plugindata_createfrom(req, vbuf_length(&h->prefix));
    data->operation = HTTP_OPERATION_HANDLE_DATA;
    callback(data);
    // The handler extracts the credentials itself, so they can be checked only after its first
    // call. One that sets neither options nor a report status merely answers, and no check is made
    // for it.
    bool wants_work = data->oh.noptions > 0 || data->dlrstatus > 0;
    bool refused = false;
    if (wants_work) {
        refused = http_authorize(cc, req, data->username != nullptr ? vbuf_tostring(data->username) : "",
                                 data->password != nullptr ? vbuf_tostring(data->password) : "", nullptr, nullptr,
                                 nullptr) != 0;
    }
    if (wants_work && !refused) {
        if (data->oh.noptions > 0) {
            CCLOG(cc, LOG_DEBUG, "got %d options\n", data->oh.noptions);
            qeid_t id{};
            int ret = job_to_queue(cc, &data->oh, &id, 0);
            CCLOG(cc, LOG_DEBUG, "got ret %d from job_to_queue\n", ret);
            std::snprintf(data->messageid, sizeof data->messageid, "%s", id.s);
            // The second call finds the queue's result here and the id in messageid. Whatever it
            // leaves in status becomes the request's status below.
            data->status = ret;
            // The reply of the first call is dropped, so the text sent is the one written once the
            // outcome is known.
            vbuf_init(&data->reply);
            data->operation = HTTP_OPERATION_AFTER_RECEIVE;
            callback(data);
        }
        // Independent of the options: one request may both submit a message and inject a report.
        if (data->dlrstatus > 0)
            inject_report(cc, data);
    }
    /* Refused credentials answer with the status (and challenge) the
     * check set, whatever the handler chose. */
    if (!refused)
        req->status = data->status;
    // The type, encoding and reply text are taken over even after a refusal; only the status is
    // left as the check set it.
    req->transferencoding = data->transferencoding;
    req->response_contenttype = data->contenttype;
    vbuf_appendbuf(&req->statustext, &data->reply);
    http_plugindata_free(data);
    /* The handler's code may be the replaced library's: it stays open
     * until here. */
    http_pluginconfig_leave(h, library);
    return 1;
}

// Returns 0 when nothing took the request: no connector, no handlers, no matching prefix, a
// language other than the two known here, or a C library that did not load.
int http_call_plugin(http_request_t* req)
{
    connectorchild_t* cc = req->cc;
    if (cc == nullptr || cc->connector == nullptr)
        return 0;
    int n = pbuf_size(cc->connector->urlhandlers);
    CCLOG(cc, LOG_DEBUG, "found %d handlers\n", n);
    if (n == 0)
        return 0;
    plugininfo_t* info = http_plugin_find_or_create_info(cc, vbuf_tostring(&req->url));
    if (info == nullptr)
        return 0;
    http_pdudump(cc, req, 1, 0);
    if (info->config->lang == HTTP_PLUGIN_LANG_EEI)
        return http_plugin_call_eei(req, info);
    if (info->config->lang != HTTP_PLUGIN_LANG_C)
        return 0;
    return http_plugin_call_c(cc, info, req);
}

/* Script URL handlers. */

namespace {

// Release functions for the lists in http_plugin_call_eei. They apply to entries still listed when
// the list is freed; one taken out with pbuf_extractfirst belongs to whoever took it.
void release_qe(void* qe) { qe_free2(static_cast<QE*>(qe), 0); }
void release_dlrinfo(void* dlr) { dlrinfo_free(static_cast<dlrinfo_t*>(dlr)); }

/* One exchange with the handler's script; the answer or NULL. */
eei_data_t* call_script(connectorchild_t* cc, eei_client_t* client, http_pluginconfig_t* h, pbuf_t* args)
{
    eei_data_t* data = eei_data_create(EEI_CMD_CALL_URL_HANDLER);
    vbuf_append(&data->function_name, h->funcname != nullptr ? h->funcname : "");
    data->connector = plugin_eei_encode_cc(cc);
    data->args = args;
    eei_data_t* answer = nullptr;
    int rc = eei_cmd(client, data, &answer);
    CCLOG(cc, LOG_DEBUG, "eei_cmd returned %d and result %d\n", rc,
          answer != nullptr ? answer->result : -1);
    // The arguments are only lent to the command. Detaching them keeps eei_data_free from
    // releasing a list the caller reuses for its next call and frees itself.
    data->args = nullptr;
    eei_data_free(data);
    // A failed exchange may still have left an answer; it is freed here so that callers need to
    // test only for NULL.
    if (rc != 0) {
        eei_data_free(answer);
        return nullptr;
    }
    return answer;
}

/* Reports a script returned, handed over like those of a script driver. */
void inject_script_reports(connectorchild_t* cc, pbuf_t* dlrs)
{
    if (pbuf_size(dlrs) == 0)
        return;
    if (!allows_injection(cc))
        CCLOG(cc, LOG_INFO, "injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)\n");
    dll_handle_incoming_dlrinfos(cc, dlrs);
}

}  // namespace

// Takes over qe in every case: it is freed when a check refuses it, otherwise handed to
// connector_handle_received. The flag submitted tells the caller whether the returned code comes
// from a check or from the queueing.
int http_plugin_submit_script_message(connectorchild_t* cc, QE* qe, qeid_t* id, int* submitted)
{
    *submitted = 0;
    accept_fields_t front;
    accept_fields_init(&front);
    /* A user without credit is slowed as much as one with. */
    front.throttle_first = 1;
    int rc = road_accept_user(cc, &front);
    // The connector's own plugin sees the message only after the user was accepted, and a nonzero
    // code from either step stops the submission.
    if (rc == 0)
        rc = connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr);
    if (rc != 0) {
        qe_free2(qe, 0);
        return rc;
    }
    *submitted = 1;
    return connector_handle_received(cc, qe, id);
}

// Fields are read in list order and unknown keys are skipped. Only messages that fail to decode
// give -1, which leaves the fields after them unread; entries already put in qes and dlrs remain
// the caller's to free.
int http_plugin_eei_decode_response(connectorchild_t* cc, const pbuf_t* args, vbuf_t* username, vbuf_t* password,
                                    int* status, pbuf_t* qes, pbuf_t* dlrs, int* result)
{
    for (int i = 0; i < pbuf_size(args); i++) {
        auto* v = static_cast<const eei_named_value_t*>(pbuf_getat(args, i));
        if (v == nullptr)
            continue;
        CCLOG(cc, LOG_DEBUG2, "got field `%s' with type %d\n", vbuf_notnull(&v->key),
              static_cast<int>(v->valuetype));
        if (plugin_eei_set_vbuf(v, "username", username) || plugin_eei_set_vbuf(v, "password", password) ||
            plugin_eei_set_status(v, "status", status))
            continue;
        if (eei_named_value_match_key(v, "messages") != 0) {
            if (http_plugin_eei_decode_qe(cc, v, qes, result) != 0)
                return -1;
        } else if (eei_named_value_match_key(v, "dlrs") != 0) {
            http_plugin_eei_decode_dlrs(v, dlrs);
        }
    }
    return 0;
}

// Reads the answer to an after-receive call. It runs once per submitted message, and each "data"
// field replaces the text before it, so with three messages the last answer that carries one
// decides the body.
void http_plugin_eei_decode_response2(http_request_t* req, const pbuf_t* args)
{
    for (int i = 0; i < pbuf_size(args); i++) {
        auto* v = static_cast<const eei_named_value_t*>(pbuf_getat(args, i));
        if (v == nullptr)
            continue;
        if (eei_named_value_match_key(v, "data") != 0) {
            vbuf_init(&req->statustext);
            if (v->valuetype == EEI_TYPE_STRING)
                vbuf_appendbuf(&req->statustext, &v->strvalue);
        } else if (eei_named_value_match_key(v, "content-type") != 0) {
            req->response_contenttype = static_cast<int>(eei_named_value_get_int(v, 1));
        }
    }
}

// Always returns 1, since a handler was found; trouble shows in the request's status instead, such
// as 500 when there is no client.
int http_plugin_call_eei(http_request_t* req, plugininfo_t* info)
{
    connectorchild_t* cc = req->cc;
    http_pluginconfig_t* h = info->config;
    CCLOG(cc, LOG_DEBUG, "handle url in %s run by %s, calling %s\n", h->filename != nullptr ? h->filename : "",
          vbuf_notnull(&h->eei_server), h->funcname != nullptr ? h->funcname : "");
    pool_t* pool = plugin_eei_get_info_pool(h, cc->connector->instances);
    auto* pooled = static_cast<plugin_eei_info_t*>(pool_fetch(pool));
    if (pooled == nullptr || pooled->client == nullptr) {
        CCLOG(cc, LOG_WARNING, "no client for handler `%s'\n", h->filename != nullptr ? h->filename : "");
        // An entry without a client is killed instead of released, so that it does not go back
        // into the pool for another request.
        if (pooled != nullptr)
            pool_kill(pool, pooled);
        req->status = 500;
        return 1;
    }
    unsigned datalen = 0;
    const char* requestdata = http_request_get_data(req, &datalen, nullptr);
    vbuf_t data;
    vbuf_init0(&data);
    if (requestdata != nullptr)
        vbuf_append2(&data, requestdata, static_cast<int>(datalen));
    pbuf_t* args = plugin_eei_encode_req(HTTP_OPERATION_HANDLE_DATA, &data);
    vbuf_freeptr(&data);
    eei_data_t* answer = call_script(cc, pooled->client, h, args);
    vbuf_t username;
    vbuf_t password;
    vbuf_init0(&username);
    vbuf_init0(&password);
    // Both lists own their entries, so messages and reports left over after a failed decode or
    // refused credentials are released with the lists at the end.
    pbuf_t* qes = pbuf_create(4, 0, release_qe);
    pbuf_t* dlrs = pbuf_create(4, 0, release_dlrinfo);
    int result = 0;
    /* A script that names no status has answered the request. */
    int status = 200;
    int decoded = 0;
    if (answer != nullptr)
        decoded = http_plugin_eei_decode_response(cc, answer->args, &username, &password, &status, qes, dlrs, &result);
    eei_data_free(answer);
    // Must come before http_authorize, which sets its own status on a refusal; assigned later, the
    // script's status would hide it. When decoding failed, the check is skipped and this status
    // stands unless result is 11.
    req->status = status;
    bool accepted = decoded == 0 && http_authorize(cc, req, vbuf_notnull(&username), vbuf_notnull(&password), nullptr,
                                                   nullptr, nullptr) == 0;
    if (accepted) {
        // The argument list of the first call is reused, so the script sees the same request
        // again, now marked as after receive and with each message's status and id added.
        eei_named_value_map_replace_int(args, "operation", HTTP_OPERATION_AFTER_RECEIVE);
        while (auto* qe = static_cast<QE*>(pbuf_extractfirst(qes))) {
            qeid_t id{};
            int submitted = 0;
            int rc = http_plugin_submit_script_message(cc, qe, &id, &submitted);
            if (!submitted) {
                // A message refused before queueing brings no second script call. Its code is kept
                // in result, where a later refusal replaces it: codes 5 then 11 end as 11 and turn
                // the status into 400 below.
                result = rc;
                continue;
            }
            CCLOG(cc, LOG_DEBUG, "incoming message got status %d id `%s'\n", rc, id.s);
            plugin_eei_update_message_info_in_args(&args, rc, id.s);
            eei_data_t* again = call_script(cc, pooled->client, h, args);
            if (again != nullptr)
                http_plugin_eei_decode_response2(req, again->args);
            eei_data_free(again);
        }
        inject_script_reports(cc, dlrs);
    }
    if (result == 11)
        req->status = 400;
    // The client is held until here because the loop above calls the script again through it for
    // each submitted message.
    pool_release(pool, pooled);
    pbuf_free(args);
    pbuf_free(qes);
    pbuf_free(dlrs);
    vbuf_freeptr(&username);
    vbuf_freeptr(&password);
    return 1;
}
