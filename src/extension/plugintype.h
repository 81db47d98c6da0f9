/* Plug-ins: the records of the configured plug-ins and the walks over
 * them that other subsystems use.
 *
 * Only what the logging service needs exists so far: a plug-in record
 * carries the name of its PLUGIN section in its queue, and
 * plugin_log_rotate_walk names the plugin.<name> file of every plug-in
 * for the time rotation of the logs; extension_install installs it in the
 * logging service. Until the plug-in framework is built no
 * plug-in is configured, so the walks visit nothing.
 */
#ifndef ZEK_EXTENSION_PLUGINTYPE_H
#define ZEK_EXTENSION_PLUGINTYPE_H

#include <time.h>

#include "base/log.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* The work queue of a plug-in. */
typedef struct pluginq_t {
    char* name; /* the name of its PLUGIN section */
    int instances; /* worker threads serving it */
} pluginq_t;

/* http_pluginconfig_t.flags */
#define PLUGINCONFIG_FLAG_FAILED 0x1 /* the library or script could not be set up */
#define PLUGINCONFIG_FLAG_REMOVE 0x2 /* no longer configured */
#define PLUGINCONFIG_FLAG_RELOAD 0x4 /* its file changed since it was loaded */

/* http_pluginconfig_t.lang */
#define PLUGINCONFIG_LANG_LIBRARY 0
#define PLUGINCONFIG_LANG_PERL 1

/* One configured plug-in or URL handler. */
typedef struct http_pluginconfig_t {
    pluginq_t* queue;  /* owned; NULL for a URL handler without one */
    int flags;         /* PLUGINCONFIG_FLAG_* */
    time_t timestamp;  /* modification time of the file at the last check */
    char* filename;    /* owned; the library or script */
    char* funcname;    /* owned; the handler function */
    vbuf_t prefix;     /* the request-path prefix a URL handler serves */
    void* dllhandle;   /* the library's handle (one use), NULL when not open */
    void* func;        /* the handler function found in the library */
    int lang;          /* PLUGINCONFIG_LANG_* */
} http_pluginconfig_t;

typedef void (*plugin_foreach_ro_func_t)(const http_pluginconfig_t* plugin, void* arg);

/* Calls func(plug-in, arg) for every configured plug-in in list order,
 * without changing the list. */
void plugin_foreach_ro(plugin_foreach_ro_func_t func, void* arg);
/* The walk of the plug-ins' log files for the time rotation. */
void plugin_log_rotate_walk(log_rotate_name_t rotate);

ZEK_END_DECLS

#endif
