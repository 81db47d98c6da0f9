/* Parsers of the structured values of CONNECTOR keys: proxy target lists,
 * prefix replacement lists, local mail domains and addresses, the
 * accepted-destination expression, masquerade keys, error limits, plug-in
 * and URL-handler lists, and charcodes.
 *
 * Conventions of this module:
 * - A parser logs its refusals to the connector's own log (the general
 *   log when no connector is given) and returns NULL or -1; it never
 *   leaves a half-built value behind.
 * - Values given "along the INHERIT chain" arrive as a pbuf_t of vbuf_t*
 *   (dynconf3_section_append_pbuf), the most distant parent first.
 */
#ifndef ZEK_CONNECTOR_CONNECTORPARSE_H
#define ZEK_CONNECTOR_CONNECTORPARSE_H

#include "base/listtype.h"
#include "base/matcher.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef struct connector_t connector_t;
typedef struct proxyconfig_t proxyconfig_t;
typedef struct http_pluginconfig_t http_pluginconfig_t;

/* One use of a plug-in by a connector (an element of `plugins`). */
typedef struct pluginusage_t {
    http_pluginconfig_t* pluginconfig; /* not owned */
    vbuf_t arg;                        /* the argument text after ":" */
} pluginusage_t;

/* Releases a use and its argument. */
void pluginusage_free(pluginusage_t* usage);

/* A line at level to the connector's log (the general log for NULL),
 * admitted by the connector's level. */
void connector_conflog(const connector_t* connector, int level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* PROXY and PROXYRAW: names separated by commas or blanks, optionally
 * "/LB" or "/MULTI". NULL for an empty value. The caller adds the raw
 * flag. */
proxyconfig_t* proxy_parse(connector_t* connector, const char* text);

/* REPLACEPREFIX and its variants: "old/new" entries separated by commas
 * in each value; blanks are dropped, a backslash takes the next character
 * literally and a trailing one is dropped. A list of replace_t (linked
 * list), or NULL when no entry is complete. */
list_t* connector_parse_replacements(connector_t* connector, const pbuf_t* values);

/* LOCALDOMAINS: items separated by blanks or commas; a pbuf_t of char*
 * (zek_free), NULL when there is none. */
pbuf_t* connector_parsedomains(connector_t* connector, const char* text);

/* Adds host with its width (-1: whole) to an IP access list; 0 or -1. */
typedef int (*connector_ipadd_fn)(pbuf_t* list, const char* host, int width);

/* LOCALIPS: items of hexadecimal digits, "." and ":", optionally "/" and
 * a decimal width, separated by blanks or commas, added to *list by add
 * (the IP access list's own). 0, or -1 (logged, *list freed) for any
 * other character or an address add refuses (every one when add is
 * NULL). */
int connector_parseips(connector_t* connector, const char* text, pbuf_t** list, connector_ipadd_fn add);

/* VALID_DESTADDR_IN: the values joined as "(v1)|(v2)..." and compiled;
 * NULL when there are none or compiling fails (*failed set to 1). */
regexp_matcher_t* connector_compile_regexplist(connector_t* connector, const pbuf_t* values, int* failed);

/* MASQUERADE: a 5-character key, optionally ":" and a decimal prefix
 * length, into `masqkey` and `prefixlength`. 0 (also for an empty value),
 * or -1 logged. */
int connector_parse_masquerade(connector_t* connector, const char* text);

/* ERROR_LIMIT "interval:maxcount" (interval with an optional time unit):
 * 0 with both set, or -1 logged (both left 0). */
int connector_parse_error_limit(connector_t* connector, const char* text, int* interval, int* maxcount);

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

ZEK_END_DECLS

#endif
