/* Access, routing and delivery reports as one layer of the server: so
 * far connector users and their login, credit amounts, conditions and
 * filter lists, the source-address pools and the route log.
 *
 * routing_layer is the layer's lifecycle record (daemon/lifecycle.h): the
 * routing table, keyword sessions and store, pools, delivery reports,
 * route log and credits from start-up to shutdown. Its init,
 * routing_install, installs its tables in the layers below.
 */
#ifndef ZEK_ROUTING_ROUTING_H
#define ZEK_ROUTING_ROUTING_H

#include "base/zekdefs.h"
#include "daemon/lifecycle.h"

ZEK_BEGIN_DECLS

/* The routing layer; reads SATPOOL sections. */
extern const layer_t routing_layer;
/* Called once at program set-up, before the server starts. */
void routing_install(void);

ZEK_END_DECLS

#endif
