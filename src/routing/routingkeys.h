/* The CONNECTOR keys whose meaning belongs to access and routing: users,
 * IP access lists, address black and white lists, local and trusted
 * addresses, source-address pools, routing tables, price lists, flood
 * filters and notifier rules, and the settings of the report records (the
 * centre's error-code map, the status of an expired record, reports over
 * a session from the message's peer address). Their rows keep their place
 * in the framework's key table (connector/connectorkeys.h); the readers
 * here do the reading, with the parsers of the address lists below.
 */
#ifndef ZEK_ROUTING_ROUTINGKEYS_H
#define ZEK_ROUTING_ROUTINGKEYS_H

#include "base/pbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef struct connector_t connector_t;

/* Registers the readers of those keys with the key table. At set-up,
 * before the first configuration pass. */
void routing_keys_register(void);

/* USERDB: the connector's user holder (made, or emptied) reads its users
 * on demand from the database profile of that name, looked up now: 0, or
 * -1 (logged) when there is no such profile. */
int connector_set_userdb(connector_t* connector, const char* dbprofile);

/* LOCALDOMAINS: items separated by blanks or commas; a pbuf_t of char*
 * (zek_free), NULL when there is none. */
pbuf_t* connector_parsedomains(connector_t* connector, const char* text);

/* Adds host with its width (-1: whole) to an IP access list; 0 or -1. */
typedef int (*connector_ipadd_fn)(pbuf_t* list, const char* host, int width);

/* LOCALIPS and TRUSTED_PROXIES: items of hexadecimal digits, "." and ":",
 * optionally "/" and a decimal width, separated by blanks or commas, added
 * to *list by add (the IP access list's own). 0, or -1 (logged, *list
 * freed) for any other character or an address add refuses (every one
 * when add is NULL). */
int connector_parseips(connector_t* connector, const char* text, pbuf_t** list, connector_ipadd_fn add);

ZEK_END_DECLS

#endif
