/* How the connector framework takes part in applying a configuration and
 * in the shutdown: it fills the server's slots for pausing, resuming,
 * closing and stopping the instances, the connector pass with its groups,
 * the orphan refresh and the start of new instance threads, and the
 * framework's own slots of the pause point, the reader close and the
 * gentle close. */
#ifndef ZEK_CONNECTOR_CONNECTORREFRESH_H
#define ZEK_CONNECTOR_CONNECTORREFRESH_H

#include "base/zekdefs.h"
#include "daemon/run.h"

ZEK_BEGIN_DECLS

/* Part of connector_install. */
void connector_refresh_install(server_hooks_t* hooks);

ZEK_END_DECLS

#endif
