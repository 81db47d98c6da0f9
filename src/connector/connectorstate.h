/* The "connectorstate" store: the one piece of operator state of a
 * connector that survives a restart, the FORCED_CLOSE mark set by the
 * force-close command.
 *
 * Conventions of this module:
 * - Key: the connector name (its bytes, no terminator). Value: the store
 *   record of connectorstate_t; a connector without stored state has no
 *   key (saving an empty record removes it).
 * - Back ends (store/kv.h): a Tokyo Cabinet hash file "connectorstate"
 *   or a LevelDB database of that name. Under LevelDB an existing hash
 *   file of an earlier installation is still read; a connector's record
 *   leaves it at the connector's next save, and the file is deleted as
 *   soon as it holds no record.
 * - The store is opened on the main thread before the connectors are
 *   created and closed after they stopped; saving and loading may run on
 *   any thread in between, without a lock of the store's.
 * - A store that cannot be written is logged and otherwise ignored: the
 *   mark then lives only in the running connector.
 */
#ifndef ZEK_CONNECTOR_CONNECTORSTATE_H
#define ZEK_CONNECTOR_CONNECTORSTATE_H

#include "base/zekdefs.h"
#include "store/store.h"
#include "store/storerecords.h"

ZEK_BEGIN_DECLS

typedef struct connector_t connector_t;

/* Opens the store on backend (BACKEND_TC or BACKEND_LEVELDB, anything
 * else is refused); 0, or -1 when it cannot be opened. */
int connectorstate_init(backend_t backend);
/* Closes the store; calling it again, or without init, does nothing. */
void connectorstate_shutdown(void);
/* Stores the connector's state; always 0 (failures are logged). NULL is
 * ignored. */
int connectorstate_save(connector_t* connector);
/* Reads the connector's stored state and applies it: a stored
 * FORCED_CLOSE is set, nothing is ever cleared. A malformed record is
 * ignored. */
void connectorstate_load(connector_t* connector);
/* flags = 1 when the connector carries FORCED_CLOSE, else 0. */
void connectorstate_from_connector(connectorstate_t* state, connector_t* connector);
/* Sets FORCED_CLOSE on the connector when bit 0 of the state is set. */
void connectorstate_modify_connector(connector_t* connector, const connectorstate_t* state);

ZEK_END_DECLS

#endif
