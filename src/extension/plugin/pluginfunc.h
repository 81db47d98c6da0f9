/* What the plug-in registry and every plug-in transport (library
 * workers, HTTP, EEI) share: the names and numbers of plug-in functions,
 * whether a caller is going away, and the walks over the connectors a
 * plug-in names and over a report's options. Below the registry
 * (plugin.h) and the transports, which it calls none of.
 */
#ifndef ZEK_EXTENSION_PLUGIN_PLUGINFUNC_H
#define ZEK_EXTENSION_PLUGIN_PLUGINFUNC_H

#include "base/zekdefs.h"
#include "extension/plugintype.h"

ZEK_BEGIN_DECLS

/* Function numbers beyond those of the message path. */
#define PLUGIN_FUNC_AFTER_RELOAD 7
#define PLUGIN_FUNC_CREATE_CONFIG 9
#define PLUGIN_FUNC_DESTROY_CONFIG 10
#define PLUGIN_FUNC_DB_INIT 20
#define PLUGIN_FUNC_DB_APPENDID 25

/* The function's name, "unknown" for numbers without one. */
const char* plugin_function_name(int function);
/* The first function name that begins with the first len characters of
 * name (len < 0: all of it), or -1. */
int plugin_function_no(const char* name, int len);

/* 1 when the calling instance (may be NULL) or its connector is going
 * away: a call for it is not made, or is aborted. */
int plugin_caller_terminating(connectorchild_t* cc);

/* Calls func(connector, arg) for each connector of the list (names
 * separated by commas or white space, unknown ones skipped) or, without
 * a list, for every connector not marked gone. */
void plugin_foreach_connector(const char* list, void (*func)(void* connector, void* arg), void* arg);

/* Calls fn once for each option of a delivery report that holds a value,
 * named as the plug-in protocols name report options: "0x" and the
 * option number in hexadecimal. */
typedef struct dlrinfo_t dlrinfo_t;
void plugin_foreach_dlr_option(const dlrinfo_t* dlr, void (*fn)(void* arg, const char* name, const char* value, int len),
                               void* arg);

ZEK_END_DECLS

#endif
