/* The CONNECTOR keys whose meaning belongs to the road: the retry scheme
 * files that decide what a failed send does. Their rows keep their place
 * in the framework's key table (connector/connectorkeys.h); the readers
 * here do the reading.
 */
#ifndef ZEK_ROAD_ROADKEYS_H
#define ZEK_ROAD_ROADKEYS_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Registers the readers of those keys with the key table. At set-up,
 * before the first configuration pass. */
void road_keys_register(void);

ZEK_END_DECLS

#endif
