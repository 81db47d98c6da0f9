/* How the connector framework plugs into the layers below it: the log
 * walks and instance log of the logging service, the names of protocols,
 * the release of a queue entry's proxy target, and the connector layer's
 * lifecycle record: the orphan queue, the connector-state store, the
 * connectors with their check, their queues loaded, counted, expired,
 * flushed and rerouted, and their instances paused, closed and stopped. */
#ifndef ZEK_CONNECTOR_CONNECTORINSTALL_H
#define ZEK_CONNECTOR_CONNECTORINSTALL_H

#include "base/zekdefs.h"
#include "daemon/lifecycle.h"

ZEK_BEGIN_DECLS

/* The connector layer; reads CONNECTOR and CONNECTORGROUP sections. */
extern const layer_t connector_layer;
/* Installs the framework's tables in the layers below (the layer's init).
 * At program set-up, before other threads run. */
void connector_install(void);
/* Installs what the queue-entry helpers of the message model ask of the
 * instance that handles an entry (keyword, address types, report request,
 * protocol id, VP, character code, text to send), answered by that
 * instance's connector. Part of connector_install. */
void connector_ctservices_install(void);

ZEK_END_DECLS

#endif
