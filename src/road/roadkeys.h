/* The CONNECTOR keys whose meaning belongs to the road: the retry scheme
 * files that decide what a failed send does, the prefix replacement and
 * substitution lists (REGEXP_*) of the address and text rules, the
 * automatic TON and NPI of each address class (AUTOMATICTONNPI), the
 * character mapping file of the texts and their default character codes
 * (DEFAULT_CHARCODE_TEXT), the splitting of long texts (LONGMESSAGE,
 * LONGMODE) and the mapping of binary ones (BINARYMAPPING), the report
 * wish (FORCE_DLR, DEFAULT_DLR) and whether the connector delivers
 * reports (DLR_SUPPORT), the forced validity period (FORCE_VP),
 * the default message type, the failover of a whole queue to its own
 * connector (FAILOVER_ALL_TO_SELF), the accepted-destination
 * expression, and the masquerade key of address masking. Their rows keep their place in the
 * framework's key table (connector/connectorkeys.h); the readers here do
 * the reading.
 *
 * Conventions of this module:
 * - A parser logs its refusals to the connector's own log under the name
 *   operators know from the key's log lines, and returns NULL or -1; it
 *   never leaves a half-built value behind.
 * - Values given "along the INHERIT chain" arrive as a pbuf_t of vbuf_t*,
 *   the most distant parent first.
 */
#ifndef ZEK_ROAD_ROADKEYS_H
#define ZEK_ROAD_ROADKEYS_H

#include "base/listtype.h"
#include "base/matcher.h"
#include "base/pbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef struct connector_t connector_t;

/* Registers the readers of those keys with the key table. At set-up,
 * before the first configuration pass. */
void road_keys_register(void);

/* REPLACEPREFIX and its variants: "old/new" entries separated by commas
 * in each value; blanks are dropped, a backslash takes the next character
 * literally and a trailing one is dropped. A list of replace_t (linked
 * list), or NULL when no entry is complete. */
list_t* connector_parse_replacements(connector_t* connector, const pbuf_t* values);

/* VALID_DESTADDR_IN: the values joined as "(v1)|(v2)..." and compiled;
 * NULL when there are none or compiling fails (*failed set to 1). */
regexp_matcher_t* connector_compile_regexplist(connector_t* connector, const pbuf_t* values, int* failed);

/* MASQUERADE: a 5-character key, optionally ":" and a decimal prefix
 * length, into `masqkey` and `prefixlength`. 0 (also for an empty value),
 * or -1 logged. */
int connector_parse_masquerade(connector_t* connector, const char* text);

ZEK_END_DECLS

#endif
