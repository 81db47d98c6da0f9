/* The address rules of a connector: the rewriting of source and
 * destination addresses by the connector's rules, the log line of a screened-out
 * address, and the type of number (TON) and numbering plan (NPI) each
 * address gets.
 *
 * Rewriting one address (connector_formataddr), in this order: a forced
 * value replaces it, a default fills an empty one; an empty address then
 * stays as it is; an e-mail message on a connector whose default type is
 * normal loses everything from the first '@'; the remove prefix, the
 * require prefix, the prefix replacement rules and the substitution rules
 * follow, each on the result of the one before.
 *
 * Which rules apply in which order, the screening by the lists and the
 * source-address pools are road/roadaddress.h's: the received
 * direction's and the sent direction's.
 *
 * Conventions of this module:
 * - A substitution list replaces an address only when one of its rules
 *   applied, so a failing rule never empties an address.
 * - The connector's settings are read while the configuration cannot
 *   change; the instance's user is read under its `userlock`.
 */
#ifndef ZEK_ROAD_ROADADDRESSRULES_H
#define ZEK_ROAD_ROADADDRESSRULES_H

#include "base/listtype.h"
#include "base/matcher.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* Option keys of the addresses that have no QE_KEY_ name. */
#define ADDR_KEY_MSGSUBTYPE 26
#define ADDR_KEY_REQUIREPREFIX 76
#define ADDR_KEY_REMOVEPREFIX 117
#define ADDR_KEY_REQUIREPREFIX_SOURCEADDR 130
#define ADDR_KEY_REMOVEPREFIX_SOURCEADDR 131
#define ADDR_KEY_MMSDESTADDR 145

/* MSGSUBTYPE of an MMS notify-response, which needs no destination. */
#define ADDR_MSGSUBTYPE_MMS_NOTIFYRESP 131

/* The screening and the TON/NPI functions: which address. */
#define ADDR_SOURCE 0
#define ADDR_DEST 1
/* The TON/NPI functions: which direction. */
#define ADDR_RECEIVED 0
#define ADDR_SENT 1

/* connector_automatictype results. */
#define ADDR_TYPE_OTHER 0
#define ADDR_TYPE_ALPHANUMERIC 5
#define ADDR_TYPE_SHORTCODE 6

/* Rewrites address in place (see above). forced and dflt may be NULL or
 * empty for none; removeprefix and requireprefix are keys of the
 * connector's default options, -1 for none; replacements (of replace_t)
 * and substitutions may be NULL. Logs "Rewrote" when it changed. */
void connector_formataddr(connector_t* connector, int msgtype, const char* forced, const char* dflt, vbuf_t* address,
                          int removeprefix, list_t* replacements, int requireprefix, sublist_t* substitutions);
/* Logs a screened-out address as a REJECT event with the address and the
 * client's IP; -1. */
int connector_address_refused(connectorchild_t* cc, const char* address);

/* The TON (NPI) of an address: the connector's forced value for that
 * address and direction, else the entry's option, else for a source on a
 * connector with AUTOMATICTONNPI the value for the address's class, else
 * the connector's default; -1 none. */
int connector_getaddrton(connector_t* connector, QE* qe, int sourcedest, int inout, const char* address);
int connector_getaddrnpi(connector_t* connector, QE* qe, int sourcedest, int inout, const char* address);
/* Stores the TON (NPI) received with an address: the connector's forced
 * value, else value, else the connector's default; -1 stores nothing. */
void connector_setaddrton(connector_t* connector, QE* qe, int sourcedest, int inout, int value);
void connector_setaddrnpi(connector_t* connector, QE* qe, int sourcedest, int inout, int value);
/* ADDR_TYPE_ALPHANUMERIC for any character other than a digit or '+',
 * else ADDR_TYPE_SHORTCODE below 6 characters (the empty address
 * included), else ADDR_TYPE_OTHER. */
int connector_automatictype(const char* address, int len);

ZEK_END_DECLS

#endif
