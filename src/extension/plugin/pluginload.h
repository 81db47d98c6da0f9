/* Plug-in loading, start, reload and shutdown: the PLUGIN sections of a
 * configuration become plug-ins of the registry (plugin.h), their library
 * workers are started, told to reload after every start or configuration
 * reload, and stopped at shutdown.
 *
 * Conventions of this module:
 * - All of it runs on the daemon's main thread (start-up, reload,
 *   shutdown); the registry list changes only here.
 * - A reload updates a plug-in in place; its kind and library are fixed
 *   at its first load. Sections that disappear leave their plug-ins.
 * - Waits for workers and pool threads are bounded (plugin_tunables): a
 *   thread busy in a long call is logged and left; its plug-in record is
 *   then kept past shutdown rather than freed under it.
 */
#ifndef ZEK_EXTENSION_PLUGIN_PLUGINLOAD_H
#define ZEK_EXTENSION_PLUGIN_PLUGINLOAD_H

#include "base/zekdefs.h"
#include "daemon/run.h"
#include "extension/plugintype.h"
#include "model/dynconf3.h"

ZEK_BEGIN_DECLS

/* Reads PERL_SERVER and loads every PLUGIN section in order: 0, or -1
 * when a section failed to load (later sections are not loaded). */
int plugin_createall(dynconf3_t* conf);
/* Loads or updates the plug-in of one section; nothing once *result is
 * non-zero, which a failure sets to -1. */
void plugin_loadone(const char* name, conf_section_t* section, int* result);
/* Reads PLUGIN_TIMEOUT, starts the missing workers of every plug-in, then
 * tells every plug-in to reload: 0, or -1 when a worker could not be
 * created. */
int plugins_start(dynconf3_t* conf);
/* Tells the workers of a plug-in to make their after_reload call and
 * waits (bounded) until they did. */
void plugin_signal_reload(http_pluginconfig_t* plugin);
/* Tells a pool thread (the queue's) to reload: its reload bit is set
 * and its own object made anew; pool_signal applies it to idle threads
 * at once and to busy ones as they come back. */
void plugin_signal_reload_thread(void* thread, void* queue);
/* The reload signal of a plug-in served through its pool. */
void plugin_signal_reload_pool(pluginq_t* queue);
/* Ends the pool threads of a plug-in served through its pool: the idle
 * ones at once, the busy ones as their calls end (waited for, bounded). */
void plugin_stop_pool(pluginq_t* queue);
/* Stops every plug-in's workers (bounded) and destroys the library
 * configurations of those whose workers all ended. */
void plugin_stop_all(void);
/* Frees the registry and PERL_SERVER. */
void plugin_shutdown(void);
/* The plug-in threads of conf, for the start-up estimate. */
void plugin_count_threads(dynconf3_t* conf, thread_estimate_t* estimate);

ZEK_END_DECLS

#endif
