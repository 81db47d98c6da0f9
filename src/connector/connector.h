/* Connectors: the records and operations of the connector framework.
 *
 * Only the layer's plugging into the server exists so far:
 * connector_install fills the layer's slots of the server's start-up and
 * installs its tables in the layers below (daemon/run.h tells how a layer
 * plugs in).
 */
#ifndef ZEK_CONNECTOR_CONNECTOR_H
#define ZEK_CONNECTOR_CONNECTOR_H

#include "base/zekdefs.h"
#include "daemon/run.h"

ZEK_BEGIN_DECLS

/* Installs the release of a queue entry's proxy target, the walk of the
 * connector and group log files for the time rotation, and the log of an
 * instance's repeated messages. Called once at program set-up, before the
 * server starts. */
void connector_install(server_hooks_t* hooks);

ZEK_END_DECLS

#endif
