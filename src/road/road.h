/* The road of one message, one floor above routing: what the protocol
 * drivers and the layers below reach when an entry must be routed and
 * queued. So far the alerts of the notifiers go their way here.
 *
 * road_install plugs the road into the layers below (daemon/run.h tells
 * how a layer plugs in).
 */
#ifndef ZEK_ROAD_ROAD_H
#define ZEK_ROAD_ROAD_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "daemon/run.h"

ZEK_BEGIN_DECLS

/* Queues an alert entry (ROUTE and DESTADDR set) on its carrier target on
 * behalf of cc, logged as any received entry; the entry is consumed. */
void road_route_alert(connectorchild_t* cc, connector_t* target, QE* qe);

/* Called once at program set-up, before the server starts. */
void road_install(server_hooks_t* hooks);

ZEK_END_DECLS

#endif
