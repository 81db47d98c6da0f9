/* HTTP plug-ins: a PLUGIN section with a URL is a remote web service. Each
 * call is one POST of a JSON document describing it to the address
 * followed by "/" and the function's name; the service answers with
 * key=value lines. A function answered with status 404 is not asked again
 * until the next reload.
 *
 * Conventions of this module:
 * - Calls run on the caller's thread while it holds one of the plug-in's
 *   pool threads; each pool thread owns one libcurl handle and reply
 *   buffer (plugin_http_threadlocal_t).
 * - The connector and group tables of the document are written at most
 *   once a second per pool thread and reused within that second.
 * - The connector's password is sent to the service but never logged.
 * - A reply body is read up to plugin_http_tunables.reply_max bytes; a
 *   larger one is not read (the call answers 0).
 */
#ifndef ZEK_EXTENSION_PLUGIN_PLUGINHTTP_H
#define ZEK_EXTENSION_PLUGIN_PLUGINHTTP_H

#include <curl/curl.h>
#include <stddef.h>
#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "extension/plugintype.h"

ZEK_BEGIN_DECLS

/* The own object of each pool thread of an HTTP plug-in. */
typedef struct plugin_http_threadlocal_t {
    CURL* curl_handle;
    struct curl_slist* headers; /* "Content-Type: application/json" */
    vbuf_t respbuf;             /* the body of the last reply */
    int overflow;               /* the last reply was longer than reply_max */
    time_t walked_at;           /* the second the tables below were written */
    vbuf_t walked;              /* the "connectors" and "groups" members */
} plugin_http_threadlocal_t;

/* What one address attempt works on. */
typedef struct plugin_http_make_call_t {
    pluginthread_t* thread;
    pluginrequest_t* request;
    int res; /* libcurl's result of the attempt */
} plugin_http_make_call_t;

/* The state of the connector and group walks while a document is written. */
typedef struct plugin_http_info_t {
    time_t now;       /* the second of the first connector or group written */
    vbuf_t* postdata; /* the document */
    int written;      /* entries written so far */
} plugin_http_info_t;

/* The settings of this module that tests shorten. */
typedef struct plugin_http_tunables_t {
    long connect_timeout_ms; /* 15000 */
    long timeout_ms;         /* whole transfer, 15000 */
    size_t reply_max;        /* longest reply body read (1 MiB) */
} plugin_http_tunables_t;
extern plugin_http_tunables_t plugin_http_tunables;

/* Makes plugin an HTTP plug-in and marks functions 1 to 8 provided. */
void plugin_http_init(http_pluginconfig_t* plugin);
/* A pool thread's own object (config unused; pluginconfig the plug-in),
 * NULL when libcurl cannot make a handle. */
void* plugin_http_thread_start(void* config, void* pluginconfig);
void plugin_http_thread_stop(void* threadlocal);
/* Posts the call to the plug-in's addresses and fills response: 1.
 * timed_out (may be NULL) is set when the caller gave up meanwhile. */
int plugin_http_make_call(pluginthread_t* thread, pluginrequest_t* request, pluginresponse_t* response,
                          int* timed_out);
/* The service answered 404 for the function: not asked until a reload. */
void plugin_http_got_404(http_pluginconfig_t* plugin, int function);
/* The JSON document of a call, appended to out (with_password 0 writes
 * "****" in its place, the form that goes to the log). */
void plugin_http_document(pluginthread_t* thread, pluginrequest_t* request, vbuf_t* out, int with_password);
/* Applies a reply body to response and to the request's message and
 * report. */
void plugin_http_parse_reply(pluginrequest_t* request, pluginresponse_t* response, const char* body, size_t len);

ZEK_END_DECLS

#endif
