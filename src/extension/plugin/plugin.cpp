/*
 * Keeps the registry of loaded plug-ins and carries each call from a caller to the plug-in's code.
 * Library plug-ins are served by workers: the caller puts a request on the plug-in's queue and
 * waits on a list inside the request, while plugin_work takes it, runs it and delivers the answer.
 * HTTP and script plug-ins run on the caller's own thread with a record borrowed from a pool. Both
 * ways meet in plugin_make_call, which picks the code by language. A caller that gives up waiting
 * leaves its request to the worker, so ownership is settled under the request's own lock.
 */
#include "extension/plugin/plugin.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/str.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "extension/plugin/plugineei.h"
#include "extension/plugin/pluginhttp.h"
#include "extension/pluginconfig.h"
#include "model/xlp.h"
#include "routing/dlr.h"

plugin_tunables_t plugin_tunables = {1000, 10000, 10000, 300};
// Null until the first plugin_registry_add and again after plugin_registry_detach; the pointer
// itself is read and replaced under registry_lock.
pbuf_t* plugins = nullptr;
// Counts wait steps, not seconds: a library call waits up to this many times
// plugin_tunables.wait_step_ms. With a step of 1000 ms, 900 steps make 15 minutes.
int plugin_timeout = 900;

namespace {

const char* text(const char* s) { return s != nullptr ? s : ""; }

/* Guards the list `plugins` (not the plug-ins in it). */
rwlock_t* registry_lock()
{
    // Made on first use; C++ runs the initialiser of a local static once even when several threads
    // arrive together.
    static rwlock_t* lock = rwlock_create();
    return lock;
}

void release_plugin(void* plugin) { http_pluginconfig_free(static_cast<http_pluginconfig_t*>(plugin)); }

/* The plug-ins in load order, read under the reader lock; walks call
 * their functions on this copy without the lock. */
std::vector<http_pluginconfig_t*> registry_snapshot()
{
    rwlock_read_guard guard(registry_lock());
    // Only pointers are copied, so a plug-in must outlive each walk that may still hold it.
    std::vector<http_pluginconfig_t*> out;
    out.reserve(static_cast<size_t>(pbuf_size(plugins)));
    for (int i = 0; i < pbuf_size(plugins); i++)
        if (auto* plugin = static_cast<http_pluginconfig_t*>(pbuf_getat(plugins, i)))
            out.push_back(plugin);
    return out;
}

const char* queue_name(const http_pluginconfig_t* plugin)
{
    return plugin != nullptr && plugin->queue != nullptr ? text(plugin->queue->name) : "";
}

void release_response(void* response) { pluginresponse_free(static_cast<pluginresponse_t*>(response)); }

bool caller_terminating(connectorchild_t* cc) { return plugin_caller_terminating(cc) != 0; }

int queue_instances(pluginq_t* queue)
{
    // The count is shared with next_step, which reads it under the same lock. It may have changed
    // by the time the caller uses it.
    mutex_guard guard(queue->lock);
    return queue->instances;
}

bool provides(http_pluginconfig_t* plugin, int function)
{
    // Numbers outside the table have no flag to look up and count as provided; for a library the
    // lookup in plugin_get_c_function then decides.
    if (function < 1 || function >= PLUGIN_FUNCTIONS)
        return true;
    mutex_guard guard(plugin->lock);
    return plugin->functions[function] != 0;
}

/* The caller's side of the hand-over to a library worker. */
int call_via_worker(http_pluginconfig_t* plugin, pluginrequest_t* request, pluginresponse_t** response, int* kept)
{
    pluginq_t* queue = plugin->queue;
    // Copied now because the request may not be read after a timeout: once still_waiting is 0 the
    // worker may free it, yet the messages below still need these values.
    connectorchild_t* cc = request->cc;
    int function = request->function;
    // The answer list, the lock and the flag must be in place before the request is queued, since
    // a worker may take it and answer at once.
    request->responseq = list_create2(LISTTYPE_LL, nullptr, release_response, __func__);
    request->still_waiting_lock = mutex_create2();
    request->still_waiting = 1;
    auto* answers = static_cast<list_t*>(request->responseq);
    list_insertx(queue->queue, request);
    pluginresponse_t* answer = nullptr;
    // Read once, so a change of plugin_timeout affects later calls and not a wait already running.
    int steps = ZEK_RELAXED_LOAD(plugin_timeout);
    for (int step = 0; step < steps && answer == nullptr; step++) {
        answer = static_cast<pluginresponse_t*>(list_timed_extractfirst(answers, plugin_tunables.wait_step_ms));
        if (answer == nullptr)
            xlog(LOG_DEBUG, "%s: %s waiting for plugin `%s' function %d, step %d\n", __func__,
                 cc != nullptr && cc->connector != nullptr ? text(cc->connector->name) : "", queue->name, function,
                 step + 1);
    }
    {
        /* After this the worker no longer answers into the list: an answer
         * that raced in is in it now, or the worker frees the request. */
        mutex_guard guard(request->still_waiting_lock);
        request->still_waiting = 0;
        if (answer == nullptr)
            answer = static_cast<pluginresponse_t*>(list_extractfirst(answers));
    }
    // No answer even after the last look into the list: the request now belongs to the worker, and
    // a kept of 0 tells the caller not to free it.
    if (answer == nullptr) {
        if (cc != nullptr && cc->connector != nullptr)
            xlog(LOG_ERROR, "%s: %s Filter %s function %d didn't return properly!\n", "plugin_call",
                 text(cc->connector->name), queue->name, function);
        else
            xlog(LOG_ERROR, "%s: Filter %s function %d didn't return properly!\n", "plugin_call", queue->name,
                 function);
        logserver_flush();
        *kept = 0;
        return PLUGIN_RESULT_BUSY;
    }
    xlog(LOG_DEBUG2, "%s: %s Filter %s function %d returned %d\n", "plugin_call",
         cc != nullptr && cc->connector != nullptr ? text(cc->connector->name) : "", queue->name, function,
         answer->result);
    // Read before the answer is handed over or freed; with a response pointer the caller becomes
    // the answer's owner.
    int result = answer->result;
    if (response != nullptr)
        *response = answer;
    else
        pluginresponse_free(answer);
    return result;
}

/* The worker's side: the answer goes to a caller still waiting, else
 * request and answer are freed here. */
void deliver(pluginrequest_t* request, pluginresponse_t* answer)
{
    bool waiting = false;
    {
        // Flag test and insertion are one step under the lock. A caller that already has the
        // answer must still take this lock before it returns, so it can't free the request while
        // the insertion is under way.
        mutex_guard guard(request->still_waiting_lock);
        if (request->still_waiting != 0) {
            list_insert(static_cast<list_t*>(request->responseq), answer);
            waiting = true;
        }
    }
    // Freed only after the guard is gone, because the guard uses the request's lock. When the
    // answer was delivered, neither object may be touched here any more.
    if (!waiting) {
        pluginrequest_free(request);
        pluginresponse_free(answer);
    }
}

void renew_thread_object(pluginthread_t* t, pluginq_t* queue)
{
    // The old object is stopped before its successor starts, so a worker doesn't hold two at a
    // time. Without a thread_start function the record simply has none.
    if (queue->thread_stop != nullptr && t->thread_obj != nullptr)
        queue->thread_stop(t->thread_obj);
    t->thread_obj = queue->thread_start != nullptr ? queue->thread_start(queue->config, t->config) : nullptr;
}

void after_reload_call(pluginthread_t* t)
{
    if (!provides(t->config, PLUGIN_FUNC_AFTER_RELOAD))
        return;
    // The request lives on the stack and is cleared, not freed. It goes straight to
    // plugin_make_call on the current thread, past the queue, so this very worker or pool record
    // makes the call.
    pluginrequest_t request;
    pluginrequest_init(&request, PLUGIN_FUNC_AFTER_RELOAD, nullptr, nullptr);
    pluginresponse_free(plugin_make_call(t, &request, nullptr));
    pluginrequest_clear(&request);
}

/* HTTP and EEI plug-ins have no workers: their calls run on the caller's
 * thread with a thread record of the plug-in's pool. */
bool uses_pool(const http_pluginconfig_t* plugin)
{
    return plugin->lang == HTTP_PLUGIN_LANG_HTTP || plugin->lang == HTTP_PLUGIN_LANG_EEI;
}

/* Whether the pool thread was told to reload since its last call; the
 * bit is cleared. */
bool take_reload_bit(pluginthread_t* t)
{
    // Test and clear happen under one lock, so a reload flagged in between isn't lost; several
    // flagged before the next call lead to a single after-reload call.
    mutex_guard guard(t->lock);
    bool reload = (t->flags & PLUGINTHREAD_FLAG_RELOAD) != 0;
    t->flags &= ~PLUGINTHREAD_FLAG_RELOAD;
    return reload;
}

/* The caller's side of a pool call; the request stays the caller's. */
int call_via_pool(http_pluginconfig_t* plugin, pluginrequest_t* request, pluginresponse_t** response)
{
    pluginq_t* queue = plugin->queue;
    auto* t = static_cast<pluginthread_t*>(pool_fetch(queue->thread_pool));
    if (t == nullptr) {
        xlog(LOG_WARNING, "%s: plugin `%s' has no thread for function %d\n", "plugin_call_via_pool", queue_name(plugin),
             request->function);
        return PLUGIN_RESULT_BUSY;
    }
    // Checked again because plugin_call_via_pool comes here without the checks of
    // plugin_call_keeping. The record has to go back to the pool on this path too.
    if (!provides(plugin, request->function)) {
        pool_release(queue->thread_pool, t);
        return 0;
    }
    // The plug-in hears of the reload before it gets the next request on this record.
    if (take_reload_bit(t))
        after_reload_call(t);
    t->cc = request->cc;
    pluginresponse_t* answer = plugin_make_call(t, request, nullptr);
    t->cc = nullptr;
    pool_release(queue->thread_pool, t);
    qstats_inc(plugin->qstats, std::time(nullptr));
    int result = answer != nullptr ? answer->result : 0;
    if (response != nullptr)
        *response = answer;
    else
        pluginresponse_free(answer);
    return result;
}

/* What the worker's loop does next. */
enum class Next { Leave, Reload, Wait };

Next next_step(pluginthread_t* t, pluginq_t* queue, zekthread_t* self)
{
    // Lock order is the queue's first, then the thread's; code that needs both must nest them the
    // same way or risk a deadlock.
    mutex_guard queue_guard(queue->lock);
    mutex_guard thread_guard(t->lock);
    if ((t->state & PLUGINTHREAD_STATE_STOP) != 0 || (self != nullptr && zekthread_stop_requested(self)))
        return Next::Leave;
    // Shrinks the worker set: with instances lowered from 4 to 2, workers numbered 2 and above
    // leave while 0 and 1 stay. Leaving is tested before the reload flag, so a departing worker
    // makes no reload call.
    if (t->instance >= queue->instances) {
        xlog(LOG_DEBUG, "%s: Plugin %s only wants %d instances, so instance %d exits\n", "plugin_work", queue->name,
             queue->instances, t->instance);
        return Next::Leave;
    }
    if ((t->flags & PLUGINTHREAD_FLAG_RELOAD) != 0) {
        t->flags &= ~PLUGINTHREAD_FLAG_RELOAD;
        return Next::Reload;
    }
    return Next::Wait;
}

}  // namespace

/* Registry. */

http_pluginconfig_t* plugin_find(const char* name)
{
    rwlock_read_guard guard(registry_lock());
    xlog(LOG_DEBUG, "%s: looking for plugin `%s' among %d plugins\n", __func__, text(name), pbuf_size(plugins));
    if (name == nullptr)
        return nullptr;
    for (int i = 0; i < pbuf_size(plugins); i++) {
        auto* plugin = static_cast<http_pluginconfig_t*>(pbuf_getat(plugins, i));
        if (plugin != nullptr && plugin->queue != nullptr && plugin->queue->name != nullptr &&
            std::strcmp(plugin->queue->name, name) == 0)
            return plugin;
    }
    return nullptr;
}

void plugin_foreach(plugin_foreach_func_t func, void* arg)
{
    // The registry lock isn't held while func runs, so func may itself use the registry. Plug-ins
    // added during the walk aren't visited.
    for (http_pluginconfig_t* plugin : registry_snapshot())
        func(plugin, arg);
}

void plugin_foreach_ro(plugin_foreach_ro_func_t func, void* arg)
{
    for (const http_pluginconfig_t* plugin : registry_snapshot())
        func(plugin, arg);
}

void plugin_registry_add(http_pluginconfig_t* plugin)
{
    rwlock_write_guard guard(registry_lock());
    // The list is made on the first call, even when plugin is null. An added plug-in belongs to
    // the list, which is given release_plugin for its entries.
    if (plugins == nullptr)
        plugins = pbuf_create(4, 0, release_plugin);
    if (plugin != nullptr)
        pbuf_append(plugins, plugin);
}

pbuf_t* plugin_registry_detach(void)
{
    rwlock_write_guard guard(registry_lock());
    // The caller takes over the list and its plug-ins. Walks that began earlier still use their
    // copied pointers, so they must have ended before the plug-ins are freed.
    pbuf_t* list = plugins;
    plugins = nullptr;
    return list;
}

namespace {

void rotate_plugin_log(const http_pluginconfig_t* plugin, void* arg)
{
    log_rotate_name_t rotate = *static_cast<log_rotate_name_t*>(arg);
    if (plugin->queue != nullptr && plugin->queue->name != nullptr)
        rotate(LOGFACILITY_PLUGIN, plugin->queue->name);
}

}  // namespace

void plugin_log_rotate_walk(log_rotate_name_t rotate)
{
    // Passing the address of the parameter works because the walk finishes before this function
    // returns.
    if (rotate)
        plugin_foreach_ro(rotate_plugin_log, &rotate);
}

/* Calls. */

plugin_func_t plugin_get_c_function(pluginq_t* queue, int function)
{
    // Slots are read without locking here; both callers in this module hold the plug-in's lock,
    // under which a reload takes place. The result is null for an unfilled slot as well as for an
    // unlisted number such as 9.
    if (queue == nullptr)
        return nullptr;
    switch (function) {
    case 1: return queue->before_receive;
    case 2: return queue->before_send;
    case 3: return queue->after_send;
    case 4: return queue->after_dlr;
    case 5: return queue->route;
    case 6: return queue->before_route;
    case 7: return queue->after_reload;
    case 8: return queue->before_dlr;
    case 20: return queue->db_init;
    case 21: return queue->db_close;
    case 22: return queue->db_exec;
    case 23: return queue->db_appendquoted;
    case 24: return queue->db_appendsql;
    case 25: return queue->db_appendid;
    default: return nullptr;
    }
}

int pluginconfig_have(http_pluginconfig_t* plugin, int function)
{
    // Numbers from 26 on are the driver functions of dll_funcno_t and are refused before anything
    // else, even for a null plug-in, which otherwise answers 1.
    if (function > 25)
        return 0;
    if (plugin == nullptr)
        return 1;
    mutex_guard guard(plugin->lock);
    switch (plugin->lang) {
    case HTTP_PLUGIN_LANG_HTTP:
    case HTTP_PLUGIN_LANG_EEI:
        return function >= 0 && plugin->functions[function] != 0 ? 1 : 0;
    case HTTP_PLUGIN_LANG_C:
        // Until the library is open its slots say nothing, so the answer is 1; afterwards the slot
        // itself decides.
        if (plugin->dllhandle != nullptr)
            return plugin_get_c_function(plugin->queue, function) != nullptr ? 1 : 0;
        return 1;
    default:
        return 1;
    }
}

int plugin_make_call_c(pluginthread_t* thread, pluginrequest_t* request, pluginresponse_t* response)
{
    http_pluginconfig_t* plugin = thread->config;
    pluginq_t* queue = plugin->queue;
    plugin_func_t func = nullptr;
    void* library = nullptr;
    {
        // Reload check, lookup and entering the library form one step under the lock, so the
        // function pointer and the library held open belong together. The function itself runs
        // unlocked, letting several workers call at once.
        mutex_guard guard(plugin->lock);
        if (http_pluginconfig_reload(plugin) != 0)
            func = plugin_get_c_function(queue, request->function);
        // Entered only when there is a function to run, because the early return below has no
        // matching leave.
        if (func != nullptr)
            library = http_pluginconfig_enter(plugin);
    }
    if (func == nullptr) {
        xlog(LOG_DEBUG, "%s: %s Unsupported type %d\n", __func__, queue_name(plugin), request->function);
        return 0;
    }
    request->threadlocal = thread->thread_obj;
    response->result = func(queue->config, request, response);
    /* A reload meanwhile leaves the replaced library open until here. */
    http_pluginconfig_leave(plugin, library);
    // Moves a plug-in's positive codes into its own range: with an offset of 1000, result 2
    // becomes 1002 and error code 5 becomes 2005. Zero and negative values pass unchanged.
    if (response->result > 0)
        response->result += queue->offset;
    if (response->errorcode > 0)
        response->errorcode += 2 * queue->offset;
    return 1;
}

pluginresponse_t* plugin_make_call(pluginthread_t* thread, pluginrequest_t* request, int* timed_out)
{
    request->ci = connectorchild_getinfo(request->cc);
    // The response is returned whatever happens, as created when the language is unknown or the
    // function is missing; the caller must free it.
    pluginresponse_t* response = pluginresponse_create();
    switch (thread->config->lang) {
    case HTTP_PLUGIN_LANG_C:
        plugin_make_call_c(thread, request, response);
        break;
    case HTTP_PLUGIN_LANG_HTTP:
        plugin_http_make_call(thread, request, response, timed_out);
        break;
    case HTTP_PLUGIN_LANG_EEI:
        plugin_make_call_eei(thread, request, response);
        break;
    default:
        break;
    }
    return response;
}

int plugin_call_keeping(http_pluginconfig_t* plugin, pluginrequest_t* request, pluginresponse_t** response,
                        int* kept)
{
    *kept = 1;
    if (response != nullptr)
        *response = nullptr;
    // Tested before the instance count, so a function the plug-in doesn't provide gives 0 rather
    // than busy, even when there are no instances.
    if (plugin == nullptr || plugin->queue == nullptr || !provides(plugin, request->function))
        return 0;
    connectorchild_t* cc = request->cc;
    const char* caller = cc != nullptr && cc->connector != nullptr ? text(cc->connector->name) : "";
    // With no worker to take it, a library request would sit in the queue and hold the caller for
    // the whole wait.
    if (queue_instances(plugin->queue) <= 0) {
        xlog(LOG_ERROR, "%s: %s calls plugin `%s which has no instances\n", "plugin_call", caller,
             plugin->queue->name);
        return PLUGIN_RESULT_BUSY;
    }
    if (caller_terminating(cc)) {
        xlog(LOG_DEBUG, "%s: %s we're terminating\n", "plugin_call", caller);
        return PLUGIN_RESULT_BUSY;
    }
    if (uses_pool(plugin))
        return call_via_pool(plugin, request, response);
    return call_via_worker(plugin, request, response, kept);
}

int plugin_call_via_pool(http_pluginconfig_t* plugin, pluginrequest_t* request, pluginresponse_t** response)
{
    if (response != nullptr)
        *response = nullptr;
    // Skips the tests for instances and a terminating caller, and needs a plug-in with a queue and
    // a thread pool. The request is consumed whatever the result.
    int result = call_via_pool(plugin, request, response);
    pluginrequest_free(request);
    return result;
}

int plugin_call(http_pluginconfig_t* plugin, pluginrequest_t* request, pluginresponse_t** response)
{
    int kept = 1;
    int result = plugin_call_keeping(plugin, request, response, &kept);
    // The request is gone for the caller in every case: freed here, or later by the worker's
    // deliver after a timeout.
    if (kept != 0)
        pluginrequest_free(request);
    return result;
}

/* The library worker. */

int plugin_work(void* ptr, zekthread_t* self)
{
    auto* t = static_cast<pluginthread_t*>(ptr);
    http_pluginconfig_t* plugin = t->config;
    pluginq_t* queue = plugin->queue;
    // Ties a stop request to the queue's list, so that a worker waiting there can be woken instead
    // of sleeping out its step.
    if (self != nullptr)
        zekthread_set_wakeup(self, zekthread_wake_list, queue->queue);
    renew_thread_object(t, queue);
    time_t made = std::time(nullptr);
    for (;;) {
        Next next = next_step(t, queue, self);
        if (next == Next::Leave)
            break;
        if (next == Next::Reload) {
            xlog(LOG_DEBUG, "%s: Plugin %s instance %d reloads\n", __func__, queue->name, t->instance);
            after_reload_call(t);
            continue;
        }
        auto* request =
            static_cast<pluginrequest_t*>(list_timed_extractfirst(queue->queue, plugin_tunables.wait_step_ms));
        // An empty wait leads back to next_step, so stop, shrink and reload are noticed at least
        // once per wait step while idle.
        if (request == nullptr)
            continue;
        t->cc = request->cc;
        pluginresponse_t* answer = plugin_make_call(t, request, nullptr);
        t->cc = nullptr;
        // Ends the worker's hold on request and answer; the lines below use only the plug-in and
        // the thread record.
        deliver(request, answer);
        time_t now = std::time(nullptr);
        qstats_inc(plugin->qstats, now);
        // The instance number staggers the renewals: with 300 seconds, instance 0 is due after
        // more than 300 and instance 2 after more than 302. The test follows a served request, so
        // an idle worker keeps its object.
        if (now - made > plugin_tunables.renew_seconds + t->instance) {
            renew_thread_object(t, queue);
            made = now;
        }
    }
    if (self != nullptr)
        zekthread_set_wakeup(self, nullptr, nullptr);
    xlog(LOG_DEBUG, "%s: Shutting down for queue `%s', instance %d\n", __func__, queue->name, t->instance);
    if (queue->thread_stop != nullptr && t->thread_obj != nullptr)
        queue->thread_stop(t->thread_obj);
    t->thread_obj = nullptr;
    {
        mutex_guard guard(t->lock);
        // Keeps a stop mark, adds the ended mark and drops the other state bits.
        t->state = (t->state & PLUGINTHREAD_STATE_STOP) | PLUGINTHREAD_STATE_ENDED;
    }
    // Taken only after the thread's lock is released, since next_step nests the two the other way
    // round. Leaving the list is the last step, and the record isn't touched here afterwards.
    mutex_guard guard(queue->lock);
    pbuf_remove(queue->threads, t);
    return 1;
}

