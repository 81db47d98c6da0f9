/* Database profiles served by a plug-in: the database layer's requests
 * (db/db_plugin.h) carried as plug-in calls of functions 20 to 25, and
 * the answers translated back (rows of text cells, column names).
 */
#ifndef ZEK_EXTENSION_PLUGIN_PLUGINDB_H
#define ZEK_EXTENSION_PLUGIN_PLUGINDB_H

#include "base/zekdefs.h"
#include "db/db_plugin.h"
#include "extension/plugintype.h"

ZEK_BEGIN_DECLS

/* The call of db_plugin_hooks_t: the plug-in's result; *response gets a
 * translated answer, NULL when none came. What the plug-in appended to
 * the request's text is appended to request->vbuf. */
int plugin_db_call(http_pluginconfig_t* plugin, db_pluginrequest_t* request, db_pluginresponse_t** response);

ZEK_END_DECLS

#endif
