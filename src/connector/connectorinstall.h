/* How the connector framework plugs into the layers below it: the log
 * walks and instance log of the logging service, the names of protocols,
 * the release of a queue entry's proxy target, and the server's start-up
 * and shutdown slots that belong to connectors. */
#ifndef ZEK_CONNECTOR_CONNECTORINSTALL_H
#define ZEK_CONNECTOR_CONNECTORINSTALL_H

#include "base/zekdefs.h"
#include "daemon/run.h"

ZEK_BEGIN_DECLS

/* Installs the framework's parts; fills the slots of hooks that it owns.
 * At program set-up, before other threads run. */
void connector_install(server_hooks_t* hooks);
/* Installs what the queue-entry helpers of the message model ask of the
 * instance that handles an entry (keyword, address types, report request,
 * protocol id, VP, character code, text to send), answered by that
 * instance's connector. Part of connector_install. */
void connector_ctservices_install(void);

ZEK_END_DECLS

#endif
