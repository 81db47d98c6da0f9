/* The CONNECTOR keys whose meaning belongs to access and routing: users,
 * IP access lists, address black and white lists, local and trusted
 * addresses, source-address pools, routing tables, price lists, flood
 * filters and notifier rules, and the settings of the report records (the
 * centre's error-code map, the status of an expired record). Their rows keep their place in the framework's key table
 * (connector/connectorkeys.h); the readers here do the reading.
 */
#ifndef ZEK_ROUTING_ROUTINGKEYS_H
#define ZEK_ROUTING_ROUTINGKEYS_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Registers the readers of those keys with the key table. At set-up,
 * before the first configuration pass. */
void routing_keys_register(void);

ZEK_END_DECLS

#endif
