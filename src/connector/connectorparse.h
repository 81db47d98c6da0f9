/* Parsers of the structured values of CONNECTOR keys: proxy target lists,
 * local mail domains and addresses, error limits and charcodes. (Prefix
 * replacements, the accepted-destination expression and masquerade keys
 * are the road's: road/roadkeys.h; plug-in and URL-handler lists the
 * extensions': extension/extensionkeys.h.)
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

/* A use with no plug-in and an empty argument. */
pluginusage_t* pluginusage_create(void);
/* Releases a use and its argument (NULL ignored). */
void pluginusage_xfree(pluginusage_t* usage);

/* A line at level to the connector's log (the general log for NULL),
 * admitted by the connector's level. */
void connector_conflog(const connector_t* connector, int level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* PROXY and PROXYRAW: names separated by commas or blanks, optionally
 * "/LB" or "/MULTI". NULL for an empty value. The caller adds the raw
 * flag. */
proxyconfig_t* proxy_parse(connector_t* connector, const char* text);

/* ERROR_LIMIT "interval:maxcount" (interval with an optional time unit):
 * 0 with both set, or -1 logged (both left 0). */
int connector_parse_error_limit(connector_t* connector, const char* text, int* interval, int* maxcount);

/* The charcode of text (a number or a name); a negative result is
 * logged at level 3 naming the connector (may be NULL) and key. */
int connector_parse_charcode(connector_t* connector, const char* key, const char* text);

ZEK_END_DECLS

#ifdef __cplusplus

#include <string>
#include <string_view>

/* While a section is read on the configuring thread: the last line at
 * ERROR or worse that connector logs is kept in *last, so that a section
 * that fails can be named with its reason wherever the failure came from.
 * A NULL connector ends the watch. */
void connector_conflog_watch(const connector_t* connector, std::string* last);

/* A decimal number of at most 9 digits, -1 for anything else (the lengths
 * and widths inside key values). */
int connector_parse_decimal(std::string_view text);

/* Calls func with each item of a list value, the items separated by
 * blanks or commas, until it returns false. */
template <typename Func>
void connector_foreach_item(std::string_view rest, Func func)
{
    constexpr std::string_view kListSeparators = " \t\r\n,";
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(kListSeparators);
        if (start == std::string_view::npos)
            return;
        rest.remove_prefix(start);
        std::string_view item = rest.substr(0, rest.find_first_of(kListSeparators));
        if (!func(item))
            return;
        rest.remove_prefix(item.size());
    }
}

#endif

#endif
