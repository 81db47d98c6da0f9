/* URL handlers: the plug-in records that serve requests to an incoming
 * HTTP connector under a path prefix, and how a reload merges the freshly
 * configured handlers into a connector's list so that a handler whose
 * library and function did not change keeps its record (and the state
 * kept in it), new ones are added and dropped ones are marked "remove".
 *
 * Conventions of this module:
 * - A connector's list (`urlhandlers`) owns its records; they are
 *   released with http_pluginconfig_free.
 * - A record holds one use of its library (dll_open); the use moves with
 *   the record's identity: when an old record is kept, it takes the fresh
 *   record's use and gives back its own, so the library stays loaded.
 * - A handler marked failed never reaches a connector's list.
 * - A library that a reload replaces (the dead handle) stays open while
 *   a call still runs in it, and is closed when the last such call ends:
 *   each call into a record's library is counted between
 *   http_pluginconfig_enter and http_pluginconfig_leave.
 * - Merging runs in the configuration pass while the connector's instances
 *   are paused; the records are not locked.
 */
#ifndef ZEK_EXTENSION_PLUGINCONFIG_H
#define ZEK_EXTENSION_PLUGINCONFIG_H

#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "extension/plugintype.h"

ZEK_BEGIN_DECLS

typedef struct connector_t connector_t;

/* PERL_SERVER: the program that serves script plug-ins and handlers. */
extern vbuf_t* perl_server;

/* The input and output of one check of a plug-in file's time stamp. */
typedef struct pluginfile_t {
    int function;
    int flags;            /* PLUGINCONFIG_FLAG_* */
    time_t timestamp;     /* the modification time last seen, 0 before the first */
    void* dead_dllhandle; /* a replaced library handle; cleared by a change */
    vbuf_t filename;
} pluginfile_t;

/* A record with no file, flags or time stamp; pluginfile_free releases it
 * (NULL allowed). */
pluginfile_t* pluginfile_create(void);
void pluginfile_free(pluginfile_t* file);
/* Examines the file: gone marks it PLUGINCONFIG_FLAG_FAILED; a
 * modification time other than timestamp is stored, marks it
 * PLUGINCONFIG_FLAG_RELOAD when a time stamp was known, and clears
 * dead_dllhandle (a dead handle is closed by its last call, not here). An
 * empty file name changes nothing. */
void pluginfile_checktimestamp(pluginfile_t* file);

/* A zeroed record; http_pluginconfig_free releases it with its queue,
 * texts and library use (NULL allowed). */
http_pluginconfig_t* http_pluginconfig_create(void);
void http_pluginconfig_free(http_pluginconfig_t* config);
/* Opens the record's library (one use), makes it a library plug-in,
 * resolves the plug-in symbols into its queue (when it has one) and its
 * handler function (when it names one): 1, or 0 when either cannot be
 * found (the record is then marked failed). */
int http_pluginconfig_open(http_pluginconfig_t* config);
/* Under the record's lock, before every library call: 1 at once when the
 * library is loaded and unchanged; otherwise loads it (anew, from a
 * private copy, when its file changed); the replaced handle is the dead
 * handle while calls still run in it; a failure marks the record failed.
 * 1 or 0. */
int http_pluginconfig_reload(http_pluginconfig_t* config);
/* Under the record's lock: counts one call into the record's library,
 * whose handle it answers (NULL when none is loaded). */
void* http_pluginconfig_enter(http_pluginconfig_t* config);
/* Takes the record's lock: the call into handle (what enter answered,
 * NULL allowed) has ended; a handle the record no longer uses is closed
 * with its last call. */
void http_pluginconfig_leave(http_pluginconfig_t* config, void* handle);
/* For a record with a file: a file that is gone marks it failed; a new
 * modification time is stored and marks it "reload" unless this is the
 * first check. */
void http_pluginconfig_checktimestamp(http_pluginconfig_t* config);
/* The record's flags, read under its lock (0 for NULL). */
int http_pluginconfig_get_flags(http_pluginconfig_t* config);
/* Sets bits of the record's flags under its lock (NULL ignored). */
void http_pluginconfig_set_flags(http_pluginconfig_t* config, int bits);
/* Equal when both file names are absent or equal, and both function
 * names are absent or equal. */
int http_pluginconfig_equal(const http_pluginconfig_t* a, const http_pluginconfig_t* b);
/* The "remove" bit of the record. */
int http_pluginconfig_should_remove(const http_pluginconfig_t* config);
/* The record of one URLHANDLER value: prefix, file and function; perl 1
 * a script served by the EEI server, 0 a library (opened; marked failed
 * when that fails), -1 a script without PERL_SERVER (marked failed). */
http_pluginconfig_t* http_pluginconfig_urlhandler(const char* prefix, const char* file, const char* func, int perl);

/* Merges newconfigs (taken over, may be NULL) into *list (made when
 * NULL); connector may be NULL. 0, or -1 when a handler of the old list
 * belongs to a plug-in without instances. */
int connector_set_pluginconfigs(connector_t* connector, pbuf_t** list, pbuf_t* newconfigs);
/* Appends every handler of newconfigs that is not marked failed to
 * destlist, after checking its file; frees the failed ones and the array
 * newconfigs. */
void connector_append_nonfailed_configs(connector_t* connector, pbuf_t* destlist, pbuf_t* newconfigs);

/* The work queue and thread records of a plug-in. */
pluginq_t* pluginq_create(const char* name, int instances, http_pluginconfig_t* plugin);
/* Sets instances under the queue's lock, and the pool's maximum. */
void pluginq_set_instances(pluginq_t* queue, int instances);
/* NULL allowed; the queue's workers must have ended and its pool threads
 * been given back. */
void pluginq_free(pluginq_t* queue);
pluginthread_t* pluginthread_create(int instance, http_pluginconfig_t* plugin);
void pluginthread_free(void* thread);
/* The pool's creator (plugin is the http_pluginconfig_t): a thread record
 * of instance 0 with the object thread_start makes for it. */
void* pluginthread_for_pool(void* plugin);
/* The pool's destructor: thread_stop with the record's object, then the
 * record is freed. */
void pluginthread_for_pool_free(void* thread);

ZEK_END_DECLS

#ifdef __cplusplus
#include <string>
/* The registry name of a handler's client pool, made from the handler's
 * address, so that the pool can be removed by name when the registry may
 * already have freed it. */
std::string plugin_eei_info_pool_name(const http_pluginconfig_t* handler);
#endif

#endif
