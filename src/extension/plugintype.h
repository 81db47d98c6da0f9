/* Plug-ins: the records of a configured plug-in or URL handler, its work
 * queue and its worker threads. Plug-in libraries, possibly written in C,
 * compile against these records: their members keep their order.
 *
 * A plug-in is one PLUGIN section: a shared library loaded into the server
 * (HTTP_PLUGIN_LANG_C), a remote HTTP service or a script served by an
 * external process (both served by later parts of the server). A URL
 * handler of an incoming HTTP connector is the same record without a work
 * queue.
 *
 * Lock order: a queue's lock before a thread's lock; a request's waiting
 * lock is taken alone.
 */
#ifndef ZEK_EXTENSION_PLUGINTYPE_H
#define ZEK_EXTENSION_PLUGINTYPE_H

#include <stdint.h>
#include <time.h>

#include "base/listtype.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/pool.h"
#include "base/qstats.h"
#include "base/url.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "extension/plugin/pluginhook.h"

ZEK_BEGIN_DECLS

/* The kind of a plug-in; 0 while it is not settled. */
typedef enum http_plugin_lang_t {
    HTTP_PLUGIN_LANG_NONE = 0,
    HTTP_PLUGIN_LANG_C = 1,    /* shared library */
    HTTP_PLUGIN_LANG_HTTP = 2, /* remote HTTP service */
    HTTP_PLUGIN_LANG_EEI = 3   /* external server process */
} http_plugin_lang_t;

/* The size of the per-plug-in function tables (function numbers 1 to 39). */
#define PLUGIN_FUNCTIONS 40

/* http_pluginconfig_t.flags */
#define PLUGINCONFIG_FLAG_FAILED 0x1 /* the library or script could not be set up */
#define PLUGINCONFIG_FLAG_REMOVE 0x2 /* no longer configured */
#define PLUGINCONFIG_FLAG_RELOAD 0x4 /* its file changed since it was loaded */

/* pluginq_t.flags */
#define PLUGINQ_FLAG_GENERATE_TPDU 0x1

/* pluginthread_t.state and .flags */
#define PLUGINTHREAD_STATE_CREATED 2
#define PLUGINTHREAD_STATE_ENDED 4
#define PLUGINTHREAD_STATE_STOP 0x40
#define PLUGINTHREAD_FLAG_RELOAD 0x1

typedef struct http_plugindata_t http_plugindata_t;
typedef struct http_pluginconfig_t http_pluginconfig_t;

/* A URL handler's function. */
typedef void http_plugin_callback_t(http_plugindata_t* data);
/* A plug-in function: its result (0 lets the message go on); it may fill
 * the response. config is what create_config returned. */
typedef int (*plugin_func_t)(void* config, pluginrequest_t* request, pluginresponse_t* response);
typedef void* (*plugin_createconfigfunc_t)(char* name, char* configstr);
typedef void (*plugin_destroyconfigfunc_t)(void* config);
/* A worker's own object, made when it starts (pluginconfig is the
 * http_pluginconfig_t). */
typedef void* (*plugin_createthreadconfigfunc_t)(void* config, void* pluginconfig);

/* The work queue and entry points of one plug-in. */
typedef struct pluginq_t {
    int offset;    /* added to results of library functions */
    int instances; /* worker or pool threads wanted; under lock */
    int flags;     /* PLUGINQ_FLAG_* */
    char* name;    /* the PLUGIN section's name, owned */
    list_t* queue; /* pluginrequest_t waiting for a worker */
    pbuf_t* threads; /* pluginthread_t of the workers; under lock */
    mutex_t* lock;
    void* config;    /* what create_config returned */
    char* dbprofile; /* owned */
    plugin_func_t before_receive;
    plugin_func_t before_route;
    plugin_func_t before_send;
    plugin_func_t after_send;
    plugin_func_t before_dlr;
    plugin_func_t after_dlr;
    plugin_func_t route;
    plugin_func_t after_reload;
    plugin_func_t db_init;
    plugin_func_t db_close;
    plugin_func_t db_exec;
    plugin_func_t db_appendquoted;
    plugin_func_t db_appendsql;
    plugin_func_t db_appendid;
    plugin_createconfigfunc_t create_config;
    plugin_destroyconfigfunc_t destroy_config;
    plugin_createthreadconfigfunc_t thread_start;
    plugin_destroyconfigfunc_t thread_stop;
    pool_t* thread_pool; /* pool threads of HTTP and EEI plug-ins */
} pluginq_t;

/* One worker or pool thread. Its own object is called thread_obj here,
 * since the usual name is a keyword of C++. */
typedef struct pluginthread_t {
    int state;    /* PLUGINTHREAD_STATE_*; under lock */
    int instance; /* from 0 within its plug-in */
    int flags;    /* PLUGINTHREAD_FLAG_*; under lock */
    mutex_t* lock;
    http_pluginconfig_t* config;
    void* cc;         /* the instance served, NULL between calls */
    void* thread_obj; /* what thread_start returned */
} pluginthread_t;

/* One plug-in or URL handler. */
struct http_pluginconfig_t {
    http_plugin_lang_t lang;
    int flags;        /* PLUGINCONFIG_FLAG_*; under lock */
    time_t timestamp; /* modification time of the file at the last check */
    char* filename;   /* owned; the library or script */
    mutex_t* lock;    /* flags, timestamp, functions, handles, callback */
    char* configstr;  /* owned; the section's CONFIG */
    uint8_t functions[PLUGIN_FUNCTIONS]; /* 1: the plug-in provides it */
    vbuf_t prefix;    /* the request-path prefix a URL handler serves */
    void* dllhandle;  /* one use of the library, NULL when not open */
    http_plugin_callback_t* callback; /* the URL handler's function */
    char* funcname;   /* owned; its name */
    void* dead_dllhandle; /* the handle a reload replaced */
    pluginq_t* queue; /* owned; NULL for a URL handler */
    qstats_t* qstats; /* calls per minute */
    url_t* url;       /* an HTTP plug-in's address */
    char* connectors; /* owned; the section's CONNECTORS */
    vbuf_t eei_server; /* the program serving an EEI plug-in */
    pool_t* eei_pool;  /* the clients of a script URL handler */
    /* The server's own, after every member libraries use: calls in flight
     * per library handle, so that a replaced library is closed only once
     * no call runs in it; under lock. */
    void* handle_calls;
    /* The driver table of a script driver (protodriver_t); owned. */
    void* script_driver;
    /* Uses of a script driver's record: its connector's and one per
     * running instance, so that a reload that replaces the record leaves
     * it (and its table) to the instances still using it; under lock.
     * http_pluginconfig_free gives back one use. */
    int script_users;
};

ZEK_END_DECLS

#endif
