/* Creation and release of connector records (connector/connectortype.h),
 * and the release of the whole registry (connector/connectorregistry.h)
 * at shutdown. Including this header gives the records and every
 * operation on them.
 */
#ifndef ZEK_CONNECTOR_CONNECTOR_H
#define ZEK_CONNECTOR_CONNECTOR_H

#include "base/zekdefs.h"
#include "connector/connectorregistry.h"
#include "connector/connectortype.h"
#include "connector/csmtype.h"

ZEK_BEGIN_DECLS

/* Creation and release. */
/* A zeroed record with its name, queues, locks, empty option sets,
 * zeroed driver table and stand-by instance; not yet in the registry.
 * NULL for a NULL name. */
connector_t* connector_create(const char* name);
/* Releases the configuration-derived parts (everything 0: the form used
 * before each reconfiguration); with everything 1 also the name, queues
 * and locks, for the final release. */
void connector_clear(connector_t* connector, int everything);
/* Shuts down the loaded driver and closes its library. */
void connector_unload_plugins(connector_t* connector);
/* Releases the record and all it owns; NULL is ignored. */
void connector_free(connector_t* connector);
/* Frees every record and empties the registry; at shutdown, after every
 * thread that could look one up has ended. */
void connector_registry_clear(void);

ZEK_END_DECLS

#endif
