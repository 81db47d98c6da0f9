/* The CONNECTOR keys whose meaning belongs to the extensions: the
 * plug-ins a connector uses (PLUGIN), the URL handlers of an incoming
 * HTTP connector (URLHANDLER) and the driver library of a DLL connector
 * (LIBRARY with LIBRARY_CONFIG). Their rows keep their place in the
 * framework's key table (connector/connectorkeys.h); the readers and
 * parsers here do the reading.
 *
 * Conventions of this module:
 * - A parser logs its refusals to the connector's own log under the name
 *   operators know from the key's log lines and returns -1; it never
 *   leaves a half-built value behind.
 * - Values given "along the INHERIT chain" arrive as a pbuf_t of vbuf_t*,
 *   the most distant parent first.
 */
#ifndef ZEK_EXTENSION_EXTENSIONKEYS_H
#define ZEK_EXTENSION_EXTENSIONKEYS_H

#include "base/pbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorkeys.h"
#include "connector/connectorparse.h"

ZEK_BEGIN_DECLS

/* Registers the readers of those keys with the key table. At set-up,
 * before the first configuration pass. */
void extension_keys_register(void);

/* The plug-in of that name with a work queue, NULL when unknown;
 * *before_route set to 1 when it hooks routing. */
typedef http_pluginconfig_t* (*connector_pluginfind_fn)(const char* name, int* before_route);

/* PLUGIN: comma-separated plug-in names, each optionally ":" and an
 * argument. On success `plugins` holds the uses and *before_route is 1
 * when one of them hooks routing; -1 (nothing kept) for a name find does
 * not know (every name when find is NULL). */
int connector_loadplugins(connector_t* connector, const pbuf_t* values, int* before_route,
                          connector_pluginfind_fn find);

/* A URL-handler plug-in record for path prefix, library file and
 * function: perl 1 served by the EEI server, 0 opened as a library
 * (marked failed when that fails), -1 a perl file without PERL_SERVER
 * (marked failed). */
typedef http_pluginconfig_t* (*connector_urlhandler_fn)(const char* prefix, const char* file, const char* func,
                                                        int perl);

/* URLHANDLER: each value "prefix:library:function"; the library taken
 * under the installation directory unless absolute; each record made by
 * create and let go by release (NULL: only forgotten). On success
 * `urlhandlers` holds the records (failed ones marked); -1 logged when
 * create is NULL or a value lacks its fields. */
int connector_parse_urlhandler(connector_t* connector, const pbuf_t* values, const char* perl_server,
                               connector_urlhandler_fn create, pbuf_func_free_t release);

/* LIBRARY with LIBRARY_CONFIG of a DLL connector, during the pass
 * creation: loads the driver library through connector_libraries_t,
 * runs its driver_setup and points the connector at the library's shared
 * operation table (extension/protodriver.h); 0, or -1 (logged,
 * creation->rc set) when the section fails. A connector without
 * instances loads nothing. */
int connector_openlibrary(connector_t* connector, creation_t* creation, const char* library, const char* config);

ZEK_END_DECLS

#ifdef __cplusplus

/* PLUGIN of the section r reads, each name looked up by find (the
 * server's reader finds the plug-ins of the PLUGIN sections): an unknown
 * name fails the section, a plug-in that hooks routing marks the
 * connector for its routing worker. */
int extension_read_plugins(connector_keyreader_t& r, conf_name_t key, connector_pluginfind_fn find);

#endif

#endif
