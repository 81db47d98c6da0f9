/* The plug-in registry and the carrying of one call to a plug-in and its
 * answer back: library plug-ins are served by their own worker threads
 * (INSTANCES of them) through a request queue; the caller waits in steps
 * of a second, at most plugin_timeout steps. Plug-in libraries may call
 * these functions by name.
 *
 * Conventions of this module:
 * - plugin_call takes the request over and frees it on every path, except
 *   that a request whose worker outlives the caller's wait is freed by that
 *   worker; which side frees it is decided under the request's waiting
 *   lock.
 * - HTTP and EEI plug-ins have no workers of their own: a call takes a
 *   thread record from the plug-in's pool (made on demand, at most
 *   INSTANCES of them) and runs on the caller's own thread.
 * - The registry list is changed only by the daemon's start and reload
 *   paths (pluginload.h), under the registry's writer lock; look-ups and
 *   walks take the reader lock only while they read the list, and a walk
 *   calls its function without it. Plug-ins leave the list only at
 *   shutdown, so a plug-in found stays valid.
 * - No process-wide lock per call: a call takes its plug-in's queue lock
 *   (then a thread lock) or its pool's lock, its request's waiting lock,
 *   and the lock of the plug-in record while it reads the entry point.
 */
#ifndef ZEK_EXTENSION_PLUGIN_PLUGIN_H
#define ZEK_EXTENSION_PLUGIN_PLUGIN_H

#include "base/threadtype.h"
#include "base/zekdefs.h"
#include "extension/plugin/pluginfunc.h"
#include "extension/pluginconfig.h"
#include "extension/plugintype.h"

ZEK_BEGIN_DECLS

/* The result of a call that could not be made (the XLP "server busy"). */
#define PLUGIN_RESULT_BUSY 17

/* The settings of this module that tests shorten. */
typedef struct plugin_tunables_t {
    int wait_step_ms;   /* a caller's and an idle worker's wait step (1000) */
    int reload_wait_ms; /* how long a reload waits for busy workers (10000) */
    int stop_wait_ms;   /* how long a stop waits for each worker (10000) */
    int renew_seconds;  /* a worker's own object is renewed after this
                           many seconds plus its instance number (300) */
} plugin_tunables_t;
extern plugin_tunables_t plugin_tunables;

/* The plug-ins in load order (http_pluginconfig_t), NULL before the first
 * load and after shutdown; seconds a caller waits for a library plug-in
 * (900; read and written with relaxed atomic access). */
extern pbuf_t* plugins;
extern int plugin_timeout;

/* Registry. */
/* The plug-in whose queue is named exactly name, or NULL. */
http_pluginconfig_t* plugin_find(const char* name);
/* Appends plugin (NULL: none) to the registry, which is made when absent. */
void plugin_registry_add(http_pluginconfig_t* plugin);
/* Takes the registry away (plugins is NULL afterwards): the caller owns
 * the list and its plug-ins. */
pbuf_t* plugin_registry_detach(void);

typedef void (*plugin_foreach_ro_func_t)(const http_pluginconfig_t* plugin, void* arg);
typedef void (*plugin_foreach_func_t)(http_pluginconfig_t* plugin, void* arg);

/* Calls func(plug-in, arg) for every configured plug-in in load order. */
void plugin_foreach(plugin_foreach_func_t func, void* arg);
void plugin_foreach_ro(plugin_foreach_ro_func_t func, void* arg);
/* The walk of the plug-ins' log files for the time rotation. */
void plugin_log_rotate_walk(log_rotate_name_t rotate);

/* Calls. */
/* The call of request->function on plugin; see the module comment for
 * ownership. 0 when the plug-in lacks the function, 17 when it has no
 * instances, the caller is terminating or a library plug-in did not
 * answer within plugin_timeout seconds; otherwise the plug-in's result.
 * response (may be NULL) receives the answer, NULL after those early
 * returns and after a time-out. */
int plugin_call(http_pluginconfig_t* plugin, pluginrequest_t* request, pluginresponse_t** response);
/* plugin_call for a caller that needs the request back (what the plug-in
 * appended to its text): *kept 1 when the request is still the caller's
 * to free, 0 when a worker that outlived the wait took it over. */
int plugin_call_keeping(http_pluginconfig_t* plugin, pluginrequest_t* request, pluginresponse_t** response,
                        int* kept);
/* The call through the plug-in's pool, on the caller's thread: a pool
 * thread is fetched (waiting while INSTANCES are busy), makes its
 * after_reload call first when it was told to reload, then the call.
 * Ownership and results as plugin_call (17 when the pool gives no
 * thread). */
int plugin_call_via_pool(http_pluginconfig_t* plugin, pluginrequest_t* request, pluginresponse_t** response);
/* Performs the call on thread by the plug-in's kind: a new answer, its
 * result 0 when nothing was called. timed_out may be NULL. */
pluginresponse_t* plugin_make_call(pluginthread_t* thread, pluginrequest_t* request, int* timed_out);
/* 1 when the library function was called, 0 when the library or the
 * function is missing. */
int plugin_make_call_c(pluginthread_t* thread, pluginrequest_t* request, pluginresponse_t* response);
/* The entry point of functions 1 to 8 and 20 to 25, NULL otherwise. */
plugin_func_t plugin_get_c_function(pluginq_t* queue, int function);
/* 1 when the plug-in provides the function (numbers above 25: 0). */
int pluginconfig_have(http_pluginconfig_t* plugin, int function);

/* The library worker (thread registry function, ptr = pluginthread_t). */
int plugin_work(void* ptr, zekthread_t* self);

ZEK_END_DECLS

#endif
