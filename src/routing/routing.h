/* Access, routing and delivery reports as one layer of the server: so
 * far connector users and their login, credit amounts, conditions and
 * filter lists, the source-address pools and the route log.
 *
 * routing_install fills the layer's slots of the server's start-up, main
 * loop and shutdown and installs its tables in the layers below
 * (daemon/run.h tells how a layer plugs in).
 */
#ifndef ZEK_ROUTING_ROUTING_H
#define ZEK_ROUTING_ROUTING_H

#include "base/zekdefs.h"
#include "daemon/run.h"

ZEK_BEGIN_DECLS

/* Called once at program set-up, before the server starts. */
void routing_install(server_hooks_t* hooks);

ZEK_END_DECLS

#endif
