/* How the connector framework takes part in applying a configuration and
 * in the shutdown: its points of the connector layer's lifecycle record
 * (pausing, resuming, closing and stopping the instances, the connector
 * pass with its groups, the orphan refresh, the start of new instance
 * threads, the flush and release of the queues). */
#ifndef ZEK_CONNECTOR_CONNECTORREFRESH_H
#define ZEK_CONNECTOR_CONNECTORREFRESH_H

#include "base/zekdefs.h"
#include "daemon/lifecycle.h"

ZEK_BEGIN_DECLS

/* The connector layer's refresh and stop (daemon/lifecycle.h). */
int connector_refresh_step(layer_refresh_t point, const layer_args_t* args);
void connector_stop_step(layer_stop_t point, int flush);

ZEK_END_DECLS

#endif
