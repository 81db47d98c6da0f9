/* The argument record with which a connector instance calls plug-in
 * functions: set up once per call and released after it.
 *
 * Conventions of this module: the record lives on the caller's stack;
 * pluginarg_destroy frees only the texts it owns. */
#ifndef ZEK_EXTENSION_PLUGIN_URLHANDLER_H
#define ZEK_EXTENSION_PLUGIN_URLHANDLER_H

#include "base/zekdefs.h"
#include "extension/plugin/pluginhook.h"

ZEK_BEGIN_DECLS

/* Zeroes the record, empties route and route_data and sets the request's
 * function number and instance. */
void pluginarg_init(pluginarg_t* arg, int function, connectorchild_t* cc);
/* Frees route, route_data and the request's texts. */
void pluginarg_destroy(pluginarg_t* arg);

ZEK_END_DECLS

#endif
